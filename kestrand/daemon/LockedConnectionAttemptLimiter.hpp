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

// Refuses a remote source that failed 8 times within the last minute. Tracks at most 256 sources:
// beyond that, unknown sources are refused (and their failures not kept) until old entries expire,
// so a flood of sources cannot grow the table or flush the blocked ones. Time is passed in.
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

    const std::map<std::string, std::vector<std::uint64_t>>& failuresBySource() const noexcept {
        return failuresBySource_;
    }

private:
    std::map<std::string, std::vector<std::uint64_t>> failuresBySource_;
};

}  // namespace kestrand
