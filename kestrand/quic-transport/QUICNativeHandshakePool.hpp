#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrand {

// Where the direct listener keeps a connection from its client's first Initial until it holds one
// of the four slots: during its handshake, and then while it waits for a slot. Held apart from the
// slots, so that no handshake, finished or not, ever keeps a slot from a client whose handshake is
// done. Bounded three ways: `capacity` entries in all; one per address, where a newer attempt
// replaces the older one and keeps its start (so refreshing a stalled handshake never buys time);
// `maximumPerGroup` per source group (the addresses of one machine); an address pushed out comes
// back with the start it had, so being pushed out renews nothing either. An unfinished handshake gets
// `handshakeDeadline` from its start, a finished one `slotWaitLimit` to be given a slot. It decides;
// the listener acts on its decisions. Time is passed in; used on the listener's executor only.
class QUICNativeHandshakePool {
public:
    static constexpr std::size_t capacity = 16;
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
        std::string group;
        std::uint64_t startedAt = 0;
        // Set once the handshake is done: the entry then waits for a slot.
        std::optional<std::uint64_t> finishedAt;
    };
    // Where the source of an entry stands (QUICNativeSourceStanding::rank): lower goes first.
    using Standing = std::function<std::size_t(const Entry&)>;

    struct Admission {
        // The newcomer's entry; none when it is refused.
        std::optional<Entry> admitted;
        // An earlier attempt from the same address, which the newcomer replaces: it failed.
        std::optional<Entry> replaced;
        // An entry of another address pushed out to make room, through no fault of its own.
        std::optional<Entry> evicted;
    };

    // Takes a newcomer from `address` in. Its own address's entry is replaced (the newcomer keeps
    // that entry's start, as it keeps the start of its address's entry pushed out earlier, until
    // that start's deadline). Otherwise, when its group holds `maximumPerGroup` entries, the group's
    // entry that stands worst gives way; when the pool is full, the pool's entry that stands worst
    // does. Among equals an unfinished handshake gives way before a finished one, then the one that
    // began first. Either gives way only to a newcomer that stands no worse: else the newcomer is
    // refused, so a neighbour whose address failed never pushes out a client whose address did not.
    Admission admit(const std::string& address, const std::string& group, std::uint64_t now,
                    const Standing& standing);
    // The handshake of `identifier` is done; false when it is no longer in the pool.
    bool finishHandshake(std::uint64_t identifier, std::uint64_t now);
    std::optional<Entry> remove(std::uint64_t identifier);
    const Entry* find(std::uint64_t identifier) const;
    // When the entry's time in the pool ends.
    static std::uint64_t deadlineOf(const Entry& entry);
    // The entries whose handshake is done, in the order slots go to them: best standing first; among
    // equals, those whose client already sent its first request while it waited (as a client does),
    // then the one that finished first.
    using SentRequest = std::function<bool(const Entry&)>;
    std::vector<Entry> waiting(const Standing& standing, const SentRequest& sentRequest = {}) const;
    std::size_t size() const { return entries_.size(); }

private:
    void rememberStart(const Entry& entry);

    std::map<std::uint64_t, Entry> entries_;
    // When the handshakes of addresses pushed out began, while their deadline has not passed.
    std::map<std::string, std::uint64_t> startsOfPushedOut_;
    std::uint64_t next_ = 0;
};

}  // namespace kestrand
