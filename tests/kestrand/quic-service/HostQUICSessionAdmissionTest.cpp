/*
 * Tests HostQUICSessionAdmission, which checks a client hello against a session configuration and,
 * on the one arrival it accepts, takes the control gate's reservation. The fixture builds each
 * admission from a configuration whose secret lookup reads the mutable secrets map and whose
 * authority callback reads the authority flag. Tests can therefore change either one after
 * construction and watch how isCurrent, admit and the gate respond. Once an admission has seen a
 * changed secret, lost authority or a gate held elsewhere, it stays dead even after the condition
 * is restored. invalidate hands the reservation back at most once.
 */
#include <gtest/gtest.h>

#include <map>

#include "kestrand/quic-service/HostQUICSessionAdmission.hpp"
#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "olvista/quic-session/QUICHandshakeStateError.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace kestrand {
namespace {

using quictest::Bytes;
using quictest::ClientHelloFields;

class HostQUICSessionAdmissionTest : public ::testing::Test {
protected:
    // The secret lookup runs at every check, not once: an absent client gives nullopt and a
    // present one gives a fresh copy, so editing the map after construction changes what the
    // admission sees.
    QUICNativeHostSessionConfiguration configuration() {
        olvista::HostCapabilities capabilities;
        capabilities.supportedCodecs = {olvista::control_message::VideoCodec::h264};
        return QUICNativeHostSessionConfiguration(
            quictest::sessionIdentifier(), 3, quictest::binding(), quictest::clientIdentifier(), capabilities,
            {"quic-direct-admission"}, {true, false},
            [this](const std::string& client) -> std::optional<platform::SecureBytes> {
                const auto found = secrets.find(client);
                if (found == secrets.end())
                    return std::nullopt;
                return platform::SecureBytes(found->second);
            },
            [](std::span<const std::uint8_t> bytes) { return quictest::hostKey().sign(bytes); },
            [] { return quictest::filled(0x22); });
    }
    // The authority callback captures this and reads the flag at each call, so a test can take
    // authority away from an admission that already exists.
    std::unique_ptr<HostQUICSessionAdmission> make() {
        return std::make_unique<HostQUICSessionAdmission>(configuration(), gate, lifetime,
                                                          [this] { return authority; });
    }

    std::map<std::string, Bytes> secrets{{quictest::clientIdentifier(), quictest::filled(0x55)}};
    std::shared_ptr<HostSessionControlGate> gate = std::make_shared<HostSessionControlGate>();
    std::shared_ptr<QUICProbeSessionLifetime> lifetime = QUICProbeSessionLifetime::make();
    bool authority = true;
    const olvista::UUID owner = quictest::uuid("0A0B0C0D-0000-4000-8000-000000000001");
    const Bytes exporter = quictest::filled(0x77);
};

// Both checks run in the constructor. With no authority it throws cancelled; with a secret of 31
// or 33 bytes, or with none, it throws credentialUnavailable.
TEST_F(HostQUICSessionAdmissionTest, constructionNeedsAuthorityAndA32ByteSecret) {
    authority = false;
    try {
        make();
        ADD_FAILURE();
    } catch (const QUICInteractiveConnectionError& error) {
        EXPECT_EQ(error.code, QUICInteractiveConnectionError::Code::cancelled);
    }
    authority = true;
    for (const std::size_t size : {31u, 33u, 0u}) {
        SCOPED_TRACE(size);
        // Size 0 marks the case with no entry at all, not an empty secret.
        if (size == 0) {
            secrets.clear();
        } else {
            secrets[quictest::clientIdentifier()] = quictest::filled(0x55, size);
        }
        try {
            make();
            ADD_FAILURE();
        } catch (const olvista::QUICHandshakeStateError& error) {
            EXPECT_EQ(error.code, olvista::QUICHandshakeStateError::Code::credentialUnavailable);
        }
    }
}

// Each case changes one field of the default hello and must be refused without consuming the
// admission. A null owner and exporters of 31 or 33 bytes are refused too, and none of these
// refusals reserves the gate. The default hello, a real owner and a 32-byte exporter then succeed,
// and the admitted generation is the gate's; a different exporter gets none.
TEST_F(HostQUICSessionAdmissionTest, aMismatchedHelloIsRefusedAndLeavesTheAdmissionFresh) {
    auto admission = make();
    struct Case {
        const char* name;
        std::function<void(ClientHelloFields&)> change;
    };
    const Case cases[] = {
        {"client", [](auto& f) { f.client = quictest::otherClientIdentifier(); }},
        {"host", [](auto& f) { f.host = "bh1_" + std::string(43, 'A'); }},
        {"policy",
         [](auto& f) {
             f.policy = {false, false};
         }},
        {"session", [](auto& f) { f.session = quictest::uuid("00112233-4455-6677-8899-AABBCCDDEEF0"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientHelloFields fields;
        c.change(fields);
        std::optional<olvista::QUICClientHello> hello;
        try {
            hello = fields.make();
        } catch (const std::exception&) {
            continue;  // a text the hello itself refuses cannot reach the admission
        }
        EXPECT_FALSE(admission->admit(*hello, owner, exporter));
        EXPECT_FALSE(admission->isConsumed(owner, exporter));
    }
    EXPECT_FALSE(admission->admit(ClientHelloFields{}.make(), olvista::UUID{}, exporter));
    EXPECT_FALSE(admission->admit(ClientHelloFields{}.make(), owner, quictest::filled(0x77, 31)));
    EXPECT_FALSE(admission->admit(ClientHelloFields{}.make(), owner, quictest::filled(0x77, 33)));
    EXPECT_FALSE(gate->hasReservation());

    ASSERT_TRUE(admission->admit(ClientHelloFields{}.make(), owner, exporter));
    EXPECT_TRUE(admission->isConsumed(owner, exporter));
    EXPECT_EQ(admission->admittedGeneration(owner, exporter), gate->currentGeneration());
    EXPECT_FALSE(admission->admittedGeneration(owner, quictest::filled(0x78)));
}

// Repeating the same owner and exporter after a successful admit is refused.
TEST_F(HostQUICSessionAdmissionTest, onlyOneArrivalConsumesIt) {
    auto admission = make();
    ASSERT_TRUE(admission->admit(ClientHelloFields{}.make(), owner, exporter));
    EXPECT_FALSE(admission->admit(ClientHelloFields{}.make(), owner, exporter));
}

// With the gate already reserved by another session, admit fails and also kills the admission, so
// isCurrent is false and later arrivals stay refused.
TEST_F(HostQUICSessionAdmissionTest, aGateHeldByAnotherSessionKillsTheAdmission) {
    ASSERT_TRUE(gate->reserve(HostSessionControlGate::Transport::quic));
    auto admission = make();
    EXPECT_FALSE(admission->admit(ClientHelloFields{}.make(), owner, exporter));
    EXPECT_FALSE(admission->isCurrent());
    EXPECT_FALSE(admission->admit(ClientHelloFields{}.make(), owner, exporter));
}

// The change is noticed at the next isCurrent, and putting the old secret back does not revive the
// admission. Removing the secret after a successful admit also ends it.
TEST_F(HostQUICSessionAdmissionTest, aChangedOrRemovedSecretKillsItAtTheNextTest) {
    auto changed = make();
    secrets[quictest::clientIdentifier()] = quictest::filled(0x56);
    EXPECT_FALSE(changed->isCurrent());
    secrets[quictest::clientIdentifier()] = quictest::filled(0x55);
    EXPECT_FALSE(changed->isCurrent());  // dead for good

    auto removed = make();
    ASSERT_TRUE(removed->admit(ClientHelloFields{}.make(), owner, exporter));
    secrets.clear();
    EXPECT_FALSE(removed->isCurrent());
}

// A session whose client was unpaired keeps the authority to close (and say why); losing the
// service's authority or the control reservation ends that too.
TEST_F(HostQUICSessionAdmissionTest, aRemovedSecretLeavesTheAuthorityToCloseUntilTheServiceGoes) {
    // Clearing the secret makes isCurrent false while isCurrentApartFromCredential stays true,
    // until authority is lost; after that, restoring authority does not bring it back.
    auto admission = make();
    ASSERT_TRUE(admission->admit(ClientHelloFields{}.make(), owner, exporter));
    secrets.clear();
    EXPECT_FALSE(admission->isCurrent());
    EXPECT_TRUE(admission->isInvalidated());
    EXPECT_TRUE(admission->isCurrentApartFromCredential());
    authority = false;
    EXPECT_FALSE(admission->isCurrentApartFromCredential());
    authority = true;
    EXPECT_FALSE(admission->isCurrentApartFromCredential());  // dead for good
    // This releases the reservation; without it, the next admission on the same gate would be
    // refused as in aGateHeldByAnotherSessionKillsTheAdmission.
    admission->invalidate();

    secrets[quictest::clientIdentifier()] = quictest::filled(0x55);
    auto released = make();
    ASSERT_TRUE(released->admit(ClientHelloFields{}.make(), owner, exporter));
    // A changed secret behaves like a removed one; after invalidate, nothing of the admission
    // counts as current.
    secrets[quictest::clientIdentifier()] = quictest::filled(0x56);
    EXPECT_FALSE(released->isCurrent());
    released->invalidate();
    EXPECT_FALSE(released->isCurrentApartFromCredential());
}

// invalidate frees the gate, moves its generation on and forgets the consumed owner and exporter.
TEST_F(HostQUICSessionAdmissionTest, invalidationGivesTheReservationBackOnce) {
    auto admission = make();
    ASSERT_TRUE(admission->admit(ClientHelloFields{}.make(), owner, exporter));
    const auto admitted = gate->currentGeneration();
    admission->invalidate();
    EXPECT_FALSE(gate->hasReservation());
    EXPECT_NE(gate->currentGeneration(), admitted);
    EXPECT_FALSE(admission->isConsumed(owner, exporter));
    EXPECT_FALSE(admission->admittedGeneration(owner, exporter));

    // A second invalidation must not release the next session's reservation.
    const auto next = gate->reserve(HostSessionControlGate::Transport::quic);
    // The reservation taken after the first invalidate must still be current after a repeat.
    admission->invalidate();
    EXPECT_TRUE(gate->isCurrent(*next));
}

// Authority lost before admit makes the arrival fail, and the admission stays dead after authority
// returns.
TEST_F(HostQUICSessionAdmissionTest, aLostAuthorityKillsIt) {
    auto admission = make();
    authority = false;
    EXPECT_FALSE(admission->admit(ClientHelloFields{}.make(), owner, exporter));
    authority = true;
    EXPECT_FALSE(admission->isCurrent());
}

}  // namespace
}  // namespace kestrand
