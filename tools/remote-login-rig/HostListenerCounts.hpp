#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace remotelogin {

// What the host's direct listeners counted (platform::QuicListener::Statistics summed over every
// listener the host's program ran, restarts included), as rig-kestrand keeps it in a file of its
// runtime directory for the rig to read: the host's own tally of the new connections that reached
// it, beside what the clients that made them believe they did.
struct HostListenerCounts {
    std::uint64_t retriesSent = 0;
    std::uint64_t invalidTokensRefused = 0;
    std::uint64_t spentTokensRefused = 0;
    std::uint64_t connectionsAccepted = 0;
    // Listeners the program has run so far.
    std::uint64_t listeners = 0;
    // The program that wrote the counts, and when: the steady clock, which is the machine's
    // monotonic clock and so the same in every process.
    std::int64_t processId = 0;
    std::int64_t writtenAtNanoseconds = 0;

    static constexpr std::string_view fileName = "listener-counts";

    // One "name value" line per field.
    std::string encode() const;
    // Nothing unless every field is there with a number.
    static std::optional<HostListenerCounts> decode(std::string_view text);
    // Replaces `directory`/fileName whole, so a reader never sees half of it. Returns whether it did.
    bool writeTo(const std::filesystem::path& directory) const;
    // Nothing when there is no such file yet, or it does not hold the counts.
    static std::optional<HostListenerCounts> readFrom(const std::filesystem::path& directory);
};

// The new connections a second the host saw between two readings of one program: Retries it sent
// plus connections it accepted (a client that proves its address is counted in both). Nothing when
// the readings are of different programs or no time passed between them.
std::optional<double> hostNewConnectionsPerSecond(const HostListenerCounts& from,
                                                  const HostListenerCounts& to);

}  // namespace remotelogin
