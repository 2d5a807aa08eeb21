/*
 * Gathers five desktop settings into a map and reduces the map to a dark flag and a reduce-motion
 * flag. Start posts the setup to the bus thread, where the change signal and one asynchronous read
 * per key both end in Impl::Set; it stores the value, works out the result again and reports it
 * only when it differs from the last. The map and the result share a mutex because Current may be
 * called from another thread, while the proxy and the pending calls are handled on the bus thread
 * alone.
 */
#include "desktop/appearance.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "base/log.h"

namespace desktop {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNs = "org.freedesktop.appearance";
constexpr const char* kGnomeNs = "org.gnome.desktop.interface";

// Serves both as the list of reads to issue and as the filter for incoming signals. No namespace
// here contains a space, so the first space splits a name back into its two parts.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = {
      std::string(kAppearanceNs) + " color-scheme", std::string(kAppearanceNs) + " reduced-motion",
      std::string(kGnomeNs) + " color-scheme",      std::string(kGnomeNs) + " gtk-theme",
      std::string(kGnomeNs) + " enable-animations"};
  return keys;
}

// The value inside a variant, looking through the extra variant older portals wrap it in.
std::optional<SettingValue> Unwrap(const sdbus::Variant& v, int depth = 0) {
  // Peels at most two wrappers; a value nested deeper matches none of the tests below and counts
  // as unreadable.
  if (v.containsValueOfType<sdbus::Variant>() && depth < 2) return Unwrap(v.get<sdbus::Variant>(), depth + 1);
  if (v.containsValueOfType<uint32_t>()) return v.get<uint32_t>();
  // Signed numbers are folded into the unsigned alternative so that Get<uint32_t> finds them. A
  // negative one becomes 0, which decides nothing in the rules.
  if (v.containsValueOfType<int32_t>()) return uint32_t(std::max(0, v.get<int32_t>()));
  if (v.containsValueOfType<bool>()) return v.get<bool>();
  if (v.containsValueOfType<std::string>()) return v.get<std::string>();
  return std::nullopt;
}

// Null for a missing key and for a value of another type alike, so a setting of an unexpected type
// falls through to the next source.
template <class T>
const T* Get(const SettingMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

Appearance AppearanceFrom(const SettingMap& m) {
  Appearance a;
  std::optional<bool> dark;
  if (const auto* v = Get<uint32_t>(m, std::string(kAppearanceNs) + " color-scheme")) {
    // Other numbers leave dark empty: a portal value of 0 with GNOME's "prefer-dark" still ends up
    // dark.
    if (*v == 1) dark = true;
    if (*v == 2) dark = false;
  }
  if (!dark) {
    if (const auto* v = Get<std::string>(m, std::string(kGnomeNs) + " color-scheme")) {
      if (*v == "prefer-dark") dark = true;
      if (*v == "prefer-light") dark = false;
    }
  }
  if (!dark) {
    if (const auto* v = Get<std::string>(m, std::string(kGnomeNs) + " gtk-theme")) {
      std::string s = *v;
      for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
      // "Adwaita-dark" matches by its last five characters, "Adwaita" does not. The size test
      // keeps the subtraction from wrapping on short names.
      dark = s == "dark" || (s.size() > 5 && s.compare(s.size() - 5, 5, "-dark") == 0);
    }
  }
  a.dark = dark.value_or(false);
  std::optional<bool> reduce;
  if (const auto* v = Get<uint32_t>(m, std::string(kAppearanceNs) + " reduced-motion")) {
    // Only 1 settles the matter; with 0, GNOME's enable-animations set to false still reduces
    // motion.
    if (*v == 1) reduce = true;
  }
  if (!reduce) {
    if (const auto* v = Get<bool>(m, std::string(kGnomeNs) + " enable-animations")) reduce = !*v;
  }
  a.reduceMotion = reduce.value_or(false);
  return a;
}

struct AppearanceWatch::Impl {
  std::function<void(Appearance)> onChange;
  mutable std::mutex mu;
  SettingMap settings;
  Appearance current;
  std::unique_ptr<sdbus::IProxy> proxy;  // bus thread
  std::vector<sdbus::PendingAsyncCall> pending;

  void Set(const std::string& key, const SettingValue& value) {
    if (std::find(Keys().begin(), Keys().end(), key) == Keys().end()) return;
    Appearance next;
    {
      std::lock_guard<std::mutex> lock(mu);
      settings[key] = value;
      next = AppearanceFrom(settings);
      // current starts at the defaults, so a first answer of light with motion is not reported.
      if (next == current) return;
      current = next;
    }
    // Called after the lock is released, so the callback can call Current without deadlocking.
    if (onChange) onChange(next);
  }
};

std::unique_ptr<AppearanceWatch> AppearanceWatch::Start(std::shared_ptr<Bus> bus, std::function<void(Appearance)> onChange) {
  std::unique_ptr<AppearanceWatch> w(new AppearanceWatch());
  w->bus_ = bus;
  w->impl_ = std::make_shared<Impl>();
  w->impl_->onChange = std::move(onChange);
  // Impl owns the proxy, which holds these handlers; a strong pointer in them would form a cycle
  // and keep Impl alive forever.
  std::weak_ptr<Impl> weak = w->impl_;
  bus->Post([weak](sdbus::IConnection& conn) {
    auto im = weak.lock();
    if (!im) return;
    im->proxy = sdbus::createProxy(conn, kPortal, kPortalPath);
    im->proxy->uponSignal("SettingChanged")
        .onInterface(kSettings)
        .call([weak](const std::string& ns, const std::string& key, const sdbus::Variant& value) {
          auto im = weak.lock();
          if (!im) return;
          if (auto v = Unwrap(value)) im->Set(ns + " " + key, *v);
        });
    im->proxy->finishRegistration();
    // One Read per key, none waited for: a portal that is slow to start delays nothing.
    for (const auto& full : Keys()) {
      const size_t sp = full.find(' ');
      const std::string ns = full.substr(0, sp), key = full.substr(sp + 1);
      im->pending.push_back(im->proxy->callMethodAsync("Read")
                                .onInterface(kSettings)
                                .withArguments(ns, key)
                                .uponReplyInvoke([weak, full](const sdbus::Error* err, const sdbus::Variant& value) {
                                  auto im = weak.lock();
                                  if (!im || err != nullptr) return;  // not set, or no portal: defaults
                                  if (auto v = Unwrap(value)) im->Set(full, *v);
                                }));
    }
  });
  return w;
}

AppearanceWatch::~AppearanceWatch() {
  auto impl = impl_;
  // Runs on the thread that runs the handlers, so it cannot cut into one halfway.
  bus_->Run([impl](sdbus::IConnection&) {
    for (auto& p : impl->pending) p.cancel();
    impl->pending.clear();
    impl->proxy.reset();
  });
}

Appearance AppearanceWatch::Current() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->current;
}

}  // namespace desktop
