#include "gui/clipboard.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status  // Xlib's macro would rename base::Status

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "base/utf8.h"
#include "gui/images.h"

namespace gui {
namespace {

// Chunks of an incremental transfer, well under any server's request limit.
constexpr size_t kChunk = 64 * 1024;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '/';
}

}  // namespace

std::string UriList(const std::vector<std::string>& paths) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const std::string& p : paths) {
    out += "file://";
    for (unsigned char c : p) {
      if (Unreserved(c)) {
        out += char(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> PathsOfUriList(std::string_view list) {
  std::vector<std::string> out;
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t i = 0;
  while (i < list.size()) {
    size_t e = list.find('\n', i);
    if (e == std::string_view::npos) e = list.size();
    std::string_view line = list.substr(i, e - i);
    i = e + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::string_view rest;
    if (line.rfind("file://", 0) == 0) {
      rest = line.substr(7);
      if (rest.rfind("localhost/", 0) == 0) rest.remove_prefix(9);
      if (rest.empty() || rest[0] != '/') continue;  // another host's file
    } else {
      continue;
    }
    std::string path;
    bool bad = false;
    for (size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] == '%') {
        const int a = k + 1 < rest.size() ? hexval(rest[k + 1]) : -1, b = k + 2 < rest.size() ? hexval(rest[k + 2]) : -1;
        if (a < 0 || b < 0) {
          bad = true;
          break;
        }
        path += char(a * 16 + b);
        k += 2;
      } else {
        path += rest[k];
      }
    }
    if (!bad && path.find('\0') == std::string::npos) out.push_back(std::move(path));
  }
  return out;
}

struct Clipboard::Impl {
  Display* dpy = nullptr;
  Window win = 0;
  Atom clipboard = 0, targets = 0, png = 0, uriList = 0, utf8 = 0, incr = 0, gnomeFiles = 0;
  // What we offer while we own CLIPBOARD.
  std::map<Atom, std::string> offered;
  bool owning = false;
  // Outgoing incremental transfers: requestor window and property, the data and how far it went.
  struct Outgoing {
    Window requestor;
    Atom property, type;
    std::string data;
    size_t sent = 0;
  };
  std::vector<Outgoing> outgoing;
  // The paste in progress: whoever waits for it (a paste while one waits joins it), the target
  // asked for and the property of ours the answer goes to.
  std::vector<std::function<void(ClipboardContent)>> done;
  enum class Stage { Idle, Asked, Incremental } stage = Stage::Idle;
  Atom asked = 0, prop = 0;
  std::string buffer;
  std::chrono::steady_clock::time_point deadline;
  size_t maxPaste = kMaxPaste;
  std::chrono::milliseconds timeout = kPasteTimeout;
  // Property names for answers. Each request takes one that no unfinished transfer uses, so a
  // late chunk of a request given up on never lands where another request reads its answer.
  std::vector<Atom> properties;
  // Requests given up on: their owner may still answer, and an owner in an incremental transfer
  // waits for each chunk to be deleted before it sends the next. Their chunks are deleted unread
  // until the closing empty one, so the owner finishes instead of waiting for good; until then
  // the property stays out of use.
  struct Abandoned {
    Atom property, target;
    bool incremental;
  };
  std::vector<Abandoned> abandoned;
  // Headless: the clipboard itself.
  ClipboardContent memory;
  std::vector<std::function<void()>> ready;  // pastes answered, run on Tick

  // A picture is handed on only when it decodes; its bytes stay as they came, since a decode and
  // encode round trip would change them (a 16-bit PNG would come back with 8 bits).
  static void TakePng(const std::string& data, ClipboardContent* c) {
    auto img = DecodeImage(data);
    if (!img) return;
    c->image = std::move(*img);
    c->png = data;
  }

  void Finish(ClipboardContent c) {
    stage = Stage::Idle;
    std::string().swap(buffer);
    // Moved out first: a caller may paste again from its callback.
    auto waiting = std::move(done);
    done.clear();
    for (size_t i = 0; i < waiting.size(); ++i) waiting[i](i + 1 < waiting.size() ? c : std::move(c));
  }

  // Ends the paste with nothing; the request it made is left to end as its owner goes on.
  void GiveUp() {
    if (stage == Stage::Idle) return;
    abandoned.push_back(Abandoned{prop, asked, stage == Stage::Incremental});
    if (abandoned.back().incremental && Drain(prop)) abandoned.pop_back();
    Finish({});
  }

  void Offer(std::map<Atom, std::string> data) {
    offered = std::move(data);
    XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
    owning = XGetSelectionOwner(dpy, clipboard) == win;
    XFlush(dpy);
  }

  Atom FreeProperty() {
    for (Atom a : properties) {
      if (std::none_of(abandoned.begin(), abandoned.end(), [a](const Abandoned& x) { return x.property == a; })) return a;
    }
    const std::string name = "KOLVANE_CLIPBOARD_" + std::to_string(properties.size());
    properties.push_back(XInternAtom(dpy, name.c_str(), False));
    return properties.back();
  }

  void Request(Atom target) {
    stage = Stage::Asked;
    asked = target;
    prop = FreeProperty();
    XDeleteProperty(dpy, win, prop);
    XConvertSelection(dpy, clipboard, target, prop, win, CurrentTime);
    XFlush(dpy);
  }

  // The whole property, deleted once read (which tells an incremental sender to go on), also
  // when it is larger than limit or cannot be read: both answer false. An absent property reads
  // as type None.
  bool ReadProperty(Atom property, size_t limit, Atom* type, std::string* out) {
    unsigned long offset = 0;
    out->clear();
    bool ok = true;
    for (;;) {
      Atom actual = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, win, property, long(offset / 4), 1 << 20, False, AnyPropertyType, &actual, &format, &n,
                             &after, &data) != Success) {
        ok = false;
        break;
      }
      *type = actual;
      const size_t unit = format == 32 ? sizeof(long) : size_t(format / 8);
      if (data != nullptr) {
        out->append(reinterpret_cast<char*>(data), n * unit);
        XFree(data);
      }
      offset += n * (format == 32 ? 4 : unit);
      if (out->size() > limit) {
        ok = false;
        break;
      }
      if (after == 0) break;
    }
    XDeleteProperty(dpy, win, property);
    XFlush(dpy);
    return ok;
  }

  // One step of an abandoned incremental transfer: deletes the chunk there without reading it.
  // True once that was the closing empty chunk.
  bool Drain(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for no data: the answer tells the size, and deletes the property only when it is empty.
    const bool read = XGetWindowProperty(dpy, win, property, 0, 0, True, AnyPropertyType, &type, &format, &n, &after,
                                         &data) == Success;
    if (data != nullptr) XFree(data);
    if (!read || type == None) return false;  // nothing there now: the next chunk brings its own notice
    if (after > 0) XDeleteProperty(dpy, win, property);
    XFlush(dpy);
    return after == 0;
  }

  // The type an answer to the request in progress must have.
  Atom Expected() const { return asked == targets ? Atom(XA_ATOM) : asked; }

  void Got(Atom type, const std::string& data) {
    if (asked == targets) {
      std::vector<Atom> have;
      if (type == XA_ATOM) {
        const long* a = reinterpret_cast<const long*>(data.data());
        for (size_t i = 0; i < data.size() / sizeof(long); ++i) have.push_back(Atom(a[i]));
      }
      for (Atom want : {png, uriList, utf8}) {
        if (std::find(have.begin(), have.end(), want) != have.end()) {
          Request(want);
          return;
        }
      }
      Finish({});
      return;
    }
    ClipboardContent c;
    if (type != asked) {
      // Not what was asked for: nothing is taken.
    } else if (asked == png) {
      TakePng(data, &c);
    } else if (asked == uriList) {
      c.files = PathsOfUriList(data);
    } else if (base::utf8::Valid(data)) {
      c.text = data;
    }
    Finish(std::move(c));
  }

  // A SelectionNotify on our window: the answer to the request in progress, or a late one to a
  // request given up on (a refusal carries no property, so that one is told by its target).
  void Answered(const XSelectionEvent& s) {
    if (stage == Stage::Asked && s.target == asked && (s.property == prop || s.property == None)) {
      Atom type = None;
      std::string data;
      if (s.property == None || !ReadProperty(prop, maxPaste, &type, &data)) {
        Finish({});
      } else if (type == incr) {
        stage = Stage::Incremental;
        buffer.clear();
      } else {
        Got(type, data);
      }
      return;
    }
    auto it = std::find_if(abandoned.begin(), abandoned.end(), [&](const Abandoned& a) {
      return !a.incremental && (s.property == None ? a.target == s.target : a.property == s.property);
    });
    if (it == abandoned.end()) return;
    Atom type = None;
    if (s.property != None) {
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, win, s.property, 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
              Success &&
          data != nullptr) {
        XFree(data);
      }
      // Deleting an announced incremental transfer starts it; its chunks are drained as they come.
      XDeleteProperty(dpy, win, s.property);
      XFlush(dpy);
    }
    if (type == incr) {
      it->incremental = true;
    } else {
      abandoned.erase(it);
    }
  }

  // A new value of a property of ours: the next chunk of the transfer in progress, or of one
  // given up on.
  void NewValue(Atom property) {
    if (stage == Stage::Incremental && property == prop) {
      Atom type = None;
      std::string chunk;
      if (!ReadProperty(prop, maxPaste - buffer.size(), &type, &chunk)) {
        GiveUp();
        return;
      }
      if (type == None) return;  // taken already; its notice came after
      if (chunk.empty()) {
        const std::string all = std::move(buffer);
        Got(Expected(), all);
      } else if (type != Expected()) {
        GiveUp();
      } else {
        buffer += chunk;
      }
      return;
    }
    for (auto it = abandoned.begin(); it != abandoned.end(); ++it) {
      if (!it->incremental || it->property != property) continue;
      if (Drain(property)) abandoned.erase(it);
      return;
    }
  }

  void Serve(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    const Atom property = r.property != None ? r.property : r.target;  // obsolete clients
    if (r.selection == clipboard && owning) {
      if (r.target == targets) {
        std::vector<long> list{long(targets)};
        for (auto& [atom, data] : offered) list.push_back(long(atom));
        XChangeProperty(dpy, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
        reply.property = property;
      } else if (auto it = offered.find(r.target); it != offered.end()) {
        const std::string& data = it->second;
        if (data.size() <= kChunk) {
          XChangeProperty(dpy, r.requestor, property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
        } else {
          // Incremental: announce the size, then a chunk each time the requestor deletes the property.
          long size = long(data.size());
          XSelectInput(dpy, r.requestor, PropertyChangeMask);
          XChangeProperty(dpy, r.requestor, property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
          outgoing.push_back(Outgoing{r.requestor, property, r.target, data, 0});
        }
        reply.property = property;
      }
    }
    XSendEvent(dpy, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  void Continue(const XPropertyEvent& p) {
    for (auto it = outgoing.begin(); it != outgoing.end(); ++it) {
      if (it->requestor != p.window || it->property != p.atom) continue;
      const size_t n = std::min(kChunk, it->data.size() - it->sent);
      XChangeProperty(dpy, it->requestor, it->property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data.data() + it->sent), int(n));
      it->sent += n;
      if (n == 0) {
        XSelectInput(dpy, it->requestor, NoEventMask);
        outgoing.erase(it);
      }
      XFlush(dpy);
      return;
    }
  }
};

Clipboard::Clipboard(void* display) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.dpy = static_cast<Display*>(display);
  if (im.dpy == nullptr) return;
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  im.win = XCreateWindow(im.dpy, DefaultRootWindow(im.dpy), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                         CWEventMask, &attrs);
  im.clipboard = XInternAtom(im.dpy, "CLIPBOARD", False);
  im.targets = XInternAtom(im.dpy, "TARGETS", False);
  im.png = XInternAtom(im.dpy, "image/png", False);
  im.uriList = XInternAtom(im.dpy, "text/uri-list", False);
  im.utf8 = XInternAtom(im.dpy, "UTF8_STRING", False);
  im.incr = XInternAtom(im.dpy, "INCR", False);
  im.properties.push_back(XInternAtom(im.dpy, "KOLVANE_CLIPBOARD", False));
  XFlush(im.dpy);
}

std::unique_ptr<Clipboard> Clipboard::ForWindow(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window != nullptr && SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    return std::make_unique<Clipboard>(info.info.x11.display);
  }
  return std::make_unique<Clipboard>(nullptr);
}

void Clipboard::HandleSystemEvent(const SDL_Event* ev) {
  if (ev->type == SDL_SYSWMEVENT && ev->syswm.msg != nullptr && ev->syswm.msg->subsystem == SDL_SYSWM_X11) {
    Handle(reinterpret_cast<const _XEvent&>(ev->syswm.msg->msg.x11.event));
  }
}

Clipboard::~Clipboard() {
  if (impl_->dpy != nullptr && impl_->win != 0) {
    XDestroyWindow(impl_->dpy, impl_->win);
    XFlush(impl_->dpy);
  }
}

base::Status Clipboard::CopyImage(const Image& image) {
  auto png = EncodePng(image);
  if (!png) return tl::unexpected(png.error());
  return CopyPng(std::move(*png));
}

base::Status Clipboard::CopyPng(std::string png, const std::vector<std::string>& files) {
  if (!IsPng(png)) return base::Fail("没能放到剪贴板。");
  Impl& im = *impl_;
  if (im.dpy == nullptr) {
    // Decoded when pasted, as data from another client is.
    im.memory = ClipboardContent{};
    im.memory.png = std::move(png);
    im.memory.files = files;
    return {};
  }
  std::map<Atom, std::string> offer{{im.png, std::move(png)}};
  if (!files.empty()) offer.emplace(im.uriList, UriList(files));
  im.Offer(std::move(offer));
  if (!im.owning) return base::Fail("没能放到剪贴板。");
  return {};
}

base::Status Clipboard::CopyFiles(const std::vector<std::string>& paths) {
  Impl& im = *impl_;
  if (im.dpy == nullptr) {
    im.memory = ClipboardContent{};
    im.memory.files = paths;
    return {};
  }
  std::string text;
  for (size_t i = 0; i < paths.size(); ++i) text += (i ? "\n" : "") + paths[i];
  im.Offer({{im.uriList, UriList(paths)}, {im.utf8, text}});
  if (!im.owning) return base::Fail("没能放到剪贴板。");
  return {};
}

void Clipboard::Paste(std::function<void(ClipboardContent)> done) {
  Impl& im = *impl_;
  if (im.dpy == nullptr) {
    ClipboardContent c = im.memory;
    if (!c.png.empty() && !c.image) {
      std::string data = std::move(c.png);
      c.png.clear();
      Impl::TakePng(data, &c);
    }
    im.ready.push_back([done = std::move(done), c] { done(c); });
    return;
  }
  if (im.stage != Impl::Stage::Idle) {
    // Pressed again before the owner answered: the answer goes to both, from the one request.
    im.done.push_back(std::move(done));
    return;
  }
  if (im.owning && XGetSelectionOwner(im.dpy, im.clipboard) == im.win) {
    // Our own offer: no round trip through the server.
    ClipboardContent c;
    if (auto it = im.offered.find(im.png); it != im.offered.end()) {
      Impl::TakePng(it->second, &c);
    } else if (auto f = im.offered.find(im.uriList); f != im.offered.end()) {
      c.files = PathsOfUriList(f->second);
    }
    im.ready.push_back([fn = std::move(done), c] { fn(c); });
    return;
  }
  im.done.push_back(std::move(done));
  im.deadline = std::chrono::steady_clock::now() + im.timeout;
  im.Request(im.targets);
}

void Clipboard::Handle(const _XEvent& e) {
  Impl& im = *impl_;
  const XEvent& ev = reinterpret_cast<const XEvent&>(e);
  if (im.dpy == nullptr) return;
  switch (ev.type) {
    case SelectionRequest:
      if (ev.xselectionrequest.owner == im.win) im.Serve(ev.xselectionrequest);
      break;
    case SelectionClear:
      if (ev.xselectionclear.window == im.win && ev.xselectionclear.selection == im.clipboard) {
        im.owning = false;
        im.offered.clear();
      }
      break;
    case SelectionNotify:
      if (ev.xselection.requestor == im.win && ev.xselection.selection == im.clipboard) im.Answered(ev.xselection);
      break;
    case PropertyNotify:
      if (ev.xproperty.window == im.win) {
        if (ev.xproperty.state == PropertyNewValue) im.NewValue(ev.xproperty.atom);
      } else if (ev.xproperty.state == PropertyDelete) {
        im.Continue(ev.xproperty);
      }
      break;
    default:
      break;
  }
}

void Clipboard::Tick() {
  Impl& im = *impl_;
  if (im.stage != Impl::Stage::Idle && std::chrono::steady_clock::now() > im.deadline) im.GiveUp();
  auto ready = std::move(im.ready);
  im.ready.clear();
  for (auto& r : ready) r();
}

void Clipboard::SetPasteLimits(size_t maxBytes, std::chrono::milliseconds timeout) {
  impl_->maxPaste = maxBytes;
  impl_->timeout = timeout;
}

bool Clipboard::Waiting() const { return impl_->stage != Impl::Stage::Idle || !impl_->ready.empty(); }

}  // namespace gui
