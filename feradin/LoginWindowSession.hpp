#pragma once

#include "platform/session/ConsoleUserSource.hpp"

namespace feradin {

// Whether the console sits at the login screen: only then does the agent connect and work.
inline bool loginWindowSessionIsActive(platform::ConsoleUserSource& sessions) {
    const auto user = sessions.consoleUser();
    return user.has_value() && user->isLoginWindow();
}

}  // namespace feradin
