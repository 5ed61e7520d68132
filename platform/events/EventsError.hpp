#pragma once

#include <stdexcept>

namespace platform {

// The X display or one of its input extensions cannot be used.
struct EventsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace platform
