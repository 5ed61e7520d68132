/*
 * Reads and writes the JSON form of each nearby pairing message and maps between message kinds and
 * their type names. A PairingMessage is written as a "type" name taken from the variant's active
 * index, followed by a "data" value. It is read back by looking up that name and then decoding
 * "data" as the matching payload struct. The payload structs each write and read their own fields
 * by key.
 */
#include "olvista/framed/PairingMessage.hpp"

namespace olvista {
namespace {

// The position of each name must equal the value of its Kind enumerator and the index of its
// alternative in Payload, because kindName indexes this array by Kind and kind() turns the variant
// index into a Kind; for example Kind::credential is 3 and maps to "credential".
constexpr std::array<std::string_view, 7> kindNames{
    "clientHello", "hostHello", "confirmation", "credential", "credentialReceipt", "completed", "failure",
};

}  // namespace

void PairingConfirmation::toJson(JsonObjectWriter& out) const {
    out.write("matches", matches);
    out.write("role", role);
    out.write("authenticator", authenticator);
}

// A missing key or a value of the wrong type makes the reader's required call fail, so no
// confirmation is built from partial data.
PairingConfirmation PairingConfirmation::fromJson(const JsonObjectReader& in) {
    return PairingConfirmation{
        .matches = in.required<bool>("matches"),
        .role = in.required<PairingConfirmationRole>("role"),
        .authenticator = in.required<std::vector<std::uint8_t>>("authenticator"),
    };
}

void PairingEncryptedCredential::toJson(JsonObjectWriter& out) const {
    out.write("sealedData", sealedData);
}

PairingEncryptedCredential PairingEncryptedCredential::fromJson(const JsonObjectReader& in) {
    return PairingEncryptedCredential{.sealedData = in.required<std::vector<std::uint8_t>>("sealedData")};
}

void PairingCredentialReceipt::toJson(JsonObjectWriter& out) const {
    out.write("authenticator", authenticator);
}

PairingCredentialReceipt PairingCredentialReceipt::fromJson(const JsonObjectReader& in) {
    return PairingCredentialReceipt{.authenticator = in.required<std::vector<std::uint8_t>>("authenticator")};
}

void PairingCredentialCompletion::toJson(JsonObjectWriter& out) const {
    out.write("authenticator", authenticator);
    out.write("sealedPairingSync", sealedPairingSync);
}

// A missing sealedPairingSync key gives nullopt; every other case carries bytes, possibly an empty
// array.
PairingCredentialCompletion PairingCredentialCompletion::fromJson(const JsonObjectReader& in) {
    return PairingCredentialCompletion{
        .authenticator = in.required<std::vector<std::uint8_t>>("authenticator"),
        .sealedPairingSync = in.optional<std::vector<std::uint8_t>>("sealedPairingSync"),
    };
}

// Byte fields are written whatever their length; nonce and key sizes are checked elsewhere, not
// here.
void PairingMessage::ClientHello::toJson(JsonObjectWriter& out) const {
    out.write("invitationIdentifier", invitationIdentifier);
    out.write("clientName", clientName);
    out.write("clientIdentifier", clientIdentifier);
    out.write("nonce", nonce);
    out.write("ephemeralPublicKey", ephemeralPublicKey);
    out.write("requestsPairingSync", requestsPairingSync);
}

// An absent requestsPairingSync reads as nullopt, which the defaulted operator== treats as
// different from an explicit false.
PairingMessage::ClientHello PairingMessage::ClientHello::fromJson(const JsonObjectReader& in) {
    return ClientHello{
        .invitationIdentifier = in.required<std::string>("invitationIdentifier"),
        .clientName = in.required<std::string>("clientName"),
        .clientIdentifier = in.required<std::string>("clientIdentifier"),
        .nonce = in.required<std::vector<std::uint8_t>>("nonce"),
        .ephemeralPublicKey = in.required<std::vector<std::uint8_t>>("ephemeralPublicKey"),
        .requestsPairingSync = in.optional<bool>("requestsPairingSync"),
    };
}

void PairingMessage::HostHello::toJson(JsonObjectWriter& out) const {
    out.write("nonce", nonce);
    out.write("ephemeralPublicKey", ephemeralPublicKey);
    out.write("identitySignature", identitySignature);
}

PairingMessage::HostHello PairingMessage::HostHello::fromJson(const JsonObjectReader& in) {
    return HostHello{
        .nonce = in.required<std::vector<std::uint8_t>>("nonce"),
        .ephemeralPublicKey = in.required<std::vector<std::uint8_t>>("ephemeralPublicKey"),
        .identitySignature = in.required<std::vector<std::uint8_t>>("identitySignature"),
    };
}

// The enumerator's numeric value is the array index, so Kind::completed (5) gives "completed".
std::string_view PairingMessage::kindName(Kind kind) noexcept {
    return kindNames[static_cast<std::size_t>(kind)];
}

// Linear search with an exact, case-sensitive match: "completed" gives Kind::completed, while
// "Completed" or an empty name gives nullopt.
std::optional<PairingMessage::Kind> PairingMessage::kind(std::string_view name) noexcept {
    for (std::size_t index = 0; index < kindNames.size(); ++index) {
        if (kindNames[index] == name) {
            return static_cast<Kind>(index);
        }
    }
    return std::nullopt;
}

// The type name comes from the active alternative, so the written "type" always agrees with the
// payload that follows.
void PairingMessage::toJson(JsonObjectWriter& out) const {
    out.write("type", kindName(kind()));
    std::visit(
        [&out](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // A failure's data is its bare reason string rather than an object, matching how
            // fromJson reads it back.
            if constexpr (std::is_same_v<T, Failure>) {
                out.write("data", value.reason);
            } else {
                out.write("data", value);
            }
        },
        payload);
}

// "type" is decoded before "data", so the kind chooses which payload decoder runs.
PairingMessage PairingMessage::fromJson(const JsonObjectReader& in) {
    const JsonValue typeValue = in.requiredValue("type");
    const auto messageKind = kind(typeValue.readStringView());
    if (!messageKind) {
        // The peer's text is not echoed: it may be up to a megabyte long.
        typeValue.fail(DecodingError::Code::dataCorrupted, "unknown pairing message type");
    }
    switch (*messageKind) {
        case Kind::clientHello:
            return PairingMessage(in.required<ClientHello>("data"));
        case Kind::hostHello:
            return PairingMessage(in.required<HostHello>("data"));
        case Kind::confirmation:
            return PairingMessage(in.required<PairingConfirmation>("data"));
        case Kind::credential:
            return PairingMessage(in.required<PairingEncryptedCredential>("data"));
        case Kind::credentialReceipt:
            return PairingMessage(in.required<PairingCredentialReceipt>("data"));
        case Kind::completed:
            return PairingMessage(in.required<PairingCredentialCompletion>("data"));
        case Kind::failure:
            // Failure's constructor is private, so the public factory builds this message.
            return failure(in.required<std::string>("data"));
    }
    // The switch returns for each of the seven kinds, so this line is reached only by a Kind value
    // outside them.
    typeValue.fail(DecodingError::Code::dataCorrupted, "unknown pairing message type");
}

}  // namespace olvista
