#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrand/quic-transport/QUICNativeSourceStanding.hpp"

namespace kestrand {

// Where the direct listener keeps a connection from its client's first Initial until it holds one
// of the four slots: during its handshake, while its admission request arrives, and while it waits
// for a slot. Held apart from the slots, so that no connection keeps a slot before it has shown it
// is a client. It decides; the listener acts on its decisions. Time is passed in; used on the
// listener's executor only.
//
// A place is kept for what the connection shows, and only for that. From its admission an entry
// keeps its place for its allowance (allowanceFor: the round trip its client showed at its Retry,
// and some), room for its client to finish its handshake and send its request with it; a handshake
// done without the request keeps it for `requestGrace` more at most; an entry whose request is in
// keeps it until it leaves for a slot. No newcomer ever takes the place of an entry within its
// allowance, so a client that has a place keeps it for its round trip whatever floods in, and
// nothing else a client sends (a datagram sent again, a byte of a request) buys time.
//
// While the pool has more than `headroom` places free, every newcomer gets one. The last ones,
// free or held by entries past their allowance, go by weight. A network weighs what it holds and
// what it held on average over the last minute without a session to show for it (its waste, kept
// by QUICNativeSourceStanding), less the heavier networks within it, which are weighed on their
// own: sources that keep coming back without ever being clients weigh more, however many networks
// they spread over, while a client is not weighed down by the flood that shares its provider. A
// newcomer and an entry are weighed in the widest networks that part them (SourceAddressKey::
// scopes); between equals, a source a paired client was admitted from lately weighs less. The fewer
// places are left, the lighter than the pool a newcomer must be, down to the last, which only one
// lighter than everyone gets: newcomers come in any order, and this keeps the last places for the
// lightest of them. A place held past its allowance goes to the newcomer when it qualifies, the
// heaviest such entry first (then one that came less far, a stranger's before a vouched source's,
// the one whose last step is oldest). When nothing qualifies, the newcomer is turned away without
// state and its client's next attempt competes again: a flood can cost a client attempts, but not
// its place once it has one.
class QUICNativeHandshakePool {
public:
    using Scopes = QUICNativeSourceStanding::Scopes;
    using Vouch = QUICNativeSourceStanding::Vouch;
    static constexpr std::size_t levels = SourceAddressKey::scopeCount;

    // What one pooled handshake costs the host, its QUIC and TLS state with their buffers, as
    // measured (about 140 KB, most of it the QUIC library's), and the memory the pool may take, so
    // that the host stays well under 100 MB with the pool full.
    static constexpr std::size_t bytesPerHandshake = 144 * 1'024;
    static constexpr std::size_t memoryBudget = 48 * 1'024 * 1'024;
    static constexpr std::size_t capacity = memoryBudget / bytesPerHandshake;
    // The places kept for newcomers whose networks hold the least of the pool: a network holding
    // more than another may fill the pool only up to here.
    static constexpr std::size_t headroom = capacity / 8;
    // A client sends its request together with the end of its handshake, one round trip after its
    // admission. A client that came back after a Retry showed its round trip (or a longer one, if it
    // waited): a quarter more and a tenth of a second covers the host's own delays. Never more than
    // `handshakeAllowance`, which covers the slowest path served (800 ms), and that for a client that
    // showed none (the host asked for no Retry).
    static constexpr std::chrono::nanoseconds handshakeAllowance = std::chrono::seconds(1);
    static std::chrono::nanoseconds allowanceFor(std::optional<std::chrono::nanoseconds> retryRoundTrip);
    // A client's request comes in the same flight as the end of its handshake, or a moment after it:
    // a handshake done without it keeps its place for no longer than this. (A lost request costs the
    // client this attempt at worst, never a try.)
    static constexpr std::chrono::nanoseconds requestGrace = std::chrono::milliseconds(100);
    // How long an unfinished handshake may last; beyond its allowance it keeps its place only while
    // nobody needs it. A client on a lossy path may need a few retransmissions.
    static constexpr std::chrono::nanoseconds handshakeDeadline = std::chrono::seconds(5);
    // How long a finished handshake may wait for its request, lost and sent again.
    static constexpr std::chrono::nanoseconds requestDeadline = std::chrono::seconds(3);
    // How long a connection whose request is in may wait for a slot: longer than any slot is kept
    // from it (see QUICNativeListenerCapacity), so that it always sees one come free.
    static constexpr std::chrono::nanoseconds slotWaitLimit = std::chrono::seconds(3);

    enum class Shown : std::uint8_t { handshaking, handshakeDone, requestIn };

    struct Entry {
        std::uint64_t identifier = 0;
        std::string address;
        Scopes scopes;
        Vouch vouch = Vouch::none;
        Shown shown = Shown::handshaking;
        std::uint64_t admittedAt = 0;
        // How long from its admission it keeps its place whatever newcomers come (allowanceFor).
        std::chrono::nanoseconds allowance = handshakeAllowance;
        // When its last step was made: its admission, the end of its handshake, its request.
        std::uint64_t lastStepAt = 0;
        std::optional<std::uint64_t> finishedAt;
        std::optional<std::uint64_t> requestAt;

        // When it stops keeping its place whatever newcomers come: its allowance from its admission,
        // or, once its handshake is done without its request, `requestGrace` after that.
        std::uint64_t allowanceEndsAt() const;
        bool isProtected(std::uint64_t now) const {
            return shown == Shown::requestIn || now < allowanceEndsAt();
        }
        // When its time in the pool ends.
        std::uint64_t deadline() const;
    };

    // The waste held against a network or address (QUICNativeSourceStanding::heldWaste). The pool
    // reads it again when told it changed (wasteChanged) and, as waste fades, every second.
    struct Waste {
        std::function<std::uint32_t(const std::string&)> held;
    };

    struct Placement {
        // The newcomer's entry; none when it is turned away.
        std::optional<Entry> admitted;
        // The entry whose place it took.
        std::optional<Entry> pushedOut;
    };

    // Takes a newcomer from `address` in, as described above.
    Placement admit(const std::string& address, Vouch vouch, std::chrono::nanoseconds allowance,
                    std::uint64_t now, const Waste& waste);
    // The handshake of `identifier` is done; false when it is no longer in the pool.
    bool finishHandshake(std::uint64_t identifier, std::uint64_t now);
    // Its admission request arrived in full; false when it is no longer in the pool.
    bool requestArrived(std::uint64_t identifier, std::uint64_t now);
    std::optional<Entry> remove(std::uint64_t identifier);
    const Entry* find(std::uint64_t identifier) const;
    // The waste of `key` (an address or a network) changed.
    void wasteChanged(const std::string& key);
    // The entries whose request is in, in the order slots go to them: the first request first.
    std::vector<const Entry*> waitingForSlots() const;
    std::size_t size() const { return entries_.size(); }
    bool isFull() const { return entries_.size() >= capacity; }

private:
    // The networks of one level held by the pool, numbered: how many entries each holds, and its
    // waste as last read.
    struct Network {
        std::string key;
        // The network of the level above it that holds it.
        std::uint32_t parent = 0;
        std::uint32_t entries = 0;
        std::uint32_t waste = 0;
        std::optional<std::uint64_t> wasteReadAt;
    };
    struct Level {
        std::unordered_map<std::string, std::uint32_t> numbers;
        std::vector<Network> networks;
        std::vector<std::uint32_t> unused;
    };
    struct Held {
        Entry entry;
        // Its network at each level, by number.
        std::array<std::uint32_t, levels> networks{};
    };
    using Load = std::array<std::uint64_t, levels>;
    // What placeFor works in, kept to spare allocations at every newcomer of a flood.
    struct Member {
        std::uint32_t above = 0;
        std::uint64_t weight = 0;
        std::uint32_t index = 0;
    };
    struct Scratch {
        std::array<std::vector<std::uint64_t>, levels> weight;
        std::array<std::vector<std::uint64_t>, levels> heavierNeighbours;
        std::vector<Member> members;
    };

    void insert(Entry entry);
    std::optional<Entry> erase(std::uint64_t identifier);
    std::uint64_t wasteOf(Network& network, const Waste& waste, std::uint64_t now);
    // Whether a newcomer of `scopes` is let in, and the entry whose place it takes, if any.
    struct Place {
        bool admitted = false;
        std::optional<std::uint64_t> replaces;
    };
    Place placeFor(const Scopes& scopes, Vouch vouch, std::uint64_t now, const Waste& waste);

    // Packed, so that a full pool is scanned quickly; `positions_` finds an entry by identifier.
    std::vector<Held> entries_;
    std::unordered_map<std::uint64_t, std::size_t> positions_;
    std::array<Level, levels> levels_;
    Scratch scratch_;
    std::uint64_t next_ = 0;
};

}  // namespace kestrand
