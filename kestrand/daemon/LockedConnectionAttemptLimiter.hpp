#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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

// Refuses a remote address that failed 8 times within the last minute. Each address counts by
// itself (an IPv6 one by its whole address, a link-local one with its zone): every device of a home
// network or a Wi-Fi Direct link shares its /64, and one of them failing must never shut out the
// others, the paired owner among them.
//
// The table holds at most 256 addresses, and at most 16 of one IPv6 /64 (or of one link), so that
// one machine using many addresses of its prefix cannot push everyone else's record out; a
// newcomer of a full prefix takes a place inside that prefix. When there is no room, the newcomer
// takes the place of the entry with the fewest failures, the one that failed most recently among
// equals: the sources already tracked keep their place, so addresses used in rotation are each
// blocked in turn (were the oldest to go, each would be pushed out just before its next try). A
// blocked entry is never pushed out. When every candidate is blocked, the newcomer is let in
// untracked: refusing every address the table has not seen would shut out the owner on a fresh
// address. An address the table does not hold is always allowed. Time is passed in.
class LockedConnectionAttemptLimiter final : public HostConnectionAttemptLimiting {
public:
    static constexpr std::uint64_t failureWindowNanoseconds = 60'000'000'000;
    static constexpr std::size_t blockingFailureCount = 8;
    static constexpr std::size_t maximumTrackedSources = 256;
    static constexpr std::size_t maximumTrackedSourcesPerPrefix = 16;

    bool allowsAttempt(const std::string& source, std::uint64_t now) override;
    void recordFailure(const std::string& source, std::uint64_t now) override;
    void reset(const std::string& source) override;
    // Drops failures older than the window (one exactly at the cutoff stays) and empty sources.
    void prune(std::uint64_t now);

    // The key a source text counts under (SourceAddressKey::address, as the direct listener weighs
    // it): an IPv6 address in its canonical text, a link-local one with its "%zone"; anything else
    // (IPv4, "unknown") as it is.
    static std::string sourceKey(const std::string& source);
    // The network whose entries are bounded together (SourceAddressKey::network): the /64 of a
    // global or unique-local IPv6 address ("2001:db8:1:2::/64"), the link of a link-local one
    // ("fe80::/10%eth0"); none for anything else.
    static std::optional<std::string> prefixKey(const std::string& source);

    // By source key.
    const std::map<std::string, std::vector<std::uint64_t>>& failuresBySource() const noexcept {
        return failuresBySource_;
    }

private:
    using Table = std::map<std::string, std::vector<std::uint64_t>>;

    static bool isBlocked(const std::vector<std::uint64_t>& failures) {
        return failures.size() >= blockingFailureCount;
    }
    // The entry a newcomer may replace, among all or among those of `prefix`: the fewest failures,
    // the most recent failure among equals, never a blocked one; end() when there is none.
    Table::iterator replaceableEntry(const std::optional<std::string>& prefix);
    // Frees a place for a newcomer of `prefix`; false when it is to stay untracked.
    bool makeRoom(const std::optional<std::string>& prefix);
    void erase(Table::iterator entry);

    Table failuresBySource_;
    // The prefix of each tracked source that has one.
    std::map<std::string, std::string> prefixBySource_;
};

}  // namespace kestrand
