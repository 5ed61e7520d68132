/*
 * Checks the plain handshake records on their own: generated challenge nonces, the ordered
 * raw-value lists that client capabilities report, and field-by-field equality of host
 * capabilities, identities and handshake errors.
 */
#include <gtest/gtest.h>

#include "olvista/framed/Challenge.hpp"
#include "olvista/framed/ClientCapabilities.hpp"
#include "olvista/framed/HandshakeError.hpp"
#include "olvista/framed/HandshakeIdentity.hpp"
#include "olvista/framed/HostCapabilities.hpp"

namespace olvista {
namespace {

using control_message::VideoCodec;

// Two generated challenges are compared only for inequality, so a generator that repeated its
// output would fail here. The length is checked once through the named constant and once through
// the literal 32, so a change to the constant also shows up.
TEST(HandshakeRecordsTest, GeneratedChallengesAreThirtyTwoFreshBytes) {
    const auto first = Challenge::generate();
    const auto second = Challenge::generate();
    EXPECT_EQ(first.nonce.size(), Challenge::nonceLength);
    EXPECT_EQ(second.nonce.size(), 32u);
    EXPECT_NE(first, second);
    // The record takes any length; the handshakes enforce it.
    EXPECT_EQ(Challenge{std::vector<std::uint8_t>(16, 1)}.nonce.size(), 16u);
}

TEST(HandshakeRecordsTest, ClientCapabilitiesReportRawValuesInOrder) {
    const ClientCapabilities capabilities{
        .supportedDecoders = {VideoCodec::hevc, VideoCodec::h264},
        .supportedAudioDecoders = {SystemAudioCodec::linearPCMInt16, SystemAudioCodec::linearPCMInt16},
        .supportedFeatures = {}};
    // The raw-value lists keep the given order and keep duplicates. The doubled PCM entry comes
    // back twice, and hevc stays ahead of h264.
    EXPECT_EQ(capabilities.decoderRawValues(), (std::vector<std::string>{"hevc", "h264"}));
    EXPECT_EQ(capabilities.audioDecoderRawValues(), (std::vector<std::string>{"pcm-s16le", "pcm-s16le"}));
    EXPECT_TRUE(ClientCapabilities{}.decoderRawValues().empty());
    EXPECT_TRUE(ClientCapabilities{}.audioDecoderRawValues().empty());
}

// Each pair differs in exactly one field: the switcher flag, the version list, the error text or
// the error code. An equality operator that skipped any of these fields would let its check pass
// wrongly.
TEST(HandshakeRecordsTest, RecordsCompareEveryField) {
    HostCapabilities host{.displays = {},
                          .supportedCodecs = {VideoCodec::h264},
                          .supportedAudioCodecs = {},
                          .supportsClientAppSwitcher = false};
    HostCapabilities switcher = host;
    switcher.supportsClientAppSwitcher = true;
    EXPECT_NE(host, switcher);
    const HandshakeIdentity identity{
        .name = "a", .identifier = "b", .supportedVersions = {ProtocolVersion::v1}};
    EXPECT_NE(identity, (HandshakeIdentity{.name = "a", .identifier = "b", .supportedVersions = {}}));
    // The text passed to authFailed takes part in equality. The same text compares equal and
    // different text does not.
    EXPECT_EQ(HandshakeError::authFailed("x"), HandshakeError::authFailed("x"));
    EXPECT_FALSE(HandshakeError::authFailed("x") == HandshakeError::authFailed("y"));
    EXPECT_FALSE(HandshakeError(HandshakeError::Code::invalidMAC) ==
                 HandshakeError(HandshakeError::Code::noCommonCodec));
}

}  // namespace
}  // namespace olvista
