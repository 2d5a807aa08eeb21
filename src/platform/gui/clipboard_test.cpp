// Pictures and file lists through the X11 clipboard, against another client of the same private
// X server (an Xlib connection of the test's own).
#include "gui/clipboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "gui/images.h"
#include "testing/window.h"
#include "testing/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace gui {
namespace {

using namespace std::chrono_literals;

// The other client: reads the clipboard (with incremental transfers) or offers data on it.
class Peer {
 public:
  // Opens a connection separate from the host's. PropertyChangeMask on the window is what lets
  // Read see each new chunk arrive. If the display can't be opened, ok() stays false and the tests
  // stop before any other call, since those would use d_ as it is.
  Peer() {
    d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr) return;
    XSetWindowAttributes a{};
    a.event_mask = PropertyChangeMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask, &a);
    clip_ = XInternAtom(d_, "CLIPBOARD", False);
    prop_ = XInternAtom(d_, "PEER_PROP", False);
    incr_ = XInternAtom(d_, "INCR", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
  }
  ~Peer() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  Atom Intern(const char* name) { return XInternAtom(d_, name, False); }

  // Polls XPending instead of blocking in XNextEvent, so the deadline holds even when no event
  // ever comes. Once until has passed it returns false, even if an event is queued.
  bool Next(XEvent* ev, std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      if (XPending(d_) > 0) {
        XNextEvent(d_, ev);
        return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::string ReadProp(Atom* type) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // The length counts four-byte units, so 1 << 24 asks for up to 64 MiB. True deletes the
    // property once it has been read to its end, and during an incremental transfer that deletion
    // is the owner's signal to write the next chunk.
    XGetWindowProperty(d_, w_, prop_, 0, 1 << 24, True, AnyPropertyType, &actual, &format, &n, &after, &data);
    *type = actual;
    std::string out;
    if (data != nullptr) {
      // Xlib hands over 32-bit items as C longs, so three atoms take 24 bytes where long has
      // eight, not 12. Items of format 8 take one byte each.
      out.assign(reinterpret_cast<char*>(data), n * (format == 32 ? sizeof(long) : size_t(format / 8)));
      XFree(data);
    }
    XFlush(d_);
    return out;
  }

  // The clipboard's data for target; empty when refused or on time-out.
  std::string Read(Atom target, bool* incremental = nullptr) {
    XConvertSelection(d_, clip_, target, prop_, w_, CurrentTime);
    XFlush(d_);
    // One deadline covers the whole exchange, all chunks included. A transfer still unfinished
    // after 10 s gives an empty string, not the part read so far.
    const auto until = std::chrono::steady_clock::now() + 10s;
    XEvent ev;
    while (Next(&ev, until)) {
      // Also passes over the PropertyNotify for the owner's first write, which comes ahead of the
      // SelectionNotify.
      if (ev.type != SelectionNotify) continue;
      if (ev.xselection.property == None) return {};
      Atom type;
      std::string data = ReadProp(&type);
      // The INCR marker was deleted by ReadProp just now, which already tells the owner to begin,
      // so the loop below only has to wait for chunks.
      if (type != incr_) return data;
      if (incremental != nullptr) *incremental = true;
      std::string all;
      while (Next(&ev, until)) {
        // ReadProp's own deletions raise PropertyNotify here too, with state PropertyDelete.
        // Taking one for a chunk would read a missing property as empty and end the transfer
        // early.
        if (ev.type != PropertyNotify || ev.xproperty.atom != prop_ || ev.xproperty.state != PropertyNewValue) continue;
        std::string chunk = ReadProp(&type);
        if (chunk.empty()) return all;
        all += chunk;
      }
      return {};
    }
    return {};
  }

  // What Serve offers: data by target; values larger than chunk go in increments, and after the
  // first chunk of each the peer waits stall before it goes on; every answer waits delay.
  struct Offer {
    std::map<Atom, std::string> data;
    size_t chunk = SIZE_MAX;
    std::chrono::milliseconds stall{0};
    std::chrono::milliseconds delay{0};
  };

  // Owns the clipboard and answers requests until stop is set. Incremental transfers go on after
  // another client takes the clipboard, as xclip's do: the owner waits for each deletion.
  void Serve(const Offer& offer, const std::atomic<bool>& stop) {
    // One incremental answer under way. due is set when the requestor deletes the property, closed
    // once the empty final chunk has been written. data points into offer, which has to outlive
    // the call to Serve.
    struct Transfer {
      Window requestor;
      Atom property, type;
      const std::string* data;
      size_t sent = 0;
      bool due = false, closed = false;
      std::chrono::steady_clock::time_point notBefore{};
    };
    std::vector<Transfer> transfers;
    XSetSelectionOwner(d_, clip_, w_, CurrentTime);
    XFlush(d_);
    XEvent ev;
    while (!stop) {
      const auto now = std::chrono::steady_clock::now();
      for (auto it = transfers.begin(); it != transfers.end();) {
        // A chunk is written only after the previous one was deleted, because PropModeReplace
        // would otherwise overwrite data not yet read. A stalled transfer keeps due set and is
        // tried again on a later pass.
        if (!it->due || now < it->notBefore) {
          ++it;
          continue;
        }
        it->due = false;
        if (it->closed) {  // the requestor took the closing empty chunk
          ++incrementsEnded;
          it = transfers.erase(it);
          continue;
        }
        // With 128 KiB of data and 16 KiB chunks this gives eight full chunks, then n = 0. That
        // empty write closes the transfer, and the deletion that follows it removes the entry
        // above.
        const size_t n = std::min(offer.chunk, it->data->size() - it->sent);
        XChangeProperty(d_, it->requestor, it->property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data->data() + it->sent), int(n));
        XFlush(d_);
        // Holds back only the second chunk. The loop itself keeps running, so other requests are
        // still answered during the stall.
        if (it->sent == 0) it->notBefore = now + offer.stall;
        it->sent += n;
        it->closed = n == 0;
        ++it;
      }
      // Waits at most about 5 ms, so stop and the stalled transfers are looked at again even when
      // no event comes.
      if (!Next(&ev, now + 5ms)) continue;
      if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        for (Transfer& t : transfers) {
          if (t.requestor == ev.xproperty.window && t.property == ev.xproperty.atom) t.due = true;
        }
        continue;
      }
      if (ev.type != SelectionRequest) continue;
      // Delays the whole loop, running transfers included, not just this answer.
      std::this_thread::sleep_for(offer.delay);
      const XSelectionRequestEvent& r = ev.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = r.requestor;
      reply.selection = r.selection;
      reply.target = r.target;
      reply.time = r.time;
      // None tells the requestor it was refused. It stays so for a target that is not in the
      // offer.
      reply.property = None;
      if (r.target == targets_) {
        // Format 32 data is passed to Xlib as an array of long, whatever the size of long, hence
        // no vector of 32-bit integers.
        std::vector<long> list{long(targets_)};
        for (auto& [a, v] : offer.data) list.push_back(long(a));
        XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
        reply.property = r.property;
      } else if (auto it = offer.data.find(r.target); it != offer.data.end()) {
        if (it->second.size() > offer.chunk) {
          long size = long(it->second.size());
          // Deletions happen on the requestor's window, so this client has to select for them
          // there, and before the marker is written, or the first deletion could be missed and the
          // transfer never start. Event masks are kept per client, so the requestor's own stays as
          // it was.
          XSelectInput(d_, r.requestor, PropertyChangeMask);
          XChangeProperty(d_, r.requestor, r.property, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
          // Starts with due false: the first chunk waits until the requestor deletes the INCR
          // marker.
          transfers.push_back(Transfer{r.requestor, r.property, r.target, &it->second});
        } else {
          XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(it->second.data()), int(it->second.size()));
        }
        reply.property = r.property;
      }
      XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      XFlush(d_);
    }
  }

  // Atomic because the test thread reads it while Serve still runs on another. It counts a
  // transfer only when the closing empty chunk was taken, not when it was written.
  std::atomic<int> incrementsEnded{0};  // incremental transfers carried through to their end

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
  Atom clip_ = 0, prop_ = 0, incr_ = 0, targets_ = 0;
};

// Opaque random pixels, which hardly compress, so the PNG grows with the size asked for. The fixed
// seed gives the same picture on every run.
Image Noise(int w, int h) {
  std::mt19937 rng(7);
  Image img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = (i % 4 == 3) ? 255 : uint8_t(rng());
  return img;
}

// Runs a host window on a virtual display. display_ is declared before host_, so the window is
// destroyed first, while its X server still exists.
class ClipboardWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << display_.error();
    host_ = testing_support::OpenTestWindow(200, 100);
    ASSERT_TRUE(host_);
  }
  // Runs the host in steps of 50 ms, at most 200 of them (10 s in all), until the condition holds.
  // It gives up without a word, so callers check the result themselves.
  void Pump(const std::function<bool()>& until) {
    const DrawFn draw = [](Frame& f) { f.Render(f.Column()); };
    for (int i = 0; i < 200 && !until(); ++i) host_->RunFor(50ms, draw);
  }
  // If no answer comes, the failure is recorded and the caller goes on with empty content.
  ClipboardContent PasteAndWait() {
    std::optional<ClipboardContent> got;
    host_->Clip().Paste([&](ClipboardContent c) { got = std::move(c); });
    Pump([&] { return got.has_value(); });
    EXPECT_TRUE(got.has_value());
    return got.value_or(ClipboardContent{});
  }
  testing_support::VirtualDisplay display_;
  std::unique_ptr<Host> host_;
};

TEST_F(ClipboardWindow, APictureCopiedHereIsReadAsPngByAnotherClient) {
  const Image img = Noise(300, 200);  // about 240 kB of PNG: sent in increments
  ASSERT_TRUE(host_->Clip().CopyImage(img));
  Peer peer;
  ASSERT_TRUE(peer.ok());
  std::string targets, png;
  bool incremental = false;
  std::atomic<bool> finished{false};
  // The peer reads on a thread of its own because Read blocks until the host answers, and the host
  // is run by Pump on this thread.
  std::thread t([&] {
    targets = peer.Read(peer.Intern("TARGETS"));
    png = peer.Read(peer.Intern("image/png"), &incremental);
    finished = true;
  });
  Pump([&] { return finished.load(); });
  t.join();
  ASSERT_FALSE(targets.empty());
  // ReadProp kept the atoms as longs, so they are read back with the same width.
  const long* atoms = reinterpret_cast<const long*>(targets.data());
  bool offersPng = false;
  for (size_t i = 0; i < targets.size() / sizeof(long); ++i) offersPng |= Atom(atoms[i]) == peer.Intern("image/png");
  EXPECT_TRUE(offersPng);
  EXPECT_TRUE(incremental);
  auto back = DecodeImage(png);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->width, 300);
  EXPECT_EQ(back->rgba, img.rgba);
}

TEST_F(ClipboardWindow, PngDataCopiedHereIsOfferedAsItIs) {
  // Data that is not a PNG is refused with an error instead of being offered.
  EXPECT_FALSE(host_->Clip().CopyPng("GIF89a not a png"));
  auto png = EncodePng(Noise(120, 80));
  ASSERT_TRUE(png);
  // With its file beside it: another client may take either.
  ASSERT_TRUE(host_->Clip().CopyPng(*png, {"/tmp/pictures/a b.png"}));
  Peer peer;
  ASSERT_TRUE(peer.ok());
  std::string got, files;
  std::atomic<bool> finished{false};
  std::thread t([&] {
    got = peer.Read(peer.Intern("image/png"));
    files = peer.Read(peer.Intern("text/uri-list"));
    finished = true;
  });
  Pump([&] { return finished.load(); });
  t.join();
  EXPECT_TRUE(got == *png);
  EXPECT_EQ(PathsOfUriList(files), std::vector<std::string>{"/tmp/pictures/a b.png"});
  // Pasted back here, from our own offer: the same bytes and the picture they hold.
  std::optional<ClipboardContent> back;
  host_->Clip().Paste([&](ClipboardContent c) { back = std::move(c); });
  Pump([&] { return back.has_value(); });
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->png == *png);
  ASSERT_TRUE(back->image.has_value());
  EXPECT_EQ(back->image->width, 120);
}

TEST_F(ClipboardWindow, APictureOrFileListFromAnotherClientIsPasted) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  const Image img = Noise(8, 6);
  auto png = EncodePng(img);
  ASSERT_TRUE(png);
  for (int round = 0; round < 2; ++round) {
    std::map<Atom, std::string> offer;
    // The first round offers a picture and text together, and the picture has to win. The second
    // has a comment line and an http address, both left out of the result, while a%20b.png comes
    // back as "a b.png".
    if (round == 0) {
      offer[peer.Intern("image/png")] = *png;
      offer[peer.Intern("UTF8_STRING")] = "not this";
    } else {
      offer[peer.Intern("text/uri-list")] = "# comment\r\nfile:///tmp/a%20b.png\r\nfile:///tmp/%E4%BD%A0.txt\r\nhttp://x.test/no\r\n";
    }
    std::atomic<bool> stop{false};
    std::thread t([&] { peer.Serve({offer}, stop); });
    std::this_thread::sleep_for(200ms);  // the peer owns the clipboard
    std::optional<ClipboardContent> got;
    host_->Clip().Paste([&](ClipboardContent c) { got = std::move(c); });
    Pump([&] { return got.has_value(); });
    stop = true;
    t.join();
    ASSERT_TRUE(got.has_value());
    if (round == 0) {
      ASSERT_TRUE(got->image.has_value());
      EXPECT_EQ(got->image->rgba, img.rgba);
      EXPECT_TRUE(got->png == *png);  // the owner's bytes, not an encoding of our own
      EXPECT_TRUE(got->text.empty());
    } else {
      EXPECT_FALSE(got->image.has_value());
      EXPECT_EQ(got->files, (std::vector<std::string>{"/tmp/a b.png", "/tmp/你.txt"}));
    }
  }
}

// A paste that gives up on an incremental transfer, as too large or too slow, ends that transfer:
// its owner is carried to the end (never left waiting for a deletion), and its late chunks are
// never taken as the answer to a later paste, which gets only what it asked for.
TEST_F(ClipboardWindow, AGivenUpIncrementalPasteEndsItsTransferAndLaterPastesGetTheirOwnAnswers) {
  // The first case sends 1 MiB against the limit of 256 KiB. The second stays below it with 128
  // KiB, but its stall of 1000 ms outlasts the 500 ms time-out.
  host_->Clip().SetPasteLimits(size_t(256) << 10, 500ms);
  struct Case {
    const char* name;
    size_t size;
    std::chrono::milliseconds stall;
  };
  const Case cases[] = {
      {"over the size limit", size_t(1) << 20, 0ms},
      {"stalled past the time-out", size_t(128) << 10, 1000ms},
  };
  struct Later {
    std::map<std::string, std::string> offer;
    std::string text;
    std::vector<std::string> files;
  };
  const Later later[] = {
      {{{"UTF8_STRING", "GAP1.5"}}, "GAP1.5", {}},
      {{{"text/uri-list", "file:///tmp/after.txt\r\n"}}, "", {"/tmp/after.txt"}},
      {{{"UTF8_STRING", "\xff\xfe\x80 not text"}}, "", {}},  // invalid UTF-8 is dropped
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string picture = "\x89PNG\r\n\x1a\n";
    while (picture.size() < c.size) picture += char(rng());
    // Two connections, so that owner can go on with its old transfer while next holds the
    // clipboard. Both are new for each case, so incrementsEnded starts from 0.
    Peer owner, next;
    ASSERT_TRUE(owner.ok() && next.ok());
    std::atomic<bool> stopOwner{false};
    const Peer::Offer offer{{{owner.Intern("image/png"), picture}}, size_t(16) << 10, c.stall};
    std::thread serving([&] { owner.Serve(offer, stopOwner); });
    std::this_thread::sleep_for(200ms);
    const ClipboardContent first = PasteAndWait();
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(first.png.empty());
    // Copies made while the given-up transfer may still be going on.
    for (const Later& l : later) {
      Peer::Offer o;
      for (auto& [target, data] : l.offer) o.data[next.Intern(target.c_str())] = data;
      std::atomic<bool> stop{false};
      std::thread t([&] { next.Serve(o, stop); });
      std::this_thread::sleep_for(200ms);
      const ClipboardContent got = PasteAndWait();
      stop = true;
      t.join();
      EXPECT_EQ(got.text, l.text);
      EXPECT_EQ(got.files, l.files);
      EXPECT_FALSE(got.image.has_value());
    }
    // The owner finishes only if the host goes on deleting chunks after giving up, so the host has
    // to be kept running here.
    Pump([&] { return owner.incrementsEnded.load() > 0; });
    stopOwner = true;
    serving.join();
    EXPECT_EQ(owner.incrementsEnded.load(), 1);
  }
}

// Ctrl+V pressed again before the owner answered: each paste gets the clipboard, once.
TEST_F(ClipboardWindow, PastingAgainWhileAPasteWaitsGivesEachTheAnswer) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  // The 150 ms delay keeps the first paste unanswered while the second is made.
  const Peer::Offer offer{{{peer.Intern("UTF8_STRING"), "twice"}}, SIZE_MAX, 0ms, 150ms};
  std::atomic<bool> stop{false};
  std::thread t([&] { peer.Serve(offer, stop); });
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) host_->Clip().Paste([&](ClipboardContent c) { got.push_back(c.text); });
  Pump([&] { return got.size() == 2; });
  const DrawFn draw = [](Frame& f) { f.Render(f.Column()); };
  // Another 500 ms of frames: a callback run twice would add a third entry to got.
  for (int i = 0; i < 10; ++i) host_->RunFor(50ms, draw);  // late answers change nothing
  stop = true;
  t.join();
  EXPECT_EQ(got, (std::vector<std::string>{"twice", "twice"}));
  EXPECT_FALSE(host_->Clip().Waiting());
}

TEST(UriList, RoundTripsPathsAndSkipsOtherAddresses) {
  // The space and the # have to be escaped to survive, and so does the name outside ASCII.
  const std::vector<std::string> paths{"/tmp/a b#c.png", "/home/u/文件.txt"};
  EXPECT_EQ(PathsOfUriList(UriList(paths)), paths);
  // Refused in turn for naming another host, for another scheme and for a broken percent escape.
  EXPECT_TRUE(PathsOfUriList("file://otherhost/x\nhttp://x.test/y\nfile:///bad%zz\n").empty());
}

}  // namespace
}  // namespace gui
