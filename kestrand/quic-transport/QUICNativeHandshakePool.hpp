#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kestrand/quic-transport/QUICNativePoolNetworks.hpp"
#include "kestrand/quic-transport/QUICNativePoolWeighing.hpp"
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
// While the pool has more than `headroom` places free, every newcomer that comes within the pace
// (pacedFrom) gets one. The last ones, free or held by entries past their allowance, go by weight
// (QUICNativePoolWeighing says how sources are weighed, and what of a shared network is not held
// against a source). The fewer places are left, the lighter than the pool a newcomer must be, down
// to the last, which only one lighter than everyone gets: newcomers come in any order, and this
// keeps the last places for the lightest of them. A source a paired client was admitted from lately
// weighs a little less (vouchCredit), so that what its provider's other networks wasted a while ago
// does not make a client one of a crowd of strangers; a vouch never outweighs a place held or
// wasted in full. A place held past its allowance goes to the newcomer when it qualifies, the
// heaviest such entry first (giveWayOrder). When nothing qualifies, the newcomer is turned away
// without state: a flood can cost a client attempts, but not its place once it has one.
class QUICNativeHandshakePool {
public:
    using Scopes = QUICNativeSourceStanding::Scopes;
    using Vouch = QUICNativeSourceStanding::Vouch;
    static constexpr std::size_t levels = SourceAddressKey::scopeCount;

    // What one pooled handshake costs the host, its QUIC and TLS state with their buffers (about
    // 112 KB measured, three fifths of it the QUIC library's, once the pages it sets aside and never
    // writes stay out of memory: platform::QuicConnectionMemory; and some slack), and the memory the
    // pool may take: room for 576 handshakes, so that a flood holding each place for the longest
    // allowance must come faster than about 540 a second before an owner the host has never seen
    // competes with it, while the host stays under 100 MB with the pool full.
    static constexpr std::size_t bytesPerHandshake = 128 * 1'024;
    static constexpr std::size_t memoryBudget = 72 * 1'024 * 1'024;
    static constexpr std::size_t capacity = memoryBudget / bytesPerHandshake;
    // The places kept for newcomers whose networks hold the least of the pool: a network holding
    // more than another may fill the pool only up to here, and sources that weigh alike (a crowd of
    // strangers, an owner among them) compete for the places below it. A sixteenth, so that equals
    // have most of the pool, and those lighter than all of them still find one when they come.
    static constexpr std::size_t headroom = capacity / 16;
    // Places beyond `capacity` for sources a paired client was admitted from lately, and for no
    // other, once every place of the pool is held within its allowance: a burst of strangers that
    // takes them all at once turns no such client away. Each goes as the very last place of the
    // pool would, to a newcomer lighter than all but a few entries, so that a vouch buys no more
    // weight here than anywhere. A source vouched for by its /64 alone (placesBeyondFor) may take
    // half of them, so that the other machines of a client's /64, which share that vouch, leave the
    // rest to the address the client was admitted from. Sixteen: a little memory beyond the pool's
    // budget.
    static constexpr std::size_t vouchedPlaces = 16;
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
    // How long a connection whose request is in may wait for a slot: longer than a holder answered
    // without a session keeps its slot (QUICNativeListenerCapacity::answerGrace), so that the
    // connection first in line sees a slot come free unless every holder has a session.
    static constexpr std::chrono::nanoseconds slotWaitLimit = std::chrono::seconds(3);
    // Past three quarters of the pool, places come no faster than a full pool frees them: the
    // newcomers let in each second may keep their places for `capacity` seconds of allowance in
    // all, as many as a pool full of them gives back each second, and up to `paceTolerance` of that
    // at once. A flood that keeps the pool full comes at that pace anyway, so it is held to nothing
    // it does not already meet; but a burst takes three quarters of the pool at once, not all of
    // it, and whoever comes after it finds the rest. A newcomer past the pace is let in only as it
    // would be to the very last place, when it is lighter than all but a few entries.
    static constexpr std::size_t pacedFrom = capacity * 3 / 4;
    // A headroom's worth of newcomers holding the longest allowance.
    static constexpr std::chrono::nanoseconds paceTolerance = handshakeAllowance * headroom / capacity;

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
    using Waste = QUICNativePoolNetworks::Waste;

    // Where a newcomer was put.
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

private:
    using Path = QUICNativePoolNetworks::Path;
    struct Held {
        Entry entry;
        Path networks{};
    };
    // Whether a newcomer is let in, and the entry whose place it takes, if any.
    struct Place {
        bool admitted = false;
        std::optional<std::uint64_t> replaces;
    };

    void insert(Entry entry);
    std::optional<Entry> erase(std::uint64_t identifier);
    Place placeFor(const Scopes& scopes, Vouch vouch, bool withinPace, std::uint64_t now, const Waste& waste);
    // What a vouch takes off a source's weight when it is weighed against another: an eighth of a
    // place for the address a paired client was admitted from lately, a sixteenth for its network,
    // which neighbours share: a few times what the window forgives each network
    // (QUICNativeSourceStanding::forgivenWaste, a thirtieth of a place), and always less than a
    // single place held or wasted in full.
    static std::uint64_t vouchCredit(Vouch vouch);
    // How many of the places beyond the pool are open to a newcomer of vouch `vouch`: it takes one
    // only while fewer than that are held.
    static std::size_t placesBeyondFor(Vouch vouch);
    // Whether the entry `held` weighs no more than the newcomer just weighed, of vouch `vouch`.
    bool weighsNoMoreThanNewcomer(const Held& held, Vouch vouch) const;
    // Where an entry past its allowance stands among those that give way to a newcomer, the greatest
    // first: the heavier source (QUICNativePoolWeighing::sourceWeight), then a handshake done without
    // its request before one not done, a stranger before a source a client was admitted from lately,
    // the one whose last step is older, the older entry.
    using GiveWayOrder = std::tuple<QUICNativePoolWeighing::Load, int, int, std::uint64_t, std::uint64_t>;
    GiveWayOrder giveWayOrder(const Held& held) const;
    // Whether a newcomer that weighs no more than `noHeavier` of the entries is let in with `left`
    // places free or held past their allowance.
    bool qualifies(std::size_t noHeavier, std::size_t left) const;
    // Whether a newcomer comes within the pace (pacedFrom); what one of `allowance` takes of it.
    bool paceAllows(std::uint64_t now) const;
    void keepPace(std::chrono::nanoseconds allowance, std::uint64_t now);

    // Packed, so that a full pool is scanned quickly; `positions_` finds an entry by identifier.
    std::vector<Held> entries_;
    std::unordered_map<std::uint64_t, std::size_t> positions_;
    QUICNativePoolNetworks networks_;
    QUICNativePoolWeighing weighing_;
    std::uint64_t next_ = 0;
    // When the pace is met: each newcomer let in within it past three quarters of the pool moves it
    // on by its allowance over `capacity`, from now at the earliest.
    std::uint64_t paceMetAt_ = 0;
    // For the newcomer being placed: the widest of its networks within its provider's (a /16 or
    // /24; a /48 or /64) that fills the pool up to its headroom, `levels` when none does.
    std::size_t fullNetworkLevel_ = levels;
};

}  // namespace kestrand
