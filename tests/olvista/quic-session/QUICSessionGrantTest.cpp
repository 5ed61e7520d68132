/*
 * Tests the admission types: a QUICSessionRequest needs a non-zero identifier, the
 * QUICSessionGrant constructor throws invalidGrant for each bad field, and the policy takes part
 * in grant equality. It also pins the three establishment timeouts.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/QUICSessionEstablishmentLimits.hpp"
#include "olvista/quic-session/QUICSessionGrant.hpp"
#include "olvista/quic-session/QUICSessionRequest.hpp"
#include "tests/olvista/quic-session/QUICErrorText.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Code = QUICSessionAdmissionError::Code;

// A fixed, non-zero request identifier is shared by all the grant tests.
const UUID requestIdentifier = uuid("0F0E0D0C-0B0A-0908-0706-050403020100");

TEST(QUICSessionGrantTest, RequestNeedsAnIdentifier) {
    // A default UUID as the request identifier throws invalidRequest.
    EXPECT_EQ(thrown([] { QUICSessionRequest(UUID{}, {}); }), text(Code::invalidRequest));
    const QUICSessionRequest request(requestIdentifier, {true, true});
    EXPECT_EQ(request.policy(), (QUICSessionPolicy{true, true}));
    EXPECT_NO_THROW(request.validate());
}

TEST(QUICSessionGrantTest, GrantRules) {
    struct Case {
        const char* name;
        UUID identifier = requestIdentifier;
        UUID session = sessionIdentifier();
        std::string client = clientIdentifier();
        std::uint64_t listener = 9;
        std::uint16_t port = 4433;
        std::string expected = "none";
    };
    // The seven cases start from valid defaults and each changes one field; "none" means the
    // constructor must not throw.
    std::vector<Case> cases(7);
    cases[0].name = "valid";
    cases[1].name = "all-zero request";
    cases[1].identifier = UUID{};
    cases[2].name = "all-zero session";
    cases[2].session = UUID{};
    cases[3].name = "client identifier of 31 encoded bytes";
    // The identifier keeps the "bc1_" prefix but encodes 31 bytes, and that length is rejected.
    cases[3].client = "bc1_" + Base64URL::encode(filled(0x40, 31));
    cases[4].name = "listener generation 0";
    cases[4].listener = 0;
    cases[5].name = "port 0";
    cases[5].port = 0;
    cases[6].name = "host identifier as client";
    cases[6].client = hostIdentifier();
    // The loop starts at 1 so the valid case 0 keeps its "none" expectation.
    for (std::size_t index = 1; index < cases.size(); ++index) {
        cases[index].expected = text(Code::invalidGrant);
    }
    for (const auto& c : cases) {
        EXPECT_EQ(
            thrown([&] { QUICSessionGrant(c.identifier, c.session, c.client, c.listener, c.port, {}); }),
            c.expected)
            << c.name;
    }
}

TEST(QUICSessionGrantTest, PolicyIsPartOfTheGrant) {
    const QUICSessionGrant both(requestIdentifier, sessionIdentifier(), clientIdentifier(), 9, 4433,
                                {true, true});
    const QUICSessionGrant displayOnly(requestIdentifier, sessionIdentifier(), clientIdentifier(), 9, 4433,
                                       {true, false});
    EXPECT_EQ(both.policy(), (QUICSessionPolicy{true, true}));
    // Two grants that differ only in policy compare unequal.
    EXPECT_FALSE(both == displayOnly);
}

TEST(QUICSessionGrantTest, AdmissionTimeoutCoversEveryEstablishmentStep) {
    using namespace std::chrono_literals;
    // The test pins the exact values, and the admission timeout of 48s is longer than the 30s
    // transport timeout.
    EXPECT_EQ(QUICSessionEstablishmentLimits::admissionTimeout, 48s);
    EXPECT_EQ(QUICSessionEstablishmentLimits::transportTimeout, 30s);
    EXPECT_EQ(QUICSessionEstablishmentLimits::connectedPairingTimeout, 30min);
}

}  // namespace
}  // namespace olvista
