/*
 * Exercises the locked-host QUIC service against fakes. A fixture wires every dependency to
 * counters and fakes. A manual clock drives all timers, and an io_context is polled so coroutines
 * progress without waiting. The tests cover starting, renewal timing before expiry, renewal held
 * back by a QUIC reservation, listener-generation numbering across revocations, dropping failures
 * by generation, stopping, and peer-to-peer-only advertisement with its retry backoff. TearDown
 * clears isRunning and stops the service after every test, then removes the temporary keychain
 * directory.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <filesystem>

#include "kestrand/quic-service/LockedHostQUICIdentity.hpp"
#include "kestrand/quic-service/LockedHostQUICService.hpp"
#include "kestrand/quic-service/PeerToPeerOnlyInterfaceRestriction.hpp"
#include "olvista/quic-session/ServiceTextRecordError.hpp"
#include "platform/keychain/KeychainFileStore.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/kestrand/quic-transport/TransportTestSupport.hpp"
#include "tests/shared/LockedHostProvisionFixture.hpp"

namespace kestrand {
namespace {

using namespace std::chrono_literals;
using kestrand::testing::launch;

// Fake DNS-SD service that records every registration request and hands back an empty reference
// with success, so tests can read the port, name, type, interfaces and flags the service
// advertised.
class CountingDnssd final : public platform::DnssdService {
public:
    struct Reference final : platform::DnssdServiceReference {};
    // The reply callback is ignored; only the request is kept.
    std::int32_t registerService(const platform::DnssdRegistrationRequest& request, Reply,
                                 std::unique_ptr<platform::DnssdServiceReference>& reference) override {
        requests.push_back(request);
        reference = std::make_unique<Reference>();
        return noError;
    }
    std::vector<platform::DnssdRegistrationRequest> requests;
};

// Wall-clock seconds reported while the manual clock reads zero; wall() adds elapsed manual time
// to it.
constexpr double wallStart = 1'765'540'800;
// The renewal tests assume the identity expires this many seconds after it is made: 31,536,000 s
// is 365 days, and 604,800 s is the 7 days before the end at which renewal falls due.
constexpr std::int64_t lifetime = 31'536'000;

class LockedHostQUICServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing six X characters in place, so the buffer must be writable;
        // a null return fails setup before anything uses the directory.
        char pattern[] = "/tmp/brivon-quicservice-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        // The identity keychain lives in the per-test directory, so each test starts with no
        // stored identity and loadOrCreate makes a fresh one.
        identity = std::make_unique<LockedHostQUICIdentity>(
            std::make_shared<platform::KeychainFileStore>(directory / "quic-identity"));
        provision = std::make_shared<LockedHostProvision>(fixtures::provision(hostKey));
        LockedHostQUICService::Dependencies d(context.get_executor(), provision);
        // The identity is signed with the same host key the provision fixture is built from.
        d.identitySigner = [this](std::span<const std::uint8_t> bytes) { return hostKey.sign(bytes); };
        d.credentials = [] { return olvista::QUICDirectAdmissionHostExchange::Credentials{}; };
        d.controlGate = gate;
        // Counts loads so a test can tell whether a start got as far as loading the identity; now
        // is the wall time the service passes in.
        d.loadIdentity = [this](double now) -> asio::awaitable<HostQUICIdentity::Material> {
            ++loads;
            co_return identity->loadOrCreate(now);
        };
        d.wallClock = [this] { return wall(); };
        d.clock = manual.clock();
        d.dnssd = dnssd;
        // Counts lookups: in peer-to-peer-only mode each advertisement attempt reads the indexes,
        // so the count reveals when retries happen.
        d.peerToPeerInterfaceIndexes = [this] {
            ++indexLookups;
            return peerToPeerIndexes;
        };
        // The fake listener reports port 4433, then sleeps 400 days on the manual clock, far
        // beyond any advance in these tests, so it ends only when the service cancels it.
        d.runListener = [this](QUICNativeListenerParameters parameters) -> asio::awaitable<void> {
            ++listenerRuns;
            parameters.port(4433);
            co_await manual.clock().sleep(std::chrono::hours(24 * 400));  // until cancelled
        };
        // Tests expect this to stay empty unless a failure of the current generation is reported.
        d.onFailure = [this](const std::string& message) { failures.push_back(message); };
        d.uptime = [this] { return manual.now(); };
        d.makeAttemptLimiter = [] { return std::make_shared<LockedConnectionAttemptLimiter>(); };
        // Returns whatever snapshot holds at call time; setting it to nullopt makes a
        // peer-to-peer-only start fail.
        d.peerToPeerSnapshot =
            [this]() -> asio::awaitable<std::optional<std::vector<platform::NetInterface>>> {
            co_return snapshot;
        };
        d.onPeerToPeerOnlySnapshot = [this](const std::vector<platform::NetInterface>&) { ++snapshots; };
        service = LockedHostQUICService::make(std::move(d));
    }

    void TearDown() override {
        // isRunning is cleared before stop in every test, including those that never started;
        // settle drives the stop coroutine to its end before the keychain directory is removed.
        service->isRunning = false;
        auto stopping = launch(context, service->stop());
        settle();
        std::filesystem::remove_all(directory);
    }

    // Converts manual nanoseconds to seconds, so after advance(1s) this returns wallStart + 1.0.
    double wall() const { return wallStart + static_cast<double>(manual.now()) / 1e9; }

    void settle() {
        // Fifty restart-and-poll rounds run every ready handler, so chained coroutines can
        // progress. poll never waits for timers, so time moves only through advance. restart is
        // needed because the context stays stopped once poll runs out of work.
        for (int i = 0; i < 50; ++i) {
            context.restart();
            context.poll();
        }
    }
    void advance(std::chrono::nanoseconds step) {
        // Settling first lets pending coroutines arm their timers on the manual clock before time
        // moves; settling afterwards runs whatever the advance woke.
        settle();
        manual.advance(step);
        settle();
    }

    // Starts a run as the network service does.
    void start() {
        service->isRunning = true;
        auto started = launch(context, service->start());
        settle();
        ASSERT_TRUE(started->done);
        ASSERT_FALSE(started->error);
    }

    // Dereferences sessionService(), so a session must be running when this is called.
    std::uint64_t listenerGeneration() { return service->sessionService()->binding().listenerGeneration(); }

    asio::io_context context;
    fakes::ManualClock manual;
    std::filesystem::path directory;
    std::unique_ptr<LockedHostQUICIdentity> identity;
    platform::P256SigningKey hostKey = fixtures::hostKey();
    std::shared_ptr<LockedHostProvision> provision;
    std::shared_ptr<HostSessionControlGate> gate = std::make_shared<HostSessionControlGate>();
    std::shared_ptr<CountingDnssd> dnssd = std::make_shared<CountingDnssd>();
    std::shared_ptr<LockedHostQUICService> service;
    std::vector<std::string> failures;
    int loads = 0;
    int listenerRuns = 0;
    int snapshots = 0;
    int indexLookups = 0;
    std::vector<std::uint32_t> peerToPeerIndexes;  // of the peer-to-peer interfaces that are up
    // Starts as an empty vector: a snapshot was taken and found no infrastructure interfaces.
    std::optional<std::vector<platform::NetInterface>> snapshot = std::vector<platform::NetInterface>{};
};

// The first bind takes generation 1. The fake listener's port reaches both directPort and the
// DNS-SD request, together with the provision's host name and the _brivon._udp type.
TEST_F(LockedHostQUICServiceTest, aStartBindsListenerGenerationOneAndAdvertisesThePort) {
    start();
    ASSERT_TRUE(service->sessionService());
    EXPECT_EQ(listenerGeneration(), 1u);
    EXPECT_EQ(service->directPort(), 4433);
    ASSERT_FALSE(dnssd->requests.empty());
    EXPECT_EQ(dnssd->requests.back().port, 4433);
    EXPECT_EQ(dnssd->requests.back().name, "Study Mac (Zadivi Doziro)");
    EXPECT_EQ(dnssd->requests.back().serviceType, "_brivon._udp");
    // Advertising switched off withdraws the registration.
    service->advertisesService = false;
    service->updateAdvertisement();
    EXPECT_FALSE(service->advertisement().registration());
}

// Without isRunning set, the start still loads the identity once, then ends with an error and
// leaves no session service.
TEST_F(LockedHostQUICServiceTest, aStartWhileNotRunningIsCancelledAfterLoadingTheIdentity) {
    auto started = launch(context, service->start());
    settle();
    ASSERT_TRUE(started->done);
    EXPECT_TRUE(started->error);
    EXPECT_EQ(loads, 1);
    EXPECT_FALSE(service->sessionService());
}

// With 604,801 s left, an explicit renewIdentityIfNeeded changes nothing. One more second reaches
// the 604,800 s mark, where the armed timer renews by itself: it replaces the session service,
// binds generation 2 and extends the expiry.
TEST_F(LockedHostQUICServiceTest, renewalIsDueAWeekBeforeExpiryAndRestartsTheRun) {
    start();
    const auto first = service->sessionService();
    const auto firstExpiry = service->material()->expiresAt;
    // Elapsed time is 31,536,000 - 604,801 = 30,931,199 s, leaving 604,801 s before expiry.
    advance(std::chrono::seconds(lifetime - 604'801));
    service->renewIdentityIfNeeded();
    settle();
    EXPECT_EQ(service->sessionService(), first);  // 604,801 s left: nothing
    advance(1s);                                  // the timer fires at 604,800 s before the end
    ASSERT_TRUE(service->sessionService()) << (failures.empty() ? "no failure" : failures.back());
    EXPECT_NE(service->sessionService(), first);
    EXPECT_EQ(listenerGeneration(), 2u);
    EXPECT_GT(service->material()->expiresAt, firstExpiry);
    EXPECT_FALSE(service->isRenewing());
    EXPECT_TRUE(failures.empty());
}

TEST_F(LockedHostQUICServiceTest, renewalWaitsWhileAQUICReservationIsHeld) {
    start();
    const auto first = service->sessionService();
    // A held QUIC reservation on the control gate keeps renewal from running even at the due
    // point. The old session stays current until the reservation is released and renewal is
    // requested again.
    const auto reservation = gate->reserve(HostSessionControlGate::Transport::quic);
    advance(std::chrono::seconds(lifetime - 604'800));
    EXPECT_EQ(service->sessionService(), first);
    EXPECT_TRUE(first->isCurrent());  // the authority stays
    gate->release(*reservation);
    service->renewIdentityIfNeeded();
    settle();
    EXPECT_NE(service->sessionService(), first);
}

// The first start binds generation 1 and each of the two revocations takes one more, reaching 3.
// The renewal restart then binds at 4 rather than reusing any of them.
TEST_F(LockedHostQUICServiceTest, revocationsTakeListenerGenerationsThatARestartSkips) {
    start();
    olvista::Termination termination;
    termination.code = olvista::TerminationCode::pairingRequired;
    termination.retryDisposition = olvista::RetryDisposition::rePair;
    for (int i = 0; i < 2; ++i) {
        auto revoked = launch(context, service->sessionService()->revoke({"bc1_nobody"}, termination));
        settle();
        ASSERT_TRUE(revoked->done);
    }
    EXPECT_EQ(listenerGeneration(), 3u);
    advance(std::chrono::seconds(lifetime - 604'800));
    EXPECT_EQ(listenerGeneration(), 4u);
}

// A failure tagged with an older generation is dropped without a report. A failure of the current
// generation is reported, clears isRunning and bumps the generation, so later reports for it are
// stale. Once settled, the session and the advertisement are both gone.
TEST_F(LockedHostQUICServiceTest, failuresOfAnOldGenerationAreIgnored) {
    start();
    const auto current = service->generation();
    service->handleServiceFailure("old", current - 1);
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(service->isRunning);
    service->handleServiceFailure("listener gone", current);
    EXPECT_EQ(failures, std::vector<std::string>{"listener gone"});
    EXPECT_FALSE(service->isRunning);
    EXPECT_EQ(service->generation(), current + 1);
    settle();
    EXPECT_FALSE(service->sessionService());
    EXPECT_FALSE(service->advertisement().registration());
}

// After stop the old session is no longer current, and a failure tagged with the generation read
// before stop is not reported.
TEST_F(LockedHostQUICServiceTest, stopEndsTheRunAndALaterFailureChangesNothing) {
    start();
    const auto run = service->sessionService();
    const auto generation = service->generation();
    auto stopped = launch(context, service->stop());
    settle();
    ASSERT_TRUE(stopped->done);
    EXPECT_FALSE(service->sessionService());
    EXPECT_FALSE(run->isCurrent());
    service->handleServiceFailure("late", generation);
    EXPECT_TRUE(failures.empty());
}

// With peer-to-peer-only set and no snapshot available, the start fails with
// PeerToPeerOnlyInterfaceSnapshotError and the snapshot callback is never called.
TEST_F(LockedHostQUICServiceTest, peerToPeerOnlyWithoutAPathFailsTheStart) {
    provision->peerToPeerOnly = true;
    snapshot = std::nullopt;
    service->isRunning = true;
    auto started = launch(context, service->start());
    settle();
    ASSERT_TRUE(started->done);
    ASSERT_TRUE(started->error);
    EXPECT_THROW(std::rethrow_exception(started->error), PeerToPeerOnlyInterfaceSnapshotError);
    EXPECT_EQ(snapshots, 0);
}

// With peer-to-peer-only set and no peer-to-peer interface up, registration fails with a recorded
// error and nothing reaches DNS-SD. Retries then come after 0.5 s, 1 s and 2 s.
TEST_F(LockedHostQUICServiceTest, peerToPeerOnlyWithoutAnUpPeerToPeerInterfaceFailsToRegisterAndRetries) {
    provision->peerToPeerOnly = true;
    start();
    EXPECT_EQ(snapshots, 1);
    EXPECT_EQ(service->advertisement().lastError(), -65552);
    EXPECT_TRUE(dnssd->requests.empty());
    // Each failure arms the retry: the advertisement is tried again after 0.5 s, then 1 s.
    const int first = indexLookups;
    advance(499ms);
    EXPECT_EQ(indexLookups, first);
    advance(1ms);
    EXPECT_EQ(indexLookups, first + 1);
    advance(999ms);
    EXPECT_EQ(indexLookups, first + 1);
    advance(1ms);
    EXPECT_EQ(indexLookups, first + 2);
    EXPECT_EQ(service->advertisement().lastError(), -65552);

    // Once Wi-Fi Direct groups are up, the next retry registers on them, and on them only.
    peerToPeerIndexes = {5, 9};
    // The third retry falls due 2 s after the second. It finds indexes 5 and 9 and registers on
    // those alone with flags 0, and no further retry is armed.
    advance(2s);
    EXPECT_EQ(indexLookups, first + 3);
    ASSERT_EQ(dnssd->requests.size(), 1u);
    EXPECT_EQ(dnssd->requests[0].interfaceIndexes, (std::vector<std::uint32_t>{5, 9}));
    EXPECT_EQ(dnssd->requests[0].flags, 0u);
    EXPECT_EQ(service->advertisement().lastError(), 0);
    advance(8s);
    EXPECT_EQ(indexLookups, first + 3);  // no retry is pending
}

// Indexes are set but, without peer-to-peer-only, the request's interface list stays empty, which
// the test treats as every interface.
TEST_F(LockedHostQUICServiceTest, withoutPeerToPeerOnlyTheServiceIsRegisteredOnEveryInterface) {
    peerToPeerIndexes = {5};
    start();
    ASSERT_FALSE(dnssd->requests.empty());
    EXPECT_EQ(dnssd->requests.back().interfaceIndexes, std::vector<std::uint32_t>{});
}

// With an empty host name, building a registration for a port with advertising on throws
// ServiceTextRecordError, and the service ends with no registration and no DNS-SD request. With no
// port, or with advertising off, nothing is built and nothing is thrown.
TEST_F(LockedHostQUICServiceTest, anEmptyHostNameWithdrawsWithoutRetry) {
    provision->hostName = "";
    start();
    EXPECT_THROW(service->makeAdvertisementRegistration(4433, true, std::vector<std::uint32_t>{}),
                 olvista::ServiceTextRecordError);
    EXPECT_FALSE(service->advertisement().registration());
    EXPECT_TRUE(dnssd->requests.empty());
    EXPECT_FALSE(service->makeAdvertisementRegistration(std::nullopt, true, std::vector<std::uint32_t>{}));
    EXPECT_FALSE(service->makeAdvertisementRegistration(4433, false, std::vector<std::uint32_t>{}));
}

}  // namespace
}  // namespace kestrand
