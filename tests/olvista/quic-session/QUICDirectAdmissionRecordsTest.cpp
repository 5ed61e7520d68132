/*
 * Checks the byte-level rules of direct-admission records: the fixed 48-byte header, the request
 * body, the termination fields of a refusal, and the grant and answer-trailer fields. Most tests
 * build byte strings by hand, change one field and compare the thrown error through thrown() and
 * text(). Each table row therefore names exactly one expected outcome, with "none" meaning the
 * bytes decoded. RawRequest writes a request body field by field and pairs it with a header whose
 * body count can be overridden, so a test can break the body and the header independently.
 */
#include <gtest/gtest.h>

#include "olvista/core/ByteWriter.hpp"
#include "olvista/quic-session/QUICDirectAdmission.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "olvista/quic-session/QUICDirectAdmissionRequest.hpp"
#include "olvista/quic-session/QUICDirectAdmissionResponse.hpp"
#include "tests/olvista/quic-session/QUICErrorText.hpp"
#include "tests/olvista/quic-session/QUICHandshakeTestSupport.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Code = QUICDirectAdmissionError::Code;
using RecordKind = QUICDirectAdmissionRecordKind;

// Fixed non-zero identifier used in every header here. Its sixteen bytes appear in order at header
// offsets 8 to 23 in the expected hex below, and a zero identifier is refused.
const UUID requestIdentifier = uuid("0F0E0D0C-0B0A-0908-0706-050403020100");

// Returns "none" when the bytes decode as a header and the error's text otherwise; the decoded
// value is discarded.
std::string headerError(const Bytes& bytes) {
    return thrown([&] { (void)QUICDirectAdmissionHeader::decode(bytes); });
}

// The request body written field by field.
struct RawRequest {
    // Header kind used by decode(). A grant kind is refused with unexpectedRecord even when the
    // body is also malformed, so the kind is checked before the body.
    RecordKind kind = RecordKind::sessionRequest;
    Bytes handle = filled(0xA1);
    std::string host = hostIdentifier();
    // When set, this byte is written instead of the host's real length, so the length byte and the
    // text can disagree.
    std::optional<std::uint8_t> hostLengthByte;
    // 2 is accepted; 0 and 3 are refused.
    std::uint8_t role = 2;
    // Must not be all zero; one non-zero byte is enough.
    Bytes nonce = filled(0x11);
    // 3 decodes as a session policy with both flags set. A session request refuses 4, and of the
    // values tried an identity request accepts only 0.
    std::uint8_t policy = 3;
    Bytes proof = filled(0xA2);
    // Extra bytes after the proof; even one makes the body invalid.
    Bytes trailing;
    // Body count placed in the header. Unset, it is the real body size; set, it lets the header
    // and the body disagree.
    std::optional<std::size_t> announced;

    // Layout in order: handle, one length byte, host text, role byte, nonce, policy byte, proof,
    // then any trailing bytes; only the host is preceded by a length.
    Bytes body() const {
        ByteWriter out;
        out.writeBytes(handle);
        // The host length fits one byte; a 64-byte host is accepted and a 65-byte host refused.
        out.writeU8(hostLengthByte.value_or(static_cast<std::uint8_t>(host.size())));
        out.writeText(host);
        out.writeU8(role);
        out.writeBytes(nonce);
        out.writeU8(policy);
        out.writeBytes(proof);
        out.writeBytes(trailing);
        return std::move(out).take();
    }
    QUICDirectAdmissionRequest decode() const {
        const Bytes bytes = body();
        // The header's body count defaults to the real size, so only the fields a row changes can
        // make decoding fail.
        return QUICDirectAdmissionRequest::decode(
            QUICDirectAdmissionHeader(kind, requestIdentifier, announced.value_or(bytes.size())), bytes);
    }
};

// Encodes a grant header and compares its first 28 bytes with fixed hex. It then replaces single
// bytes to show that decoding checks the length, signature, version, kind, the zero byte at offset
// 7, the last byte, the identifier and the body count.
TEST(QUICDirectAdmissionRecordsTest, HeaderRoundTripsAndChecksEveryByte) {
    const QUICDirectAdmissionHeader header(RecordKind::grant, requestIdentifier, 1'024);
    const auto bytes = header.encoded();
    // 1,024 appears as the big-endian body count 00000400 at offsets 24 to 27; the remaining 20
    // bytes are not compared here.
    EXPECT_EQ(testsupport::toHex(std::span(bytes).first(28)),
              "42515231000103000f0e0d0c0b0a0908070605040302010000000400");
    EXPECT_EQ(QUICDirectAdmissionHeader::decode(bytes), header);

    // Copies the valid header with one byte replaced, so each case differs from a valid header in
    // only that byte.
    const auto patched = [&](std::size_t offset, std::uint8_t value) {
        Bytes copy(bytes.begin(), bytes.end());
        copy[offset] = value;
        return copy;
    };
    Bytes zeroIdentifier(bytes.begin(), bytes.end());
    // Clears offsets 8 to 23, the identifier.
    std::fill(zeroIdentifier.begin() + 8, zeroIdentifier.begin() + 24, 0);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"47 bytes", Bytes(bytes.begin(), bytes.end() - 1), text(Code::invalidHeader)},
        {"49 bytes",
         [&] {
             Bytes copy(bytes.begin(), bytes.end());
             copy.push_back(0);
             return copy;
         }(),
         text(Code::invalidHeader)},
        {"signature", patched(0, 'X'), text(Code::invalidHeader)},
        {"version 2", patched(5, 2), text(Code::invalidHeader)},
        {"kind 0", patched(6, 0), text(Code::invalidHeader)},
        {"kind 6", patched(6, 6), text(Code::invalidHeader)},
        {"byte 7", patched(7, 1), text(Code::invalidHeader)},
        {"last byte", patched(47, 1), text(Code::invalidHeader)},
        {"zero identifier", zeroIdentifier, text(Code::invalidHeader)},
        {"body count 0", patched(26, 0), text(Code::invalidHeader)},
        {"body count 1,025", patched(27, 1), text(Code::invalidHeader)},
        {"body count 1",
         [&] {
             // Clearing offset 26 and setting offset 27 to 1 turns 0x00000400 into 0x00000001,
             // which is accepted. Together with 0 and 0x401 = 1,025 refused above, this shows the
             // bounds 1 to 1,024.
             Bytes copy = patched(26, 0);
             copy[27] = 1;
             return copy;
         }(),
         "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(headerError(c.bytes), c.expected) << c.name;
    }
    // The constructor applies the same rules as decode: a zero identifier, or a count outside 1 to
    // 1,024, throws.
    EXPECT_EQ(thrown([] { QUICDirectAdmissionHeader(RecordKind::grant, UUID{}, 1); }),
              text(Code::invalidHeader));
    EXPECT_EQ(thrown([] { QUICDirectAdmissionHeader(RecordKind::grant, requestIdentifier, 0); }),
              text(Code::invalidHeader));
    EXPECT_EQ(thrown([] { QUICDirectAdmissionHeader(RecordKind::grant, requestIdentifier, 1'025); }),
              text(Code::invalidHeader));
}

// Each row changes one field of a valid request; the first row shows the defaults decode.
TEST(QUICDirectAdmissionRecordsTest, RequestParsingChecksInOrder) {
    const auto with = [](auto change) {
        RawRequest request;
        change(request);
        return request;
    };
    // A nonce with a single non-zero byte, the least a nonce needs to be accepted.
    Bytes oneNonZero = filled(0);
    oneNonZero[5] = 1;
    struct Case {
        const char* name;
        RawRequest request;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"valid", {}, "none"},
        {"grant header with a malformed body", with([](auto& r) {
             r.kind = RecordKind::grant;
             r.trailing = {1, 2};
         }),
         text(Code::unexpectedRecord)},
        {"announced count differs", with([](auto& r) { r.announced = 200; }), text(Code::invalidRecord)},
        {"one byte more than the fields", with([](auto& r) { r.trailing = {0}; }), text(Code::invalidRecord)},
        {"4-byte host identifier", with([](auto& r) { r.host = "bh1_"; }), text(Code::invalidRecord)},
        {"64-byte host identifier", with([](auto& r) { r.host = "bh1_" + std::string(60, 'x'); }), "none"},
        {"length byte 65", with([](auto& r) { r.host = "bh1_" + std::string(61, 'x'); }),
         text(Code::invalidRecord)},
        {"host identifier not UTF-8", with([](auto& r) { r.host += '\xC3'; }), text(Code::invalidRecord)},
        {"host identifier without prefix", with([](auto& r) { r.host[1] = 'c'; }), text(Code::invalidRecord)},
        {"all-zero nonce", with([](auto& r) { r.nonce = filled(0); }), text(Code::invalidRecord)},
        {"nonce with one non-zero byte", with([&](auto& r) { r.nonce = oneNonZero; }), "none"},
        {"role 0", with([](auto& r) { r.role = 0; }), text(Code::invalidRecord)},
        {"role 3", with([](auto& r) { r.role = 3; }), text(Code::invalidRecord)},
        {"policy 4 on a session request", with([](auto& r) { r.policy = 4; }), text(Code::invalidRecord)},
        {"identity request with policy 1", with([](auto& r) {
             r.kind = RecordKind::identityRequest;
             r.policy = 1;
         }),
         text(Code::invalidRecord)},
        {"identity request with policy 2", with([](auto& r) {
             r.kind = RecordKind::identityRequest;
             r.policy = 2;
         }),
         text(Code::invalidRecord)},
        {"identity request with policy 0", with([](auto& r) {
             // Of the policy bytes tried, 0 is the only one an identity request accepts.
             r.kind = RecordKind::identityRequest;
             r.policy = 0;
         }),
         "none"},
        {"body cut short", with([](auto& r) { r.proof.pop_back(); }), text(Code::invalidRecord)},
    };
    for (const auto& c : cases) {
        // decode() is const and rebuilds the bytes on each call, so rows share no state.
        EXPECT_EQ(thrown([&] { (void)c.request.decode(); }), c.expected) << c.name;
    }
}

// Decodes the default body, re-encodes it, and checks the record is a 48-byte header followed by
// exactly the bytes RawRequest wrote, so encoding keeps the field order and values.
TEST(QUICDirectAdmissionRecordsTest, RequestRoundTripsWithBothFlags) {
    const QUICDirectAdmissionRequest request = RawRequest{}.decode();
    EXPECT_EQ(request.kind(), QUICDirectAdmissionKind::session);
    // Policy byte 3 decodes to both flags true.
    EXPECT_EQ(request.policy(), (QUICSessionPolicy{true, true}));
    const Bytes record = request.encoded();
    ASSERT_EQ(record.size(), 48 + RawRequest{}.body().size());
    // The first 48 bytes decode as a session-request header, and the rest decodes back to an equal
    // request.
    const auto header = QUICDirectAdmissionHeader::decode(std::span(record).first(48));
    EXPECT_EQ(header.recordKind(), RecordKind::sessionRequest);
    EXPECT_EQ(Bytes(record.begin() + 48, record.end()), RawRequest{}.body());
    EXPECT_EQ(QUICDirectAdmissionRequest::decode(header, std::span(record).subspan(48)), request);
}

// The retry delay of 300,000 ms is the last four bytes: 000493e0 is 300,000 in big-endian hex.
// 300,001 is refused, so 300,000 is the longest delay accepted.
TEST(QUICDirectAdmissionRecordsTest, TerminationEncoding) {
    Termination busy{TerminationCode::hostBusy, RetryDisposition::retryAfterDelay, 300'000, std::nullopt};
    EXPECT_EQ(testsupport::toHex(QUICDirectAdmission::encodedTermination(busy)), "00080201000493e0");
    busy.retryDelayMilliseconds = 300'001;
    EXPECT_EQ(thrown([&] { (void)QUICDirectAdmission::encodedTermination(busy); }),
              text(TerminationValidationError::Code::retryDelayTooLong));
    // A normal termination with no retry cannot be written as a refusal and throws invalidRecord.
    const Termination normal{TerminationCode::normal, RetryDisposition::doNotRetry, std::nullopt,
                             std::nullopt};
    EXPECT_EQ(thrown([&] { (void)QUICDirectAdmission::encodedTermination(normal); }),
              text(Code::invalidRecord));
}

// Decodes termination fields from a reader whose underflow throws invalidRecord, so running out of
// bytes reads as a malformed record. On success the result is copied out through decoded when it
// is given.
std::string refusalError(const Bytes& fields, std::optional<Termination>* decoded = nullptr) {
    return thrown([&] {
        ByteReader in(fields, [] { throw QUICDirectAdmissionError(Code::invalidRecord); });
        const Termination termination = QUICDirectAdmission::decodeTermination(in);
        if (decoded) {
            *decoded = termination;
        }
    });
}

TEST(QUICDirectAdmissionRecordsTest, RefusalFieldDecoding) {
    std::optional<Termination> decoded;
    // An unknown retry disposition, 9, is kept as its raw value instead of being refused.
    EXPECT_EQ(refusalError(testsupport::fromHex("0008090000"), &decoded), "none");
    EXPECT_EQ(decoded->retryDisposition.rawValue, 9);
    EXPECT_EQ(refusalError(testsupport::fromHex("00080004")), text(Code::invalidRecord));
    EXPECT_EQ(refusalError(testsupport::fromHex("000800020101")),
              text(Code::invalidRecord));                  // 257-byte diagnostic
    Bytes longest = testsupport::fromHex("000800020100");  // a 256-byte diagnostic
    // Appends exactly the 256 bytes announced by 0100, the largest diagnostic accepted; one more
    // in the length, as 0101 above, is refused.
    longest.resize(longest.size() + 256, 'd');
    EXPECT_EQ(refusalError(longest, &decoded), "none");
    EXPECT_EQ(decoded->diagnostic->size(), 256u);
    EXPECT_EQ(refusalError(testsupport::fromHex("00000000")), text(Code::invalidRecord));  // code normal
    EXPECT_EQ(refusalError(testsupport::fromHex("00080200")), text(Code::invalidRecord));  // delay required
    EXPECT_EQ(refusalError(testsupport::fromHex("0008000200027878"), &decoded), "none");
    EXPECT_EQ(decoded->diagnostic, "xx");
}

// A grant built from the default fields must construct. Each later line breaks one field and
// expects invalidRecord: a zero session, listener 0, a digest one byte short, or an all-zero
// nonce.
TEST(QUICDirectAdmissionRecordsTest, AnswerFieldRulesAndTrailer) {
    const auto grantError = [](auto change) {
        UUID session = uuid("A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
        std::uint64_t listener = 9;
        Bytes digest = filled(0x10);
        std::uint64_t keyGeneration = 7;
        Bytes nonce = filled(0x66);
        // Each change lambda takes the five fields by reference, names only the one it edits and
        // swallows the rest with auto&....
        change(session, listener, digest, keyGeneration, nonce);
        return thrown([&] {
            QUICDirectAdmissionGrant(session, listener, digest, keyGeneration, QUICEndpointRole::lockedAccess,
                                     {}, nonce);
        });
    };
    EXPECT_EQ(grantError([](auto&...) {}), "none");
    EXPECT_EQ(grantError([](UUID& s, auto&...) { s = UUID{}; }), text(Code::invalidRecord));
    EXPECT_EQ(grantError([](auto&, std::uint64_t& l, auto&...) { l = 0; }), text(Code::invalidRecord));
    EXPECT_EQ(grantError([](auto&, auto&, Bytes& d, auto&...) { d.pop_back(); }), text(Code::invalidRecord));
    EXPECT_EQ(grantError([](auto&, auto&, auto&, auto&, Bytes& n) { n = filled(0); }),
              text(Code::invalidRecord));

    // Builds a trailer as a one-byte signature length, that many signature bytes, then code bytes.
    // It decodes the trailer from a reader whose underflow throws invalidRecord.
    const auto trailerError = [](std::size_t signatureBytes, std::size_t codeBytes) {
        ByteWriter out;
        out.writeU8(static_cast<std::uint8_t>(signatureBytes));
        out.writeBytes(filled(0x30, signatureBytes));
        out.writeBytes(filled(0x01, codeBytes));
        const Bytes bytes = std::move(out).take();
        return thrown([&] {
            ByteReader in(bytes, [] { throw QUICDirectAdmissionError(Code::invalidRecord); });
            (void)QUICDirectAdmissionAnswerTrailer::decode(in);
        });
    };
    // A signature of 0 or 81 bytes is refused and one of 80 accepted with 32 code bytes; one code
    // byte more is refused.
    EXPECT_EQ(trailerError(0, 32), text(Code::invalidRecord));
    EXPECT_EQ(trailerError(81, 32), text(Code::invalidRecord));
    EXPECT_EQ(trailerError(80, 32), "none");
    EXPECT_EQ(trailerError(80, 33), text(Code::invalidRecord));
    // One signature byte followed by only 31 code bytes is also refused.
    EXPECT_EQ(trailerError(1, 31), text(Code::invalidRecord));
}

}  // namespace
}  // namespace olvista
