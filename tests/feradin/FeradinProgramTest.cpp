/*
 * Checks how adoptGreeterDisplay fills DISPLAY and XAUTHORITY from a greeter session, against a
 * real Xvfb started with -auth as a login manager starts one. SetUp writes a one-entry authority
 * file into a per-process temporary directory and starts the server with it. TearDown stops the
 * server, puts both variables back as they were when the fixture was built, and removes the
 * directory. If Xvfb cannot start, server stays null and the test skips.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "feradin/FeradinProgram.hpp"
#include "tests/fakes/XvfbServer.hpp"

namespace feradin {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = ::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void set(const char* name, const std::optional<std::string>& value) {
    // Unsets rather than setting an empty value when there is none, so TearDown can restore a
    // variable that was absent before.
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
}

// The login screen's display as a login manager starts it: an X server with `-auth`.
class FeradinProgramTest : public ::testing::Test {
protected:
    std::filesystem::path directory;
    std::filesystem::path authority;
    std::unique_ptr<fakes::XvfbServer> server;
    // Captured when the fixture is constructed, before SetUp or the test changes either variable.
    std::optional<std::string> savedDisplay = variable("DISPLAY");
    std::optional<std::string> savedAuthority = variable("XAUTHORITY");

    void SetUp() override {
        directory =
            std::filesystem::temp_directory_path() / ("feradin-display-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        authority = directory / "authority";
        // One MIT-MAGIC-COOKIE-1 entry for any address and display.
        std::ofstream file(authority, std::ios::binary);
        const std::string name = "MIT-MAGIC-COOKIE-1";
        const std::string cookie = "\x21\x9a\x43\x0e\xb7\x55\x68\xd1\x0c\x7f\x92\x3e\xe4\x18\xa6\x5b";
        // Xauthority record layout: a two-byte family, then address, display number, auth name and
        // data, each as a two-byte big-endian length followed by its bytes. Address and display
        // are empty, and the high length bytes are zero because name and cookie are both shorter
        // than 256 bytes.
        file << '\xff' << '\xff' << '\0' << '\0' << '\0' << '\0' << '\0' << static_cast<char>(name.size())
             << name << '\0' << static_cast<char>(cookie.size()) << cookie;
        file.close();
        server = fakes::XvfbServer::start(320, 240, {"-auth", authority.string()});
    }
    void TearDown() override {
        server.reset();
        set("DISPLAY", savedDisplay);
        set("XAUTHORITY", savedAuthority);
        std::filesystem::remove_all(directory);
    }
};

TEST_F(FeradinProgramTest, TheGreetersDisplayAndItsServersAuthorityAreFoundUnlessTheUnitSetsThem) {
    if (!server) {
        GTEST_SKIP() << "no Xvfb here";
    }
    const platform::GreeterDisplay::Session greeter{server->displayName(), ::getuid()};

    set("DISPLAY", std::nullopt);
    set("XAUTHORITY", std::nullopt);
    // With neither variable set and no greeter session there is nothing to adopt, so the call
    // reports failure.
    EXPECT_FALSE(adoptGreeterDisplay(std::nullopt)) << "no display either way";
    ASSERT_TRUE(adoptGreeterDisplay(greeter));
    EXPECT_EQ(variable("DISPLAY"), server->displayName());
    EXPECT_EQ(variable("XAUTHORITY"), authority.string());
    // A null display name makes xcb_connect read DISPLAY, and libxcb looks up the cookie in the
    // file named by XAUTHORITY, so this succeeds only if both were adopted.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    EXPECT_EQ(xcb_connection_has_error(connection), 0) << "the display opens as the agent opens it";
    xcb_disconnect(connection);

    // The unit's settings stay as they are.
    set("DISPLAY", ":77");
    set("XAUTHORITY", "/run/unit-authority");
    EXPECT_TRUE(adoptGreeterDisplay(greeter));
    EXPECT_EQ(variable("DISPLAY"), ":77");
    EXPECT_EQ(variable("XAUTHORITY"), "/run/unit-authority");
    // A display set alone keeps its authority unset unless it is the greeter's.
    set("XAUTHORITY", std::nullopt);
    EXPECT_TRUE(adoptGreeterDisplay(greeter));
    EXPECT_EQ(variable("XAUTHORITY"), std::nullopt);
    set("DISPLAY", server->displayName());
    // Once DISPLAY names the greeter's own server, the missing XAUTHORITY is filled with the file
    // that server was given with -auth.
    EXPECT_TRUE(adoptGreeterDisplay(greeter));
    EXPECT_EQ(variable("XAUTHORITY"), authority.string());
}

}  // namespace
}  // namespace feradin
