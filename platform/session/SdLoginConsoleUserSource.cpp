/*
 * Reports the user at the console from sd-login's active seat0 session. A greeter session becomes
 * the login-window name with the session's uid. Any other session maps its uid to an account name,
 * and a failed lookup reports no user.
 */
#include "platform/session/SdLoginConsoleUserSource.hpp"

#include <pwd.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

struct FreeOnExit {
    char* text = nullptr;
    ~FreeOnExit() { std::free(text); }
};

std::optional<std::string> userName(uid_t uid) {
    // An entry that does not fit the 4096-byte buffer makes getpwuid_r fail, so the user counts as
    // absent.
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

}  // namespace

std::optional<ConsoleUser> SdLoginConsoleUserSource::consoleUser() {
    FreeOnExit session;
    uid_t uid = 0;
    if (sd_seat_get_active(seat, &session.text, &uid) < 0 || session.text == nullptr) {
        return std::nullopt;
    }
    FreeOnExit sessionClass;
    // A failed class lookup falls through to the name lookup rather than rejecting the session.
    if (sd_session_get_class(session.text, &sessionClass.text) >= 0 && sessionClass.text != nullptr &&
        std::string(sessionClass.text) == greeterClass) {
        return ConsoleUser{ConsoleUser::loginWindowName, static_cast<std::uint32_t>(uid)};
    }
    const auto name = userName(uid);
    if (!name) {
        return std::nullopt;
    }
    return ConsoleUser{*name, static_cast<std::uint32_t>(uid)};
}

}  // namespace platform
