/*
 * Tests the pairing session cryptography: a transcript hash over the invitation and both hellos, a
 * channel key from an X25519 exchange mixed with the invitation's bootstrap key and that
 * transcript, and everything derived from the pair. That covers the verification code,
 * confirmations, sealing of the credential and the sync record, and the receipt and completion
 * MACs. Golden values pin each step to fixed hex. The other tests check that each input, flag,
 * role and byte is bound. NearbyPairing runs both sides in one process and passes every message
 * through the codec, so the checks also hold after decoding.
 */
#include <gtest/gtest.h>

#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/framed/PairingMessageCodec.hpp"
#include "olvista/framed/PairingSessionSecurity.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/X25519.hpp"
#include "tests/fakes/DeterministicRandom.hpp"
#include "tests/olvista/framed/PairingTestSupport.hpp"
#include "tests/support/SecretResidue.hpp"

namespace olvista {
namespace {

using namespace pairingtest;
namespace Security = PairingSessionSecurity;
using Role = PairingConfirmationRole;
using CryptoCode = platform::CryptoError::Code;

// The golden exchange's inputs.
struct GoldenExchange {
    // All inputs are fixed so every derived value can be compared to a golden hex string; changing
    // any one breaks the golden test.
    PairingInvitation invitation = goldenInvitation();
    std::string clientName = "  Travel tablet\n";  // enters the transcript trimmed
    std::string clientIdentifier = std::string(pairinggolden::clientIdentifier);
    // Both nonces are 32 bytes, each filled with a single repeated value.
    std::vector<std::uint8_t> clientNonce = std::vector<std::uint8_t>(32, 0x11);
    std::vector<std::uint8_t> hostNonce = std::vector<std::uint8_t>(32, 0x22);
    std::vector<std::uint8_t> clientPrivate = goldenBytes(pairinggolden::clientEphemeralPrivateKey);
    std::vector<std::uint8_t> hostPrivate = goldenBytes(pairinggolden::hostEphemeralPrivateKey);
    std::vector<std::uint8_t> clientPublic = goldenBytes(pairinggolden::clientEphemeralPublicKey);
    std::vector<std::uint8_t> hostPublic = goldenBytes(pairinggolden::hostEphemeralPublicKey);

    // Feeds the inputs in the fixed order the transcript expects: invitation, client name, client
    // identifier, client nonce, client key, host nonce, host key.
    Security::TranscriptHash transcript() const {
        return Security::transcriptHash(invitation, clientName, clientIdentifier, clientNonce, clientPublic,
                                        hostNonce, hostPublic);
    }
};

// The credential of the golden exchange, signed with the golden signature.
PairingCredential goldenCredential() {
    // Fixed fields and a fixed signature make the receipt and completion MACs reproducible.
    // Changing any field, including the signature, changes both MACs.
    return PairingCredential{
        .version = 1,
        .hostName = "Study Mac",
        .hostIdentifier = std::string(pairinggolden::hostIdentifier),
        .hostPublicKey = publicKeyBytes(hostKey()),
        .clientName = "Travel tablet",
        .clientIdentifier = std::string(pairinggolden::clientIdentifier),
        .sharedSecret = platform::SecureBytes(sequence(0xA0, 32)),
        .issuedAt = Date{787655000.25},
        .signature = goldenBytes(pairinggolden::credentialSignature),
    };
}

TEST(PairingSessionSecurityTest, GoldenExchangeMatchesTheIndependentValues) {
    const GoldenExchange exchange;
    // Checks that the golden private key really gives the golden public key, so the fixed pair is
    // consistent.
    EXPECT_EQ(toHex(platform::X25519::publicKey(exchange.clientPrivate)),
              pairinggolden::clientEphemeralPublicKey);
    const auto transcript = exchange.transcript();
    EXPECT_EQ(toHex(transcript), pairinggolden::transcriptHash);
    // The transcript is the same whether it is built from the whole invitation or from its session
    // descriptor.
    EXPECT_EQ(Security::transcriptHash(exchange.invitation.sessionDescriptor(), exchange.clientName,
                                       exchange.clientIdentifier, exchange.clientNonce, exchange.clientPublic,
                                       exchange.hostNonce, exchange.hostPublic),
              transcript);
    EXPECT_EQ(toHex(Security::hostIdentityPayload(transcript)), pairinggolden::hostIdentityPayload);

    const auto bootstrap = exchange.invitation.bootstrapKey.view();
    const auto clientChannel =
        Security::channelKey(exchange.clientPrivate, exchange.hostPublic, bootstrap, transcript);
    const auto hostChannel =
        Security::channelKey(exchange.hostPrivate, exchange.clientPublic, bootstrap, transcript);
    EXPECT_EQ(toHex(clientChannel.view()), pairinggolden::channelKey);
    // Each side mixes its own private key with the other's public key, and both reach the same
    // channel key.
    EXPECT_EQ(clientChannel, hostChannel);

    EXPECT_EQ(Security::verificationCode(clientChannel.view(), transcript), pairinggolden::verificationCode);
    EXPECT_EQ(
        toHex(Security::confirmation(true, Role::client, clientChannel.view(), transcript).authenticator),
        pairinggolden::clientConfirmation);
    EXPECT_EQ(
        toHex(Security::confirmation(false, Role::host, clientChannel.view(), transcript).authenticator),
        pairinggolden::hostRefusal);

    const auto credential = goldenCredential();
    // The golden receipt is only meaningful over a credential that passes its own checks.
    ASSERT_TRUE(credential.isValid());
    EXPECT_EQ(toHex(Security::credentialReceipt(credential, clientChannel.view(), transcript).authenticator),
              pairinggolden::credentialReceipt);
    const auto completion = Security::credentialCompletion(credential, clientChannel.view(), transcript);
    EXPECT_EQ(toHex(completion.authenticator), pairinggolden::credentialCompletion);
    // credentialCompletion leaves the sealed sync record empty; a caller attaches one afterwards,
    // as the full pairing test does.
    EXPECT_EQ(completion.sealedPairingSync, std::nullopt);
}

TEST(PairingSessionSecurityTest, DeviceNamesAreTrimmedAndCutAtCharacterBoundaries) {
    const std::string combiningE = "e\u0301";      // 3 bytes, one character
    const std::string family = "👨\u200d👩\u200d👧";  // 18 bytes, one character
    // Names are trimmed of ASCII and Unicode whitespace, then cut to at most 80 bytes without
    // splitting a character. For example, 79 'a' plus the 2-byte é would end at byte 81, so the é
    // is dropped whole; 62 'a' plus the 18-byte family ends at byte 80 and is kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Travel tablet", "Travel tablet"},
        {" \t\r\n Travel  tablet \u00a0\u3000\u2028", "Travel  tablet"},
        {"   ", ""},
        {"", ""},
        {std::string(80, 'a'), std::string(80, 'a')},
        {std::string(81, 'a'), std::string(80, 'a')},
        {std::string(79, 'a') + "é", std::string(79, 'a')},         // é would end at byte 81
        {std::string(78, 'a') + "é", std::string(78, 'a') + "é"},   // ends at byte 80
        {std::string(78, 'a') + combiningE, std::string(78, 'a')},  // not split after the "e"
        {std::string(62, 'a') + family + "b", std::string(62, 'a') + family},
        {std::string(63, 'a') + family, std::string(63, 'a')},
        {"  " + std::string(80, 'a') + "b  ", std::string(80, 'a')},  // trimmed first, then cut
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(Security::normalizedDeviceName(input), expected);
    }
}

TEST(PairingSessionSecurityTest, EveryTranscriptInputChangesCodeAndAuthenticators) {
    const GoldenExchange golden;
    const auto transcript = golden.transcript();
    // The reference channel and host confirmation come from the unchanged golden inputs.
    const auto channel = Security::channelKey(golden.clientPrivate, golden.hostPublic,
                                              golden.invitation.bootstrapKey.view(), transcript);
    const auto hostConfirmation = Security::confirmation(true, Role::host, channel.view(), transcript);

    const std::vector<std::pair<const char*, std::function<void(GoldenExchange&)>>> changes = {
        {"invitation identifier", [](auto& e) { e.invitation.invitationIdentifier += "x"; }},
        {"host identifier", [](auto& e) { e.invitation.hostIdentifier[5] ^= 1; }},
        {"host public key", [](auto& e) { e.invitation.hostPublicKey[64] ^= 1; }},
        {"client name", [](auto& e) { e.clientName = "Travel tablet 2"; }},
        {"client identifier", [](auto& e) { e.clientIdentifier[10] ^= 1; }},
        {"client nonce", [](auto& e) { e.clientNonce[31] ^= 0x80; }},
        {"client key", [](auto& e) { e.clientPublic[0] ^= 1; }},
        {"host nonce", [](auto& e) { e.hostNonce[0] ^= 1; }},
        {"host key", [](auto& e) { e.hostPublic[15] ^= 1; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        GoldenExchange other;
        // Each change alters exactly one transcript input of a fresh golden exchange.
        change(other);
        const auto otherTranscript = other.transcript();
        EXPECT_NE(otherTranscript, transcript);
        // The channel is derived with the golden keys and only the altered transcript, so any
        // difference in code or confirmation comes from the transcript alone.
        const auto otherChannel = Security::channelKey(
            golden.hostPrivate, golden.clientPublic, golden.invitation.bootstrapKey.view(), otherTranscript);
        EXPECT_NE(Security::verificationCode(otherChannel.view(), otherTranscript),
                  pairinggolden::verificationCode);
        // The golden host confirmation must fail under the altered transcript and its channel.
        EXPECT_FALSE(Security::verify(hostConfirmation, Role::host, otherChannel.view(), otherTranscript));
    }
    // The host name and the bootstrap key stay out of the transcript; the bootstrap key still
    // changes the channel.
    GoldenExchange renamed;
    renamed.invitation.hostName = "Renamed";
    // Renaming the host leaves the transcript unchanged.
    EXPECT_EQ(renamed.transcript(), transcript);
    // A different bootstrap key with the same keys and transcript still gives a different channel,
    // so the confirmation fails.
    const auto otherBootstrap = sequence(0x01, 32);
    const auto otherChannel =
        Security::channelKey(golden.clientPrivate, golden.hostPublic, otherBootstrap, transcript);
    EXPECT_NE(otherChannel, channel);
    EXPECT_FALSE(Security::verify(hostConfirmation, Role::host, otherChannel.view(), transcript));
}

TEST(PairingSessionSecurityTest, CodesAreSixDigitsWithLeadingZerosKept) {
    const GoldenExchange exchange;
    // The channel is an arbitrary 32-byte value, not a derived one; only the format of the code is
    // under test.
    const auto channel = sequence(0x33, 32);
    auto transcript = exchange.transcript();
    std::size_t leadingZeroGroups = 0;
    for (std::uint32_t round = 0; round < 3'000; ++round) {
        // Writing the round into the first two transcript bytes gives 3,000 different transcripts.
        transcript[0] = static_cast<std::uint8_t>(round);
        transcript[1] = static_cast<std::uint8_t>(round >> 8);
        const std::string code = Security::verificationCode(channel, transcript);
        // A code is three digits, a space, then three digits: seven characters.
        ASSERT_EQ(code.size(), 7u);
        ASSERT_EQ(code[3], ' ');
        for (const std::size_t index : {0u, 1u, 2u, 4u, 5u, 6u}) {
            ASSERT_TRUE(code[index] >= '0' && code[index] <= '9') << code;
        }
        leadingZeroGroups += code.starts_with("00") ? 1 : 0;
    }
    // A code that starts with "00" proves the number is padded with zeros, not printed shorter.
    EXPECT_GT(leadingZeroGroups, 0u);  // about 30 in 3,000
}

TEST(PairingSessionSecurityTest, ConfirmationsAuthenticateFlagAndRole) {
    const GoldenExchange exchange;
    const auto transcript = exchange.transcript();
    const auto channel = Security::channelKey(exchange.clientPrivate, exchange.hostPublic,
                                              exchange.invitation.bootstrapKey.view(), transcript);
    const auto refusal = Security::confirmation(false, Role::client, channel.view(), transcript);
    // A refusal still verifies under its own role, so a "no" is authenticated just like a "yes".
    EXPECT_TRUE(Security::verify(refusal, Role::client, channel.view(), transcript));  // authentic "no"
    // Verifying under the other role fails, so a client confirmation cannot be passed off as the
    // host's.
    EXPECT_FALSE(Security::verify(refusal, Role::host, channel.view(), transcript));

    auto flipped = refusal;
    // Flipping the flag without a new authenticator fails, so the flag is inside the MAC.
    flipped.matches = true;
    EXPECT_FALSE(Security::verify(flipped, Role::client, channel.view(), transcript));
    auto relabelled = refusal;
    // Changing the stated role fails too, even when the verifier expects the new role.
    relabelled.role = Role::host;
    EXPECT_FALSE(Security::verify(relabelled, Role::host, channel.view(), transcript));
    // Every single-bit change of the authenticator is rejected.
    for (std::size_t index = 0; index < refusal.authenticator.size(); ++index) {
        auto altered = refusal;
        altered.authenticator[index] ^= 0x01;
        EXPECT_FALSE(Security::verify(altered, Role::client, channel.view(), transcript)) << index;
    }
    auto shortened = refusal;
    // A shortened authenticator is rejected rather than compared as a prefix.
    shortened.authenticator.pop_back();
    EXPECT_FALSE(Security::verify(shortened, Role::client, channel.view(), transcript));
}

TEST(PairingSessionSecurityTest, ChannelKeyRefusesMalformedPeerKeys) {
    const GoldenExchange exchange;
    const auto transcript = exchange.transcript();
    const auto bootstrap = exchange.invitation.bootstrapKey.view();
    expectCode<platform::CryptoError>(CryptoCode::invalidKey, [&] {
        // A peer key of 31 bytes, one short of a 32-byte X25519 key, is refused with invalidKey.
        Security::channelKey(exchange.clientPrivate, std::vector<std::uint8_t>(31, 9), bootstrap, transcript);
    });
    // A point of small order would give every eavesdropper the same shared secret.
    expectCode<platform::CryptoError>(CryptoCode::invalidKey, [&] {
        Security::channelKey(exchange.clientPrivate, std::vector<std::uint8_t>(32, 0), bootstrap, transcript);
    });
}

TEST(PairingSessionSecurityTest, SealedDataOpensOnlyUnchangedUnderItsOwnChannel) {
    const GoldenExchange exchange;
    const auto transcript = exchange.transcript();
    const auto channel = Security::channelKey(exchange.clientPrivate, exchange.hostPublic,
                                              exchange.invitation.bootstrapKey.view(), transcript);
    const auto credential = goldenCredential();
    platform::DeterministicRandom random;
    // This overload takes the random source from which the sealing nonce is drawn.
    const auto sealed = Security::seal(credential, channel.view(), transcript, random);
    EXPECT_EQ(Security::open(sealed, channel.view(), transcript), credential);
    // A second seal draws new bytes from the same source, so the output differs from the first
    // seal.
    EXPECT_NE(Security::seal(credential, channel.view(), transcript, random), sealed);  // fresh nonce

    // Flipping any byte of the sealed data, in whatever region, fails authentication.
    for (std::size_t index = 0; index < sealed.sealedData.size(); ++index) {
        auto altered = sealed;
        altered.sealedData[index] ^= 0x04;
        expectCode<platform::CryptoError>(CryptoCode::authenticationFailed,
                                          [&] { Security::open(altered, channel.view(), transcript); });
    }
    auto otherTranscript = transcript;
    // The transcript enters the sealing, so the same data opens only under the transcript it was
    // sealed with.
    otherTranscript[0] ^= 1;
    expectCode<platform::CryptoError>(CryptoCode::authenticationFailed,
                                      [&] { Security::open(sealed, channel.view(), otherTranscript); });
    // A sync record is sealed under its own subkey, so a credential does not open as one.
    expectCode<platform::CryptoError>(CryptoCode::authenticationFailed, [&] {
        Security::openPairingSync(sealed.sealedData, channel.view(), transcript);
    });

    const auto sealedSync = Security::sealPairingSync(goldenSyncRecord(), channel.view(), transcript, random);
    EXPECT_EQ(Security::openPairingSync(sealedSync, channel.view(), transcript), goldenSyncRecord());
    for (std::size_t index = 0; index < sealedSync.size(); ++index) {
        auto altered = sealedSync;
        altered[index] ^= 0x40;
        expectCode<platform::CryptoError>(CryptoCode::authenticationFailed, [&] {
            Security::openPairingSync(altered, channel.view(), transcript);
        });
    }
    // 27 bytes is too short to be a sealed sync record and is refused before any authentication.
    expectCode<platform::CryptoError>(CryptoCode::invalidLength, [&] {
        Security::openPairingSync(std::vector<std::uint8_t>(27), channel.view(), transcript);
    });

    expectCode<platform::CryptoError>(CryptoCode::invalidLength, [&] {
        Security::open(PairingEncryptedCredential{std::vector<std::uint8_t>(27)}, channel.view(), transcript);
    });
    expectCode<platform::CryptoError>(CryptoCode::authenticationFailed, [&] {
        // 28 bytes passes the length check and fails only at authentication, so 28 is the shortest
        // length that reaches authentication.
        Security::open(PairingEncryptedCredential{std::vector<std::uint8_t>(28)}, channel.view(), transcript);
    });
}

// The sealed records' JSON is written and read only in buffers that wipe themselves: once the
// records are gone, no copy of either secret's text is left anywhere in the process.
TEST(PairingSessionSecurityTest, SealingAndOpeningLeaveNoCopyOfTheSecretsText) {
    const GoldenExchange exchange;
    const auto transcript = exchange.transcript();
    const auto channel = Security::channelKey(exchange.clientPrivate, exchange.hostPublic,
                                              exchange.invitation.bootstrapKey.view(), transcript);
    auto credential = goldenCredential();
    // Replaces each golden secret with distinct bytes so its text is recognisable when memory is
    // searched.
    credential.sharedSecret = distinctSecret(0x3C);
    auto record = goldenSyncRecord();
    record.secret = distinctSecret(0x5E);
    // The search patterns are built from each secret's base64 text.
    const std::vector<testsupport::MaskedText> texts{
        testsupport::MaskedText::base64Tail("shared secret", credential.sharedSecret.view(), 24),
        testsupport::MaskedText::base64Tail("sync secret", record.secret.view(), 24),
    };
    {
        platform::DeterministicRandom random;
        const auto sealed = Security::seal(credential, channel.view(), transcript, random);
        EXPECT_TRUE(Security::open(sealed, channel.view(), transcript) == credential);
        const auto sealedSync = Security::sealPairingSync(record, channel.view(), transcript, random);
        EXPECT_TRUE(Security::openPairingSync(sealedSync, channel.view(), transcript) == record);
    }
    // An empty list means no pattern was found anywhere in the process's memory.
    EXPECT_EQ(testsupport::findInOwnMemory(texts), std::vector<std::string>{});
}

TEST(PairingSessionSecurityTest, ReceiptAndCompletionAreBoundToTheWholeCredential) {
    const GoldenExchange exchange;
    const auto transcript = exchange.transcript();
    const auto channel = Security::channelKey(exchange.clientPrivate, exchange.hostPublic,
                                              exchange.invitation.bootstrapKey.view(), transcript);
    const auto credential = goldenCredential();
    const auto receipt = Security::credentialReceipt(credential, channel.view(), transcript);
    auto completion = Security::credentialCompletion(credential, channel.view(), transcript);
    // Both are checked against the very credential they were made over.
    EXPECT_TRUE(Security::verify(receipt, credential, channel.view(), transcript));
    EXPECT_TRUE(Security::verify(completion, credential, channel.view(), transcript));
    // The two MACs differ even over the same binding.
    EXPECT_NE(receipt.authenticator, completion.authenticator);
    // Attaching a sealed sync record does not break the completion, so its MAC does not cover that
    // field.
    completion.sealedPairingSync = std::vector<std::uint8_t>(40, 7);
    EXPECT_TRUE(Security::verify(completion, credential, channel.view(), transcript));

    auto resigned = credential.copy();
    // The re-signed credential is still valid and differs only in its signature, so its failing
    // shows the MACs cover the signature bytes.
    resigned.signature = hostKey().sign(resigned.signingPayload().view());
    ASSERT_TRUE(resigned.isValid());
    EXPECT_FALSE(Security::verify(receipt, resigned, channel.view(), transcript));
    EXPECT_FALSE(Security::verify(completion, resigned, channel.view(), transcript));
    auto renamed = credential.copy();
    // Changing any other field, here the client name, also breaks the receipt.
    renamed.clientName = "Other";
    EXPECT_FALSE(Security::verify(receipt, renamed, channel.view(), transcript));
    // Flips a bit in each of the first 32 bytes of both authenticators.
    for (std::size_t index = 0; index < 32; ++index) {
        auto alteredReceipt = receipt;
        alteredReceipt.authenticator[index] ^= 0x10;
        EXPECT_FALSE(Security::verify(alteredReceipt, credential, channel.view(), transcript));
        auto alteredCompletion = completion;
        alteredCompletion.authenticator[index] ^= 0x10;
        EXPECT_FALSE(Security::verify(alteredCompletion, credential, channel.view(), transcript));
    }
}

// Both sides of a nearby pairing in one process, each message passed through the stream codec.
class NearbyPairing {
public:
    // The descriptor is the client's view of the invitation or sync record. The host passes its
    // own descriptor to hostHello, so the two views can differ.
    explicit NearbyPairing(PairingSessionDescriptor descriptor, bool requestsPairingSync)
        : descriptor_(std::move(descriptor)), requestsPairingSync_(requestsPairingSync) {}

    // Encodes and decodes a message so every step works on what the other side would really
    // receive; the test fails unless exactly one message comes out.
    static PairingMessage carried(const PairingMessage& message) {
        PairingMessageCodec::Decoder decoder;
        auto messages = decoder.feed(PairingMessageCodec::encode(message));
        EXPECT_EQ(messages.size(), 1u);
        return std::move(messages.at(0));
    }

    // Draws the client key pair and nonce from random_ and keeps them for clientReceives. The sync
    // flag is sent as true or left absent, never as false.
    PairingMessage::ClientHello clientHello() {
        clientKeys_ = platform::X25519::generate(random_);
        clientNonce_ = random_.bytes(PairingVerification::nonceByteCount);
        const auto message = carried(
            PairingMessage::ClientHello{descriptor_.invitationIdentifier,
                                        clientName_,
                                        clientIdentifier_,
                                        clientNonce_,
                                        {clientKeys_.publicKey.begin(), clientKeys_.publicKey.end()},
                                        requestsPairingSync_ ? std::optional<bool>(true) : std::nullopt});
        return *message.getIf<PairingMessage::ClientHello>();
    }

    // Builds the host transcript from the hello fields as received plus a fresh host nonce and
    // key, derives the host channel, and signs the identity payload with hostKey(). Each call
    // overwrites the host keys, transcript and channel.
    PairingMessage::HostHello hostHello(const PairingMessage::ClientHello& hello,
                                        const PairingSessionDescriptor& hostSide) {
        hostKeys_ = platform::X25519::generate(random_);
        const auto hostNonce = random_.bytes(PairingVerification::nonceByteCount);
        const std::vector<std::uint8_t> hostPublic(hostKeys_.publicKey.begin(), hostKeys_.publicKey.end());
        hostTranscript_ =
            Security::transcriptHash(hostSide, hello.clientName, hello.clientIdentifier, hello.nonce,
                                     hello.ephemeralPublicKey, hostNonce, hostPublic);
        hostChannel_ = Security::channelKey(hostKeys_.privateKey.view(), hello.ephemeralPublicKey,
                                            hostSide.bootstrapKey.view(), hostTranscript_);
        const auto message = carried(PairingMessage::HostHello{
            hostNonce, hostPublic, hostKey().sign(Security::hostIdentityPayload(hostTranscript_))});
        return *message.getIf<PairingMessage::HostHello>();
    }

    // The client's checks of the host hello; false when the host proof fails.
    bool clientReceives(const PairingMessage::HostHello& hello) {
        const std::vector<std::uint8_t> clientPublic(clientKeys_.publicKey.begin(),
                                                     clientKeys_.publicKey.end());
        // The client hashes its own stored name, identifier, nonce and key, not the host's echo of
        // them, so any change to the client hello in transit changes the transcript.
        clientTranscript_ =
            Security::transcriptHash(descriptor_, clientName_, clientIdentifier_, clientNonce_, clientPublic,
                                     hello.nonce, hello.ephemeralPublicKey);
        // The signature is checked against the host public key named in the client's descriptor,
        // so a signature by any other key fails.
        if (!HostPublicIdentity::verify(hello.identitySignature,
                                        Security::hostIdentityPayload(clientTranscript_),
                                        descriptor_.hostPublicKey)) {
            // On failure the transcript has already been replaced but the channel keeps its
            // previous value.
            return false;
        }
        // The channel is derived only after the host proof passes.
        clientChannel_ = Security::channelKey(clientKeys_.privateKey.view(), hello.ephemeralPublicKey,
                                              descriptor_.bootstrapKey.view(), clientTranscript_);
        return true;
    }

    // Only meaningful after clientReceives has returned true; before that the channel and
    // transcript are empty or stale.
    std::string clientCode() const {
        return Security::verificationCode(clientChannel_.view(), clientTranscript_);
    }
    std::string hostCode() const { return Security::verificationCode(hostChannel_.view(), hostTranscript_); }

    // The credential is built with an empty signature, which is then filled by signing the
    // credential's signing payload. The client name is the normalised form, while the transcripts
    // hash the raw name.
    PairingCredential issueCredential() const {
        PairingCredential credential{
            .version = 1,
            .hostName = "Study Mac",
            .hostIdentifier = descriptor_.hostIdentifier,
            .hostPublicKey = descriptor_.hostPublicKey,
            .clientName = Security::normalizedDeviceName(clientName_),
            .clientIdentifier = clientIdentifier_,
            .sharedSecret = platform::SecureBytes(sequence(0x90, 32)),
            .issuedAt = Date{800'000'000.0},
            .signature = {},
        };
        credential.signature = hostKey().sign(credential.signingPayload().view());
        return credential;
    }

    // The fixed seed makes keys, nonces and the client identifier repeat from run to run. It is
    // declared first so the clientIdentifier_ initialiser can draw from it.
    platform::DeterministicRandom random_{42};
    PairingSessionDescriptor descriptor_;
    bool requestsPairingSync_;
    // The padded name travels raw in the hello, so both transcripts must hash the same raw bytes
    // for the codes to match.
    std::string clientName_ = "  Travel tablet ";
    std::string clientIdentifier_ = SecureIdentifier::generate("bc1_", random_);
    platform::X25519::KeyPair clientKeys_;
    platform::X25519::KeyPair hostKeys_;
    std::vector<std::uint8_t> clientNonce_;
    // Zero until the hellos fill them in.
    Security::TranscriptHash clientTranscript_{};
    Security::TranscriptHash hostTranscript_{};
    platform::SecureBytes clientChannel_;
    platform::SecureBytes hostChannel_;
};

TEST(PairingSessionSecurityTest, FullNearbyPairingFromAnInvitationAndThenFromItsSyncRecord) {
    // The host issues an invitation; the client reads its text form.
    platform::DeterministicRandom issuer(7);
    auto issued = goldenInvitation();
    issued.invitationIdentifier = SecureIdentifier::generate("pi_", issuer);
    issued.bootstrapKey = issuer.secretBytes(32);
    // The identifier and key were changed, so the invitation is signed again before it is encoded.
    issued = signedBy(std::move(issued));
    // The clock reads five seconds after the golden issue time when the text form is decoded.
    const auto invitation =
        PairingInvitation::decode(issued.encodedString(), [] { return Date{goldenIssuedAt + 5}; });

    NearbyPairing pairing(invitation.sessionDescriptor(), true);
    const auto clientHello = pairing.clientHello();
    // The host uses its own issued invitation while the client uses the decoded one, so matching
    // codes also show that decoding kept every transcript input.
    const auto hostHello = pairing.hostHello(clientHello, issued.sessionDescriptor());
    ASSERT_TRUE(pairing.clientReceives(hostHello));
    EXPECT_EQ(pairing.clientCode(), pairing.hostCode());
    EXPECT_EQ(pairing.clientCode().size(), 7u);
    EXPECT_EQ(pairing.clientChannel_, pairing.hostChannel_);

    // Confirmations, each checked by the other side.
    const auto fromClient = NearbyPairing::carried(
        Security::confirmation(true, Role::client, pairing.clientChannel_.view(), pairing.clientTranscript_));
    const auto fromHost = NearbyPairing::carried(
        Security::confirmation(true, Role::host, pairing.hostChannel_.view(), pairing.hostTranscript_));
    EXPECT_TRUE(Security::verify(*fromClient.getIf<PairingConfirmation>(), Role::client,
                                 pairing.hostChannel_.view(), pairing.hostTranscript_));
    EXPECT_TRUE(Security::verify(*fromHost.getIf<PairingConfirmation>(), Role::host,
                                 pairing.clientChannel_.view(), pairing.clientTranscript_));

    // The credential, sealed by the host and opened by the client.
    const auto credential = pairing.issueCredential();
    // The host seals with its channel; the client opens with its channel, after the sealed
    // credential has crossed the codec.
    const auto sealed = NearbyPairing::carried(
        Security::seal(credential, pairing.hostChannel_.view(), pairing.hostTranscript_));
    const auto opened = Security::open(*sealed.getIf<PairingEncryptedCredential>(),
                                       pairing.clientChannel_.view(), pairing.clientTranscript_);
    EXPECT_EQ(opened, credential);
    EXPECT_TRUE(opened.isValid());
    EXPECT_EQ(opened.hostIdentifier, invitation.hostIdentifier);

    // Receipt and completion with a sealed sync record.
    const auto receipt = NearbyPairing::carried(
        Security::credentialReceipt(opened, pairing.clientChannel_.view(), pairing.clientTranscript_));
    EXPECT_TRUE(Security::verify(*receipt.getIf<PairingCredentialReceipt>(), credential,
                                 pairing.hostChannel_.view(), pairing.hostTranscript_));
    auto syncRecord = goldenSyncRecord();
    // The record gets a fresh secret, so it is signed again before it is sealed.
    syncRecord.secret = issuer.secretBytes(32);
    syncRecord = signedBy(std::move(syncRecord));
    auto completion =
        Security::credentialCompletion(credential, pairing.hostChannel_.view(), pairing.hostTranscript_);
    // The sync record is sealed by the host and attached to the completion, then both travel
    // through the codec as one message.
    completion.sealedPairingSync =
        Security::sealPairingSync(syncRecord, pairing.hostChannel_.view(), pairing.hostTranscript_);
    const auto completed = *NearbyPairing::carried(completion).getIf<PairingCredentialCompletion>();
    EXPECT_TRUE(
        Security::verify(completed, opened, pairing.clientChannel_.view(), pairing.clientTranscript_));
    const auto receivedSync = Security::openPairingSync(
        *completed.sealedPairingSync, pairing.clientChannel_.view(), pairing.clientTranscript_);
    EXPECT_EQ(receivedSync, syncRecord);
    EXPECT_TRUE(receivedSync.isValid());

    // A later pairing started from the sync record: its "psi_" identifier enters the transcript.
    NearbyPairing again(receivedSync.sessionDescriptor(), false);
    const auto secondHello = again.clientHello();
    EXPECT_TRUE(secondHello.invitationIdentifier.starts_with("psi_"));
    EXPECT_EQ(secondHello.requestsPairingSync, std::nullopt);
    // The host side uses the original sync record's descriptor, so the codes match only if the
    // received record kept every transcript input.
    const auto secondHostHello = again.hostHello(secondHello, syncRecord.sessionDescriptor());
    ASSERT_TRUE(again.clientReceives(secondHostHello));
    EXPECT_EQ(again.clientCode(), again.hostCode());
}

TEST(PairingSessionSecurityTest, AlteredHelloBytesFailAtTheHostProofOrTheCodes) {
    const auto invitation = goldenInvitation();
    NearbyPairing pairing(invitation.sessionDescriptor(), false);
    const auto clientHello = pairing.clientHello();
    const auto hostHello = pairing.hostHello(clientHello, invitation.sessionDescriptor());

    // Any altered byte of the host hello fails the host proof on the client.
    const auto fields = {&PairingMessage::HostHello::nonce, &PairingMessage::HostHello::ephemeralPublicKey,
                         &PairingMessage::HostHello::identitySignature};
    for (const auto field : fields) {
        for (std::size_t index = 0; index < (hostHello.*field).size(); ++index) {
            auto altered = hostHello;
            (altered.*field)[index] ^= 0x01;
            // clientReceives rebuilds the transcript on every call, so each altered copy is judged
            // on its own.
            EXPECT_FALSE(pairing.clientReceives(altered)) << index;
        }
    }
    // An altered client hello makes the host sign another transcript: the proof fails too.
    auto alteredClient = clientHello;
    // The host signs a transcript containing the altered nonce, while the client hashes its own
    // nonce, so the signed payloads differ.
    alteredClient.nonce[3] ^= 0x01;
    // This call replaces the host's keys, transcript and channel with ones for the altered hello.
    const auto signedForTamperedHello = pairing.hostHello(alteredClient, invitation.sessionDescriptor());
    EXPECT_FALSE(pairing.clientReceives(signedForTamperedHello));
    // A host that signs with a key the invitation does not name is refused.
    auto foreign = hostHello;
    // The signature covers the right payload but is made with a key the invitation does not name.
    foreign.identitySignature = otherKey().sign(Security::hostIdentityPayload(pairing.hostTranscript_));
    EXPECT_FALSE(pairing.clientReceives(foreign));
    // The untouched hello still passes after all the failed calls, so no failed call leaves
    // anything that blocks a genuine host.
    EXPECT_TRUE(pairing.clientReceives(hostHello));
}

}  // namespace
}  // namespace olvista
