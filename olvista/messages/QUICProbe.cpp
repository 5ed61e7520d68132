/*
 * Implements the transport probe records: their JSON coding and the range checks that raise
 * QUICProbeValidationError. A session binding checks itself in its constructor, so reading one
 * from JSON either yields a valid binding or throws. Offers and results are decoded as read and
 * are checked only when validate is called, and an offer's validate repeats the binding check. The
 * error text comes from describe, so it names only the category of failure.
 */
#include "olvista/messages/QUICProbe.hpp"

#include "olvista/core/SecureIdentifier.hpp"

namespace olvista {
namespace {

// A proof is exactly this long, and a successful probe carries one in a datagram.
constexpr std::uint64_t proofByteCount = 339;
// An offer's ticket must be exactly this many bytes; any shorter or longer ticket fails.
constexpr std::size_t ticketByteCount = 32;

// Returns the message for each code. The return after the switch covers any value outside the
// enumeration, which would otherwise reach the end of the function with no return.
const char* describe(QUICProbeValidationError::Code code) {
    switch (code) {
        case QUICProbeValidationError::Code::invalidOffer:
            return "invalid probe offer";
        case QUICProbeValidationError::Code::invalidResult:
            return "invalid probe result";
        case QUICProbeValidationError::Code::invalidProof:
            return "invalid probe proof";
    }
    return "invalid probe";
}

[[noreturn]] void fail(QUICProbeValidationError::Code code) {
    throw QUICProbeValidationError(code);
}

}  // namespace

QUICProbeValidationError::QUICProbeValidationError(Code code) : Error(describe(code)), code(code) {}

void QUICProbeRequest::toJson(JsonObjectWriter& out) const {
    out.write("identifier", identifier);
    out.write("cancels", cancels);
}

QUICProbeRequest QUICProbeRequest::fromJson(const JsonObjectReader& in) {
    return {.identifier = in.required<UUID>("identifier"), .cancels = in.required<bool>("cancels")};
}

QUICProbeSessionBinding::QUICProbeSessionBinding(std::string clientIdentifier,
                                                 std::uint64_t transportKeyGeneration,
                                                 std::uint64_t listenerGeneration)
    : clientIdentifier(std::move(clientIdentifier)),
      transportKeyGeneration(transportKeyGeneration),
      listenerGeneration(listenerGeneration) {
    // Validating after the members are set means every constructed binding, including one built by
    // fromJson, meets the rules or throws invalidOffer.
    validate();
}

void QUICProbeSessionBinding::validate() const {
    if (!ClientIdentity::isValid(clientIdentifier) || transportKeyGeneration == 0 ||
        listenerGeneration == 0) {
        fail(QUICProbeValidationError::Code::invalidOffer);
    }
}

void QUICProbeSessionBinding::toJson(JsonObjectWriter& out) const {
    out.write("clientIdentifier", clientIdentifier);
    out.write("transportKeyGeneration", transportKeyGeneration);
    out.write("listenerGeneration", listenerGeneration);
}

// Reads the fields into locals and goes through the constructor. The declared constructor makes
// the type a non-aggregate, so no designated-initialiser path can skip validation.
QUICProbeSessionBinding QUICProbeSessionBinding::fromJson(const JsonObjectReader& in) {
    auto clientIdentifier = in.required<std::string>("clientIdentifier");
    const auto transportKeyGeneration = in.required<std::uint64_t>("transportKeyGeneration");
    const auto listenerGeneration = in.required<std::uint64_t>("listenerGeneration");
    return QUICProbeSessionBinding(std::move(clientIdentifier), transportKeyGeneration, listenerGeneration);
}

void QUICProbeOffer::validate() const {
    // The port and ticket are checked before the binding. Both kinds of failure raise
    // invalidOffer.
    if (port == 0 || ticket.size() != ticketByteCount) {
        fail(QUICProbeValidationError::Code::invalidOffer);
    }
    sessionBinding.validate();
}

void QUICProbeOffer::toJson(JsonObjectWriter& out) const {
    out.write("identifier", identifier);
    out.write("port", port);
    out.write("ticket", ticket);
    out.write("sessionBinding", sessionBinding);
}

// The binding is decoded last and may throw invalidOffer during decoding. A zero port or a wrong
// ticket length passes here and fails only in validate.
QUICProbeOffer QUICProbeOffer::fromJson(const JsonObjectReader& in) {
    auto identifier = in.required<UUID>("identifier");
    const auto port = in.required<std::uint16_t>("port");
    auto ticket = in.required<std::vector<std::uint8_t>>("ticket");
    return QUICProbeOffer{.identifier = identifier,
                          .port = port,
                          .ticket = std::move(ticket),
                          .sessionBinding = in.required<QUICProbeSessionBinding>("sessionBinding")};
}

void QUICProbeResult::validate() const {
    // Compared as unsigned numbers, so a negative count is out of range.
    const auto streams = static_cast<std::uint64_t>(reliableStreamCount);
    const auto datagram = static_cast<std::uint64_t>(datagramByteCount);
    const auto usable = static_cast<std::uint64_t>(usableDatagramByteCount);
    // For example, a reliableStreamCount of -1 becomes 2^64 − 1 and fails the first test. A usable
    // size of 65536 or more also fails.
    if (streams > 2 || datagram > proofByteCount || usable >= 65536) {
        fail(QUICProbeValidationError::Code::invalidResult);
    }
    // Other outcomes only need the ranges above. Success also needs both streams, a datagram of
    // exactly proofByteCount bytes, and usable room for it. For example, 2, 339 and 1200 pass,
    // while 2, 339 and 300 fail.
    if (outcome == Outcome::success &&
        (streams != 2 || datagram != proofByteCount || usable < proofByteCount)) {
        fail(QUICProbeValidationError::Code::invalidResult);
    }
}

void QUICProbeResult::toJson(JsonObjectWriter& out) const {
    out.write("identifier", identifier);
    out.write("outcome", outcome);
    out.write("reliableStreamCount", reliableStreamCount);
    out.write("datagramByteCount", datagramByteCount);
    out.write("usableDatagramByteCount", usableDatagramByteCount);
}

QUICProbeResult QUICProbeResult::fromJson(const JsonObjectReader& in) {
    return {.identifier = in.required<UUID>("identifier"),
            .outcome = in.required<Outcome>("outcome"),
            .reliableStreamCount = in.required<std::int64_t>("reliableStreamCount"),
            .datagramByteCount = in.required<std::int64_t>("datagramByteCount"),
            .usableDatagramByteCount = in.required<std::int64_t>("usableDatagramByteCount")};
}

}  // namespace olvista
