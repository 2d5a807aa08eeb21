#pragma once
// What the element layer keeps between frames and what it reads of the input in one frame.
//
// Elements are rebuilt every frame, so anything that must outlive one (which element is pressed
// or focused, scroll offsets, row heights, text being edited, open popovers) lives here on the
// host, found by the element's key. Views never hold pointers into it across frames.
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gui/element.h"
#include "gui/text_edit.h"

namespace gui {

using ElementId = uint64_t;

// Keys the element layer hands to text editors and views (the toolkit's key codes).
struct KeyPress {
  int key = 0;
  bool ctrl = false, shift = false, alt = false;
};

// The input of one frame, read from the toolkit's event queue before the views build.
struct FrameInput {
  bool hasPointer = false;
  Vec2 pointer;
  bool down[3] = {false, false, false};
  bool pressed[3] = {false, false, false};   // went down in this frame
  bool released[3] = {false, false, false};  // went up in this frame
  bool doubleClick = false;
  bool ctrl = false, shift = false;  // held
  float wheel = 0;                  // lines, positive away from the user (content moves down)
  std::string typed;                // committed text
  std::vector<KeyPress> keys;       // presses and repeats
  std::string preedit;              // the input method's composing text
  int preeditCaret = 0;             // code points into preedit
  std::vector<std::string> dropped; // files dropped on the window since the last frame
  // Sets when a handler took the key, so that nothing beneath sees it.
  bool Take(int key, bool ctrl = false);
};

// A text editor's own copy of its text while the user types: the view's text is the model,
// changes reach it through the edit intent after the frame.
struct EditorState {
  std::string text;
  std::string model;     // the view's text as last seen: a change there replaces ours
  bool seeded = false;
  int caret = 0;         // code points
  int anchor = 0;        // other end of the selection (== caret: none)
  float scroll = 0;      // first visible pixel row
  float wantX = -1;      // kept over up/down moves
  bool reveal = false;   // show the password in clear
  EditHistory history;   // undo and redo; a text that comes from the view starts it afresh
};

// Row heights of a virtual list, summed in a Fenwick tree so that placing rows costs log n.
struct ListState {
  std::vector<std::string> keys;
  std::vector<float> heights;
  std::vector<uint8_t> measured;
  std::vector<double> tree;  // Fenwick sums of heights
  float estimate = 48;
  double scroll = 0;
  bool following = true;
  bool started = false;
  std::string anchorKey;  // first row in view and how far the view starts below its top
  double anchorOffset = 0;
  size_t anchorIndex = 0;  // where anchorKey was when it was set
  bool atTop = true;       // the view was at the very top: it stays there when rows move
  float viewHeight = 0, width = 0;
  double Total() const { return Prefix(heights.size()); }
  double Prefix(size_t n) const;  // sum of the first n heights
  void Add(size_t i, double delta);
  size_t IndexAt(double y) const;  // the row whose span holds y (rows.size() past the end)
  void Rebuild();
  void SetHeight(size_t i, float h);
};

struct ScrollState {
  float offset = 0;
  float content = 0, view = 0;
};

// One open popover or menu the toolkit keeps (views with their own open flag pass it instead).
struct OpenLayer {
  bool atPointer = false;
  Vec2 point;
};

class UiState {
 public:
  // The state of type T kept for key, made on first use; states unused for a long while go.
  template <class T>
  T& Get(std::string_view key) {
    auto it = slots_.find(std::string(key));
    if (it == slots_.end() || it->second.value.type() != typeid(T)) {
      it = slots_.insert_or_assign(std::string(key), Slot{std::any(T{}), frame}).first;
    }
    it->second.used = frame;
    return *std::any_cast<T>(&it->second.value);
  }
  template <class T>
  T* Find(std::string_view key) {
    auto it = slots_.find(std::string(key));
    if (it == slots_.end()) return nullptr;
    return std::any_cast<T>(&it->second.value);
  }
  // The state of key is never dropped for disuse (a conversation's scroll place, say).
  void Keep(std::string_view key) {
    if (auto it = slots_.find(std::string(key)); it != slots_.end()) it->second.kept = true;
  }
  void Sweep();

  uint64_t frame = 0;
  ElementId active = 0;    // pressed and not yet released
  ElementId focus = 0;     // the focused editor
  std::string focusKey;
  std::string wantFocus;   // asked for by a view: taken by the editor of that key
  ElementId hot = 0;       // under the pointer in the last frame
  std::unordered_set<std::string> hotKeys;  // keyed elements under the pointer (the hot one and its keyed ancestors)
  ElementId hoverId = 0;
  std::chrono::system_clock::time_point hoverSince;
  ElementId tipId = 0;
  std::chrono::system_clock::time_point tipSince;
  std::unordered_map<std::string, OpenLayer> open;
  std::unordered_map<std::string, Rect> boxes;  // keyed elements of the last frame
  std::string preedit;
  int preeditCaret = 0;
  std::vector<std::string> dropped;  // gathered between frames
  bool selectingText = false;  // a drag that selects in a rich text
  ElementId scrollbarHeld = 0;  // the scroll area or list whose scrollbar thumb is being dragged
  float scrollbarGrab = 0;      // where the pointer took that thumb, below the thumb's top

 private:
  struct Slot {
    std::any value;
    uint64_t used = 0;
    bool kept = false;
  };
  std::unordered_map<std::string, Slot> slots_;
};

// States not used for this many frames are dropped.
inline constexpr uint64_t kStateLifetimeFrames = 20000;

}  // namespace gui
