/*
 * Exercises the controller's operations for the host application: first provisioning, ownership
 * checks based on who is at the console, reapplying or changing a provision, clearing it, and
 * rotating or resetting the QUIC identity. The fake console is set to no user, the login window,
 * or a user ID; owner is the fixture's user, and 502 is used as a second user. Outcomes are read
 * from the fake services list (services.made, services.latest()) and from controller accessors.
 * One test goes through LockedHostApplicationDaemonConnection to check that the IPC layer refuses
 * an unauthorized caller before it decodes the body.
 */
#include "kestrand/daemon/LockedHostApplicationDaemonConnection.hpp"
#include "olvista/core/DecodingError.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "shared/HostIdentityKeyStore.hpp"
#include "shared/LockedCaptureRequest.hpp"
#include "shared/LockedHostXPCProtocols.hpp"
#include "tests/kestrand/daemon/LockedHostDaemonControllerFixture.hpp"

namespace kestrand {
namespace {

using Code = LockedHostAccessError::Code;
using olvista::RetryDisposition;
using olvista::TerminationCode;

using LockedHostApplicationOperationsTest = LockedHostDaemonControllerTest;

TEST_F(LockedHostApplicationOperationsTest, FirstProvisionOnlyFromTheConsoleUser) {
    console.setLoginWindow();
    // At the login window a root caller is refused; with nobody at the console even owner is
    // refused; with owner at the console another user is refused.
    EXPECT_EQ(accessError(controller->applyProvision(fixtures::provision(key), 0)), Code::unauthorizedPeer);
    console.clear();
    EXPECT_EQ(accessError(controller->applyProvision(fixtures::provision(key), owner)),
              Code::unauthorizedPeer);
    console.setUser(owner);
    EXPECT_EQ(accessError(controller->applyProvision(fixtures::provision(key), 502)), Code::unauthorizedPeer);
    // Only the console user's own provision succeeds, and it makes that user the owner.
    provision();
    EXPECT_EQ(controller->ownerUserIdentifier(), owner);
}

// A provision from a caller who may not provision is refused before any of it is read: such a
// caller learns nothing about its own bytes (a decoding error), and no secret in it is decoded.
TEST_F(LockedHostApplicationOperationsTest, AProvisionIsReadOnlyAfterItsCallerPassed) {
    // The exact unauthorizedPeer message, used to tell an authorization refusal apart from a
    // decoding failure in the reply.
    const std::string unauthorized = LockedHostAccessError(Code::unauthorizedPeer).what();
    struct Case {
        std::string name;
        std::uint32_t caller;
        std::string body;
        bool expectsUnauthorized;
    };
    // Only the console user's bad body is expected to fail with something other than the
    // unauthorized message, which shows that the body is decoded only after the caller passes.
    const std::vector<Case> cases = {
        {"another user, not JSON", 502, "not json", true},
        {"another user, a valid provision", 502, olvista::encodeJson(fixtures::provision(key)), true},
        {"the console user, not JSON", owner, "not json", false},
    };
    for (const auto& testCase : cases) {
        // Each case uses a connection bound to that caller's user ID, so the IPC handler's
        // ordering is tested and not only the controller's.
        LockedHostApplicationDaemonConnection connection(controller, testCase.caller);
        platform::IpcValues reply;
        // A true return means the method name was recognised; the reply itself arrives through the
        // callback once the context is drained.
        ASSERT_TRUE(
            connection.handleCall(std::string(LockedHostApplicationDaemonProtocol::provision),
                                  {std::vector<std::uint8_t>(testCase.body.begin(), testCase.body.end())},
                                  [&](platform::IpcValues values) { reply = std::move(values); }))
            << testCase.name;
        fakes::drain(context);
        // The reply is a success flag followed by a message, and every case here must fail.
        ASSERT_EQ(reply.size(), 2u) << testCase.name;
        EXPECT_EQ(std::get<bool>(reply[0]), false) << testCase.name;
        EXPECT_EQ(std::get<std::string>(reply[1]) == unauthorized, testCase.expectsUnauthorized)
            << testCase.name;
    }
    // No case, not even the valid provision from another user, leaves an owner behind.
    EXPECT_FALSE(controller->ownerUserIdentifier().has_value());
}

TEST_F(LockedHostApplicationOperationsTest, OwnershipRules) {
    provision();
    // Who may call what, by console user.
    struct Case {
        std::string name;
        std::optional<std::uint32_t> console;  // nothing: no console user; 0: the login window
        std::uint32_t caller;
        bool mayChangeOwner;
        bool mayCallOthers;
    };
    const std::vector<Case> cases = {
        {"owner at the console", owner, owner, true, true},
        {"owner while at the login window", 0, owner, true, true},
        {"owner while another user is at the console", 502, owner, false, false},
        {"another user at the console", 502, 502, true, false},
        {"another user not at the console", owner, 502, false, false},
        {"another user while at the login window", 0, 502, false, false},
        {"nobody at the console", std::nullopt, owner, false, false},
    };
    for (const auto& testCase : cases) {
        // Empty clears the console, 0 selects the login window, and any other value puts that user
        // at the console.
        if (!testCase.console) {
            console.clear();
        } else if (*testCase.console == 0) {
            console.setLoginWindow();
        } else {
            console.setUser(*testCase.console);
        }
        // Reports whether authorizeCaller accepts; any refusal must carry unauthorizedPeer.
        const auto passes = [&](bool allowsOwnerChange) {
            try {
                controller->authorizeCaller(testCase.caller, allowsOwnerChange);
                return true;
            } catch (const LockedHostAccessError& error) {
                EXPECT_EQ(error.code, Code::unauthorizedPeer);
                return false;
            }
        };
        // By the table, the owner keeps full rights at the console or the login window. A
        // different console user may only make an owner-changing call, and nobody passes with no
        // console user.
        EXPECT_EQ(passes(true), testCase.mayChangeOwner) << testCase.name;
        EXPECT_EQ(passes(false), testCase.mayCallOthers) << testCase.name;
    }
    // Clearing is owner-changing, so the console user 502 may do it and becomes the owner;
    // afterwards the former owner is refused.
    console.setUser(502);
    run(controller->clearProvision(502));
    EXPECT_EQ(controller->ownerUserIdentifier(), 502u);
    EXPECT_EQ(accessError(controller->setAquaSessionActive(false, owner)), Code::unauthorizedPeer);
}

TEST_F(LockedHostApplicationOperationsTest, SameProvisionAgainOnlyReconciles) {
    running();
    auto& service = services.latest();
    run(service.authenticate(fixtures::clientIdentifier(1)));
    // A service failure is reported first to show that reapplying an equal provision neither
    // records it nor disturbs the session.
    service.handlers().onFailure("something");
    // The current provision equals provisionWith(2), so this keeps the same service, closes no
    // session and leaves lastError empty.
    run(controller->applyProvision(provisionWith(2), owner));
    EXPECT_EQ(services.made.size(), 1u);
    EXPECT_TRUE(service.closedSessions.empty());
    EXPECT_FALSE(controller->lastError().has_value());
}

TEST_F(LockedHostApplicationOperationsTest, ChangedPresetRestartsTheService) {
    running();
    auto& first = services.latest();
    run(first.authenticate(fixtures::clientIdentifier(1)));
    auto changed = provisionWith(2);
    // Changing only the bitrate preset suspends the session with doNotRetry and revokes nobody. It
    // also builds a second service that carries the new preset.
    changed.bitratePreset = BitratePreset::mbps80;
    run(controller->applyProvision(std::move(changed), owner));
    ASSERT_EQ(first.closedSessions.size(), 1u);
    EXPECT_EQ(first.closedSessions[0].code, TerminationCode::suspended);
    EXPECT_EQ(first.closedSessions[0].retryDisposition, RetryDisposition::doNotRetry);
    EXPECT_TRUE(first.revocations.empty());
    ASSERT_EQ(services.made.size(), 2u);
    EXPECT_EQ(services.latest().configuration.provision.bitratePreset, BitratePreset::mbps80);
}

TEST_F(LockedHostApplicationOperationsTest, RemovedOrChangedCredentialEndsThatClientWithRePair) {
    running();
    auto& first = services.latest();
    run(first.authenticate(fixtures::clientIdentifier(2)));
    // Credential 2 is missing from the new set, so its client is revoked and closed with rePair.
    // The new service's cache keeps only credential 3.
    auto changed = fixtures::provision(key, 1);
    changed.credentials.push_back(fixtures::credential(key, 3));
    run(controller->applyProvision(std::move(changed), owner));
    ASSERT_EQ(first.revocations.size(), 1u);
    EXPECT_EQ(first.revocations[0], (std::set<std::string>{fixtures::clientIdentifier(2)}));
    ASSERT_EQ(first.closedSessions.size(), 1u);
    EXPECT_EQ(first.closedSessions[0].code, TerminationCode::pairingRequired);
    EXPECT_EQ(first.closedSessions[0].retryDisposition, RetryDisposition::rePair);
    EXPECT_FALSE(
        services.latest().configuration.credentialCache->secret(fixtures::clientIdentifier(2)).has_value());
    EXPECT_TRUE(
        services.latest().configuration.credentialCache->secret(fixtures::clientIdentifier(3)).has_value());
}

TEST_F(LockedHostApplicationOperationsTest, RefusedProvisionChangesNothing) {
    running();
    auto invalid = provisionWith(2);
    // An unsupported version is refused as invalidProvision, and a host public key that does not
    // match fails in the key store; neither changes the service or the stored provision.
    invalid.version = 2;
    EXPECT_EQ(accessError(controller->applyProvision(std::move(invalid), owner)), Code::invalidProvision);
    auto mismatched = provisionWith(2);
    mismatched.hostIdentityKey.publicKey = fixtures::publicKeyBytes(fixtures::hostKey(9));
    EXPECT_THROW(run(controller->applyProvision(std::move(mismatched), owner)),
                 HostIdentityKeyStore::StoreError);
    EXPECT_EQ(services.made.size(), 1u);
    EXPECT_EQ(*controller->provision(), provisionWith(2));
}

TEST_F(LockedHostApplicationOperationsTest, ClearingDropsTheProvisionAndNeedsANewInactiveReport) {
    running();
    // Clearing drops the provision and signer, releases the sleep assertion, stops the service,
    // and resets the session to active.
    run(controller->clearProvision(owner));
    EXPECT_FALSE(controller->provision().has_value());
    EXPECT_FALSE(controller->hasSigner());
    EXPECT_TRUE(controller->isAquaSessionActive());
    EXPECT_FALSE(controller->sleepAssertion().isActive());
    EXPECT_EQ(controller->networkService(), nullptr);
    // A new provision alone starts no service; it waits until the application reports the session
    // inactive.
    provision(2);
    EXPECT_EQ(controller->networkService(), nullptr) << "waits for an inactive session report";
    run(controller->setAquaSessionActive(false, owner));
    EXPECT_NE(controller->networkService(), nullptr);
}

TEST_F(LockedHostApplicationOperationsTest, IdentityRotationRefusesOverlappingChanges) {
    running();
    // The gate holds the identity operation open, so the rotation stays in progress while
    // overlapping calls are tried.
    identity->gate = std::make_shared<platform::OneShot<void>>();
    const auto rotation = start(controller->changeQUICIdentity(false, owner));
    EXPECT_FALSE(rotation->finished);
    // During rotation the service is stopped, provision changes are refused as daemonUnavailable,
    // and a second rotation fails with a setup message.
    EXPECT_EQ(controller->networkService(), nullptr);
    EXPECT_EQ(accessError(controller->applyProvision(fixtures::provision(key, 2), owner)),
              Code::daemonUnavailable);
    EXPECT_EQ(accessError(controller->clearProvision(owner)), Code::daemonUnavailable);
    try {
        run(controller->changeQUICIdentity(false, owner));
        FAIL() << "second rotation accepted";
    } catch (const LockedHostAccessError& error) {
        EXPECT_STREQ(error.what(),
                     "Locked-access setup failed: Disconnect before changing the QUIC identity");
    }
    // Releasing the gate completes the rotation with a single "rotate" call, starts the service
    // again and clears the in-progress flag.
    identity->gate->resume();
    fakes::drain(context);
    EXPECT_TRUE(rotation->finished);
    EXPECT_FALSE(rotation->error);
    EXPECT_EQ(identity->calls, (std::vector<std::string>{"rotate"}));
    EXPECT_NE(controller->networkService(), nullptr) << "the service starts again with the new identity";
    EXPECT_FALSE(controller->isChangingQUICIdentity());
}

TEST_F(LockedHostApplicationOperationsTest, IdentityChangeRefusedWhileAClientIsConnectedOrReserved) {
    running();
    // Either a reservation or an authenticated client blocks both a rotation (false) and a reset
    // (true) with serviceRejected.
    services.latest().reservation = true;
    EXPECT_EQ(accessError(controller->changeQUICIdentity(false, owner)), Code::serviceRejected);
    services.latest().reservation = false;
    run(services.latest().authenticate(fixtures::clientIdentifier(1)));
    EXPECT_EQ(accessError(controller->changeQUICIdentity(true, owner)), Code::serviceRejected);
}

TEST_F(LockedHostApplicationOperationsTest, ResettingTheIdentityDropsTheProvision) {
    running();
    // Passing true resets the identity instead of rotating it, which leaves the daemon
    // unprovisioned and without a service.
    run(controller->changeQUICIdentity(true, owner));
    EXPECT_EQ(identity->calls, (std::vector<std::string>{"reset"}));
    EXPECT_FALSE(status().isProvisioned);
    EXPECT_EQ(controller->networkService(), nullptr);
}

}  // namespace
}  // namespace kestrand
