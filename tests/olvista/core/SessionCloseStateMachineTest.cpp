/*
 * Tests a close handshake written as a state machine whose event methods return the actions the
 * session must perform, while its phase moves from open through closing to closed. Beginning a
 * local close or receiving the peer's close releases input, starts a deadline and sends a close or
 * an acknowledgment. The session ends gracefully when the peer acknowledges our close, and
 * ungracefully when our acknowledgment's send completes or the deadline fires. Single transitions
 * are pinned by hand, CloseInvariantChecker checks the rules after every step of random event
 * sequences, and a two-peer simulation checks that both sides finish the handshake over a lossless
 * link.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <sstream>

#include "olvista/core/SessionCloseStateMachine.hpp"

namespace olvista {
namespace {

using Action = SessionCloseAction;
using Actions = std::vector<SessionCloseAction>;
using Phase = SessionClosePhase;

TEST(SessionCloseStateMachineTest, LocalCloseReleasesInputStartsTheDeadlineAndSendsOnce) {
    SessionCloseStateMachine machine;
    EXPECT_TRUE(machine.admitsOrdinaryTraffic());
    // The order matters: input is released and the deadline armed before the send, which the
    // invariant checker also demands.
    EXPECT_EQ(machine.beginLocalClose(5),
              (Actions{Action::releaseInput(), Action::startDeadline(), Action::sendClose(5)}));
    EXPECT_EQ(machine.phase, Phase::closing);
    EXPECT_FALSE(machine.admitsOrdinaryTraffic());
    // A second local close is ignored and keeps the first identifier 5.
    EXPECT_EQ(machine.beginLocalClose(6), Actions{});
    EXPECT_EQ(machine.localIdentifier, 5u);
}

TEST(SessionCloseStateMachineTest, CrossingClosesEndWhenOurCloseIsAcknowledged) {
    SessionCloseStateMachine machine;
    machine.beginLocalClose(5);
    // Already closing, so only the acknowledgment is sent; input and deadline are not started a
    // second time.
    EXPECT_EQ(machine.receiveClose(9), Actions{Action::sendAcknowledgment(9)});
    // Unlike a peer-only close, completing our acknowledgment does not end a session that still
    // waits for its own close to be acknowledged.
    EXPECT_EQ(machine.acknowledgmentSendCompleted(9), Actions{});
    EXPECT_EQ(machine.phase, Phase::closing);
    // An acknowledgment for 4 does not match our close 5 and is ignored.
    EXPECT_EQ(machine.receiveAcknowledgment(4), Actions{});
    EXPECT_EQ(machine.phase, Phase::closing);
    // cancel(true) marks the graceful end, reached only through the matching acknowledgment.
    EXPECT_EQ(machine.receiveAcknowledgment(5), Actions{Action::cancel(true)});
    EXPECT_EQ(machine.phase, Phase::closed);
    EXPECT_TRUE(machine.localCloseWasAcknowledged);
}

TEST(SessionCloseStateMachineTest, PeerCloseEndsOnceOurAcknowledgmentIsSent) {
    SessionCloseStateMachine machine;
    EXPECT_EQ(machine.receiveClose(9),
              (Actions{Action::releaseInput(), Action::startDeadline(), Action::sendAcknowledgment(9)}));
    // A close with an identifier other than the recorded 9 gets no answer, while a repeat of 9 is
    // acknowledged again.
    EXPECT_EQ(machine.receiveClose(10), Actions{});
    EXPECT_EQ(machine.receiveClose(9), Actions{Action::sendAcknowledgment(9)});
    // Only the completion for 9, the identifier the peer's close carried, ends the session, and it
    // does so with cancel(false).
    EXPECT_EQ(machine.acknowledgmentSendCompleted(10), Actions{});
    EXPECT_EQ(machine.acknowledgmentSendCompleted(9), Actions{Action::cancel(false)});
    EXPECT_EQ(machine.phase, Phase::closed);
}

TEST(SessionCloseStateMachineTest, DeadlineEndsOnlyAClosingSession) {
    SessionCloseStateMachine machine;
    // With no close begun, the deadline has nothing to end.
    EXPECT_EQ(machine.deadlineExpired(), Actions{});
    EXPECT_EQ(machine.phase, Phase::open);
    machine.beginLocalClose(1);
    EXPECT_EQ(machine.deadlineExpired(), Actions{Action::cancel(false)});
    EXPECT_EQ(machine.deadlineExpired(), Actions{});
}

TEST(SessionCloseStateMachineTest, EveryEventInClosedDoesNothing) {
    SessionCloseStateMachine machine;
    machine.beginLocalClose(1);
    machine.deadlineExpired();
    // Copies the closed state so the final comparison proves that no event changed any field.
    const SessionCloseStateMachine closed = machine;
    EXPECT_EQ(machine.beginLocalClose(2), Actions{});
    EXPECT_EQ(machine.receiveClose(3), Actions{});
    EXPECT_EQ(machine.receiveAcknowledgment(1), Actions{});
    EXPECT_EQ(machine.acknowledgmentSendCompleted(3), Actions{});
    EXPECT_EQ(machine.deadlineExpired(), Actions{});
    EXPECT_EQ(machine, closed);
}

// Watches one machine through a sequence of events and checks, after every step, what the
// session relies on: one teardown, nothing after closed, input and deadline once each and ahead
// of the send, identifiers fixed once recorded.
class CloseInvariantChecker {
public:
    // before and after are copies taken around one event and actions is what that event returned;
    // the counters persist across calls, so the once-only limits cover the machine's whole
    // history.
    void check(const SessionCloseStateMachine& before, const Actions& actions,
               const SessionCloseStateMachine& after, const std::string& event) {
        SCOPED_TRACE(event);
        // Closed is final: no actions and no change to any field.
        if (before.phase == Phase::closed) {
            EXPECT_TRUE(actions.empty());
            EXPECT_EQ(after, before);
        }
        // Compares the enumerator values, relying on open, closing and closed being declared in
        // that order.
        EXPECT_GE(static_cast<int>(after.phase), static_cast<int>(before.phase)) << "phase went back";
        EXPECT_EQ(after.admitsOrdinaryTraffic(), after.phase == Phase::open);
        // A recorded identifier may not change, e.g. a second beginLocalClose must not overwrite
        // 5.
        if (before.localIdentifier) {
            EXPECT_EQ(after.localIdentifier, before.localIdentifier);
        }
        if (before.remoteIdentifier) {
            EXPECT_EQ(after.remoteIdentifier, before.remoteIdentifier);
        }

        // A position of actions.size() means the action did not occur, so the ordering checks
        // below run only for actions that did.
        std::size_t releaseAt = actions.size();
        std::size_t deadlineAt = actions.size();
        std::size_t firstSendAt = actions.size();
        for (std::size_t index = 0; index < actions.size(); ++index) {
            const Action& action = actions[index];
            switch (action.kind) {
                case Action::Kind::cancel:
                    ++cancels_;
                    EXPECT_EQ(after.phase, Phase::closed);
                    // A cancel must be the only action in its list.
                    EXPECT_EQ(actions.size(), 1u);
                    // A graceful end is allowed only after our own close was acknowledged.
                    if (action.graceful) {
                        EXPECT_TRUE(after.localCloseWasAcknowledged);
                    }
                    break;
                case Action::Kind::releaseInput:
                    ++releases_;
                    releaseAt = index;
                    break;
                case Action::Kind::startDeadline:
                    ++deadlines_;
                    deadlineAt = index;
                    break;
                case Action::Kind::sendClose:
                    ++closesSent_;
                    // A sent close must carry the identifier the machine recorded.
                    EXPECT_EQ(after.localIdentifier, action.identifier);
                    firstSendAt = std::min(firstSendAt, index);
                    break;
                case Action::Kind::sendAcknowledgment:
                    EXPECT_EQ(after.remoteIdentifier, action.identifier);
                    firstSendAt = std::min(firstSendAt, index);
                    break;
            }
        }
        // Release must come before the first send and the deadline start; e.g. releaseInput,
        // startDeadline, sendClose at 0, 1, 2 passes.
        if (releaseAt < actions.size()) {
            EXPECT_LT(releaseAt, firstSendAt);
            EXPECT_LT(releaseAt, deadlineAt);
        }
        if (deadlineAt < actions.size()) {
            EXPECT_LT(deadlineAt, firstSendAt);
        }
        EXPECT_LE(cancels_, 1);
        // Reaching closed must have come with exactly one cancel, and no cancel may occur without
        // it.
        EXPECT_EQ(cancels_ == 1, after.phase == Phase::closed);
        EXPECT_LE(releases_, 1);
        EXPECT_LE(deadlines_, 1);
        EXPECT_LE(closesSent_, 1);
        // The machine's flags must mirror what was actually emitted.
        EXPECT_EQ(after.inputWasReleased, releases_ == 1);
        EXPECT_EQ(after.deadlineWasStarted, deadlines_ == 1);
        // Leaving open always releases input and arms the deadline.
        EXPECT_EQ(after.phase != Phase::open, after.inputWasReleased && after.deadlineWasStarted);
    }

    int cancels() const { return cancels_; }

private:
    int cancels_ = 0;
    int releases_ = 0;
    int deadlines_ = 0;
    int closesSent_ = 0;
};

TEST(SessionCloseStateMachineTest, RandomEventSequencesKeepTheInvariants) {
    // The fixed seed makes the runs reproducible, and the trace prints it with the run number.
    constexpr std::uint64_t seed = 0x5E55C105E;
    std::mt19937_64 random(seed);
    for (int run = 0; run < 2000; ++run) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", run " << run);
        SessionCloseStateMachine machine;
        CloseInvariantChecker checker;
        std::ostringstream history;
        // Between 0 and 11 events per run, so empty runs and machines still open at the end occur
        // too.
        const int steps = static_cast<int>(random() % 12);
        for (int step = 0; step < steps; ++step) {
            // Few identifiers, so that matches and mismatches both happen often.
            const std::uint64_t identifier = random() % 3;
            const SessionCloseStateMachine before = machine;
            Actions actions;
            switch (random() % 5) {
                case 0:
                    history << " beginLocalClose(" << identifier << ")";
                    actions = machine.beginLocalClose(identifier);
                    break;
                case 1:
                    history << " receiveClose(" << identifier << ")";
                    actions = machine.receiveClose(identifier);
                    break;
                case 2:
                    history << " receiveAcknowledgment(" << identifier << ")";
                    actions = machine.receiveAcknowledgment(identifier);
                    break;
                case 3:
                    history << " acknowledgmentSendCompleted(" << identifier << ")";
                    actions = machine.acknowledgmentSendCompleted(identifier);
                    break;
                default:
                    history << " deadlineExpired()";
                    actions = machine.deadlineExpired();
                    break;
            }
            // history holds every event so far, so a failure reports the whole sequence that led
            // to it.
            checker.check(before, actions, machine, history.str());
            // Stops at the first failure instead of repeating errors across thousands of runs.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
        // The deadline always ends a close that has begun, exactly once.
        const SessionCloseStateMachine before = machine;
        checker.check(before, machine.deadlineExpired(), machine, history.str() + " deadlineExpired()");
        // An open machine ignores the deadline and has no cancel; any other has exactly one after
        // this last expiry, whether it closed earlier or just now.
        EXPECT_EQ(checker.cancels(), machine.phase == Phase::open ? 0 : 1);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// Two machines joined by an ordered, lossless stream each way. Whatever the interleaving of
// deliveries, send completions and local decisions to close, both sides end without needing the
// deadline, each with exactly one teardown, graceful exactly for a side that closed itself.
TEST(SessionCloseStateMachineTest, TwoPeersOverALosslessLinkAlwaysFinishTheHandshake) {
    constexpr std::uint64_t seed = 0xC105E2;
    std::mt19937_64 random(seed);
    struct Message {
        bool isAcknowledgment;
        std::uint64_t identifier;
    };
    // graceful stays empty until a cancel arrives and then records its kind; closedLocally is true
    // only when beginLocalClose actually began a close.
    struct Side {
        SessionCloseStateMachine machine;
        CloseInvariantChecker checker;
        std::deque<Message> inbox;
        std::deque<std::uint64_t> unsentAcknowledgments;  // handed over, completion not yet reported
        std::optional<bool> graceful;
        bool closedLocally = false;
    };
    for (int run = 0; run < 2000; ++run) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", run " << run);
        Side sides[2];
        std::ostringstream history;
        // Pushes sends onto the peer's inbox in order, modelling the ordered lossless stream; an
        // acknowledgment is also queued locally until its send completion is simulated.
        const auto apply = [&](int self, const Actions& actions, const SessionCloseStateMachine& before,
                               const std::string& event) {
            Side& side = sides[self];
            Side& peer = sides[1 - self];
            history << " " << self << ":" << event;
            side.checker.check(before, actions, side.machine, history.str());
            for (const Action& action : actions) {
                if (action.kind == Action::Kind::sendClose) {
                    peer.inbox.push_back({false, action.identifier});
                } else if (action.kind == Action::Kind::sendAcknowledgment) {
                    peer.inbox.push_back({true, action.identifier});
                    side.unsentAcknowledgments.push_back(action.identifier);
                } else if (action.kind == Action::Kind::cancel) {
                    side.graceful = action.graceful;
                }
            }
        };
        // At least one side closes; the other may close too, before or after hearing of it.
        const int first = static_cast<int>(random() % 2);
        {
            const auto before = sides[first].machine;
            sides[first].closedLocally = true;
            // Identifiers are 0 to 3, so both sides may pick the same one.
            apply(first, sides[first].machine.beginLocalClose(random() % 4), before, "beginLocalClose");
        }
        bool secondMayClose = random() % 2 == 0;
        // The guard caps a run at 100 steps; a run normally ends once nothing is left to deliver,
        // complete or close.
        for (int guard = 0; guard < 100; ++guard) {
            std::vector<int>
                choices;  // 0/1: deliver to side, 2/3: complete a send of side, 4: second side closes
            for (int self = 0; self < 2; ++self) {
                if (!sides[self].inbox.empty()) {
                    choices.push_back(self);
                }
                if (!sides[self].unsentAcknowledgments.empty()) {
                    choices.push_back(2 + self);
                }
            }
            if (secondMayClose) {
                choices.push_back(4);
            }
            // No queued work and no pending close means both sides are quiet, and the checks after
            // the loop require them to be closed by then.
            if (choices.empty()) {
                break;
            }
            const int choice = choices[random() % choices.size()];
            if (choice == 4) {
                // The second side gets a single chance to close.
                secondMayClose = false;
                Side& second = sides[1 - first];
                const auto before = second.machine;
                const Actions actions = second.machine.beginLocalClose(random() % 4);
                // A close that comes after this side has already left open returns no actions and
                // does not count as closing locally, so that side must end ungracefully.
                second.closedLocally = !actions.empty();
                apply(1 - first, actions, before, "beginLocalClose");
            } else if (choice < 2) {
                Side& side = sides[choice];
                const Message message = side.inbox.front();
                side.inbox.pop_front();
                const auto before = side.machine;
                apply(choice,
                      message.isAcknowledgment ? side.machine.receiveAcknowledgment(message.identifier)
                                               : side.machine.receiveClose(message.identifier),
                      before, message.isAcknowledgment ? "receiveAcknowledgment" : "receiveClose");
            } else {
                Side& side = sides[choice - 2];
                // Completions are reported in the order the acknowledgments were handed over.
                const std::uint64_t identifier = side.unsentAcknowledgments.front();
                side.unsentAcknowledgments.pop_front();
                const auto before = side.machine;
                apply(choice - 2, side.machine.acknowledgmentSendCompleted(identifier), before,
                      "acknowledgmentSendCompleted");
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
        SCOPED_TRACE(history.str());
        for (const Side& side : sides) {
            EXPECT_EQ(side.machine.phase, Phase::closed);
            EXPECT_EQ(side.checker.cancels(), 1);
            // A side that closed itself must end with cancel(true), and a side that only answered
            // with cancel(false).
            EXPECT_EQ(side.graceful, side.closedLocally);
        }
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace olvista
