/*
 * Maps power assertions onto idle inhibitor locks of the login manager, reached over the system
 * bus through sd-bus. Each granted assertion is the file descriptor the manager returns, stored
 * under a fresh identifier. Releasing an assertion closes its descriptor, and the destructor
 * closes the rest. Activities are never granted. The mutex guards `inhibitors_` and
 * `nextIdentifier_`.
 */
#include "platform/power/LogindPowerBackend.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

// Asks the login manager for an idle inhibitor; -1 when there is no system bus or manager (for
// instance in a container), which callers treat as not granted.
int takeIdleInhibitor(const std::string& why) {
    sd_bus* bus = nullptr;
    // Each request opens its own bus connection; no bus gives -1.
    if (sd_bus_open_system(&bus) < 0) {
        return -1;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int descriptor = -1;
    // The four strings are what to inhibit, who, why and mode.
    const int called = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                                          "idle", LogindPowerBackend::inhibitorWho, why.c_str(), "block");
    // A refused or failed call leaves `descriptor` at -1, and the bus error text is dropped.
    if (called >= 0) {
        int received = -1;
        // The "h" type reads a Unix file descriptor from the reply.
        if (sd_bus_message_read(reply, "h", &received) >= 0 && received >= 0) {
            // The message owns the received descriptor; keep a copy of our own.
            descriptor = fcntl(received, F_DUPFD_CLOEXEC, 3);
        }
    }
    // These run on every path once the bus was opened; the copied descriptor outlives the reply
    // and the connection.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return descriptor;
}

}  // namespace

LogindPowerBackend::~LogindPowerBackend() {
    // Closing each remaining descriptor drops its inhibitor lock.
    for (const auto& [identifier, descriptor] : inhibitors_) {
        ::close(descriptor);
    }
}

std::optional<std::uint32_t> LogindPowerBackend::createAssertion(std::string_view /*type*/,
                                                                 std::uint32_t level, std::string_view name) {
    // Only `assertionOn` (255) creates one; any other level, and any type, gets nullopt without a
    // bus call.
    if (level != assertionOn) {
        return std::nullopt;
    }
    // The bus round trip runs outside the lock, so a slow manager does not block
    // `releaseAssertion`.
    const int descriptor = takeIdleInhibitor(std::string(name));
    if (descriptor < 0) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    // Identifiers start at 1 and go up by one per grant.
    const std::uint32_t identifier = nextIdentifier_++;
    inhibitors_.emplace(identifier, descriptor);
    return identifier;
}

void LogindPowerBackend::releaseAssertion(std::uint32_t identifier) {
    std::lock_guard lock(mutex_);
    // An unknown or already released identifier is ignored, so releasing twice does nothing.
    if (const auto found = inhibitors_.find(identifier); found != inhibitors_.end()) {
        ::close(found->second);
        inhibitors_.erase(found);
    }
}

std::optional<PowerBackend::ActivityToken> LogindPowerBackend::beginActivity(std::uint64_t /*options*/,
                                                                             std::string_view /*reason*/) {
    // Always absent: callers see every activity as refused.
    return std::nullopt;
}

void LogindPowerBackend::endActivity(ActivityToken /*token*/) {}

}  // namespace platform
