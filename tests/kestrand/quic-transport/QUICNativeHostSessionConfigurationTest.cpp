// The host's description of a granted session: what it refuses to describe, the direct-admission
// offer, and the prepared host handshake with its pinned secret.

#include <gtest/gtest.h>

#include <map>

#include "kestrand/quic-transport/QUICNativeHostSessionConfiguration.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolNegotiationError.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/quic-session/QUICHandshakeStateError.hpp"
#include "tests/olvista/quic-session/QUICControlCodecTestSupport.hpp"
#include "tests/olvista/quic-session/QUICSessionPipe.hpp"

namespace kestrand {
namespace {

using quictest::Bytes;
using VideoCodec = olvista::control_message::VideoCodec;
using Features = std::vector<std::string>;
using StateCode = olvista::QUICHandshakeStateError::Code;

constexpr std::uint64_t generation = quictest::framedHostGeneration;

// The fields of one configuration; each test changes what it is about.
struct Fields {
    olvista::UUID session = quictest::sessionIdentifier();
    std::uint64_t generation = kestrand::generation;
    std::string client = quictest::clientIdentifier();
    std::vector<VideoCodec> videoCodecs{VideoCodec::hevc, VideoCodec::h264};
    Features features{"compact-control-encoding", "focused-input-context"};
    std::shared_ptr<std::map<std::string, Bytes>> secrets = std::make_shared<std::map<std::string, Bytes>>(
        std::map<std::string, Bytes>{{quictest::clientIdentifier(), quictest::filled(0x44)}});

    // Builds a configuration from the current field values; the constructor may throw, which
    // `failureOf` turns into a string. The host capabilities carry only the codec list, so codec
    // order here is the host's preference that the negotiation test relies on.
    QUICNativeHostSessionConfiguration make() const {
        olvista::HostCapabilities capabilities;
        capabilities.supportedCodecs = videoCodecs;
        // Three callbacks follow: a secret lookup by client identifier, a signer using the test
        // host key, and one returning a fixed 0x22-filled buffer.
        return QUICNativeHostSessionConfiguration(
            session, generation, quictest::binding(), client, capabilities, features, {true, false},
            [secrets = secrets](const std::string& identifier) -> std::optional<platform::SecureBytes> {
                const auto found = secrets->find(identifier);
                // An unknown client yields no secret; `makePreparation` then throws
                // `credentialUnavailable`, as the 32-byte secret test shows.
                if (found == secrets->end())
                    return std::nullopt;
                // Copies the map's current bytes on each call, so a preparation made earlier sees
                // a re-paired or removed secret.
                return platform::SecureBytes(found->second);
            },
            [](std::span<const std::uint8_t> bytes) { return quictest::hostKey().sign(bytes); },
            [] { return quictest::filled(0x22); });
    }
};

// "none", or "Type.case" of what constructing the configuration threw.
std::string failureOf(const Fields& fields) {
    // Any exception other than the three caught types propagates and fails the calling test
    // outright.
    try {
        (void)fields.make();
        return "none";
    } catch (const olvista::QUICHandshakeStateError& error) {
        return std::string("QUICHandshakeStateError.") + olvista::QUICHandshakeStateError::name(error.code);
    } catch (const olvista::ProtocolWireValidationError& error) {
        // Only the state error has a `name` lookup, so the wire and negotiation codes are rendered
        // as their integer values; the test's `wire`/`negotiation` helpers build the same strings.
        return "ProtocolWireValidationError." + std::to_string(static_cast<int>(error.code));
    } catch (const olvista::ProtocolNegotiationError& error) {
        return "ProtocolNegotiationError." + std::to_string(static_cast<int>(error.code));
    }
}

TEST(QUICNativeHostSessionConfigurationTest, aConfigurationNoClientCouldCompleteIsRefused) {
    using Wire = olvista::ProtocolWireValidationError::Code;
    using Negotiation = olvista::ProtocolNegotiationError::Code;
    const auto wire = [](Wire code) {
        return "ProtocolWireValidationError." + std::to_string(static_cast<int>(code));
    };
    const auto negotiation = [](Negotiation code) {
        return "ProtocolNegotiationError." + std::to_string(static_cast<int>(code));
    };
    struct Case {
        const char* name;
        std::function<void(Fields&)> change;
        std::string failure;
    };
    // An empty feature list is accepted (the second case), but an empty codec list, a zero session
    // or generation, or a malformed client identity is rejected as `invalidConfiguration`.
    // Seventeen codecs are too many, so sixteen is at most the limit.
    const std::vector<Case> cases{
        {"as built", [](Fields&) {}, "none"},
        {"no feature", [](Fields& f) { f.features.clear(); }, "none"},
        {"the all-zero session", [](Fields& f) { f.session = olvista::UUID{}; },
         "QUICHandshakeStateError.invalidConfiguration"},
        {"generation 0", [](Fields& f) { f.generation = 0; }, "QUICHandshakeStateError.invalidConfiguration"},
        {"no video codec", [](Fields& f) { f.videoCodecs.clear(); },
         "QUICHandshakeStateError.invalidConfiguration"},
        {"seventeen video codecs", [](Fields& f) { f.videoCodecs.assign(17, VideoCodec::h264); },
         wire(Wire::tooManyCodecs)},
        {"a repeated video codec",
         [](Fields& f) {
             f.videoCodecs = {VideoCodec::h264, VideoCodec::h264};
         },
         wire(Wire::duplicateCodecIdentifier)},
        {"features out of canonical order",
         [](Fields& f) {
             // The reverse of the default pair is rejected, so the default field order is the
             // canonical one.
             f.features = {"focused-input-context", "compact-control-encoding"};
         },
         negotiation(Negotiation::noncanonicalFeatureOrder)},
        {"a repeated feature",
         [](Fields& f) {
             f.features = {"focused-input-context", "focused-input-context"};
         },
         negotiation(Negotiation::duplicateFeature)},
        {"an invalid client identity", [](Fields& f) { f.client = "bc1_short"; },
         "QUICHandshakeStateError.invalidConfiguration"},
        // The identifiers are checked first: a zero session with a bad offer is still the session's fault.
        {"the zero session and a bad offer",
         [](Fields& f) {
             f.session = olvista::UUID{};
             // These two features alone would fail as `noncanonicalFeatureOrder`; the expected
             // state error shows the session check runs first.
             f.features = {"b", "a"};
         },
         "QUICHandshakeStateError.invalidConfiguration"},
    };
    for (const auto& c : cases) {
        // A fresh `Fields` per case, so one case's change never leaks into the next.
        Fields fields;
        c.change(fields);
        EXPECT_EQ(failureOf(fields), c.failure) << c.name;
    }
}

TEST(QUICNativeHostSessionConfigurationTest, directAdmissionIsOfferedOnceInCanonicalOrder) {
    struct Case {
        Features features;
        Features required;
    };
    const std::vector<Case> cases{
        {{"compact-control-encoding", "focused-input-context"},
         {"compact-control-encoding", "focused-input-context", "quic-direct-admission"}},
        {{"quic-direct-admission"}, {"quic-direct-admission"}},
        {{"compact-control-encoding", "quic-direct-admission", "quic-video-datagrams"},
         {"compact-control-encoding", "quic-direct-admission", "quic-video-datagrams"}},
        {{}, {"quic-direct-admission"}},
    };
    for (const auto& c : cases) {
        Fields fields;
        fields.features = c.features;
        // `requiringDirectAdmission` returns a new configuration that keeps session, generation
        // and binding but adds "quic-direct-admission" at its canonical place. For example, it
        // lands between compact-control-encoding and quic-video-datagrams, not at the end, and is
        // not added again when already present.
        const auto required = fields.make().requiringDirectAdmission();
        EXPECT_EQ(required.supportedFeatures(), c.required);
        EXPECT_EQ(required.sessionIdentifier(), fields.session);
        EXPECT_EQ(required.generation(), fields.generation);
        EXPECT_EQ(required.binding(), quictest::binding());
    }
}

TEST(QUICNativeHostSessionConfigurationTest, theHostAlwaysOffersBothDatagramFeaturesOnce) {
    struct Case {
        const char* name;
        Features supported;
        Features offered;
    };
    const std::vector<Case> cases{
        {"neither listed",
         {"quic-priority-control"},
         {"quic-audio-datagrams", "quic-priority-control", "quic-video-datagrams"}},
        {"both listed",
         {"quic-audio-datagrams", "quic-video-datagrams"},
         {"quic-audio-datagrams", "quic-video-datagrams"}},
        {"one listed twice",
         {"quic-video-datagrams", "quic-video-datagrams"},
         {"quic-audio-datagrams", "quic-video-datagrams"}},
        {"nothing", {}, {"quic-audio-datagrams", "quic-video-datagrams"}},
    };
    for (const auto& c : cases) {
        // `offeredFeatures` always adds both "quic-audio-datagrams" and "quic-video-datagrams" and
        // drops repeats. For example, {"quic-priority-control"} becomes audio, priority, video, so
        // the result stays canonically ordered.
        const auto offered = QUICNativeHostSessionConfiguration::offeredFeatures(c.supported);
        EXPECT_EQ(offered, c.offered) << c.name;
        // The result must itself be a valid offer, so the dedup and ordering are checked by the
        // protocol's own validator.
        EXPECT_NO_THROW(olvista::ProtocolFeature::validateOffer(offered)) << c.name;
    }
}

TEST(QUICNativeHostSessionConfigurationTest, hostNoncesAreFresh) {
    const auto first = QUICNativeHostSessionConfiguration::makeHostNonce();
    EXPECT_FALSE(first.empty());
    // Two calls must differ, so a nonce is never a fixed value.
    EXPECT_NE(first, QUICNativeHostSessionConfiguration::makeHostNonce());
}

// Construction succeeds with any secret; only `makePreparation` asks the lookup and rejects 31 or
// 33 bytes or none with `credentialUnavailable`.
TEST(QUICNativeHostSessionConfigurationTest, aPreparationNeedsA32ByteSecret) {
    for (const std::optional<std::size_t> size :
         {std::optional<std::size_t>(31), std::optional<std::size_t>(33), std::optional<std::size_t>()}) {
        Fields fields;
        // Overwrites the default 0x44 secret in the shared map that the configuration's lookup
        // reads.
        if (size) {
            (*fields.secrets)[quictest::clientIdentifier()] = quictest::filled(0x44, *size);
        } else {
            fields.secrets->clear();
        }
        const auto configuration = fields.make();
        try {
            (void)configuration.makePreparation(quictest::secret(0x33));
            // Reached only when preparation did not throw, which is the failure this test guards
            // against.
            ADD_FAILURE() << "prepared with " << (size ? std::to_string(*size) : "no") << " secret";
        } catch (const olvista::QUICHandshakeStateError& error) {
            EXPECT_EQ(error.code, StateCode::credentialUnavailable);
        }
    }
}

// Runs a client offering `clientFeatures` against the prepared host handshake to its end; the hello
// the client was answered with, or none when the handshake failed on the way.
std::optional<olvista::QUICHostHello> negotiate(QUICNativeSessionPreparation& preparation,
                                                const Features& clientFeatures) {
    quictest::ClientHelloFields fields;
    fields.features = clientFeatures;
    // No audio decoders are offered, so the outcome depends only on features and video codecs.
    fields.audioDecoders = {};
    // The client lists h264 before hevc, the reverse of the host. The host's choice of hevc in the
    // later test shows the host's order decides.
    olvista::QUICFramedHandshake client(
        olvista::QUICClientHandshake(fields.make(), quictest::binding(), quictest::secret(0x44),
                                     quictest::secret(0x33), quictest::framedClientGeneration,
                                     {VideoCodec::h264, VideoCodec::hevc}, {}, clientFeatures),
        quictest::sessionIdentifier(), quictest::framedClientGeneration);
    auto& host = preparation.handshake;
    quictest::Pipe toHost, toClient;
    // Both sides start at once; each start's bytes are queued for the other.
    toClient.write(host.start());
    toHost.write(client.start());
    try {
        // Pumps one direction per pass, host input first, until the host waits for local approval.
        // When both pipes are empty first, the exchange stalled and no hello is reported.
        while (!host.awaitingLocalApproval()) {
            if (!toHost.bytes.empty()) {
                toClient.write(host.receiveForInteractiveSession(toHost.read(quictest::wholeCuts(), 65'536)));
            } else if (!toClient.bytes.empty()) {
                toHost.write(
                    client.receiveForInteractiveSession(toClient.read(quictest::wholeCuts(), 65'536)));
            } else {
                return std::nullopt;
            }
        }
        // Approval is granted unconditionally here; the completion bytes go to the client, and the
        // host is then told they were sent for the host generation.
        toClient.write(host.completeAfterLocalApproval());
        host.hostCompletionDidSend(generation);
        // Drains what the host sent until the client verifies or nothing is left. A client that
        // ends unverified is reported as no hello.
        while (!client.isVerified() && !toClient.bytes.empty()) {
            toHost.write(client.receiveForInteractiveSession(toClient.read(quictest::wholeCuts(), 65'536)));
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!client.isVerified())
        return std::nullopt;
    return client.takeInteractiveSessionAfterAdmission(quictest::framedClientGeneration).negotiatedHello();
}

TEST(QUICNativeHostSessionConfigurationTest,
     thePreparedHandshakeOffersTheConfiguredFeaturesAndVideoDatagrams) {
    Fields fields;
    // The key seed 0x33 matches the second secret the client in `negotiate` is built with.
    auto preparation = fields.make().requiringDirectAdmission().makePreparation(quictest::secret(0x33));
    const auto clientFeatures = olvista::testing::closedSelection(
        {"compact-control-encoding", "focused-input-context", "quic-direct-admission",
         "quic-priority-control", "quic-video-datagrams"});
    const auto hello = negotiate(preparation, clientFeatures);
    ASSERT_TRUE(hello.has_value());
    // Video datagrams although the configuration does not list them; priority control is not offered.
    EXPECT_EQ(hello->selectedFeatures(), (Features{"compact-control-encoding", "focused-input-context",
                                                   "quic-direct-admission", "quic-video-datagrams"}));
    // The client lists h264 first, yet hevc is chosen, so the host's codec order wins.
    EXPECT_EQ(hello->selectedCodec(), VideoCodec::hevc);
}

TEST(QUICNativeHostSessionConfigurationTest, thePinnedSecretStopsTheSessionOnceTheClientIsRePaired) {
    Fields fields;
    auto preparation = fields.make().requiringDirectAdmission().makePreparation(quictest::secret(0x33));
    // The preparation compares the secret it pinned against what the lookup returns now.
    EXPECT_TRUE(preparation.credentialIsCurrent());
    (*fields.secrets)[quictest::clientIdentifier()] = quictest::filled(0x45);
    EXPECT_FALSE(preparation.credentialIsCurrent());
    // The handshake no longer finds the secret: the client with the old one gets no session.
    EXPECT_FALSE(negotiate(preparation, {"quic-direct-admission"}).has_value());
    (*fields.secrets)[quictest::clientIdentifier()] = quictest::filled(0x44);
    EXPECT_TRUE(preparation.credentialIsCurrent());
    // A removed secret also counts as not current.
    fields.secrets->clear();
    EXPECT_FALSE(preparation.credentialIsCurrent());
}

}  // namespace
}  // namespace kestrand
