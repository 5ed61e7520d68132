/*
 * Tests a registry that holds at most one pending value per key under a current generation number
 * set at construction. insert accepts a value only for the current generation and an unused key,
 * complete hands a value back at most once for a matching key and generation, and
 * replaceGeneration moves to a new generation while returning every stored value. A refused insert
 * must leave a moved-in, move-only argument with the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "olvista/core/SendCompletionRegistry.hpp"

namespace olvista {
namespace {

TEST(SendCompletionRegistryTest, StoresPerGenerationAndHandsEverythingBackOnReplace) {
    SendCompletionRegistry<std::uint64_t, std::string> registry(1);
    // The registry started at generation 1, so an insert for generation 2 is refused.
    EXPECT_FALSE(registry.insert(std::string("v"), 9, 2));
    EXPECT_TRUE(registry.insert(std::string("v"), 9, 1));
    // Key 9 is already taken, so the second value is refused and "v" stays.
    EXPECT_FALSE(registry.insert(std::string("w"), 9, 1));
    // A completion for the wrong generation removes nothing, as the count of 1 that follows shows.
    EXPECT_EQ(registry.complete(9, 2), std::nullopt);
    EXPECT_EQ(registry.count(), 1u);
    EXPECT_TRUE(registry.insert(std::string("x"), 10, 1));

    // The order of the returned values is not relied on, hence the sort.
    std::vector<std::string> taken = registry.replaceGeneration(2);
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<std::string>{"v", "x"}));
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_EQ(registry.generation(), 2u);
    // A late completion of the old generation finds nothing.
    EXPECT_EQ(registry.complete(9, 1), std::nullopt);
}

TEST(SendCompletionRegistryTest, CompleteRemovesTheValueOnce) {
    SendCompletionRegistry<std::uint64_t, std::string> registry(7);
    const std::string value = "waiter";
    EXPECT_TRUE(registry.insert(value, 1, 7));
    EXPECT_EQ(registry.complete(2, 7), std::nullopt);
    EXPECT_EQ(registry.complete(1, 7), "waiter");
    EXPECT_EQ(registry.complete(1, 7), std::nullopt);
    EXPECT_TRUE(registry.values().empty());
}

TEST(SendCompletionRegistryTest, ARefusedMoveOnlyValueStaysWithTheCaller) {
    SendCompletionRegistry<int, std::unique_ptr<int>> registry(1);
    auto first = std::make_unique<int>(1);
    auto second = std::make_unique<int>(2);
    EXPECT_TRUE(registry.insert(std::move(first), 5, 1));
    EXPECT_FALSE(registry.insert(std::move(second), 5, 1));
    // std::move is only a cast; because insert refused, the pointer still owns the 2.
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, 2);
    // Key 6 is free, but generation 0 is not the current 1, so this is refused too.
    EXPECT_FALSE(registry.insert(std::move(second), 6, 0));
    ASSERT_NE(second, nullptr);
    auto completed = registry.complete(5, 1);
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(**completed, 1);
}

}  // namespace
}  // namespace olvista
