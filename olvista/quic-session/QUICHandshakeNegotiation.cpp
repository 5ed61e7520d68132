/*
 * Checks and settles the two hellos of a session handshake. The host calls selectHostHello to
 * build its answer from the client's hello, its binding and its local codecs and features. Both
 * ends then pass the encoded hello bytes to the public constructor, which decodes them and
 * compares the fields with each other, with the trusted binding and with the local capabilities.
 * The constructor then builds the transcript from those bytes. makeHostExchange and
 * makeClientExchange start the proof exchange from that transcript. Every failure throws at the
 * first check that breaks, in the order the code runs them.
 */
#include "olvista/quic-session/QUICHandshakeNegotiation.hpp"

#include <algorithm>

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolVersion.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/quic-session/QUICHandshakeCodec.hpp"
#include "olvista/quic-session/QUICHandshakeNegotiationError.hpp"

namespace olvista {
namespace {

using Code = QUICHandshakeNegotiationError::Code;
using VideoCodec = control_message::VideoCodec;

[[noreturn]] void fail(Code code) {
    throw QUICHandshakeNegotiationError(code);
}

template <typename Range, typename Value>
bool contains(const Range& range, const Value& value) {
    return std::find(range.begin(), range.end(), value) != range.end();
}

// Converts codecs to their raw string names, because the shared codec-identifier validator checks
// names.
template <typename Codec>
std::vector<std::string> namesOf(std::span<const Codec> codecs) {
    std::vector<std::string> names;
    names.reserve(codecs.size());
    for (const Codec codec : codecs) {
        names.emplace_back(rawValue(codec));
    }
    return names;
}

// An empty video list, or one holding hevcWithAlpha, fails with invalidLocalCapabilities before
// the shared validators see any names. The audio list may be empty. Both selectHostHello and the
// checking constructor call this, so a bad local configuration fails before any hello field is
// compared.
void checkLocalCapabilities(std::span<const VideoCodec> video, std::span<const SystemAudioCodec> audio,
                            std::span<const std::string> features) {
    if (video.empty() || contains(video, VideoCodec::hevcWithAlpha)) {
        fail(Code::invalidLocalCapabilities);
    }
    ProtocolWireValidation::validateCodecIdentifiers(namesOf(video));
    ProtocolWireValidation::validateCodecIdentifiers(namesOf(audio));
    ProtocolFeature::validateOffer(features);
}

// Direct admission is a feature name, so both ends must either offer it or not. Any difference
// fails with admissionModeMismatch.
bool offersDirectAdmission(std::span<const std::string> features) {
    return contains(features, ProtocolFeature::quicDirectAdmission);
}

// Codec errors pass through unchanged. Only a well-formed message of the wrong kind gives
// unexpectedMessage.
QUICHandshakeMessage decodeExpecting(std::span<const std::uint8_t> bytes, QUICHandshakeMessage::Tag tag) {
    QUICHandshakeMessage message = QUICHandshakeCodec::decode(bytes);
    if (message.tag() != tag) {
        fail(Code::unexpectedMessage);
    }
    return message;
}

}  // namespace

QUICHostHello QUICHandshakeNegotiation::selectHostHello(
    const QUICClientHello& clientHello, const QUICTransportBinding& binding,
    std::span<const std::uint8_t> hostNonce, std::span<const VideoCodec> supportedVideoCodecs,
    std::span<const SystemAudioCodec> supportedAudioCodecs, std::span<const std::string> supportedFeatures) {
    checkLocalCapabilities(supportedVideoCodecs, supportedAudioCodecs, supportedFeatures);
    if (clientHello.expectedHostIdentifier() != binding.hostIdentifier()) {
        fail(Code::hostBindingMismatch);
    }
    // This compares the client's offer with the host's supported list, not a selection, and it
    // runs before any codec is picked.
    if (offersDirectAdmission(clientHello.supportedFeatures()) != offersDirectAdmission(supportedFeatures)) {
        fail(Code::admissionModeMismatch);
    }
    // Walks the host's own list in order and takes the first codec whose raw name the client lists
    // as a decoder, so host order decides. For example, host [A, B] with client decoders [B, A]
    // gives A.
    const auto videoCodec = std::find_if(
        supportedVideoCodecs.begin(), supportedVideoCodecs.end(),
        [&](VideoCodec codec) { return contains(clientHello.supportedDecoders(), rawValue(codec)); });
    if (videoCodec == supportedVideoCodecs.end()) {
        fail(Code::unsupportedVideoCodec);
    }
    // The only audio codec chosen is linearPCMInt16. It is picked when the host's audio list is
    // non-empty and the client lists that decoder. Otherwise the hello carries no audio codec, and
    // the handshake does not fail.
    std::optional<SystemAudioCodec> audioCodec;
    if (!supportedAudioCodecs.empty() &&
        contains(clientHello.supportedAudioDecoders(), rawValue(SystemAudioCodec::linearPCMInt16))) {
        audioCodec = SystemAudioCodec::linearPCMInt16;
    }
    // Keeps the client's features that the host also supports. The result then goes through
    // satisfyingQUICTransportDependencies before it is put in the hello.
    const auto selected = ProtocolFeature::select(clientHello.supportedFeatures(), supportedFeatures);
    auto features = ProtocolFeature::satisfyingQUICTransportDependencies(selected);
    // Purpose, session, client identifier and policy are echoed from the client's hello, so a
    // hello built here passes the constructor's equality checks. The version is always v1.
    return QUICHostHello(clientHello.purpose(), clientHello.sessionIdentifier(),
                         clientHello.clientIdentifier(), {hostNonce.begin(), hostNonce.end()}, binding,
                         ProtocolVersion::v1.rawValue(), *videoCodec, audioCodec, std::move(features),
                         clientHello.policy());
}

QUICHandshakeNegotiation::QUICHandshakeNegotiation(QUICClientHello clientHello, QUICHostHello hostHello,
                                                   QUICSessionAuthentication::Transcript transcript)
    : clientHello_(std::move(clientHello)),
      hostHello_(std::move(hostHello)),
      transcript_(std::move(transcript)) {}

QUICHandshakeNegotiation::QUICHandshakeNegotiation(
    std::span<const std::uint8_t> clientHelloBytes, std::span<const std::uint8_t> hostHelloBytes,
    const QUICTransportBinding& trustedBinding, std::span<const VideoCodec> locallySupportedVideoCodecs,
    std::span<const SystemAudioCodec> locallySupportedAudioCodecs,
    std::span<const std::string> locallySupportedFeatures, std::span<const std::uint8_t> exporter)
    : QUICHandshakeNegotiation([&] {
          QUICHandshakeMessage clientMessage =
              decodeExpecting(clientHelloBytes, QUICHandshakeMessage::Tag::clientHello);
          QUICHandshakeMessage hostMessage =
              decodeExpecting(hostHelloBytes, QUICHandshakeMessage::Tag::hostHello);
          const auto& client = std::get<QUICClientHello>(clientMessage.value);
          const auto& host = std::get<QUICHostHello>(hostMessage.value);

          // Local capabilities are checked only after both messages decode, so a malformed message
          // reports its decoding error first.
          checkLocalCapabilities(locallySupportedVideoCodecs, locallySupportedAudioCodecs,
                                 locallySupportedFeatures);
          if (client.sessionIdentifier() != host.sessionIdentifier()) {
              fail(Code::sessionMismatch);
          }
          if (client.clientIdentifier() != host.clientIdentifier()) {
              fail(Code::clientMismatch);
          }
          // The client must have expected the trusted host, and the binding in the host hello must
          // compare equal to the trusted one.
          if (client.expectedHostIdentifier() != trustedBinding.hostIdentifier() ||
              !(host.binding() == trustedBinding)) {
              fail(Code::hostBindingMismatch);
          }
          if (client.purpose() != host.purpose()) {
              fail(Code::purposeMismatch);
          }
          if (client.policy() != host.policy()) {
              fail(Code::policyMismatch);
          }
          // Only v1 is accepted. The host must have chosen it, and the client must have offered
          // it.
          if (host.chosenVersion() != ProtocolVersion::v1.rawValue() ||
              !contains(client.supportedVersions(), ProtocolVersion::v1.rawValue())) {
              fail(Code::unsupportedVersion);
          }
          // The selected codec must be one the client decodes and one this side supports. This
          // holds whichever end runs the check.
          if (!contains(client.supportedDecoders(), rawValue(host.selectedCodec())) ||
              !contains(locallySupportedVideoCodecs, host.selectedCodec())) {
              fail(Code::unsupportedVideoCodec);
          }
          // A hello without audio always passes. One with audio needs the client's linearPCMInt16
          // decoder and a non-empty local audio list.
          if (host.selectedAudioCodec() &&
              (!contains(client.supportedAudioDecoders(), rawValue(SystemAudioCodec::linearPCMInt16)) ||
               locallySupportedAudioCodecs.empty())) {
              fail(Code::unsupportedAudioCodec);
          }
          // Errors from validateSelection pass through unchanged.
          ProtocolFeature::validateSelection(host.selectedFeatures(), client.supportedFeatures(),
                                             locallySupportedFeatures);
          // This time the host's selection, not its offer, must agree with the client's offer on
          // direct admission.
          if (offersDirectAdmission(host.selectedFeatures()) !=
              offersDirectAdmission(client.supportedFeatures())) {
              fail(Code::admissionModeMismatch);
          }
          // Identity, keys and generations come from the trusted binding, not from the host hello.
          // The hello bytes are passed as given, so both ends derive the transcript from identical
          // input.
          QUICSessionAuthentication::Transcript transcript(
              ProtocolVersion::v1.rawValue(), client.sessionIdentifier(), client.clientIdentifier(),
              trustedBinding.hostIdentifier(), trustedBinding.hostPublicKey(),
              trustedBinding.transportPublicKeySHA256(), trustedBinding.transportKeyGeneration(),
              trustedBinding.listenerGeneration(), client.clientNonce(), host.hostNonce(), clientHelloBytes,
              hostHelloBytes, exporter, trustedBinding.endpointRole());
          // The hellos are moved out only after every check and after the transcript is built,
          // because client and host refer into them until then.
          return QUICHandshakeNegotiation(std::move(std::get<QUICClientHello>(clientMessage.value)),
                                          std::move(std::get<QUICHostHello>(hostMessage.value)),
                                          std::move(transcript));
      }()) {}

// The exchange receives transcript_.copy() rather than the stored transcript, so this const object
// keeps its own transcript and can make either exchange.
QUICHostAuthenticationExchange QUICHandshakeNegotiation::makeHostExchange(platform::SecureBytes pairingSecret,
                                                                          std::uint64_t generation) const {
    return QUICHostAuthenticationExchange(transcript_.copy(), std::move(pairingSecret), generation);
}

QUICClientAuthenticationExchange QUICHandshakeNegotiation::makeClientExchange(
    platform::SecureBytes pairingSecret, std::uint64_t generation) const {
    return QUICClientAuthenticationExchange(transcript_.copy(), std::move(pairingSecret), generation);
}

}  // namespace olvista
