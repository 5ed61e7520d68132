#include <gtest/gtest.h>

#include <map>

#include "kestrand/quic-transport/QUICNativeHandshakePool.hpp"

namespace kestrand {
namespace {

using Pool = QUICNativeHandshakePool;
constexpr std::uint64_t second = 1'000'000'000;

// Where each address stands (lower is better), as the listener's record would give it.
struct Record {
    std::map<std::string, std::size_t> ranks;
    Pool::Standing standing() const {
        return [this](const Pool::Entry& entry) {
            const auto found = ranks.find(entry.address);
            return found == ranks.end() ? std::size_t{0} : found->second;
        };
    }
};

TEST(QUICNativeHandshakePoolTest, ANewerAttemptFromAnAddressReplacesItsEntryAndKeepsItsStart) {
    Pool pool;
    Record record;
    const auto first = pool.admit("10.0.0.1", "10.0.0.1", 1 * second, record.standing());
    ASSERT_TRUE(first.admitted);
    EXPECT_EQ(Pool::deadlineOf(*first.admitted), 6 * second);
    // Every refresh lands on the same start, so the deadline never moves.
    for (std::uint64_t at : {2 * second, 3 * second, 4 * second}) {
        const auto again = pool.admit("10.0.0.1", "10.0.0.1", at, record.standing());
        ASSERT_TRUE(again.admitted && again.replaced);
        EXPECT_FALSE(again.evicted);
        EXPECT_EQ(again.admitted->startedAt, 1 * second);
        EXPECT_EQ(Pool::deadlineOf(*again.admitted), 6 * second);
    }
    EXPECT_EQ(pool.size(), 1u);
    // A finished handshake waits for its slot from when it finished.
    const auto last = pool.admit("10.0.0.1", "10.0.0.1", 4 * second, record.standing());
    ASSERT_TRUE(pool.finishHandshake(last.admitted->identifier, 4 * second + 1));
    EXPECT_EQ(Pool::deadlineOf(*pool.find(last.admitted->identifier)), 7 * second + 1);
    EXPECT_FALSE(pool.finishHandshake(first.admitted->identifier, 5 * second)) << "it is gone";
}

TEST(QUICNativeHandshakePoolTest, AnAddressPushedOutComesBackWithTheStartItHad) {
    Pool pool;
    Record record;
    const auto group = "2001:db8::/64";
    for (const auto* address : {"2001:db8::a", "2001:db8::b", "2001:db8::c", "2001:db8::d"}) {
        pool.admit(address, group, 1 * second, record.standing());
    }
    // A fifth address of the group pushes the first out; back a moment later, the first has its
    // old start, so it is again among those that began first and give way before newer ones.
    const auto fifth = pool.admit("2001:db8::e", group, 3 * second, record.standing());
    ASSERT_TRUE(fifth.evicted);
    EXPECT_EQ(fifth.evicted->address, "2001:db8::a");
    const auto back = pool.admit("2001:db8::a", group, 3 * second, record.standing());
    ASSERT_TRUE(back.admitted && back.evicted);
    EXPECT_EQ(back.admitted->startedAt, 1 * second);
    EXPECT_NE(back.evicted->address, "2001:db8::e") << "the newest handshake is not the one to give way";
    // An address that failed before is pushed out first; refused while its group is full of better
    // ones, it keeps its start all the same.
    Record failedBefore{{{"2001:db8::e", 65}}};
    const auto worst = pool.admit("2001:db8::aa", group, 4 * second, failedBefore.standing());
    ASSERT_TRUE(worst.evicted);
    EXPECT_EQ(worst.evicted->address, "2001:db8::e");
    EXPECT_FALSE(pool.admit("2001:db8::e", group, 4 * second, failedBefore.standing()).admitted);
    pool.remove(worst.admitted->identifier);
    const auto room = pool.admit("2001:db8::e", group, 4 * second, failedBefore.standing());
    ASSERT_TRUE(room.admitted);
    EXPECT_EQ(room.admitted->startedAt, 3 * second);
    // Once that start's deadline has passed, it is forgotten: a later attempt starts afresh.
    const auto pushed = pool.admit("2001:db8::f", group, 7 * second, record.standing());
    ASSERT_TRUE(pushed.evicted);
    const auto later = pool.admit(pushed.evicted->address, group, 7 * second, record.standing());
    EXPECT_EQ(later.admitted->startedAt, 7 * second);
}

TEST(QUICNativeHandshakePoolTest, WhoGivesWayWhenAGroupOrThePoolIsFull) {
    struct Case {
        const char* name;
        // Entries before the newcomer: address, group, start, finished.
        std::vector<std::tuple<std::string, std::string, std::uint64_t, bool>> held;
        // Ranks by address; the newcomer of the /64 is 2001:db8::99.
        std::map<std::string, std::size_t> ranks;
        std::string newcomerGroup;
        // The address that gives way; empty: nobody does. Refused: the newcomer gets no entry.
        std::string givesWay;
        bool refused = false;
    };
    std::vector<std::tuple<std::string, std::string, std::uint64_t, bool>> full;
    for (int index = 0; index < 16; ++index) {
        full.emplace_back("10.1.0." + std::to_string(index), "10.1.0." + std::to_string(index),
                          static_cast<std::uint64_t>(index) * second, index == 0);
    }
    const std::vector<Case> cases{
        {"room in the group and the pool",
         {{"2001:db8::a", "2001:db8::/64", 0, false}},
         {},
         "2001:db8::/64",
         ""},
        {"a group at its four: its handshake begun first",
         {{"2001:db8::a", "2001:db8::/64", 0, true},
          {"2001:db8::b", "2001:db8::/64", 1, false},
          {"2001:db8::c", "2001:db8::/64", 2, false},
          {"2001:db8::d", "2001:db8::/64", 3, false}},
         {},
         "2001:db8::/64",
         "2001:db8::b"},
        {"a group at its four, all finished: the one begun first",
         {{"2001:db8::a", "2001:db8::/64", 5, true},
          {"2001:db8::b", "2001:db8::/64", 1, true},
          {"2001:db8::c", "2001:db8::/64", 2, true},
          {"2001:db8::d", "2001:db8::/64", 3, true}},
         {},
         "2001:db8::/64",
         "2001:db8::b"},
        // A neighbour whose address failed never pushes out a client whose address did not.
        {"a group at its four: its entry that stands worst, finished or not",
         {{"2001:db8::a", "2001:db8::/64", 0, true},
          {"2001:db8::b", "2001:db8::/64", 1, false},
          {"2001:db8::c", "2001:db8::/64", 2, true},
          {"2001:db8::d", "2001:db8::/64", 3, false}},
         {{"2001:db8::c", 65}},
         "2001:db8::/64",
         "2001:db8::c"},
        {"a group at its four and a newcomer standing as its worst: of those, the unfinished",
         {{"2001:db8::a", "2001:db8::/64", 0, true},
          {"2001:db8::b", "2001:db8::/64", 1, true},
          {"2001:db8::c", "2001:db8::/64", 2, false},
          {"2001:db8::d", "2001:db8::/64", 3, false}},
         {{"2001:db8::b", 65}, {"2001:db8::c", 65}, {"2001:db8::99", 65}},
         "2001:db8::/64",
         "2001:db8::c"},
        {"a group at its four, every entry standing better than the newcomer",
         {{"2001:db8::a", "2001:db8::/64", 0, true},
          {"2001:db8::b", "2001:db8::/64", 1, false},
          {"2001:db8::c", "2001:db8::/64", 2, false},
          {"2001:db8::d", "2001:db8::/64", 3, false}},
         {{"2001:db8::99", 1}},
         "2001:db8::/64",
         "",
         true},
        {"a full pool of equals: an unfinished handshake before a finished one",
         full,
         {},
         "10.9.9.9",
         "10.1.0.1"},
        {"a full pool: the entry that stands worst first",
         full,
         {{"10.1.0.9", 2}, {"10.1.0.3", 1}},
         "10.9.9.9",
         "10.1.0.9"},
        {"a full pool and a newcomer standing worse than every entry",
         full,
         {{"10.9.9.9", 1}},
         "10.9.9.9",
         "",
         true},
    };
    for (const auto& c : cases) {
        Pool pool;
        Record record{c.ranks};
        std::map<std::uint64_t, std::string> addresses;
        for (const auto& [address, group, start, finished] : c.held) {
            const auto admission = pool.admit(address, group, start, record.standing());
            ASSERT_TRUE(admission.admitted) << c.name;
            addresses[admission.admitted->identifier] = address;
            if (finished) {
                pool.finishHandshake(admission.admitted->identifier, start);
            }
        }
        const auto size = pool.size();
        const auto admission =
            pool.admit(c.newcomerGroup == "2001:db8::/64" ? "2001:db8::99" : c.newcomerGroup, c.newcomerGroup,
                       100 * second, record.standing());
        EXPECT_EQ(!admission.admitted, c.refused) << c.name;
        EXPECT_FALSE(admission.replaced) << c.name;
        EXPECT_EQ(admission.evicted ? admission.evicted->address : std::string(), c.givesWay) << c.name;
        EXPECT_EQ(pool.size(), c.refused || !c.givesWay.empty() ? size : size + 1) << c.name;
        EXPECT_LE(pool.size(), Pool::capacity) << c.name;
    }
}

TEST(QUICNativeHandshakePoolTest, FinishedHandshakesWaitForSlotsBestRecordFirst) {
    Pool pool;
    Record record{{{"10.0.0.2", 1}}};
    std::map<std::string, std::uint64_t> entries;
    for (const auto* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
        entries[address] = pool.admit(address, address, 0, record.standing()).admitted->identifier;
    }
    pool.finishHandshake(entries["10.0.0.2"], 1 * second);
    pool.finishHandshake(entries["10.0.0.3"], 3 * second);
    pool.finishHandshake(entries["10.0.0.1"], 2 * second);
    const auto order = [&](const Pool::SentRequest& sentRequest) {
        std::vector<std::string> addresses;
        for (const auto& entry : pool.waiting(record.standing(), sentRequest)) {
            addresses.push_back(entry.address);
        }
        return addresses;
    };
    EXPECT_EQ(order({}), (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.2"}))
        << "clean records in the order they finished, then the one with a failure; 10.0.0.4 is still at its "
           "handshake";
    const auto sentByThreeAndTwo = [](const Pool::Entry& entry) {
        return entry.address == "10.0.0.3" || entry.address == "10.0.0.2";
    };
    EXPECT_EQ(order(sentByThreeAndTwo), (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.2"}))
        << "among equal records, a client that already sent its request goes first; a record goes before "
           "that";
}

}  // namespace
}  // namespace kestrand
