/*
 * Checks that loginWindowSessionIsActive is true only once the fake console source reports the
 * login window, not when nobody is at the console or an ordinary user is.
 */
#include <gtest/gtest.h>

#include "feradin/LoginWindowSession.hpp"
#include "tests/fakes/FakeConsoleUserSource.hpp"

namespace feradin {
namespace {

TEST(LoginWindowSessionTest, OnlyTheLoginScreenCounts) {
    fakes::FakeConsoleUserSource sessions;
    EXPECT_FALSE(loginWindowSessionIsActive(sessions));  // nobody at the console
    sessions.setUser(1000, "alice");
    EXPECT_FALSE(loginWindowSessionIsActive(sessions));
    sessions.setLoginWindow();
    EXPECT_TRUE(loginWindowSessionIsActive(sessions));
}

}  // namespace
}  // namespace feradin
