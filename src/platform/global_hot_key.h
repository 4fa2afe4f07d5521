// A key combination that reaches this program from any other: a passive key grab on the X server's root
// window, over the connection the toolkit uses. Without an X connection (Wayland, the offscreen platform) the
// desktop portal's global shortcuts serve instead, where the session bus offers them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zelvon {

class PortalGlobalShortcut;

enum class HotKeyRegistration { ok, inUse, failed };

class GlobalHotKey {
public:
    // The callback runs on the UI thread once per press (held keys that repeat do not call it again).
    explicit GlobalHotKey(std::function<void()> onPressed);
    ~GlobalHotKey();
    GlobalHotKey(const GlobalHotKey&) = delete;
    GlobalHotKey& operator=(const GlobalHotKey&) = delete;

    // Whether this program talks to an X server.
    static bool available();

    // Replaces the current combination by the key with this X key symbol and these modifiers; `done` runs once
    // with the outcome, at once on X, later through the portal. inUse when another X client holds the
    // combination; failed when the key is not on the keyboard, or when neither X nor the portal takes it.
    void registerKey(std::uint32_t keysym, bool super, bool control, bool alt, bool shift,
                     std::function<void(HotKeyRegistration)> done);
    void unregisterKey();
    bool registered() const;

private:
    class Filter;
    std::unique_ptr<Filter> _filter;
    std::unique_ptr<PortalGlobalShortcut> _portal;
};

} // namespace zelvon
