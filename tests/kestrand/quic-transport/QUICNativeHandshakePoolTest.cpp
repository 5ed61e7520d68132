#include <gtest/gtest.h>

#include <map>
#include <set>

#include "kestrand/quic-transport/QUICNativeHandshakePool.hpp"

namespace kestrand {
namespace {

using Pool = QUICNativeHandshakePool;
using Rank = Pool::Rank;
constexpr std::uint64_t second = 1'000'000'000;
constexpr std::uint64_t ms = 1'000'000;

// Where each address stands, as the listener's record would give it: failures beyond those forgiven,
// all in its own address.
struct Record {
    std::map<std::string, std::uint8_t> failures;
    Pool::Standing standing() const {
        return [this](const Pool::Entry& entry) {
            Rank rank;
            const auto found = failures.find(entry.address);
            rank.failures.back() = found == failures.end() ? 0 : found->second;
            return rank;
        };
    }
};

std::string fresh64(std::size_t index) {
    return "2001:db8:a:" + std::to_string(index % 65'536) + "::1";
}

TEST(QUICNativeHandshakePoolTest, ANewerAttemptFromAnAddressReplacesItsEntry) {
    Pool pool;
    Record record;
    const auto first = pool.admit("10.0.0.1", 1 * second, record.standing());
    ASSERT_TRUE(first.admitted);
    EXPECT_EQ(Pool::deadlineOf(*first.admitted), 6 * second);
    // An unfinished handshake refreshed: every refresh lands on the same start, so the deadline
    // never moves.
    for (std::uint64_t at : {2 * second, 3 * second, 4 * second}) {
        const auto again = pool.admit("10.0.0.1", at, record.standing());
        ASSERT_TRUE(again.admitted && again.replaced);
        EXPECT_FALSE(again.replaced->finishedAt);
        EXPECT_FALSE(again.evicted);
        EXPECT_EQ(again.admitted->startedAt, 1 * second);
        EXPECT_EQ(Pool::deadlineOf(*again.admitted), 6 * second);
    }
    EXPECT_EQ(pool.size(), 1u);
    // A finished handshake waits for its slot from when it finished; a newer attempt that replaces it
    // (its client started over) starts afresh.
    const auto last = pool.admit("10.0.0.1", 4 * second, record.standing());
    ASSERT_TRUE(pool.finishHandshake(last.admitted->identifier, 4 * second + 1));
    EXPECT_EQ(Pool::deadlineOf(*pool.find(last.admitted->identifier)), 7 * second + 1);
    EXPECT_EQ(pool.finishedCount(), 1u);
    const auto over = pool.admit("10.0.0.1", 5 * second, record.standing());
    ASSERT_TRUE(over.admitted && over.replaced && over.replaced->finishedAt);
    EXPECT_EQ(over.admitted->startedAt, 5 * second);
    EXPECT_EQ(Pool::deadlineOf(*over.admitted), 10 * second);
    EXPECT_EQ(pool.finishedCount(), 0u);
    EXPECT_FALSE(pool.finishHandshake(first.admitted->identifier, 5 * second)) << "it is gone";
}

// One held entry: address, start, whether finished, whether its request is in, when last heard from.
struct Held {
    std::string address;
    std::uint64_t start = 0;
    bool finished = false;
    bool requestSent = false;
    std::uint64_t heard = 0;
};

TEST(QUICNativeHandshakePoolTest, WhoGivesWayWhenAGroupIsFull) {
    struct Case {
        const char* name;
        std::vector<Held> held;
        std::map<std::string, std::uint8_t> failures;
        // The address that gives way; refused: the newcomer gets no entry.
        std::string givesWay;
        bool refused = false;
    };
    const std::vector<Case> cases{
        {"a quiet finished handshake first",
         {{"2001:db8::a", 0, false, false, 50},
          {"2001:db8::b", 1, true, false, 60},
          {"2001:db8::c", 2, false, false, 10},
          {"2001:db8::d", 3, true, true, 5}},
         {},
         "2001:db8::b"},
        {"then the unfinished handshake whose client was silent the longest, not the one begun first",
         {{"2001:db8::a", 0, false, false, 50},
          {"2001:db8::b", 1, true, true, 0},
          {"2001:db8::c", 2, false, false, 10},
          {"2001:db8::d", 3, false, false, 30}},
         {},
         "2001:db8::c"},
        {"clients whose requests are in keep their places until a slot or their wait ends",
         {{"2001:db8::a", 0, true, true, 0},
          {"2001:db8::b", 1, true, true, 5},
          {"2001:db8::c", 2, true, true, 10},
          {"2001:db8::d", 3, true, true, 20}},
         {},
         "",
         true},
        // A neighbour whose address failed never pushes out a client whose address did not.
        {"the entry that stands worst, whatever it does",
         {{"2001:db8::a", 0, false, false, 0},
          {"2001:db8::b", 1, true, false, 0},
          {"2001:db8::c", 2, true, true, 90},
          {"2001:db8::d", 3, false, false, 0}},
         {{"2001:db8::c", 1}},
         "2001:db8::c"},
        {"a newcomer standing worse than every entry is refused",
         {{"2001:db8::a", 0, false, false, 0},
          {"2001:db8::b", 1, true, false, 0},
          {"2001:db8::c", 2, false, false, 0},
          {"2001:db8::d", 3, false, false, 0}},
         {{"2001:db8::99", 1}},
         "",
         true},
        {"a newcomer standing as badly as the worst: that one, silent longer",
         {{"2001:db8::a", 0, false, false, 0},
          {"2001:db8::b", 1, false, false, 0},
          {"2001:db8::c", 2, false, false, 0},
          {"2001:db8::d", 3, false, false, 0}},
         {{"2001:db8::99", 1}, {"2001:db8::d", 1}},
         "2001:db8::d"},
    };
    for (const auto& c : cases) {
        Pool pool;
        Record record{c.failures};
        for (const auto& held : c.held) {
            const auto admission = pool.admit(held.address, held.start * ms, record.standing());
            ASSERT_TRUE(admission.admitted) << c.name;
            if (held.finished) {
                pool.finishHandshake(admission.admitted->identifier, held.start * ms);
            }
            pool.heardFrom(admission.admitted->identifier, held.heard * ms, held.requestSent);
        }
        const auto admission = pool.admit("2001:db8::99", 100 * ms, record.standing());
        EXPECT_EQ(!admission.admitted, c.refused) << c.name;
        EXPECT_FALSE(admission.replaced) << c.name;
        EXPECT_EQ(admission.evicted ? admission.evicted->address : std::string(), c.givesWay) << c.name;
        EXPECT_EQ(admission.evictedFromGroup, !c.refused) << c.name;
        EXPECT_EQ(pool.size(), 4u) << c.name;
    }
}

// Fills the pool with `count` handshakes from fresh /64s of one /48 begun at `at`, from index `first`.
void flood(Pool& pool, std::size_t first, std::size_t count, std::uint64_t at) {
    Record record;
    for (std::size_t index = first; index < first + count; ++index) {
        pool.admit(fresh64(index), at, record.standing());
    }
}

TEST(QUICNativeHandshakePoolTest, AFloodFromOneNetworkCrowdsOutOnlyItself) {
    Record record;
    Pool pool;
    flood(pool, 0, Pool::capacity - 2, 0);
    // The owner's handshake, and a neighbour of the flood's /32 in another /48, begun after it.
    const auto owner = pool.admit("2001:db9:1:2::b", 1 * ms, record.standing());
    const auto beside = pool.admit("2001:db8:b::1", 1 * ms, record.standing());
    ASSERT_TRUE(owner.admitted && beside.admitted);
    EXPECT_FALSE(owner.evicted || beside.evicted) << "room left";
    ASSERT_TRUE(pool.isFull());

    // Newcomers of the flood push out the flood's handshakes, silent longest first, however many
    // come; the owner's stays.
    std::set<std::string> pushedOut;
    for (std::size_t index = Pool::capacity; index < 4 * Pool::capacity; ++index) {
        const auto admission = pool.admit(fresh64(index), (2 + index) * ms, record.standing());
        ASSERT_TRUE(admission.admitted && admission.evicted) << index;
        EXPECT_FALSE(admission.evictedFromGroup);
        pushedOut.insert(admission.evicted->address);
        EXPECT_NE(admission.evicted->address, "2001:db9:1:2::b");
        EXPECT_NE(admission.evicted->address, "2001:db8:b::1") << "its /48 holds one, the flood's hundreds";
    }
    EXPECT_TRUE(pushedOut.contains(fresh64(0)));
    EXPECT_NE(pool.find(owner.admitted->identifier), nullptr);

    // The owner's next try comes while the pool is full: a flood entry makes room for it.
    const auto again = pool.admit("2001:db9:1:2::c", 5 * second, record.standing());
    ASSERT_TRUE(again.admitted && again.evicted);
    EXPECT_EQ(again.evicted->address.rfind("2001:db8:a:", 0), 0u) << again.evicted->address;
}

// The address of the `index`th of a pool full of addresses each alone in its /24.
std::string single(std::size_t index) {
    return "10." + std::to_string(index / 256) + "." + std::to_string(index % 256) + ".1";
}

void singles(Pool& pool, const Record& record) {
    for (std::size_t index = 0; index < Pool::capacity; ++index) {
        pool.admit(single(index), index * ms, record.standing());
    }
}

TEST(QUICNativeHandshakePoolTest, WhoGivesWayWhenThePoolIsFull) {
    struct Case {
        const char* name;
        // Fills the pool before the newcomer comes at 10 s.
        std::function<void(Pool&)> fill;
        std::string newcomer;
        std::string givesWay;
        bool refused = false;
        // Where sources stand when the newcomer comes: `crowd` rather than all clean.
        bool crowdStanding = false;
    };
    Record record;
    // A crowd whose /24s each failed once beyond what is forgiven, one of them twice; a newcomer
    // whose own failed three times.
    Record crowd;
    for (std::size_t index = 0; index < Pool::capacity; ++index) {
        crowd.failures[single(index)] = index == 7 ? 2 : 1;
    }
    crowd.failures["10.200.0.2"] = 3;
    const std::vector<Case> cases{
        {"a newcomer of the largest network: the one of its own network silent the longest",
         [&](Pool& pool) {
             // The flood's handshakes were silent longer, but its network is the smaller one.
             flood(pool, 0, Pool::capacity / 2, 1 * second);
             for (std::size_t index = 0; index + 1 < Pool::capacity - Pool::capacity / 2; ++index) {
                 const auto admission = pool.admit("2001:db9:1:" + std::to_string(index) + "::1",
                                                   (index == 0 ? 3 : 2) * second, record.standing());
                 pool.heardFrom(admission.admitted->identifier, (index == 0 ? 3 : 2) * second, false);
             }
             pool.admit("2001:db9:1:ffff::1", 2 * second, record.standing());
         },
         "2001:db9:1:fffe::1", "2001:db9:1:1::1"},
        {"networks of equal size: the newcomer's own gives way",
         [&](Pool& pool) {
             const std::size_t even = (Pool::capacity - 1) / 2 * 2;
             for (std::size_t index = 0; index < even; ++index) {
                 pool.admit("2001:db" + std::string(index % 2 == 0 ? "8" : "9") +
                                ":1:" + std::to_string(index) + "::1",
                            index * ms, record.standing());
             }
             for (std::size_t index = even; index < Pool::capacity; ++index) {
                 pool.admit(single(index), index * ms, record.standing());
             }
         },
         "2001:db9:1:ffff::1", "2001:db9:1:1::1"},
        {"a pool of single addresses in as many /24s: the one silent the longest",
         [&](Pool& pool) { singles(pool, record); }, "10.200.0.1", "10.0.0.1"},
        {"of single addresses, the one whose source stands worst", [&](Pool& pool) { singles(pool, crowd); },
         "10.200.0.1", "10.0.7.1", false, true},
        {"a newcomer standing worse than every single address is refused",
         [&](Pool& pool) { singles(pool, crowd); }, "10.200.0.2", "", true, true},
        {"a quiet finished handshake of the largest network before an unfinished one",
         [&](Pool& pool) {
             flood(pool, 0, Pool::capacity - 1, 1 * second);
             pool.finishHandshake(pool.findByAddress(fresh64(9))->identifier, 2 * second);
             pool.admit("10.0.0.1", 1 * second, record.standing());
         },
         "10.0.0.2", fresh64(9)},
    };
    for (const auto& c : cases) {
        Pool pool;
        c.fill(pool);
        ASSERT_TRUE(pool.isFull()) << c.name;
        const auto admission =
            pool.admit(c.newcomer, 10 * second, (c.crowdStanding ? crowd : record).standing());
        EXPECT_EQ(!admission.admitted, c.refused) << c.name;
        EXPECT_EQ(admission.evicted ? admission.evicted->address : std::string(), c.givesWay) << c.name;
        EXPECT_EQ(pool.size(), Pool::capacity) << c.name;
    }
}

TEST(QUICNativeHandshakePoolTest, ItsMemoryIsBoundedAndAFewHundredAddressesDoNotFillIt) {
    EXPECT_LE(Pool::capacity * Pool::bytesPerHandshake, Pool::memoryBudget);
    EXPECT_GT(Pool::capacity, 256u) << "one entry per address: 256 addresses hold at most 256";
}

TEST(QUICNativeHandshakePoolTest, FinishedHandshakesWaitForSlotsBestRecordFirst) {
    Pool pool;
    Record record{{{"10.0.0.2", 1}}};
    std::map<std::string, std::uint64_t> entries;
    for (const auto* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
        entries[address] = pool.admit(address, 0, record.standing()).admitted->identifier;
    }
    pool.finishHandshake(entries["10.0.0.2"], 1 * second);
    pool.finishHandshake(entries["10.0.0.3"], 3 * second);
    pool.finishHandshake(entries["10.0.0.1"], 2 * second);
    const auto order = [&] {
        std::vector<std::string> addresses;
        for (const auto* entry : pool.waiting(record.standing())) {
            addresses.push_back(entry->address);
        }
        return addresses;
    };
    EXPECT_EQ(order(), (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.2"}))
        << "clean records in the order they finished, then the one with a failure; 10.0.0.4 is still at its "
           "handshake";
    pool.heardFrom(entries["10.0.0.3"], 4 * second, true);
    pool.heardFrom(entries["10.0.0.2"], 4 * second, true);
    EXPECT_EQ(order(), (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.2"}))
        << "among equal records, a client that already sent its request goes first; a record goes before "
           "that";
}

}  // namespace
}  // namespace kestrand
