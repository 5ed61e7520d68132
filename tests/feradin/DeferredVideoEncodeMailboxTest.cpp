/*
 * Checks the mailbox that holds the single newest input waiting for a deferred video encode,
 * accepting submissions only for the generation set by reset.
 */
#include <gtest/gtest.h>

#include "feradin/DeferredVideoEncodeMailbox.hpp"

namespace feradin {
namespace {

// A submit is refused before any reset and when its generation differs from the one reset set; a
// refusal stores no latest input and advances no identifier.
TEST(DeferredVideoEncodeMailboxTest, RefusesWithoutItsGeneration) {
    DeferredVideoEncodeMailbox<int> mailbox;
    EXPECT_FALSE(mailbox.submit(1, 0));
    mailbox.reset(4);
    EXPECT_FALSE(mailbox.submit(1, 3));
    EXPECT_FALSE(mailbox.latestInput);
    EXPECT_EQ(mailbox.nextInputIdentifier, 0u);
}

// The second submit replaces the pending input instead of scheduling another loop, and takes
// identifier 2 with no deadline or deferred admission.
TEST(DeferredVideoEncodeMailboxTest, SupersedesAndSchedulesOnce) {
    DeferredVideoEncodeMailbox<int> mailbox;
    mailbox.reset(4);
    const auto first = mailbox.submit(10, 4);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->schedulesLoop);
    EXPECT_FALSE(first->superseded);
    const auto second = mailbox.submit(20, 4);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->schedulesLoop);
    EXPECT_TRUE(second->superseded);
    ASSERT_TRUE(mailbox.pendingEntry);
    EXPECT_EQ(mailbox.pendingEntry->input, 20);
    EXPECT_EQ(mailbox.pendingEntry->identifier, 2u);
    EXPECT_FALSE(mailbox.pendingEntry->deadlineNanoseconds);
    EXPECT_FALSE(mailbox.pendingEntry->allowsDeferredAdmission);
    EXPECT_EQ(mailbox.latestInput, 20);

    // Resetting with no generation clears the entry, the latest input and the loop flag but keeps
    // the identifier counter.
    mailbox.reset(std::nullopt);
    EXPECT_FALSE(mailbox.pendingEntry);
    EXPECT_FALSE(mailbox.latestInput);
    EXPECT_FALSE(mailbox.isLoopScheduled);
    EXPECT_EQ(mailbox.nextInputIdentifier, 2u);
}

}  // namespace
}  // namespace feradin
