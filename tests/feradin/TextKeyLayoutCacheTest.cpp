/*
 * Tests that TextKeyLayoutCache builds its character-to-key map as soon as it is created, rebuilds
 * it when the layout source reports a change, empties it when the source has no layout, and
 * unregisters its change handler when destroyed.
 */
#include <gtest/gtest.h>

#include "feradin/TextKeyLayoutCache.hpp"
#include "tests/fakes/FakeKeyboardLayout.hpp"

namespace feradin {
namespace {

using platform::FakeKeyboardLayout;
using platform::KeyLevel;

TEST(TextKeyLayoutCacheTest, BuildsAtOnceAndFollowsLayoutChanges) {
    platform::FakeKeyboardLayoutSource source;
    source.layout =
        std::make_shared<FakeKeyboardLayout>(FakeKeyboardLayout::Table{{{12, KeyLevel::base}, "q"}});
    const auto cache = TextKeyLayoutCache::create(source);
    // The key with code 12 is reported as usage 20 whatever character it types, so the map after a
    // switch keeps usage 20 under the new character and drops the old one.
    EXPECT_EQ(cache->layoutSnapshot().at("q").hidUsage, 20);

    source.switchTo(
        std::make_shared<FakeKeyboardLayout>(FakeKeyboardLayout::Table{{{12, KeyLevel::base}, "a"}}));
    const auto switched = cache->layoutSnapshot();
    EXPECT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched.at("a").hidUsage, 20);

    // A source without a layout gives an empty map.
    source.switchTo(nullptr);
    EXPECT_TRUE(cache->layoutSnapshot().empty());
}

// Destroying the cache clears the source's handler. A copy taken earlier can still be called, and
// calling it must have no effect.
TEST(TextKeyLayoutCacheTest, ANotificationAfterTheCacheIsGoneDoesNothing) {
    platform::FakeKeyboardLayoutSource source;
    auto cache = TextKeyLayoutCache::create(source);
    const auto handler = source.handler;
    cache.reset();
    EXPECT_FALSE(source.handler);  // unregistered
    handler();                     // a late copy of the handler finds no cache
}

}  // namespace
}  // namespace feradin
