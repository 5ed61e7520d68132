#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "kestrand/locked-session/LockedHostNetworkServiceAssembly.hpp"
#include "tests/shared/LockedHostProvisionFixture.hpp"

namespace kestrand {
namespace {

// Runs the context until `done` holds or the real-time limit passes; the service does real I/O.
template <class Done>
bool runUntil(asio::io_context& io, Done done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
    return done();
}

// The assembled service over the real QUIC service: it binds its listener with the stored identity
// (kept in a folder of the test's own), reports listening, and stops listening when stopped.
TEST(LockedHostNetworkServiceAssemblyTest, TheRealServiceListensUntilItStops) {
    char pattern[] = "/tmp/brivon-assembly-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path directory = pattern;
    ::setenv("STATE_DIRECTORY", directory.c_str(), 1);

    asio::io_context io;
    const auto key = fixtures::hostKey();
    LockedHostNetworkService::Configuration configuration;
    configuration.provision = fixtures::provision(key);
    configuration.identitySigner =
        std::make_shared<LockedHostIdentitySigner>(configuration.provision.hostIdentityKey);
    configuration.credentialCache = std::make_shared<HostCredentialCache>(
        configuration.provision.hostIdentifier, HostCredentialCache::Secrets{});
    std::vector<std::string> failures;
    int ended = 0;
    configuration.handlers.onFailure = [&](std::string message) { failures.push_back(std::move(message)); };
    configuration.handlers.onSessionEnded = [&]() -> asio::awaitable<void> {
        ++ended;
        co_return;
    };
    auto service = LockedHostNetworkServiceAssembly::factory(io.get_executor())(std::move(configuration));

    bool started = false;
    asio::co_spawn(io, service->start(), [&](std::exception_ptr) { started = true; });
    EXPECT_TRUE(runUntil(io, [&] { return started && service->isListening(); }))
        << ::testing::PrintToString(failures);

    bool stopped = false;
    asio::co_spawn(io, service->stop(false, std::nullopt), [&](std::exception_ptr) { stopped = true; });
    EXPECT_TRUE(runUntil(io, [&] { return stopped; }));
    EXPECT_FALSE(service->isListening());
    EXPECT_EQ(ended, 1);
    service.reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace kestrand
