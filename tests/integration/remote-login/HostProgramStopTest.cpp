// The host's program stopped by its service manager (SIGTERM) stops in order: a client in session
// hears the close of a stopped service, and the program ends on its own, well within its stop
// deadline, with exit status 0. Under the sanitizers the rig then reads the leak check of the
// program's exit, which finds whatever a session or a listener left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "kestrand/daemon/KestrandProgram.hpp"
#include "tests/integration/remote-login/RemoteLoginFixture.hpp"

namespace integration {
namespace {

struct HostStop {
    const char* name;
    bool clientInSession;
};
void PrintTo(const HostStop& stop, std::ostream* out) {
    *out << stop.name;
}

class HostProgramStopTest : public RemoteLoginFixture, public ::testing::WithParamInterface<HostStop> {};

TEST_P(HostProgramStopTest, TheProgramStopsInOrderWithinItsDeadline) {
    std::shared_ptr<TestClient> client;
    if (GetParam().clientInSession) {
        client = connect();
        ASSERT_TRUE(nextFrame(*client).has_value()) << client->endReason();
    }

    std::optional<int> status;
    const auto signalled = std::chrono::steady_clock::now();
    whileClientsRun([&] { status = rig->stopHostProgram(); });
    const auto stopTook = std::chrono::steady_clock::now() - signalled;

    ASSERT_TRUE(status.has_value()) << "the host's program ignored SIGTERM and was killed";
    EXPECT_EQ(*status, 0);
    if (!testsupport::programsRunUnderSanitizers) {
        // A stop cut short by the deadline ends only once the deadline has passed. (Under the
        // sanitizers the exit also runs the leak check, which reports abandoned work itself.)
        EXPECT_LT(stopTook, kestrand::kestrandStopDeadline)
            << std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count() << " ms";
    }
    if (client) {
        const auto termination = awaitEnd(*client);
        ASSERT_TRUE(termination.has_value()) << "no close before the end: " << client->endReason();
        EXPECT_EQ(termination->code, olvista::TerminationCode::suspended) << describe(termination);
        EXPECT_EQ(termination->retryDisposition, olvista::RetryDisposition::doNotRetry);
        EXPECT_EQ(termination->diagnostic, "locked host service stopped");
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, HostProgramStopTest,
                         ::testing::Values(HostStop{"WhileAClientIsInSession", true},
                                           HostStop{"WhileTheListenerWaitsForClients", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace integration
