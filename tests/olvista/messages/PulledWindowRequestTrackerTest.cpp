/*
 * Tests for PulledWindowRequestTracker. The tracker takes its generation from an accepted session
 * state and refuses every request, page, thumbnail or result until it has one. It then correlates
 * catalog pages, thumbnails and results with the requests it holds, across the current and
 * superseded generations. The helpers below build each message kind at generation 5 by default,
 * matching the state(5) that most cases accept first. expectRefused adds one more check to
 * expectError: a refused call must leave the tracker's generation and both pending counts exactly
 * as they were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "olvista/messages/PulledWindowRequestTracker.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"
#include "tests/olvista/messages/FeatureFamilySamples.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

namespace samples = testing::samples;
using namespace control_message;
using Action = PulledWindowRequest::Action;
using Code = PulledWindowProtocolError::Code;
using Reason = PulledWindowFailureReason;
using testing::expectError;
using testing::passes;

PulledWindowSessionState state(std::uint64_t generation) {
    return samples::sessionState(generation);
}

// A Focus request on window 3; its action has no catalog, so pages and results addressed to it can
// be checked against a non-catalog request.
PulledWindowRequest operation(std::string identifier, std::uint64_t generation = 5) {
    return {
        .requestIdentifier = std::move(identifier), .generation = generation, .action = {Action::Focus{3}}};
}

// The thumbnail limit of 256 is what makes thumbnailOf's default width pass and a width of 257
// fail; `after` is the window a page must start beyond.
PulledWindowRequest catalogRequest(std::string identifier, std::optional<std::uint32_t> after = std::nullopt,
                                   std::uint64_t generation = 5) {
    return {.requestIdentifier = std::move(identifier),
            .generation = generation,
            .action = {Action::Catalog{.maximumThumbnailDimension = 256, .afterWindowIdentifier = after}}};
}

// The request identifier is set after the manifest is built so the page correlates with a chosen
// request, and every listed window is mapped to the sample application.
PulledWindowCatalog page(std::string identifier, std::vector<std::uint32_t> windows,
                         std::uint64_t generation = 5) {
    PulledWindowCatalog catalog{.generation = generation,
                                .manifest = samples::manifest(windows),
                                .applications = {samples::application()}};
    catalog.manifest.requestIdentifier = std::move(identifier);
    for (const auto window : windows) {
        catalog.windowApplications.push_back({window, samples::applicationIdentifier});
    }
    return catalog;
}

PulledWindowThumbnail thumbnailOf(std::string identifier, std::uint32_t window, std::int64_t width = 256) {
    auto picture = samples::thumbnail();
    picture.requestIdentifier = std::move(identifier);
    picture.windowIdentifier = window;
    picture.pixelWidth = width;
    return {.generation = 5, .thumbnail = picture};
}

// A result with no failure reason is a success; a reason makes it a failure of that kind.
PulledWindowResult result(std::string identifier, std::optional<Reason> reason = std::nullopt,
                          std::uint64_t generation = 5) {
    return {.requestIdentifier = std::move(identifier), .generation = generation, .failureReason = reason};
}

// The tracker after a failed call equals the tracker before it.
struct Snapshot {
    std::optional<std::uint64_t> generation;
    std::size_t pending;
    std::size_t inputs;
    bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const PulledWindowRequestTracker& tracker) {
    return {tracker.generation(), tracker.pendingRequestCount(), tracker.pendingInputRequestCount()};
}

// Taking the snapshot before the call and comparing it afterwards catches a refusal that still
// half-applied its change.
template <typename Action>
void expectRefused(PulledWindowRequestTracker& tracker, const testing::ExpectedError& expected,
                   Action&& action) {
    const Snapshot before = snapshot(tracker);
    expectError(expected, action);
    EXPECT_EQ(snapshot(tracker), before);
}

// Before any state, generation 5 is stale and 0 is invalid. A hostLocked state is refused with
// invalidState and does not set the generation either.
TEST(PulledWindowRequestTracker, NothingIsRegisteredBeforeTheFirstSessionState) {
    PulledWindowRequestTracker tracker;
    EXPECT_FALSE(tracker.generation());
    expectRefused(tracker, Code::staleGeneration, [&] { tracker.registerRequest(operation("a")); });
    expectRefused(tracker, Code::invalidGeneration, [&] { tracker.registerRequest(operation("a", 0)); });
    expectRefused(tracker, Code::invalidState, [&] {
        auto locked = state(5);
        locked.availability = PulledWindowSessionState::Availability::hostLocked;
        tracker.accept(locked);
    });
    tracker.accept(state(5));
    EXPECT_EQ(tracker.generation(), 5u);
    expectError(passes, [&] { tracker.validateGeneration(5); });
    expectError(Code::staleGeneration, [&] { tracker.validateGeneration(6); });
}

TEST(PulledWindowRequestTracker, NewerGenerationsSupersedeAndOnlyCancellationsEndThem) {
    PulledWindowRequestTracker tracker;
    tracker.accept(state(5));
    tracker.registerRequest(operation("a"));
    tracker.registerInput(samples::pulledWindowInput());
    EXPECT_TRUE(tracker.isPendingInput("input-1"));
    EXPECT_FALSE(tracker.isPendingInput("a"));

    // Accepting the same generation again keeps both pending entries; an older one is refused.
    tracker.accept(state(5));
    EXPECT_EQ(tracker.pendingRequestCount(), 2u);
    expectRefused(tracker, Code::staleGeneration, [&] { tracker.accept(state(4)); });

    // Moving to 6 keeps both entries counted, but the input no longer counts as a pending input
    // request. "a" stays reserved, so registering it again at 6 is a duplicate.
    tracker.accept(state(6));
    EXPECT_EQ(tracker.generation(), 6u);
    EXPECT_EQ(tracker.pendingRequestCount(), 2u);
    EXPECT_FALSE(tracker.hasPendingInputRequest());
    expectRefused(tracker, Code::duplicateIdentifier, [&] { tracker.registerRequest(operation("a", 6)); });

    // A superseded request ends only through a cancellation carrying its own generation, 5.
    // Capture failures, successes and a cancellation at 4 are all stale.
    expectRefused(tracker, Code::staleGeneration,
                  [&] { tracker.complete(result("a", Reason::captureFailed)); });
    expectRefused(tracker, Code::staleGeneration, [&] { tracker.complete(result("a")); });
    expectRefused(tracker, Code::staleGeneration,
                  [&] { tracker.complete(result("a", Reason::cancelled, 4)); });
    tracker.complete(result("a", Reason::cancelled));
    // The input ends with the staleGeneration reason, which frees both identifiers for reuse.
    tracker.complete(result("input-1", Reason::staleGeneration));
    EXPECT_EQ(tracker.pendingRequestCount(), 0u);
    tracker.registerRequest(operation("a", 6));
    EXPECT_EQ(tracker.pendingRequestCount(), 1u);
}

// The cap counts requests from all generations: 100 at 5 plus 28 at 6 reach 128, so the 129th is
// refused with requestCapacity.
TEST(PulledWindowRequestTracker, HoldsAtMost128Requests) {
    PulledWindowRequestTracker tracker;
    tracker.accept(state(5));
    for (int i = 0; i < 100; ++i) {
        tracker.registerRequest(operation("old-" + std::to_string(i)));
    }
    tracker.accept(state(6));
    for (int i = 0; i < 27; ++i) {
        tracker.registerRequest(operation("new-" + std::to_string(i), 6));
    }
    EXPECT_EQ(tracker.pendingRequestCount(), 127u);
    tracker.registerRequest(operation("new-27", 6));
    EXPECT_EQ(tracker.pendingRequestCount(), 128u);
    expectRefused(tracker, Code::requestCapacity, [&] { tracker.registerRequest(operation("new-28", 6)); });
    // At full capacity a reused identifier is still reported as a duplicate, whether it was
    // registered at this generation or the old one.
    expectRefused(tracker, Code::duplicateIdentifier,
                  [&] { tracker.registerRequest(operation("new-0", 6)); });
    expectRefused(tracker, Code::duplicateIdentifier,
                  [&] { tracker.registerRequest(operation("old-0", 6)); });
    // Cancelling one old request frees one slot for the new request.
    tracker.complete(result("old-0", Reason::cancelled));
    tracker.registerRequest(operation("new-28", 6));
}

// A page must name a pending catalog request, list only windows after its start of 10, and carry
// the tracker's generation.
TEST(PulledWindowRequestTracker, EachCatalogRequestAcceptsOnePageAfterItsStart) {
    PulledWindowRequestTracker tracker;
    tracker.accept(state(5));
    tracker.registerRequest(operation("op"));
    tracker.registerRequest(catalogRequest("cat", 10));
    expectRefused(tracker, Code::correlationMismatch, [&] { tracker.accept(page("op", {11})); });
    expectRefused(tracker, Code::correlationMismatch, [&] { tracker.accept(page("unknown", {11})); });
    expectRefused(tracker, Code::correlationMismatch, [&] { tracker.accept(page("cat", {10, 11})); });
    expectRefused(tracker, Code::staleGeneration, [&] { tracker.accept(page("cat", {11}, 6)); });
    // Only one page is accepted per request, and accepting it does not complete the request, so
    // both requests stay pending.
    tracker.accept(page("cat", {11, 40}));
    expectRefused(tracker, Code::correlationMismatch, [&] { tracker.accept(page("cat", {41})); });
    EXPECT_EQ(tracker.pendingRequestCount(), 2u);
}

// validate only checks and changes nothing, so plain expectError is enough. A thumbnail needs an
// accepted page that lists its window, and a width within the request's 256.
TEST(PulledWindowRequestTracker, ThumbnailsShowAPagedWindowWithinTheRequestedSize) {
    PulledWindowRequestTracker tracker;
    tracker.accept(state(5));
    tracker.registerRequest(catalogRequest("cat"));
    expectError(Code::correlationMismatch, [&] { tracker.validate(thumbnailOf("cat", 9)); });
    tracker.accept(page("cat", {3, 9}));
    expectError(passes, [&] { tracker.validate(thumbnailOf("cat", 9)); });
    expectError(Code::correlationMismatch, [&] { tracker.validate(thumbnailOf("cat", 4)); });
    expectError(Code::correlationMismatch, [&] { tracker.validate(thumbnailOf("cat", 9, 257)); });
    // Window 0 is not in the page either, yet it gives invalidWindowIdentifier, so that check
    // comes before correlation.
    expectError(Code::invalidWindowIdentifier, [&] { tracker.validate(thumbnailOf("cat", 0)); });
}

TEST(PulledWindowRequestTracker, ResultsAtTheCurrentGeneration) {
    PulledWindowRequestTracker tracker;
    tracker.accept(state(5));
    tracker.registerRequest(catalogRequest("cat"));
    tracker.registerRequest(catalogRequest("paged"));
    tracker.accept(page("paged", {3}));
    // A successful result for a catalog request that has no page is a mismatch, and so is a result
    // for an unknown request at the current generation.
    expectRefused(tracker, Code::correlationMismatch, [&] { tracker.complete(result("cat")); });
    expectRefused(tracker, Code::correlationMismatch, [&] { tracker.complete(result("unknown")); });
    // A generation newer than the tracker's, here 7, is stale rather than a mismatch, and
    // generation 0 is invalid.
    expectRefused(tracker, Code::staleGeneration,
                  [&] { tracker.complete(result("unknown", std::nullopt, 7)); });
    expectRefused(tracker, Code::invalidGeneration,
                  [&] { tracker.complete(result("cat", std::nullopt, 0)); });
    // A failure result ends a catalog request that has no page, and a success ends one that has a
    // page.
    tracker.complete(result("cat", Reason::unavailable));
    tracker.complete(result("paged"));
    EXPECT_EQ(tracker.pendingRequestCount(), 0u);
}

}  // namespace
}  // namespace olvista
