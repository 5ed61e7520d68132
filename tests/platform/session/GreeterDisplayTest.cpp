#include <gtest/gtest.h>
#include <stdlib.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "platform/session/GreeterDisplay.hpp"
#include "tests/fakes/XvfbServer.hpp"

namespace platform {
namespace {

// An authority file as the X server reads it: one MIT-MAGIC-COOKIE-1 entry for any address and
// display.
void writeAuthority(const std::filesystem::path& path, const std::array<std::uint8_t, 16>& cookie) {
    std::ofstream file(path, std::ios::binary);
    const auto field = [&](const std::string& bytes) {
        file.put(static_cast<char>(bytes.size() >> 8));
        file.put(static_cast<char>(bytes.size() & 0xff));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    file.put(static_cast<char>(0xff));
    file.put(static_cast<char>(0xff));  // FamilyWild
    field("");
    field("");
    field("MIT-MAGIC-COOKIE-1");
    field(std::string(cookie.begin(), cookie.end()));
}

// Sets or clears an environment variable for one scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = ::getenv(name)) {
            old_ = old;
        }
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

bool canConnect(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const bool connected = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return connected;
}

TEST(GreeterDisplayTest, DisplayNumbersAndAuthorityArguments) {
    const std::vector<std::pair<std::string, std::optional<unsigned>>> displays = {
        {":0", 0u},
        {":12", 12u},
        {":1.0", 1u},
        {"", std::nullopt},
        {":", std::nullopt},
        {"host:0", std::nullopt},
        {":0.", std::nullopt},
        {":x", std::nullopt},
        {":-1", std::nullopt},
        {":1234567", std::nullopt},
    };
    for (const auto& [display, number] : displays) {
        EXPECT_EQ(GreeterDisplay::displayNumber(display), number) << display;
    }
    using Arguments = std::vector<std::string>;
    EXPECT_EQ(GreeterDisplay::authorityArgument(Arguments{"Xorg", ":0", "-auth", "/run/auth", "-nolisten"}),
              "/run/auth");
    EXPECT_EQ(GreeterDisplay::authorityArgument(Arguments{"Xorg", ":0", "-auth"}), std::nullopt);
    EXPECT_EQ(GreeterDisplay::authorityArgument(Arguments{"Xorg", ":0", "-auth", ""}), std::nullopt);
    EXPECT_EQ(GreeterDisplay::authorityArgument(Arguments{"Xorg", "-nolisten", "tcp"}), std::nullopt);
}

// The X server's authority is found from the server that listens on the display, started with
// `-auth` as login managers start theirs; with it (and only with it) the display opens.
TEST(GreeterDisplayTest, FindsTheAuthorityTheDisplaysServerWasStartedWith) {
    const auto directory = std::filesystem::temp_directory_path() / ("greeter-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const auto authority = directory / "authority";
    writeAuthority(authority, {0x5e, 0x11, 0x92, 0x07, 0xaa, 0x31, 0xc4, 0x6d, 0x70, 0x0b, 0xe9, 0x28, 0x53,
                               0xfe, 0x1a, 0x84});
    auto server = fakes::XvfbServer::start(320, 240, {"-auth", authority.string()});
    if (!server) {
        std::filesystem::remove_all(directory);
        GTEST_SKIP() << "no Xvfb here";
    }
    const auto display = server->displayName();
    const auto found = GreeterDisplay::serverAuthority(display, ::getuid());
    EXPECT_EQ(found, authority);
    {
        const ScopedVariable noAuthority("XAUTHORITY", directory / "missing");
        EXPECT_FALSE(canConnect(display)) << "the server lets anyone in: the test shows nothing";
    }
    {
        const ScopedVariable foundAuthority("XAUTHORITY", found ? found->string() : std::string());
        EXPECT_TRUE(canConnect(display));
    }
    // A display nobody serves has no authority.
    EXPECT_EQ(GreeterDisplay::serverAuthority(":65000", ::getuid()), std::nullopt);
    server.reset();
    std::filesystem::remove_all(directory);
}

// Build machines and containers usually have no login manager; where the active session is an X11
// greeter, its display is a display.
TEST(GreeterDisplayTest, GreeterSessionComesFromTheActiveSeat) {
    const auto session = GreeterDisplay::activeGreeterSession();
    char* active = nullptr;
    uid_t uid = 0;
    const bool seatActive = sd_seat_get_active("seat0", &active, &uid) >= 0 && active != nullptr;
    std::free(active);
    if (!seatActive) {
        EXPECT_FALSE(session.has_value());
        return;
    }
    if (session) {
        EXPECT_TRUE(GreeterDisplay::displayNumber(session->display).has_value());
        EXPECT_EQ(session->userIdentifier, uid);
    }
}

}  // namespace
}  // namespace platform
