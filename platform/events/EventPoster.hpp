#pragma once

#include "platform/events/SyntheticEvent.hpp"

namespace platform {

// Posts finished synthetic events into the login screen's input stream, in order, on the caller's
// thread. Failures are the poster's own business: a posted event cannot be taken back.
class EventPoster {
public:
    virtual ~EventPoster() = default;
    virtual void post(const SyntheticEvent& event) = 0;
    // Seconds within which two presses at one place count as one multi-click.
    virtual double doubleClickInterval() const = 0;
};

}  // namespace platform
