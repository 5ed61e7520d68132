#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrand {

// What the services need of an attempt limiter: whether a source may try, and its failures.
class HostConnectionAttemptLimiting {
public:
    virtual ~HostConnectionAttemptLimiting() = default;
    virtual bool allowsAttempt(const std::string& source, std::uint64_t now) = 0;
    virtual void recordFailure(const std::string& source, std::uint64_t now) = 0;
    virtual void reset(const std::string& source) = 0;
};

// Refuses a remote source that failed 8 times within the last minute. Tracks at most 256 sources.
// When the table is full, a new source takes the place of the entry that failed longest ago among
// those not blocked, so a crowd of sources that each failed a little cannot shut out a newcomer
// (the owner on a fresh address); newcomers are refused only while every tracked source is blocked,
// and blocked sources are never pushed out. An IPv6 source counts by its /64 prefix: one machine
// can use every address of its prefix, and would otherwise fill the table alone. Time is passed in.
class LockedConnectionAttemptLimiter final : public HostConnectionAttemptLimiting {
public:
    static constexpr std::uint64_t failureWindowNanoseconds = 60'000'000'000;
    static constexpr std::size_t blockingFailureCount = 8;
    static constexpr std::size_t maximumTrackedSources = 256;

    bool allowsAttempt(const std::string& source, std::uint64_t now) override;
    void recordFailure(const std::string& source, std::uint64_t now) override;
    void reset(const std::string& source) override;
    // Drops failures older than the window (one exactly at the cutoff stays) and empty sources.
    void prune(std::uint64_t now);

    // The key a source text is counted under: a global, unique-local or link-local IPv6 address
    // becomes its /64 prefix ("2001:db8:1:2::/64", a link-local one keeps its "%zone"); anything
    // else (IPv4, the IPv6 loopback, "unknown") counts as it is.
    static std::string sourceKey(const std::string& source);

    // By source key.
    const std::map<std::string, std::vector<std::uint64_t>>& failuresBySource() const noexcept {
        return failuresBySource_;
    }

private:
    static bool isBlocked(const std::vector<std::uint64_t>& failures) {
        return failures.size() >= blockingFailureCount;
    }
    // The entry a newcomer may replace: the one whose newest failure is oldest among those not
    // blocked; end() when every entry is blocked.
    std::map<std::string, std::vector<std::uint64_t>>::iterator replaceableEntry();

    std::map<std::string, std::vector<std::uint64_t>> failuresBySource_;
};

}  // namespace kestrand
