/*
 * Writes and checks the host certificate described in the header, and both sides share one set of
 * fixed encodings. The writer gives libcrypto the same extension value bytes that extensionsBlock
 * assembles by hand. The checker compares the parsed name, algorithm identifiers and extensions
 * byte for byte against those tables. A change to a table, or to the order of extensions, must
 * therefore be made for both sides together. Checking runs in two stages: first the structure is
 * walked, then the profile comparisons, the key, the signature and the validity window are
 * checked, each failure throwing QUICCertificateProfileError.
 */
#include "kestrand/quic-service/QUICCertificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "kestrand/quic-service/DERReader.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/P256Signature.hpp"
#include "platform/crypto/SecureRandom.hpp"

namespace kestrand {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every profile failure in this file ends here, so callers see one error type with the default
// code whatever the cause.
[[noreturn]] void invalid() {
    throw QUICCertificateProfileError();
}

// The profile's fixed encodings, spelled out so the check compares against bytes that do not
// depend on the writer's library.
constexpr std::uint8_t nameBytes[] = {0x30, 0x16, 0x31, 0x14, 0x30, 0x12, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C,
                                      0x0B, 'B',  'r',  'i',  'v',  'o',  'n',  ' ',  'Q',  'U',  'I',  'C'};
// Expected both as the signed part's signature algorithm and as the outer one; validate compares
// the two separately.
constexpr std::uint8_t signatureAlgorithmBytes[] = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86,
                                                    0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
// The prefix of every SubjectPublicKeyInfo built by subjectPublicKeyInfo, and the value the key's
// algorithm identifier must equal in validate.
constexpr std::uint8_t publicKeyAlgorithmBytes[] = {0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                                    0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A,
                                                    0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// These three extension values go both into libcrypto in make and into extensionsBlock, so the
// block the checker expects holds the same bytes the writer signed.
constexpr std::uint8_t basicConstraintsValue[] = {0x30, 0x00};
constexpr std::uint8_t keyUsageValue[] = {0x03, 0x02, 0x07, 0x80};
constexpr std::uint8_t extKeyUsageValue[] = {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06,
                                             0x01, 0x05, 0x05, 0x07, 0x03, 0x01};

// Byte by byte into room reserved beforehand: GCC 12 at -O3 mistakes the reallocating paths of
// vector inserts into a one-byte vector for writes out of bounds (-Warray-bounds).
void appendLength(Bytes& out, std::size_t length) {
    // Short form for lengths below 0x80; otherwise a count byte 0x81 or 0x82 followed by one or
    // two big-endian length bytes. For example, 100 gives 0x64, 200 gives 0x81 0xC8, and 300 gives
    // 0x82 0x01 0x2C.
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    }
}

// The reserve covers the identifier plus the longest header appendLength writes (three bytes), so
// none of the pushes or the insert has to grow the buffer.
Bytes tlv(std::uint8_t identifier, std::span<const std::uint8_t> content) {
    constexpr std::size_t largestHeader = 4;
    Bytes out;
    out.reserve(largestHeader + content.size());
    out.push_back(identifier);
    appendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The DNS name is copied byte for byte without its terminator, then wrapped in a 0x82 element
// inside a 0x30 element; make and extensionsBlock both call this, so the two agree.
Bytes subjectAltNameValue() {
    const std::string name = QUICCertificate::dnsName;
    Bytes dnsEntry;
    dnsEntry.reserve(name.size());
    for (char c : name)
        dnsEntry.push_back(static_cast<std::uint8_t>(c));
    return tlv(0x30, tlv(0x82, dnsEntry));
}

// oid is already a complete encoded element and is copied as is; the three extra bytes appear only
// for a critical extension, and the value is wrapped in a 0x04 element before the whole is wrapped
// in 0x30.
Bytes extension(std::span<const std::uint8_t> oid, bool critical, std::span<const std::uint8_t> value) {
    Bytes content(oid.begin(), oid.end());
    if (critical)
        content.insert(content.end(), {0x01, 0x01, 0xFF});
    const Bytes octets = tlv(0x04, value);
    content.insert(content.end(), octets.begin(), octets.end());
    return tlv(0x30, content);
}

// Built on the first call and kept for the life of the process; as a function-local static its
// construction happens once, even with concurrent first callers.
const Bytes& extensionsBlock() {
    static const Bytes block = [] {
        constexpr std::uint8_t basicConstraintsOid[] = {0x06, 0x03, 0x55, 0x1D, 0x13};
        constexpr std::uint8_t keyUsageOid[] = {0x06, 0x03, 0x55, 0x1D, 0x0F};
        constexpr std::uint8_t extKeyUsageOid[] = {0x06, 0x03, 0x55, 0x1D, 0x25};
        constexpr std::uint8_t subjectAltNameOid[] = {0x06, 0x03, 0x55, 0x1D, 0x11};
        Bytes list;
        for (const auto& one :
             {extension(basicConstraintsOid, true, basicConstraintsValue),
              extension(keyUsageOid, true, keyUsageValue), extension(extKeyUsageOid, false, extKeyUsageValue),
              extension(subjectAltNameOid, false, subjectAltNameValue())})
            list.insert(list.end(), one.begin(), one.end());
        // The list order must match the order of the addExtension calls in make, because validate
        // compares the certificate's whole extensions element, outer 0xA3 wrapper included,
        // against this block.
        return tlv(0xA3, tlv(0x30, list));
    }();
    return block;
}

// Deleters for unique_ptr, so each libcrypto object is freed on every exit from make and
// addExtension, including the throws from require.
struct X509Deleter {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PKeyDeleter {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct ExtensionDeleter {
    void operator()(X509_EXTENSION* e) const noexcept { X509_EXTENSION_free(e); }
};
struct OctetsDeleter {
    void operator()(ASN1_OCTET_STRING* s) const noexcept { ASN1_OCTET_STRING_free(s); }
};
struct BigNumDeleter {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct IntegerDeleter {
    void operator()(ASN1_INTEGER* i) const noexcept { ASN1_INTEGER_free(i); }
};

// Turns a libcrypto failure return into the profile error.
void require(bool ok) {
    if (!ok)
        invalid();
}

// The value goes into a fresh octet string, which is wrapped as an extension by NID; position -1
// appends it after those already added, which is why make's call order decides the output order.
void addExtension(X509* certificate, int nid, bool critical, std::span<const std::uint8_t> value) {
    std::unique_ptr<ASN1_OCTET_STRING, OctetsDeleter> octets(ASN1_OCTET_STRING_new());
    require(octets && ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())) == 1);
    std::unique_ptr<X509_EXTENSION, ExtensionDeleter> ext(
        X509_EXTENSION_create_by_NID(nullptr, nid, critical ? 1 : 0, octets.get()));
    require(ext && X509_add_ext(certificate, ext.get(), -1) == 1);
}

// seconds becomes whole days rounded toward negative infinity before the year check. For example,
// 86,400 gives day 1, -1 gives day -1, -86,400 also gives day -1 and -86,401 gives day -2.
void setTime(ASN1_TIME* field, std::int64_t seconds) {
    // ASN1_TIME_set chooses UTCTime for 1950 to 2049 and GeneralizedTime otherwise; years beyond
    // 9999 (or before year 0) fail and are refused.
    const auto days = seconds >= 0 ? seconds / 86'400 : -((-seconds + 86'399) / 86'400);
    const auto year = DERReader::civilFromDays(days).year;
    require(year >= 0 && year <= 9999);
    require(ASN1_TIME_set(field, static_cast<time_t>(seconds)) != nullptr);
}

// An AlgorithmIdentifier: an OID and at most one more element, both discarded; its encoding is kept.
std::span<const std::uint8_t> readAlgorithmIdentifier(const DERNode& node) {
    // Only the outer shape is checked here; the OID's value and the optional second element are
    // covered by the caller's byte comparison of the returned encoding.
    if (!node.isUniversal(DERNode::sequenceTag, true)) {
        throw DERReaderError(DERReaderError::Code::unexpectedFieldType, "unexpected DER field type");
    }
    DERReader::Sequence elements(node);
    const auto oid = elements.next();
    if (!oid || !oid->isUniversal(DERNode::oidTag, false)) {
        throw DERReaderError(DERReaderError::Code::unexpectedFieldType, "unexpected DER field type");
    }
    elements.next();
    elements.finish();
    return node.encoding;
}

// A missing element, or a time the reader cannot turn into seconds, is a profile error rather than
// a DER error.
std::int64_t readTime(std::optional<DERNode> node) {
    if (!node)
        invalid();
    const auto seconds = DERReader::time(*node);
    if (!seconds)
        invalid();
    return *seconds;
}

// The four-iterator form compares lengths as well, so a span that is a prefix of the other does
// not count as equal.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A shape mismatch throws the reader's unexpectedFieldType, so callers see a DER error here rather
// than a profile error.
void requireSequence(const DERNode& node) {
    if (!node.isUniversal(DERNode::sequenceTag, true)) {
        throw DERReaderError(DERReaderError::Code::unexpectedFieldType, "unexpected DER field type");
    }
}

}  // namespace

// The accessors return the very tables validate compares against.
std::span<const std::uint8_t> QUICCertificate::expectedName() {
    return nameBytes;
}
std::span<const std::uint8_t> QUICCertificate::expectedSignatureAlgorithm() {
    return signatureAlgorithmBytes;
}
std::span<const std::uint8_t> QUICCertificate::expectedPublicKeyAlgorithm() {
    return publicKeyAlgorithmBytes;
}
std::span<const std::uint8_t> QUICCertificate::expectedExtensions() {
    return extensionsBlock();
}

// Built from the key's X9.63 point, so one key always gives the same bytes; validate hashes this
// rebuilt encoding rather than the bytes found in the certificate.
std::vector<std::uint8_t> QUICCertificate::subjectPublicKeyInfo(const platform::P256PublicKey& key) {
    const auto point = key.x963();
    // The leading zero is the bit string's count of unused bits, which is zero because the point
    // fills whole bytes.
    Bytes bits{0x00};
    bits.insert(bits.end(), point.begin(), point.end());
    Bytes content(std::begin(publicKeyAlgorithmBytes), std::end(publicKeyAlgorithmBytes));
    const Bytes bitString = tlv(0x03, bits);
    content.insert(content.end(), bitString.begin(), bitString.end());
    return tlv(0x30, content);
}

std::vector<std::uint8_t> QUICCertificate::make(const platform::P256SigningKey& key,
                                                std::int64_t notValidBefore, std::int64_t notValidAfter) {
    // The signing key arrives as PKCS#8 DER and is decoded into libcrypto's key type; d2i advances
    // the pointer it is given, so a separate cursor is passed.
    const auto pkcs8 = key.pkcs8Der();
    const unsigned char* cursor = pkcs8.view().data();
    std::unique_ptr<EVP_PKEY, PKeyDeleter> pkey(
        d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(pkcs8.view().size())));
    require(pkey != nullptr);

    std::unique_ptr<X509, X509Deleter> certificate(X509_new());
    // X509_VERSION_3 is encoded as the integer 2, the only version validate accepts.
    require(certificate && X509_set_version(certificate.get(), X509_VERSION_3) == 1);

    // Serial: 20 random bytes read as an unsigned number, so it is positive and minimally encoded.
    std::array<std::uint8_t, 20> random{};
    platform::SecureRandom::fillBytes(random);
    // BN_bin2bn reads the bytes big-endian, so leading zero bytes only shorten the encoded serial.
    std::unique_ptr<BIGNUM, BigNumDeleter> serialNumber(BN_bin2bn(random.data(), random.size(), nullptr));
    require(serialNumber != nullptr);
    std::unique_ptr<ASN1_INTEGER, IntegerDeleter> serial(BN_to_ASN1_INTEGER(serialNumber.get(), nullptr));
    require(serial && X509_set_serialNumber(certificate.get(), serial.get()) == 1);

    // The same name object becomes both subject and issuer. That makes the certificate self-signed
    // and lets validate compare both against one table.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    require(X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1);
    require(X509_set_issuer_name(certificate.get(), name) == 1);
    setTime(X509_getm_notBefore(certificate.get()), notValidBefore);
    setTime(X509_getm_notAfter(certificate.get()), notValidAfter);
    require(X509_set_pubkey(certificate.get(), pkey.get()) == 1);

    // This call order fixes the extension order in the output and must stay the order of the list
    // in extensionsBlock.
    addExtension(certificate.get(), NID_basic_constraints, true, basicConstraintsValue);
    addExtension(certificate.get(), NID_key_usage, true, keyUsageValue);
    addExtension(certificate.get(), NID_ext_key_usage, false, extKeyUsageValue);
    addExtension(certificate.get(), NID_subject_alt_name, false, subjectAltNameValue());

    // The certificate is signed with the key whose public half was set above, so validate can
    // check the signature with the certificate's own key.
    require(X509_sign(certificate.get(), pkey.get(), EVP_sha256()) > 0);
    unsigned char* encoded = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself; its bytes are copied out
    // and the buffer is released with OPENSSL_free.
    const int length = i2d_X509(certificate.get(), &encoded);
    require(length > 0 && encoded != nullptr);
    Bytes der(encoded, encoded + length);
    OPENSSL_free(encoded);
    return der;
}

// Every element is read in the order the structure fixes, and all reading ends before any profile
// comparison. Malformed input therefore fails with the reader's error even when it would also
// break the profile.
QUICCertificate::Contents QUICCertificate::validate(std::span<const std::uint8_t> der) {
    const DERNode root = DERReader::parseRoot(der);
    requireSequence(root);
    DERReader::Sequence outer(root);
    const auto tbs = outer.next();
    if (!tbs)
        invalid();
    requireSequence(*tbs);
    const auto outerAlgorithm = outer.next();
    if (!outerAlgorithm)
        invalid();
    const auto signatureAlgorithm = readAlgorithmIdentifier(*outerAlgorithm);
    const auto signatureNode = outer.next();
    if (!signatureNode)
        throw DERReaderError(DERReaderError::Code::unexpectedFieldType, "missing signature");
    const auto signature = DERReader::bitStringBytes(*signatureNode);
    outer.finish();

    DERReader::Sequence fields(*tbs);
    std::uint64_t version = 0;
    // The version is an optional explicit element. When it is absent, version stays 0 and the
    // version check below refuses the certificate; an explicit 0 is refused at once, because DER
    // forbids encoding a default.
    if (auto first = fields.peek(); first && first->is(DERNode::TagClass::contextSpecific, 0, true)) {
        fields.next();
        DERReader::Sequence wrapped(*first);
        const auto value = wrapped.next();
        if (!value)
            throw DERReaderError(DERReaderError::Code::malformed, "empty explicit version");
        wrapped.finish();
        version = DERReader::smallInteger(*value);
        if (version == 0) {
            throw DERReaderError(DERReaderError::Code::explicitDefaultValue,
                                 "explicitly encoded default version");
        }
    }
    // The serial must be an integer, but its value is not checked, since the profile leaves it
    // free.
    const auto serial = fields.next();
    if (!serial || !serial->isUniversal(DERNode::integerTag, false)) {
        throw DERReaderError(DERReaderError::Code::unexpectedFieldType, "missing serial number");
    }
    const auto tbsAlgorithmNode = fields.next();
    if (!tbsAlgorithmNode)
        invalid();
    const auto tbsSignatureAlgorithm = readAlgorithmIdentifier(*tbsAlgorithmNode);
    const auto issuer = fields.next();
    if (!issuer)
        invalid();
    const auto validity = fields.next();
    if (!validity)
        invalid();
    requireSequence(*validity);
    DERReader::Sequence times(*validity);
    const std::int64_t notValidBefore = readTime(times.next());
    const std::int64_t notValidAfter = readTime(times.next());
    times.finish();
    const auto subject = fields.next();
    if (!subject)
        invalid();
    const auto keyInfo = fields.next();
    if (!keyInfo)
        invalid();
    requireSequence(*keyInfo);
    DERReader::Sequence keyInfoFields(*keyInfo);
    const auto keyAlgorithmNode = keyInfoFields.next();
    if (!keyAlgorithmNode)
        invalid();
    const auto publicKeyAlgorithm = readAlgorithmIdentifier(*keyAlgorithmNode);
    const auto keyNode = keyInfoFields.next();
    if (!keyNode)
        invalid();
    const auto publicKeyBytes = DERReader::bitStringBytes(*keyNode);
    keyInfoFields.finish();
    // Optional unique identifiers, tag 1 then tag 2, are checked to hold a bit string and then
    // skipped; make never writes them.
    for (std::uint8_t uniqueIdentifier : {1, 2}) {
        if (auto node = fields.peek();
            node && node->is(DERNode::TagClass::contextSpecific, uniqueIdentifier, true)) {
            fields.next();
            DERReader::Sequence wrapped(*node);
            const auto bits = wrapped.next();
            if (!bits)
                throw DERReaderError(DERReaderError::Code::malformed, "empty unique identifier");
            wrapped.finish();
            if (!bits->isUniversal(DERNode::bitStringTag, false)) {
                throw DERReaderError(DERReaderError::Code::unexpectedFieldType, "unexpected DER field type");
            }
        }
    }
    // An absent extensions element comes back empty and is refused by the profile check below.
    const auto extensions = fields.next();
    fields.finish();

    // From here on every check is a profile check; version 2 is what X509_VERSION_3 encodes in
    // make.
    if (version != 2)
        invalid();
    // Subject and issuer are compared as whole encodings, so any other string type or extra
    // attribute fails.
    if (!equal(subject->encoding, nameBytes) || !equal(issuer->encoding, nameBytes))
        invalid();
    if (!equal(tbsSignatureAlgorithm, signatureAlgorithmBytes) ||
        !equal(signatureAlgorithm, signatureAlgorithmBytes))
        invalid();
    // The extensions must match the block exactly, so their order, criticality and values are all
    // fixed, and a certificate with one more extension fails.
    if (!extensions || !equal(extensions->encoding, extensionsBlock()))
        invalid();
    if (!equal(publicKeyAlgorithm, publicKeyAlgorithmBytes))
        invalid();
    // An empty result from parsing the key bytes is a profile error.
    const auto publicKey = platform::P256PublicKey::parse(publicKeyBytes);
    if (!publicKey)
        invalid();
    // The signature is converted only to confirm its DER form; the result is discarded, and a
    // CryptoError becomes the profile error.
    try {
        (void)platform::P256Signature::derToRaw(signature);
    } catch (const platform::CryptoError&) {
        invalid();
    }
    // The signature is checked over the signed part exactly as received, not over a re-encoding of
    // it.
    if (!publicKey->verify(tbs->encoding, signature))
        invalid();
    // Equal times are refused, so notValidBefore must be strictly earlier.
    if (notValidBefore >= notValidAfter)
        invalid();
    // With maximumLifetimeSeconds at 31,536,000, times 0 and 31,536,000 pass, while 0 and
    // 31,536,001 fail.
    if (notValidAfter - notValidBefore > maximumLifetimeSeconds)
        invalid();

    Contents contents;
    contents.publicKey = publicKey->x963();
    // Hashes the SubjectPublicKeyInfo rebuilt from the parsed key, so the digest depends only on
    // the key.
    contents.publicKeySHA256 = platform::Sha256::hash(subjectPublicKeyInfo(*publicKey));
    contents.notValidBefore = notValidBefore;
    contents.notValidAfter = notValidAfter;
    return contents;
}

}  // namespace kestrand
