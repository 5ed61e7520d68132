#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "olvista/core/Error.hpp"
#include "olvista/core/JsonReader.hpp"
#include "olvista/core/JsonWriter.hpp"

namespace olvista {

// Why a session or an attempt ended. Open: every 16-bit value is a code, so codes that a newer
// peer defines pass through unchanged.
struct TerminationCode {
    std::uint16_t rawValue = 0;

    static const TerminationCode normal;
    static const TerminationCode suspended;
    static const TerminationCode pairingRequired;
    static const TerminationCode authenticationFailed;
    static const TerminationCode incompatibleVersion;
    static const TerminationCode noCommonCodec;
    static const TerminationCode protocolViolation;
    static const TerminationCode livenessTimeout;
    static const TerminationCode hostBusy;
    static const TerminationCode internalError;
    static const TerminationCode notPermitted;
    // The named codes in raw-value order.
    static const std::array<TerminationCode, 11> knownValues;

    // A bare JSON number; every value of the raw type is read and kept.
    void toJson(JsonValueWriter& out) const { out.writeInteger(rawValue); }
    static TerminationCode fromJson(const JsonValue& in) { return {in.readInteger<std::uint16_t>()}; }

    constexpr auto operator<=>(const TerminationCode&) const = default;
};

inline constexpr TerminationCode TerminationCode::normal{0};
inline constexpr TerminationCode TerminationCode::suspended{1};
inline constexpr TerminationCode TerminationCode::pairingRequired{2};
inline constexpr TerminationCode TerminationCode::authenticationFailed{3};
inline constexpr TerminationCode TerminationCode::incompatibleVersion{4};
inline constexpr TerminationCode TerminationCode::noCommonCodec{5};
inline constexpr TerminationCode TerminationCode::protocolViolation{6};
inline constexpr TerminationCode TerminationCode::livenessTimeout{7};
inline constexpr TerminationCode TerminationCode::hostBusy{8};
inline constexpr TerminationCode TerminationCode::internalError{9};
inline constexpr TerminationCode TerminationCode::notPermitted{10};
inline constexpr std::array<TerminationCode, 11> TerminationCode::knownValues{normal,
                                                                              suspended,
                                                                              pairingRequired,
                                                                              authenticationFailed,
                                                                              incompatibleVersion,
                                                                              noCommonCodec,
                                                                              protocolViolation,
                                                                              livenessTimeout,
                                                                              hostBusy,
                                                                              internalError,
                                                                              notPermitted};

// Whether and how the peer may try again. Open like TerminationCode: every 8-bit value is kept.
struct RetryDisposition {
    std::uint8_t rawValue = 0;

    static const RetryDisposition doNotRetry;
    static const RetryDisposition retry;
    static const RetryDisposition retryAfterDelay;
    static const RetryDisposition rePair;
    static const std::array<RetryDisposition, 4> knownValues;

    // A bare JSON number; every value of the raw type is read and kept.
    void toJson(JsonValueWriter& out) const { out.writeInteger(rawValue); }
    static RetryDisposition fromJson(const JsonValue& in) { return {in.readInteger<std::uint8_t>()}; }

    constexpr auto operator<=>(const RetryDisposition&) const = default;
};

inline constexpr RetryDisposition RetryDisposition::doNotRetry{0};
inline constexpr RetryDisposition RetryDisposition::retry{1};
inline constexpr RetryDisposition RetryDisposition::retryAfterDelay{2};
inline constexpr RetryDisposition RetryDisposition::rePair{3};
inline constexpr std::array<RetryDisposition, 4> RetryDisposition::knownValues{doNotRetry, retry,
                                                                               retryAfterDelay, rePair};

// What the closing side intends; carried by the close message. Open: every 8-bit value is kept.
struct CloseIntent {
    std::uint8_t rawValue = 0;

    static const CloseIntent endSession;
    static const CloseIntent returnToHostList;
    static const CloseIntent suspend;
    static const CloseIntent endSessionWithoutHostLock;
    static const std::array<CloseIntent, 4> knownValues;

    // A bare JSON number; every value of the raw type is read and kept.
    void toJson(JsonValueWriter& out) const { out.writeInteger(rawValue); }
    static CloseIntent fromJson(const JsonValue& in) { return {in.readInteger<std::uint8_t>()}; }

    constexpr auto operator<=>(const CloseIntent&) const = default;
};

inline constexpr CloseIntent CloseIntent::endSession{0};
inline constexpr CloseIntent CloseIntent::returnToHostList{1};
inline constexpr CloseIntent CloseIntent::suspend{2};
inline constexpr CloseIntent CloseIntent::endSessionWithoutHostLock{3};
inline constexpr std::array<CloseIntent, 4> CloseIntent::knownValues{endSession, returnToHostList, suspend,
                                                                     endSessionWithoutHostLock};

struct TerminationValidationError : Error {
    enum class Code {
        diagnosticTooLong,
        retryDelayTooLong,
        retryDelayRequired,
        retryDelayNotAllowed,
    };

    explicit TerminationValidationError(Code code);

    Code code;

    friend bool operator==(const TerminationValidationError& left, const TerminationValidationError& right) {
        return left.code == right.code;
    }
};

// Why a session or an attempt ends and whether and how the peer may try again. Built as given:
// validate() is a separate step that the JSON coding runs on both ways.
struct Termination {
    TerminationCode code;
    RetryDisposition retryDisposition;
    std::optional<std::uint32_t> retryDelayMilliseconds;
    std::optional<std::string> diagnostic;

    // Throws TerminationValidationError for the first broken rule: a diagnostic above 256 UTF-8
    // bytes, a delay above five minutes, a delayed retry without delay, or a delay on a
    // disposition that takes none. The code is never checked.
    void validate() const;

    // An object with "code", "retryDisposition" and, when present, "retryDelayMilliseconds" and
    // "diagnostic". Both directions validate: an invalid record is neither written nor produced.
    void toJson(JsonObjectWriter& out) const;
    static Termination fromJson(const JsonObjectReader& in);

    bool operator==(const Termination&) const = default;
};

}  // namespace olvista

template <>
struct std::hash<olvista::TerminationCode> {
    std::size_t operator()(olvista::TerminationCode value) const noexcept {
        return std::hash<std::uint16_t>{}(value.rawValue);
    }
};

template <>
struct std::hash<olvista::RetryDisposition> {
    std::size_t operator()(olvista::RetryDisposition value) const noexcept {
        return std::hash<std::uint8_t>{}(value.rawValue);
    }
};

template <>
struct std::hash<olvista::CloseIntent> {
    std::size_t operator()(olvista::CloseIntent value) const noexcept {
        return std::hash<std::uint8_t>{}(value.rawValue);
    }
};
