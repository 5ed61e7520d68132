/*
 * Checks the handshake codec against messages built byte by byte in the test, so the wire layout
 * is pinned without going through the codec's own encoder. RawClientHello and RawHostHello start
 * from the same values as ClientHelloFields{} and HostHelloFields{}; each case changes one field
 * and feeds the bytes to QUICHandshakeCodec::decode. decodeError turns the outcome into error text
 * that the tables compare. Other cases encode typed messages, decode them again and compare both
 * the messages and the bytes. Further cases cover framing, proof signatures, the role trailer,
 * refusals at encode time and the size of the largest hellos.
 */
#include <gtest/gtest.h>

#include "olvista/core/ByteWriter.hpp"
#include "olvista/quic-session/QUICHandshakeCodec.hpp"
#include "tests/olvista/quic-session/QUICErrorText.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Code = QUICHandshakeError::Code;
using NegotiationCode = ProtocolNegotiationError::Code;
using WireCode = ProtocolWireValidationError::Code;
using HostProof = QUICHandshakeMessage::HostProof;

// Messages written field by field, so tests can put anything on the wire.
void putString(ByteWriter& out, std::string_view text) {
    // Strings carry a U16 length and then the raw text with no terminator; the host hello's codec
    // name shows the high byte comes first.
    out.writeU16(static_cast<std::uint16_t>(text.size()));
    out.writeText(text);
}
// The count goes in a single byte, so a list is written with at most 255 entries.
void putList(ByteWriter& out, const std::vector<std::string>& items) {
    out.writeU8(static_cast<std::uint8_t>(items.size()));
    for (const auto& item : items) {
        putString(out, item);
    }
}
// Every message starts with the same 8 bytes: the four-character signature at offsets 0 to 3, the
// tag at 4, and reserved zeros at 5 to 7. FramingErrors patches each of these offsets on its own.
void putHeader(ByteWriter& out, std::uint8_t tag) {
    out.writeText("BQH1");
    out.writeU8(tag);
    out.writeU8(0);
    out.writeU16(0);
}

// Each field can be set to a value the typed builders would refuse. The defaults must stay equal
// to ClientHelloFields{}, because the first test compares the two byte for byte.
struct RawClientHello {
    std::uint8_t purpose = 1;
    std::uint8_t policy = 1;
    std::string client = clientIdentifier();
    std::string host = hostIdentifier();
    Bytes nonce = filled(0x11);
    std::vector<std::uint16_t> versions{1};
    std::vector<std::string> decoders{"h264", "hevc"};
    std::vector<std::string> audio{"pcm-s16le"};
    std::vector<std::string> features = goldenFeatures();
    Bytes trailing;

    // Fields are written in wire order, so the order of these calls is the layout under test.
    Bytes bytes() const {
        ByteWriter out;
        putHeader(out, 1);
        out.writeU8(purpose);
        out.writeU8(policy);
        // The session identifier is not a member, so every raw hello carries the same one.
        out.writeBytes(sessionIdentifier().bytes);
        putString(out, client);
        putString(out, host);
        out.writeBytes(nonce);
        out.writeU8(static_cast<std::uint8_t>(versions.size()));
        for (auto version : versions) {
            out.writeU16(version);
        }
        putList(out, decoders);
        putList(out, audio);
        putList(out, features);
        // Normally empty; a single extra byte here makes decode report invalidLength.
        out.writeBytes(trailing);
        return std::move(out).take();
    }
};

// Mirrors HostHelloFields{} field for field, including the role trailer, which the default sets to
// locked access.
struct RawHostHello {
    std::uint8_t purpose = 1;
    std::uint8_t policy = 1;
    std::string client = clientIdentifier();
    std::string host = hostIdentifier();
    Bytes publicKey = hostPublicKey();
    Bytes keyDigest = transportKeyDigest();
    std::uint64_t keyGeneration = transportKeyGeneration;
    std::uint64_t listener = listenerGeneration;
    std::uint16_t version = 1;
    std::string codec = "hevc";
    std::uint8_t audioPresence = 1;
    std::string audio = "pcm-s16le";
    std::vector<std::string> features = goldenFeatures();
    // Only these two bytes as a whole are accepted. One byte, three bytes or role byte 0x01 each
    // give invalidTransportBinding, and an empty trailer decodes as a desktop host.
    Bytes trailer{0x52, 0x02};

    Bytes bytes() const {
        ByteWriter out;
        putHeader(out, 2);
        out.writeU8(purpose);
        out.writeU8(policy);
        out.writeBytes(sessionIdentifier().bytes);
        putString(out, client);
        putString(out, host);
        out.writeBytes(publicKey);
        out.writeBytes(keyDigest);
        out.writeU64(keyGeneration);
        out.writeU64(listener);
        // Always 32 bytes of 0x22 with no member behind them, so no case varies this field.
        out.writeBytes(filled(0x22));
        out.writeU16(version);
        putString(out, codec);
        // Presence 1 is followed by the audio codec name, 0 by nothing; any other value is refused
        // as invalidCodec.
        out.writeU8(audioPresence);
        if (audioPresence == 1) {
            putString(out, audio);
        }
        putList(out, features);
        out.writeBytes(trailer);
        return std::move(out).take();
    }
};

Bytes signature() {
    return goldenBytes(golden::handshakeIdentitySignature);
}

// Puts a valid header in front of any body, so length rules can be tested per tag without the
// body's own checks.
Bytes withTag(std::uint8_t tag, const Bytes& body) {
    ByteWriter out;
    putHeader(out, tag);
    out.writeBytes(body);
    return std::move(out).take();
}

// Lays out a host proof: tag 3, U16 signature length, the signature, then codeBytes of 0x5A. The
// default of 32 gives a proof code of the accepted length.
Bytes hostProofBytes(const Bytes& sig, std::size_t codeBytes = 32) {
    ByteWriter out;
    putHeader(out, 3);
    out.writeU16(static_cast<std::uint16_t>(sig.size()));
    out.writeBytes(sig);
    out.writeBytes(filled(0x5A, codeBytes));
    return std::move(out).take();
}

// The tables expect "none" when decode returns without throwing.
std::string decodeError(const Bytes& bytes) {
    return thrown([&] { (void)QUICHandshakeCodec::decode(bytes); });
}

// Vectors written by golden/make_golden_vectors.py straight from the layout.
TEST(QUICHandshakeCodecTest, HellosMatchIndependentlyWrittenBytes) {
    // Both hellos come from the default fields, which is also where the golden hex was made.
    const Bytes clientHello = QUICHandshakeCodec::encode({ClientHelloFields{}.make()});
    const Bytes hostHello = QUICHandshakeCodec::encode({HostHelloFields{}.make()});
    EXPECT_EQ(testsupport::toHex(clientHello), golden::clientHello);
    EXPECT_EQ(testsupport::toHex(hostHello), golden::hostHello);
    // Matching the hand-written bytes shows that encode writes fields in exactly the order
    // RawClientHello and RawHostHello use.
    EXPECT_EQ(RawClientHello{}.bytes(), clientHello);
    EXPECT_EQ(RawHostHello{}.bytes(), hostHello);
    // The fixed offsets of the layout.
    EXPECT_EQ(clientHello[156], 1);  // version count
    EXPECT_EQ(hostHello[271], 0);    // codec name length, high byte
    // 4 is the length of "hevc", the default codec.
    EXPECT_EQ(hostHello[272], 4);
}

// Covers every tag, and both branches of optional parts: audio absent, an empty feature list, the
// desktop role without a trailer, and a transport check with no policy.
TEST(QUICHandshakeCodecTest, EveryMessageRoundTripsAndReencodesToTheSameBytes) {
    HostHelloFields desktop;
    desktop.hostBinding = binding(QUICEndpointRole::desktop);
    desktop.audio = std::nullopt;
    desktop.features = {};
    ClientHelloFields check;
    check.purpose = QUICHandshakePurpose::transportCheck;
    check.policy = {};
    check.audioDecoders = {};
    check.versions = {2, 1};
    check.decoders = {"av1"};

    const std::vector<QUICHandshakeMessage> messages{
        {ClientHelloFields{}.make()},
        {check.make()},
        {HostHelloFields{}.make()},
        {desktop.make()},
        {HostProof{signature(), filled(0x01)}},
        {QUICHandshakeMessage::ClientProof{filled(0x02)}},
        {QUICHandshakeMessage::HostCompletion{filled(0x03)}},
    };
    for (const auto& message : messages) {
        const Bytes bytes = QUICHandshakeCodec::encode(message);
        const QUICHandshakeMessage decoded = QUICHandshakeCodec::decode(bytes);
        EXPECT_EQ(decoded, message) << static_cast<int>(message.tag());
        // Re-encoding catches any field that decode normalises rather than keeps as it arrived.
        EXPECT_EQ(QUICHandshakeCodec::encode(decoded), bytes) << static_cast<int>(message.tag());
    }
}

TEST(QUICHandshakeCodecTest, RoleTrailerCarriesOnlyLockedAccess) {
    HostHelloFields desktop;
    desktop.hostBinding = binding(QUICEndpointRole::desktop);
    const Bytes desktopBytes = QUICHandshakeCodec::encode({desktop.make()});
    const Bytes lockedBytes = QUICHandshakeCodec::encode({HostHelloFields{}.make()});
    // A desktop host writes no trailer, so the locked-access hello is longer by exactly the two
    // trailer bytes.
    EXPECT_EQ(lockedBytes.size(), desktopBytes.size() + 2);
    EXPECT_EQ(Bytes(lockedBytes.end() - 2, lockedBytes.end()), (Bytes{0x52, 0x02}));
    EXPECT_EQ(QUICHandshakeCodec::decode(desktopBytes).get<QUICHostHello>()->binding().endpointRole(),
              QUICEndpointRole::desktop);
}

TEST(QUICHandshakeCodecTest, FramingErrors) {
    // A well-formed 40-byte client proof, 8 header bytes plus 32 of code, that each patched copy
    // breaks at one offset.
    Bytes header = withTag(4, filled(0x01));
    const auto patched = [&](std::size_t offset, std::uint8_t value) {
        Bytes copy = header;
        copy[offset] = value;
        return copy;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    // 7 bytes is one short of the header, and 65,537 is one past 65,536. A header with no body is
    // refused on length before the missing code is looked at. Tags 4 and 5 accept exactly 32 code
    // bytes: 33 and 31 are both refused.
    const std::vector<Case> cases{
        {"7 bytes", Bytes(7, 0), text(Code::invalidLength)},
        {"65,537 bytes", Bytes(65'537, 0), text(Code::invalidLength)},
        {"valid header, tag 4, no code", withTag(4, {}), text(Code::invalidLength)},
        {"wrong signature", patched(3, '2'), text(Code::invalidMessage)},
        {"reserved byte 5", patched(5, 1), text(Code::invalidMessage)},
        {"reserved byte 6", patched(6, 1), text(Code::invalidMessage)},
        {"reserved byte 7", patched(7, 1), text(Code::invalidMessage)},
        {"tag 0", patched(4, 0), text(Code::invalidMessage)},
        {"tag 6", patched(4, 6), text(Code::invalidMessage)},
        {"client proof of 40 bytes", withTag(4, filled(1)), "none"},
        {"client proof one byte long", withTag(4, filled(1, 33)), text(Code::invalidLength)},
        {"host completion of 40 bytes", withTag(5, filled(1)), "none"},
        {"host completion one byte short", withTag(5, filled(1, 31)), text(Code::invalidLength)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeError(c.bytes), c.expected) << c.name;
    }
}

TEST(QUICHandshakeCodecTest, ClientHelloChecksInOrder) {
    struct Case {
        const char* name;
        RawClientHello hello;
        std::string expected;
    };
    // Starts from a valid hello and applies one change, so the error shows which check the single
    // bad field trips.
    const auto with = [](auto change) {
        RawClientHello hello;
        change(hello);
        return hello;
    };
    // Purpose 2, a transport check, is accepted only with policy 0. Version lists must hold
    // version 1, no 0, no duplicates and descending order, with at most 16 entries. A 48-byte
    // client identifier fails on length, but a 46-byte one fails as an identifier. An unknown
    // decoder name alone is accepted, while hevcWithAlpha is not.
    const std::vector<Case> cases{
        {"valid", {}, "none"},
        {"purpose 0", with([](auto& h) { h.purpose = 0; }), text(Code::invalidPurpose)},
        {"purpose 3", with([](auto& h) { h.purpose = 3; }), text(Code::invalidPurpose)},
        {"policy 4", with([](auto& h) { h.policy = 4; }), text(Code::invalidPolicy)},
        {"transport check with policy 0", with([](auto& h) { h.purpose = 2, h.policy = 0; }), "none"},
        {"transport check with policy 1", with([](auto& h) { h.purpose = 2, h.policy = 1; }),
         text(Code::invalidPolicy)},
        {"transport check with policy 2", with([](auto& h) { h.purpose = 2, h.policy = 2; }),
         text(Code::invalidPolicy)},
        {"transport check with policy 3", with([](auto& h) { h.purpose = 2, h.policy = 3; }),
         text(Code::invalidPolicy)},
        {"client identifier of 46 bytes", with([](auto& h) { h.client.pop_back(); }),
         text(Code::invalidClientIdentifier)},
        {"client identifier of 48 bytes", with([](auto& h) { h.client += "A"; }), text(Code::invalidLength)},
        {"client identifier with host prefix", with([](auto& h) { h.client[1] = 'h'; }),
         text(Code::invalidClientIdentifier)},
        {"host identifier with client prefix", with([](auto& h) { h.host[1] = 'c'; }),
         text(Code::invalidHostIdentity)},
        {"identifier not UTF-8", with([](auto& h) { h.client[10] = '\xFF'; }), text(Code::invalidText)},
        {"all-zero nonce", with([](auto& h) { h.nonce = filled(0); }), text(Code::invalidNonce)},
        {"nonce with one non-zero byte", with([](auto& h) {
             // Only an all-zero nonce is refused; a single non-zero byte in the last position is
             // enough.
             h.nonce = filled(0);
             h.nonce[31] = 1;
         }),
         "none"},
        {"versions [2, 1]", with([](auto& h) {
             h.versions = {2, 1};
         }),
         "none"},
        {"versions [2]", with([](auto& h) { h.versions = {2}; }), text(Code::unsupportedVersion)},
        {"versions [1, 0]", with([](auto& h) {
             h.versions = {1, 0};
         }),
         text(Code::unsupportedVersion)},
        {"versions [1, 1]", with([](auto& h) {
             h.versions = {1, 1};
         }),
         text(NegotiationCode::duplicateVersion)},
        {"versions [1, 2]", with([](auto& h) {
             h.versions = {1, 2};
         }),
         text(NegotiationCode::noncanonicalVersionOrder)},
        {"17 versions", with([](auto& h) { h.versions.assign(17, 1); }), text(Code::invalidCount)},
        {"no decoder", with([](auto& h) { h.decoders = {}; }), text(Code::invalidCodec)},
        {"decoders with hevcWithAlpha", with([](auto& h) {
             h.decoders = {"h264", "hevcWithAlpha"};
         }),
         text(Code::invalidCodec)},
        {"only an unknown decoder", with([](auto& h) { h.decoders = {"av1"}; }), "none"},
        {"duplicate decoder", with([](auto& h) {
             h.decoders = {"h264", "h264"};
         }),
         text(WireCode::duplicateCodecIdentifier)},
        {"decoder of 33 bytes", with([](auto& h) { h.decoders = {std::string(33, 'a')}; }),
         text(Code::invalidLength)},
        {"17 decoders", with([](auto& h) { h.decoders.assign(17, "x"); }), text(Code::invalidCount)},
        {"decoders past their 256-byte budget", with([](auto& h) {
             // Nine names of 31 bytes are 279 bytes of text before any length fields, past the 256
             // in the case name, while each name and the count of nine are within their own
             // limits.
             h.decoders.clear();
             for (char c = 'a'; c < 'a' + 9; ++c) {
                 h.decoders.push_back(std::string(31, c));
             }
         }),
         text(Code::invalidLength)},
        {"features out of order", with([](auto& h) {
             h.features = {"quic-video-datagrams", "quic-direct-admission"};
         }),
         text(NegotiationCode::noncanonicalFeatureOrder)},
        {"bytes after the body", with([](auto& h) { h.trailing = {0}; }), text(Code::invalidLength)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeError(c.hello.bytes()), c.expected) << c.name;
    }
}

TEST(QUICHandshakeCodecTest, ListCountAboveHalfTheRemainingBytesIsRefusedBeforeReading) {
    Bytes bytes = RawClientHello{}.bytes();
    // Offset 156 is the version count. Sixteen two-byte versions need 32 bytes, but only 20 remain
    // after the count, so the count alone is over half of what is left.
    bytes[156] = 16;  // 16 versions claimed, far fewer bytes follow than 16 entries need at the end
    // Keeps the count byte plus 20 more, so reading 16 versions would run off the end; the
    // expected invalidCount shows the count is judged first.
    bytes.resize(157 + 20);
    EXPECT_EQ(decodeError(bytes), text(Code::invalidCount));
}

TEST(QUICHandshakeCodecTest, HostHelloChecksInOrder) {
    struct Case {
        const char* name;
        RawHostHello hello;
        std::string expected;
    };
    const auto with = [](auto change) {
        RawHostHello hello;
        change(hello);
        return hello;
    };
    // The host must name a single video codec from the client's list and match case exactly. Audio
    // must be the client's audio decoder or be absent. The public key must be the expected host's,
    // and both generations must be non-zero. Only version 1 is accepted, and pulled-windows needs
    // quic-video-datagrams.
    const std::vector<Case> cases{
        {"valid", {}, "none"},
        {"no trailer is a desktop host", with([](auto& h) { h.trailer = {}; }), "none"},
        {"trailer with the desktop role", with([](auto& h) {
             h.trailer = {0x52, 0x01};
         }),
         text(Code::invalidTransportBinding)},
        {"one trailer byte", with([](auto& h) { h.trailer = {0x52}; }), text(Code::invalidTransportBinding)},
        {"three trailer bytes", with([](auto& h) {
             h.trailer = {0x52, 0x02, 0x00};
         }),
         text(Code::invalidTransportBinding)},
        {"codec vp9", with([](auto& h) { h.codec = "vp9"; }), text(Code::invalidCodec)},
        {"codec H264", with([](auto& h) { h.codec = "H264"; }), text(Code::invalidCodec)},
        {"codec hevcWithAlpha", with([](auto& h) { h.codec = "hevcWithAlpha"; }), text(Code::invalidCodec)},
        {"audio presence 2", with([](auto& h) { h.audioPresence = 2; }), text(Code::invalidCodec)},
        {"no audio", with([](auto& h) { h.audioPresence = 0; }), "none"},
        {"another audio codec", with([](auto& h) { h.audio = "opus"; }), text(Code::invalidCodec)},
        {"key of another host", with([](auto& h) { h.publicKey[64] ^= 1; }), text(Code::invalidHostIdentity)},
        {"key generation 0", with([](auto& h) { h.keyGeneration = 0; }), text(Code::invalidTransportBinding)},
        {"listener generation 0", with([](auto& h) { h.listener = 0; }), text(Code::invalidTransportBinding)},
        {"version 2", with([](auto& h) { h.version = 2; }), text(Code::unsupportedVersion)},
        {"transport check with a policy", with([](auto& h) { h.purpose = 2; }), text(Code::invalidPolicy)},
        {"pulled windows without video datagrams", with([](auto& h) {
             h.features = {"pulled-windows", "quic-direct-admission"};
         }),
         text(NegotiationCode::missingFeatureDependency)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeError(c.hello.bytes()), c.expected) << c.name;
    }
}

TEST(QUICHandshakeCodecTest, HostProofSignatureRules) {
    // 70 bytes of 0x30 have a plausible length, so only the DER check can refuse them.
    Bytes notDer = filled(0x30, 70);
    Bytes shortProof = hostProofBytes(notDer);
    // Cutting the last code byte turns the error into invalidLength, so the length of the whole
    // proof is checked before the signature is parsed.
    shortProof.resize(shortProof.size() - 1);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"valid", hostProofBytes(signature()), "none"},
        {"signature length 0", hostProofBytes({}), text(Code::invalidSignature)},
        {"signature length 81", hostProofBytes(filled(0x30, 81)), text(Code::invalidSignature)},
        {"70 bytes that are not DER", hostProofBytes(notDer), text(Code::invalidSignature)},
        {"70 bytes that are not DER, code cut short", shortProof, text(Code::invalidLength)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeError(c.bytes), c.expected) << c.name;
    }
}

TEST(QUICHandshakeCodecTest, EncodingRefusesBadProofs) {
    const auto encodeError = [](QUICHandshakeMessage message) {
        return thrown([&] { (void)QUICHandshakeCodec::encode(message); });
    };
    // Encode applies the decoder's rules too. A 31-byte code fails as invalidProof, but with an
    // empty signature the same code fails as invalidSignature, so the signature is checked first.
    EXPECT_EQ(encodeError({HostProof{signature(), filled(1, 31)}}), text(Code::invalidProof));
    EXPECT_EQ(encodeError({HostProof{{}, filled(1, 31)}}), text(Code::invalidSignature));
    EXPECT_EQ(encodeError({HostProof{filled(0x30, 70), filled(1)}}), text(Code::invalidSignature));
    EXPECT_EQ(encodeError({QUICHandshakeMessage::ClientProof{filled(1, 33)}}), text(Code::invalidProof));
    EXPECT_EQ(encodeError({QUICHandshakeMessage::HostCompletion{{}}}), text(Code::invalidProof));
}

TEST(QUICHandshakeCodecTest, LargestHellosStayFarBelowTheMessageLimit) {
    ClientHelloFields client;
    client.versions.clear();
    // Sixteen versions, the most allowed, in the descending order the decoder requires.
    for (std::uint16_t version = 16; version >= 1; --version) {
        client.versions.push_back(version);
    }
    // Names of `length` bytes: a run of `fill`, then `last`.
    const auto name = [](std::size_t length, char fill, char last) {
        std::string text(length, fill);
        text.back() = last;
        return text;
    };
    client.decoders.clear();
    client.audioDecoders.clear();
    // Budgets filled with as many entries as allowed: each entry also costs its length field.
    for (int index = 0; index < 16; ++index) {
        client.decoders.push_back(name(16, static_cast<char>('a' + index), 'x'));
        client.audioDecoders.push_back(name(16, static_cast<char>('a' + index), 'y'));
    }
    client.features.clear();
    // Indexes 0 to 25 use fill 'a', 26 to 51 'b' and 52 to 63 'c'. The last letter cycles a to z,
    // so all 64 names are distinct and ascending, and every name starts with 'f'.
    for (int index = 0; index < 64; ++index) {
        std::string feature =
            name(32, static_cast<char>('a' + index / 26), static_cast<char>('a' + index % 26));
        feature.front() = 'f';
        client.features.push_back(std::move(feature));
    }
    const Bytes bytes = QUICHandshakeCodec::encode({client.make()});
    // The exact size makes any change to the wire cost of these lists show up here.
    EXPECT_EQ(bytes.size(), 2'944u);
    EXPECT_EQ(QUICHandshakeCodec::decode(bytes), QUICHandshakeMessage{client.make()});

    HostHelloFields host;
    host.features = client.features;
    const Bytes hostBytes = QUICHandshakeCodec::encode({host.make()});
    EXPECT_EQ(hostBytes.size(), 2'468u);
    EXPECT_EQ(QUICHandshakeCodec::decode(hostBytes), QUICHandshakeMessage{host.make()});
}

}  // namespace
}  // namespace olvista
