#pragma once
// The main window headless over a fixture folder: a workbench harness, a headless host drawing
// the root view, and synthetic input aimed at elements found by their accessibility labels.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gui/host.h"
#include "testing/workbench_harness.h"
#include "views/views.h"

namespace views::testing {

class MainWindow {
 public:
  explicit MainWindow(float width = 1200, float height = 800) : width_(width), height_(height) {}

  // Opens the App on the harness's folder (fill it first) and a headless host.
  void Start() {
    auto st = wb.Open();
    ASSERT_TRUE(st) << st.error().message;
    gui::HostOptions o;
    o.width = int(width_);
    o.height = int(height_);
    o.headless = true;
    o.readSystemPrefs = false;
    auto h = gui::Host::Open(o);
    ASSERT_TRUE(h) << h.error().message;
    host = std::move(*h);
    Draw(2);
  }

  workbench::App& app() { return wb.app(); }

  void Draw(int frames = 1) {
    for (int i = 0; i < frames; ++i) {
      host->DrawFrame([this](gui::Frame& f) {
        if (draw) {
          draw(f);
        } else {
          views::view(f, wb.app());
        }
      });
    }
  }

  const gui::A11yEntry* Find(const std::string& label) const { return host->FindLabel(label); }
  int Count(const std::string& label) const {
    return int(std::count_if(host->Accessibility().begin(), host->Accessibility().end(),
                             [&](const gui::A11yEntry& e) { return e.label == label; }));
  }
  int CountRole(const std::string& role) const {
    return int(std::count_if(host->Accessibility().begin(), host->Accessibility().end(),
                             [&](const gui::A11yEntry& e) { return e.role == role; }));
  }
  // Labels of the entries inside a box, in drawing order.
  std::vector<std::string> LabelsIn(const gui::Rect& box, const std::string& role = "button") const {
    std::vector<std::string> out;
    for (const gui::A11yEntry& e : host->Accessibility()) {
      if (e.role == role && box.Contains(e.box.Center())) out.push_back(e.label);
    }
    return out;
  }
  bool Has(const std::string& label) const { return Find(label) != nullptr; }
  // Whether the last frame drew this text (whole, as one text element).
  bool Shows(std::string_view text) const {
    for (const gui::A11yEntry& e : host->Texts()) {
      if (e.label == text) return true;
    }
    return false;
  }
  // Whether some drawn text contains this piece.
  bool ShowsPart(std::string_view piece) const {
    for (const gui::A11yEntry& e : host->Texts()) {
      if (e.label.find(piece) != std::string::npos) return true;
    }
    return false;
  }

  void MoveTo(gui::Vec2 p) {
    host->MouseMove(p.x, p.y);
    Draw();
  }
  void ClickAt(gui::Vec2 p, int button = 0) {
    MoveTo(p);
    host->MouseButton(true, button);
    Draw();
    host->MouseButton(false, button);
    Draw(2);
  }
  // Clicks the centre of the labelled element; fails the test when it is not drawn.
  void Click(const std::string& label, int button = 0) {
    const gui::A11yEntry* e = Find(label);
    ASSERT_NE(e, nullptr) << "no element labelled " << label;
    ClickAt(e->box.Center(), button);
  }
  void RightClick(const std::string& label) { Click(label, 1); }
  void Hover(const std::string& label) {
    const gui::A11yEntry* e = Find(label);
    ASSERT_NE(e, nullptr) << "no element labelled " << label;
    MoveTo(e->box.Center());
    Draw();
  }
  void DoubleClick(const std::string& label) {
    const gui::A11yEntry* e = Find(label);
    ASSERT_NE(e, nullptr) << "no element labelled " << label;
    const gui::Vec2 p = e->box.Center();
    MoveTo(p);
    for (int i = 0; i < 2; ++i) {
      host->MouseButton(true);
      Draw();
      host->MouseButton(false);
      Draw();
    }
    Draw();
  }
  void Press(int key, bool shift = false, bool ctrl = false) {
    if (shift || ctrl) host->KeyMods(ctrl, shift);
    host->Key(key, true);
    Draw();
    host->Key(key, false);
    if (shift || ctrl) host->KeyMods(false, false);
    Draw(2);
  }
  // Draws frames, the clock moving on 5 ms a frame, until done() holds (false if it never does).
  bool DrawUntil(const std::function<bool()>& done, int frames = 2000) {
    for (int i = 0; i < frames; ++i) {
      Draw();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      wb.frame->Advance(std::chrono::milliseconds(5));
    }
    return false;
  }
  // No turn runs or waits for delivery.
  bool idle() { return app().replyingID.empty() && !app().replyWait; }

  void Type(const std::string& text) {
    host->TextInput(text);
    Draw(2);
  }

  testing_support::WorkbenchHarness wb;
  std::unique_ptr<gui::Host> host;
  // What a frame draws instead of the whole window (a part under test on its own).
  std::function<void(gui::Frame&)> draw;

 private:
  float width_, height_;
};

}  // namespace views::testing
