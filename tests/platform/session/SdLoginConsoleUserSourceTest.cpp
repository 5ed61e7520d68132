#include <gtest/gtest.h>
#include <systemd/sd-login.h>

#include "platform/session/SdLoginConsoleUserSource.hpp"

namespace platform {
namespace {

// Build machines and containers usually have no login manager: then nobody is at the console.
// Where a seat is active, the answer names its user (or the login window) by the seat's uid.
TEST(SdLoginConsoleUserSourceTest, AnswersFromTheActiveSeatSession) {
    SdLoginConsoleUserSource source;
    const auto user = source.consoleUser();
    char* session = nullptr;
    uid_t uid = 0;
    const bool seatActive = sd_seat_get_active("seat0", &session, &uid) >= 0 && session != nullptr;
    std::free(session);
    if (!seatActive) {
        EXPECT_FALSE(user.has_value());
        return;
    }
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->userIdentifier, uid);
    EXPECT_FALSE(user->name.empty());
}

TEST(SdLoginConsoleUserSourceTest, LoginWindowIsNamedByItsFixedName) {
    EXPECT_TRUE((ConsoleUser{"loginwindow", 0}.isLoginWindow()));
    EXPECT_FALSE((ConsoleUser{"ada", 501}.isLoginWindow()));
}

}  // namespace
}  // namespace platform
