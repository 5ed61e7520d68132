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
// of the four slots: during its handshake, and then while it waits for a slot. Held apart from the
// slots, so that no handshake, finished or not, ever keeps a slot from a client whose handshake is
// done. It decides; the listener acts on its decisions. Time is passed in; used on the listener's
// executor only.
//
// The slots are what is scarce, not handshake memory: the pool holds hundreds of handshakes, so
// that a flood must arrive many times faster to push an entry out within one of its client's round
// trips. Bounded three ways: `capacity` entries in all (a memory budget); one per address, where a
// newer attempt replaces the older one; `maximumPerGroup` per group (the addresses of one machine,
// see sourceGroupOf).
//
// When the pool is full, the networks that hold most of it give way, compared widest network first
// (see SourceAddressKey::scopes): a flood from one /48 crowds out itself and never a client from
// elsewhere, however fast it comes. Where networks hold equal shares (a few hundred addresses in as
// many /24s), the entry whose source stands worst gives way (QUICNativeSourceStanding), and a
// crowd's handshakes pushed out count against its networks, so it falls behind a client whose
// network holds one. A newcomer of a group at its bound pushes out the group's entry that stands
// worst. Either way a newcomer that would be the first to give way is refused. Among equals, the one
// to give way is a finished handshake whose client stays quiet (a client sends its admission request
// as soon as its handshake is done), then the unfinished handshake whose client was silent the
// longest, and last one whose request is in, which keeps its place until a slot frees or its wait
// ends: a client that keeps answering has its round trips, however long they are.
//
// An unfinished handshake gets `handshakeDeadline` from its start, a finished one `slotWaitLimit` to
// be given a slot. A newer attempt that replaces an unfinished handshake of its address keeps that
// one's start, so refreshing a stalled handshake never buys time; one that replaces a finished
// handshake (its client started over while it waited) starts afresh.
class QUICNativeHandshakePool {
public:
    using Scopes = QUICNativeSourceStanding::Scopes;
    using Rank = QUICNativeSourceStanding::Rank;

    // What one pooled handshake costs the host, its QUIC and TLS state with their buffers, as
    // measured (about 140 KB, most of it the QUIC library's), and the memory the pool may take, so
    // that the host stays well under 100 MB with the pool full.
    static constexpr std::size_t bytesPerHandshake = 144 * 1'024;
    static constexpr std::size_t memoryBudget = 48 * 1'024 * 1'024;
    static constexpr std::size_t capacity = memoryBudget / bytesPerHandshake;
    static constexpr std::size_t maximumPerGroup = 4;
    // A client's handshake takes one round trip after its Retry: this leaves room for round trips of
    // up to about four seconds, or three with a lost flight sent again. Short all the same, since an
    // address that lets its handshake stall fails once per deadline.
    static constexpr std::chrono::nanoseconds handshakeDeadline = std::chrono::seconds(5);
    // Longer than any connection keeps a slot without a sign of admission (see
    // QUICNativeListenerCapacity), so a waiting client sees at least one slot come free.
    static constexpr std::chrono::nanoseconds slotWaitLimit = std::chrono::seconds(3);

    struct Entry {
        std::uint64_t identifier = 0;
        std::string address;
        Scopes scopes;
        std::string group;
        std::uint64_t startedAt = 0;
        // Set once the handshake is done: the entry then waits for a slot.
        std::optional<std::uint64_t> finishedAt;
        // When its client was last heard from, and whether its admission request began to arrive.
        std::uint64_t lastHeardAt = 0;
        bool requestSent = false;
    };
    // Where the source of an entry stands (QUICNativeSourceStanding::rank): lower goes first.
    using Standing = std::function<Rank(const Entry&)>;
    // Whether the client of an entry was heard from since the pool last heard of it (and then
    // whether its admission request has begun to arrive); none when it was not. The pool asks only
    // about the entries it is about to push out, since a flood keeps it full.
    struct Heard {
        bool requestSent = false;
    };
    using Hearing = std::function<std::optional<Heard>(const Entry&)>;

    struct Admission {
        // The newcomer's entry; none when it is refused.
        std::optional<Entry> admitted;
        // An earlier attempt from the same address, which the newcomer replaces.
        std::optional<Entry> replaced;
        // An entry of another address pushed out to make room, and whether for its group's bound
        // (rather than the pool's).
        std::optional<Entry> evicted;
        bool evictedFromGroup = false;
    };

    // Takes a newcomer from `address` in, as described above.
    Admission admit(const std::string& address, std::uint64_t now, const Standing& standing,
                    const Hearing& hearing = {});
    // The handshake of `identifier` is done; false when it is no longer in the pool.
    bool finishHandshake(std::uint64_t identifier, std::uint64_t now);
    // Its client was heard from at `now`, and (`requestSent`) has begun its admission request.
    void heardFrom(std::uint64_t identifier, std::uint64_t now, bool requestSent);
    std::optional<Entry> remove(std::uint64_t identifier);
    const Entry* find(std::uint64_t identifier) const;
    const Entry* findByAddress(const std::string& address) const;
    // When the entry's time in the pool ends.
    static std::uint64_t deadlineOf(const Entry& entry);
    // The entries whose handshake is done, in the order slots go to them: best standing first; among
    // equals, those whose client already sent its request while it waited (as a client does), then
    // the one that finished first.
    std::vector<const Entry*> waiting(const Standing& standing) const;
    std::size_t size() const { return held_.size(); }
    // Entries whose handshake is done.
    std::size_t finishedCount() const { return finishedCount_; }
    bool isFull() const { return held_.size() >= capacity; }

private:
    static constexpr std::size_t networkLevels = SourceAddressKey::scopeCount - 1;
    // What choosing who gives way reads of each entry, packed together so that a full pool is
    // scanned quickly.
    struct Summary {
        std::uint64_t identifier = 0;
        std::uint64_t lastHeardAt = 0;
        std::uint64_t startedAt = 0;
        // Its networks, widest first, by their number in `networks_`.
        std::array<std::uint32_t, networkLevels> networks{};
        int patience = 0;
        // Its standing as last asked, and when (none yet: never).
        Rank rank;
        std::optional<std::uint64_t> rankedAt;
    };
    struct Held {
        Entry entry;
        // Where its summary is in `summaries_`.
        std::size_t summary = 0;
    };
    // The networks of one level held by the pool: numbered, with how many entries each holds.
    struct Networks {
        std::unordered_map<std::string, std::uint32_t> numbers;
        std::vector<std::uint32_t> sizes;
        std::vector<std::uint32_t> unused;
    };

    void insert(Entry entry);
    std::optional<Entry> erase(std::uint64_t identifier);
    void summarize(const Entry& entry);
    // The entry that gives way for `newcomer` in a full pool; none when the newcomer does.
    std::optional<std::uint64_t> pushedOutOfFullPool(const Entry& newcomer, std::uint64_t now,
                                                     const Standing& standing);
    // The entry of `newcomer`'s full group that gives way; none when the newcomer does.
    std::optional<std::uint64_t> pushedOutOfGroup(const Entry& newcomer, const Standing& standing);
    // Asks whether `identifier`'s client was heard from; true when it was.
    bool hear(std::uint64_t identifier, std::uint64_t now, const Hearing& hearing);

    std::unordered_map<std::uint64_t, Held> held_;
    std::vector<Summary> summaries_;
    std::unordered_map<std::string, std::uint64_t> byAddress_;
    std::unordered_map<std::string, std::size_t> groupCounts_;
    std::array<Networks, networkLevels> networks_;
    // Where the entries of the largest networks are in `summaries_`, kept to spare an allocation.
    std::vector<std::size_t> largest_;
    std::uint64_t next_ = 0;
    std::size_t finishedCount_ = 0;
};

}  // namespace kestrand
