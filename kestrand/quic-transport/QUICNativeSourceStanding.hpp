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

// What the direct listener remembers of each source, to decide who waits for a slot first, who
// gives way in its handshake pool and who may take a stalled slot over: the failures shown within
// the last minute (handshakes abandoned, replaced or timed out; connections that held a slot and
// ended without a session being granted), each counted under its address and under its group. A
// client that behaves keeps a clean record, and an attacker's grows with every slot it holds and
// loses, so the attacker's own persistence puts it behind the client. The address comes first: the
// neighbours of a client on its own network (a home LAN, a Wi-Fi Direct link, one /64) are strangers
// to it, and what they do must never rank it behind them; its group only parts sources whose own
// records are equal. Bounded: when full, the entry (an address or a group) whose newest failure is
// oldest is forgotten. Time is passed in. Used on the listener's executor only.
class QUICNativeSourceStanding {
public:
    static constexpr std::uint64_t windowNanoseconds = 60'000'000'000;
    static constexpr std::size_t maximumEntries = 1'024;
    // More would change no decision: attackers only need to rank behind clients.
    static constexpr std::size_t maximumCountedFailures = 64;

    // A failure of `address`, in `group` (sourceGroupOf); a group that is the address itself counts
    // it once.
    void recordFailure(const std::string& address, const std::string& group, std::uint64_t now);
    // Where a source stands, lower first: its address's failures, then its group's, as one number.
    std::size_t rank(const std::string& address, const std::string& group, std::uint64_t now) const;
    // Failures recorded under `key` (an address or a group) no older than the window.
    std::size_t failures(const std::string& key, std::uint64_t now) const;
    std::size_t entryCount() const { return failuresByKey_.size(); }

private:
    void record(const std::string& key, std::uint64_t now);
    void prune(std::uint64_t now);

    // Oldest first.
    std::map<std::string, std::deque<std::uint64_t>> failuresByKey_;
};

}  // namespace kestrand
