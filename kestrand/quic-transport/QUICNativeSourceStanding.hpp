#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "kestrand/quic-transport/SourceAddressKey.hpp"

namespace kestrand {

// What the direct listener remembers of sources beyond the connections it holds.
//
// Waste: a connection that held a place in the handshake pool and left without a session (it
// stalled, fell silent, closed, trickled, or sent a request that was turned away) is counted under
// its address and under each network around it (SourceAddressKey::scopes), as the time it held its
// place. Over the window that time is what the network held on average without a session to show
// for it; the pool adds it to what the network holds now when it weighs networks against each
// other (QUICNativeHandshakePool), so that sources which keep coming back without ever being
// clients weigh more and give way, however many networks they spread over. Waste says nothing
// about who a source is, only how much of the pool its networks took, so it never lowers a source
// below one never seen: the first `forgivenWaste` of each address or network within the window is
// not held against it (a client loses an attempt now and then to a lost packet), and a paired
// client's admission clears its address's waste.
//
// Vouches: an address, or an IPv6 /64 or link, from which a paired client was granted a session
// within the last hour. A vouch lifts a source above strangers at most, only where nothing but a
// small part of a place tells them apart (QUICNativeHandshakePool::vouchCredit); the address's
// vouch counts for more than its network's, which neighbours share.
// Forgotten on restart.
//
// Bounded: at most `maximumWasteEntries` addresses and networks (enough for a crowd of several
// thousand networks with their addresses), the least recently marked forgotten first. Time is
// passed in. Used on the listener's executor only.
class QUICNativeSourceStanding {
public:
    using Scopes = std::array<std::string, SourceAddressKey::scopeCount>;

    static constexpr std::uint64_t windowNanoseconds = 60'000'000'000;
    static constexpr std::uint64_t windowMilliseconds = windowNanoseconds / 1'000'000;
    // Place-milliseconds: two attempts' worth.
    static constexpr std::uint32_t forgivenWaste = 2'000;
    static constexpr std::size_t maximumWasteEntries = 32'768;
    static constexpr std::uint64_t admissionMemoryNanoseconds = 3'600'000'000'000;
    static constexpr std::size_t maximumRememberedAdmissions = 64;

    enum class Vouch : std::uint8_t { none, network, address };

    static Scopes scopesOf(const std::string& address) { return SourceAddressKey::of(address).scopes; }

    // A connection from the address whose scopes these are wasted a place it held for `held`:
    // counted once in each distinct scope.
    void recordWaste(const Scopes& scopes, std::uint64_t now, std::uint64_t heldNanoseconds);
    // A paired client was granted a session from `address`.
    void recordAdmission(const std::string& address, std::uint64_t now);
    // The waste held against `key` (an address or a network), in place-milliseconds: what the window
    // counts beyond what is forgiven.
    std::uint32_t heldWaste(const std::string& key, std::uint64_t now) const;
    Vouch vouchFor(const Scopes& scopes, std::uint64_t now) const;
    std::size_t wasteEntryCount() const { return waste_.size(); }

private:
    // A count over a sliding window, kept as this window's count and the last one's: the last one
    // weighs in for the part of it the sliding window still covers.
    struct Count {
        std::uint64_t windowStart = 0;
        std::uint32_t current = 0;
        std::uint32_t previous = 0;
        std::uint64_t lastMarkAt = 0;
    };

    static double estimate(const Count& count, std::uint64_t now);
    void mark(const std::string& key, std::uint64_t now, std::uint32_t milliseconds);
    void forgetOldest(std::uint64_t now);
    void remember(const std::string& key, std::uint64_t now);

    std::unordered_map<std::string, Count> waste_;
    // Addresses and networks by when a paired client was last admitted from them.
    std::unordered_map<std::string, std::uint64_t> admittedAt_;
};

}  // namespace kestrand
