#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/power/PowerBackend.hpp"

struct xcb_connection_t;

namespace platform {

// The agent's power backend: assertions go to the machine's backend (logind), and an activity
// keeps the login screen's display awake, since the X server blanks it on its own: while any
// activity is held the screen saver is suspended and DPMS is disabled, both given back when the
// last one ends. It also declares user activity, which resets the screen saver and forces the
// monitor on. It keeps its own X connection and is used from one thread; X failures are silent.
class X11DisplayPowerBackend final : public PowerBackend {
public:
    // `displayName` empty means the display named by DISPLAY.
    explicit X11DisplayPowerBackend(PowerBackend& assertions, const std::string& displayName = {});
    ~X11DisplayPowerBackend() override;
    X11DisplayPowerBackend(const X11DisplayPowerBackend&) = delete;
    X11DisplayPowerBackend& operator=(const X11DisplayPowerBackend&) = delete;

    std::optional<std::uint32_t> createAssertion(std::string_view type, std::uint32_t level,
                                                 std::string_view name) override;
    void releaseAssertion(std::uint32_t identifier) override;
    // None when the display cannot be reached.
    std::optional<ActivityToken> beginActivity(std::uint64_t options, std::string_view reason) override;
    void endActivity(ActivityToken token) override;

    void declareUserActivity();
    // Whether the login screen shows now: false while the screen saver runs or power saving has
    // the monitor in standby, suspend or off; none when the display cannot be reached.
    std::optional<bool> displayIsOn();

private:
    bool connected() const;
    void holdDisplayAwake(bool hold);
    void roundTrip();

    PowerBackend& assertions_;
    xcb_connection_t* connection_ = nullptr;
    int screenNumber_ = 0;
    bool hasScreenSaverExtension_ = false;
    bool hasDpms_ = false;
    bool reenableDpms_ = false;
    std::set<ActivityToken> activities_;
    ActivityToken nextToken_ = 1;
};

}  // namespace platform
