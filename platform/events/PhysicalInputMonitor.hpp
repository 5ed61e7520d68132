#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace platform {

// One input event seen anywhere on the login screen, before any window gets it.
struct PhysicalInputEvent {
    // Posted through the agent's own synthetic-input device rather than by a hardware device.
    bool isSynthetic = false;
    bool operator==(const PhysicalInputEvent&) const = default;
};

// A global watch on the login screen's keyboard, pointer and touch input.
class PhysicalInputMonitor {
public:
    using Token = std::uint64_t;
    using Handler = std::function<void(const PhysicalInputEvent&)>;

    virtual ~PhysicalInputMonitor() = default;
    // Whether global input can be watched at all.
    virtual bool isAvailable() = 0;
    // Installs a handler (called on the monitor's own thread); nothing when none can be installed.
    virtual std::optional<Token> install(Handler handler) = 0;
    // After this returns the handler is not called again.
    virtual void remove(Token token) = 0;
};

}  // namespace platform
