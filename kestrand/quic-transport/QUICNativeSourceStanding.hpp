#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "kestrand/quic-transport/SourceAddressKey.hpp"

namespace kestrand {

// The group a connection's source address is bounded in by the handshake pool: its network (an IPv6
// /64, or the link of a link-local address; see SourceAddressKey), or the address alone when it has
// none (IPv4, "unknown", a text that is no address).
std::string sourceGroupOf(const std::string& address);

// What the direct listener remembers of each source, to decide who waits for a slot first, who
// gives way in its handshake pool and who may take a stalled slot over.
//
// Failures shown within the last minute (handshakes abandoned, replaced or timed out; connections
// that held a slot and ended without a session being granted) count under the address and under
// each network around it (SourceAddressKey::scopes); handshakes pushed out of a crowded pool count
// under their networks only. Sources compare network by network, widest first, then by address: an
// attacker with endless fresh addresses holds them in a few networks, which fail at every one of its
// attempts, so a client from elsewhere ranks ahead of all of them whatever its own record; and a
// client among neighbours that fail (a home LAN, a Wi-Fi Direct link, one /64) shares their networks
// and is parted from them by its own address. The first failures of each scope are forgiven, since a
// genuine client fails now and then through no fault of its own (a roam, a try it gave up, a packet
// lost past a deadline): a stranger who never failed must not rank ahead of it for that. Handshakes
// pushed out are not forgiven: only a network that crowds the pool loses them, and a crowd of a few
// hundred addresses, each in a /24 of its own, must fall behind a client at its first push.
//
// An address, or its /64 or link, from which a paired client was granted a session within the last
// hour ranks ahead of every stranger, so its owner comes back first after a network it shares went
// bad. Forgotten on restart.
//
// Bounded: when full, the entry whose newest failure (or admission) is oldest is forgotten. Time is
// passed in. Used on the listener's executor only.
class QUICNativeSourceStanding {
public:
    using Scopes = std::array<std::string, SourceAddressKey::scopeCount>;

    static constexpr std::uint64_t windowNanoseconds = 60'000'000'000;
    static constexpr std::size_t maximumEntries = 1'024;
    // More would change no decision: attackers only need to rank behind clients.
    static constexpr std::size_t maximumCountedFailures = 64;
    static constexpr std::size_t forgivenFailures = 2;
    static constexpr std::uint64_t admissionMemoryNanoseconds = 3'600'000'000'000;
    static constexpr std::size_t maximumRememberedAdmissions = 64;

    // Where a source stands: lower goes first.
    struct Rank {
        // 0 for a source from which a paired client was admitted lately, 1 for a stranger.
        std::uint8_t stranger = 1;
        // Failures beyond those forgiven, in each scope, widest first.
        std::array<std::uint8_t, SourceAddressKey::scopeCount> failures{};
        auto operator<=>(const Rank&) const = default;
    };

    static Scopes scopesOf(const std::string& address) { return SourceAddressKey::of(address).scopes; }

    // A failure of the address whose scopes these are, counted once in each distinct scope.
    void recordFailure(const Scopes& scopes, std::uint64_t now);
    // A handshake of the address pushed out of the full pool: counted under its networks, not its
    // address, which did nothing wrong.
    void recordPushedOut(const Scopes& scopes, std::uint64_t now);
    // A paired client was granted a session from `address`.
    void recordAdmission(const std::string& address, std::uint64_t now);
    Rank rank(const Scopes& scopes, std::uint64_t now) const;
    // Failures and handshakes pushed out recorded under `key` (an address or a network) no older
    // than the window.
    std::size_t failures(const std::string& key, std::uint64_t now) const;
    bool wasAdmittedLately(const Scopes& scopes, std::uint64_t now) const;
    std::size_t entryCount() const { return marksByKey_.size(); }

private:
    // A failure, or a handshake pushed out.
    struct Mark {
        std::uint64_t at = 0;
        bool pushedOut = false;
    };

    void record(const std::string& key, std::uint64_t now, bool pushedOut);
    void remember(const std::string& key, std::uint64_t now);
    // The failures and the handshakes pushed out recorded under `key` within the window.
    std::pair<std::size_t, std::size_t> countsOf(const std::string& key, std::uint64_t now) const;

    // Oldest first.
    std::unordered_map<std::string, std::deque<Mark>> marksByKey_;
    // The keys by their newest mark: the first is the one to forget.
    std::set<std::pair<std::uint64_t, std::string>> byNewestMark_;
    // Addresses and networks by when a paired client was last admitted from them.
    std::unordered_map<std::string, std::uint64_t> admittedAt_;
};

}  // namespace kestrand
