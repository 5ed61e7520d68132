#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace kestrand {

// The group a connection's source address is weighed in besides itself: its network (an IPv6 /64,
// or the link of a link-local address; see SourceAddressKey), or the address alone when it has none
// (IPv4, "unknown", a text that is no address).
std::string sourceGroupOf(const std::string& address);

// What the direct listener remembers of each source group, to decide who waits for a slot first
// and who may take a stalled slot over: the failures the group showed within the last minute
// (handshakes abandoned, replaced or timed out; connections that held a slot and ended without a
// session being granted). A client that behaves keeps a clean record, and an attacker's grows with
// every slot it holds and loses, so the attacker's own persistence puts it behind the client.
// Bounded: when full, the group whose newest failure is oldest is forgotten. Time is passed in.
// Used on the listener's executor only.
class QUICNativeSourceStanding {
public:
    static constexpr std::uint64_t windowNanoseconds = 60'000'000'000;
    static constexpr std::size_t maximumGroups = 1'024;
    // More would change no decision: attackers only need to rank behind clients.
    static constexpr std::size_t maximumCountedFailures = 64;

    void recordFailure(const std::string& group, std::uint64_t now);
    // Failures of `group` no older than the window.
    std::size_t failures(const std::string& group, std::uint64_t now) const;
    std::size_t groupCount() const { return failuresByGroup_.size(); }

private:
    void prune(std::uint64_t now);

    // Oldest first.
    std::map<std::string, std::deque<std::uint64_t>> failuresByGroup_;
};

}  // namespace kestrand
