#pragma once

// The typed JSON layer: how records, enumerations and values are written and read.
//
// A record codes itself with two members; the layer supplies the object around them, sorts the
// members by key when writing, ignores unknown members when reading and names the path of any
// failure:
//
//     struct ProbeRequest {
//         UUID identifier;
//         std::optional<std::string> note;
//         std::vector<std::uint16_t> versions;  // read with a maximum count
//         Outcome outcome;                      // a text enumeration, see JsonTextEnumeration
//         bool operator==(const ProbeRequest&) const = default;
//
//         void toJson(JsonObjectWriter& out) const {
//             out.write("identifier", identifier);
//             out.write("note", note);  // left out when absent
//             out.write("versions", versions);
//             out.write("outcome", outcome);
//         }
//         static ProbeRequest fromJson(const JsonObjectReader& in) {
//             return ProbeRequest{
//                 .identifier = in.required<UUID>("identifier"),
//                 .note = in.optional<std::string>("note"),  // missing or null: absent
//                 .versions = in.requiredArray<std::uint16_t>("versions", 16),
//                 .outcome = in.required<Outcome>("outcome"),
//             };
//         }
//     };
//
//     const std::string text = encodeJson(request);                // throws EncodingError
//     const auto decoded = decodeJson<ProbeRequest>(text);          // throws DecodingError
//
// The designated initializer reads the members in the order written and must name every field
// (a missing one is a warning, and warnings are errors).
//
// A type whose JSON is not an object (a code carried as a number, a single-value record, an
// enumeration whose cases carry values) uses the value forms instead:
//
//     void toJson(JsonValueWriter& out) const { out.writeInteger(rawValue); }
//     static TerminationCode fromJson(const JsonValue& in) { return {in.readInteger<std::uint16_t>()}; }
//
//     // one-member object named after the case
//     void toJson(JsonValueWriter& out) const {
//         auto values = out.writeTaggedUnion("window");
//         values.write("windowIdentifier", windowIdentifier);
//     }
//     static Target fromJson(const JsonValue& in) {
//         const auto tagged = in.readTaggedUnion();
//         if (tagged.caseName() == "window") {
//             return Target::window(tagged.values().required<std::uint32_t>("windowIdentifier"));
//         }
//         tagged.failUnknownCase();
//     }
//
// A record that checks itself calls its check at the start of toJson or the end of fromJson; the
// check's error passes through unchanged and no text is produced.
//
// Built in: bool, integers of 8 to 64 bits (exact ranges, no double in between), double (finite
// only), std::string (strict UTF-8 when written), std::vector<std::uint8_t> (a byte string: padded
// standard Base64), UUID (upper case), Date (seconds since 2001 as a number), std::vector<T> (an
// array; use the array readers with a maximum where a list is bounded) and std::optional<T> (null
// inside arrays; as a member, use the optional readers and writers).

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olvista/core/JsonReader.hpp"
#include "olvista/core/JsonWriter.hpp"

namespace olvista {

// Specialize for an enumeration coded as its text raw values:
//
//     template <>
//     struct JsonTextEnumeration<Outcome> {
//         static constexpr std::array<std::pair<Outcome, std::string_view>, 2> cases{{
//             {Outcome::success, "success"},
//             {Outcome::cancelled, "cancelled"},
//         }};
//     };
//
// Reading any other text fails with dataCorrupted.
template <typename E>
struct JsonTextEnumeration;

template <typename T>
concept JsonTextEnumerationType = requires {
    { JsonTextEnumeration<T>::cases.size() } -> std::convertible_to<std::size_t>;
};

template <typename T>
concept JsonObjectEncodable = requires(const T& value, JsonObjectWriter& out) {
    value.toJson(out);
};
template <typename T>
concept JsonObjectDecodable = requires(const JsonObjectReader& in) {
    { T::fromJson(in) } -> std::same_as<T>;
};
template <typename T>
concept JsonValueEncodable = requires(const T& value, JsonValueWriter& out) {
    value.toJson(out);
};
template <typename T>
concept JsonValueDecodable = requires(const JsonValue& in) {
    { T::fromJson(in) } -> std::same_as<T>;
};

template <typename>
inline constexpr bool jsonCodingUnavailable = false;

// Records and text enumerations; specialize for other types that cannot have members.
template <typename T>
struct JsonCoding {
    static void write(JsonValueWriter& out, const T& value) {
        if constexpr (JsonObjectEncodable<T>) {
            JsonObjectWriter object = out.writeObject();
            value.toJson(object);
        } else if constexpr (JsonValueEncodable<T>) {
            value.toJson(out);
        } else if constexpr (JsonTextEnumerationType<T>) {
            for (const auto& [enumerationCase, rawValue] : JsonTextEnumeration<T>::cases) {
                if (enumerationCase == value) {
                    out.writeString(rawValue);
                    return;
                }
            }
            throw EncodingError(EncodingError::Code::unknownCase, out.codingPath(),
                                "the value is none of the enumeration's cases");
        } else {
            static_assert(jsonCodingUnavailable<T>, "give the type toJson, or specialize JsonCoding");
        }
    }

    static T read(const JsonValue& in) {
        if constexpr (JsonObjectDecodable<T>) {
            const JsonObjectReader object = in.readObject();
            return T::fromJson(object);
        } else if constexpr (JsonValueDecodable<T>) {
            return T::fromJson(in);
        } else if constexpr (JsonTextEnumerationType<T>) {
            const std::string_view text = in.readStringView();
            for (const auto& [enumerationCase, rawValue] : JsonTextEnumeration<T>::cases) {
                if (rawValue == text) {
                    return enumerationCase;
                }
            }
            in.fail(DecodingError::Code::dataCorrupted, "unknown raw value \"" + std::string(text) + "\"");
        } else {
            static_assert(jsonCodingUnavailable<T>, "give the type fromJson, or specialize JsonCoding");
        }
    }
};

template <>
struct JsonCoding<bool> {
    static void write(JsonValueWriter& out, bool value) { out.writeBool(value); }
    static bool read(const JsonValue& in) { return in.readBool(); }
};

template <JsonInteger I>
struct JsonCoding<I> {
    static void write(JsonValueWriter& out, I value) { out.writeInteger(value); }
    static I read(const JsonValue& in) { return in.readInteger<I>(); }
};

template <>
struct JsonCoding<double> {
    static void write(JsonValueWriter& out, double value) { out.writeDouble(value); }
    static double read(const JsonValue& in) { return in.readDouble(); }
};

template <>
struct JsonCoding<std::string> {
    static void write(JsonValueWriter& out, const std::string& value) { out.writeString(value); }
    static std::string read(const JsonValue& in) { return in.readString(); }
};

// Written only: a view read back would point into the document.
template <>
struct JsonCoding<std::string_view> {
    static void write(JsonValueWriter& out, std::string_view value) { out.writeString(value); }
};

template <>
struct JsonCoding<std::vector<std::uint8_t>> {
    static void write(JsonValueWriter& out, const std::vector<std::uint8_t>& value) { out.writeBytes(value); }
    static std::vector<std::uint8_t> read(const JsonValue& in) { return in.readBytes(); }
};

template <>
struct JsonCoding<UUID> {
    static void write(JsonValueWriter& out, const UUID& value) { out.writeUUID(value); }
    static UUID read(const JsonValue& in) { return in.readUUID(); }
};

template <>
struct JsonCoding<Date> {
    static void write(JsonValueWriter& out, const Date& value) { out.writeDate(value); }
    static Date read(const JsonValue& in) { return in.readDate(); }
};

template <typename T>
struct JsonCoding<std::vector<T>> {
    static void write(JsonValueWriter& out, const std::vector<T>& values) {
        JsonArrayWriter array = out.writeArray();
        for (const auto& value : values) {
            array.append(value);
        }
    }
    static std::vector<T> read(const JsonValue& in) { return in.readArray().template read<T>(); }
};

template <typename T>
struct JsonCoding<std::optional<T>> {
    static void write(JsonValueWriter& out, const std::optional<T>& value) {
        if (value) {
            out.write(*value);
        } else {
            out.writeNull();
        }
    }
    static std::optional<T> read(const JsonValue& in) {
        if (in.isNull()) {
            return std::nullopt;
        }
        return in.read<T>();
    }
};

// The compact JSON text of a value, members sorted by key. Throws EncodingError, or the error of a
// record's own check.
template <typename T>
std::string encodeJson(const T& value) {
    JsonWriter writer;
    writer.root().write(value);
    return writer.text();
}

// The same text for a record that carries a secret (a shared secret, a bootstrap key): built and
// returned only in buffers that wipe themselves. Read it back with decodeSecretJson.
template <typename T>
platform::SecureBytes encodeSecretJson(const T& value) {
    JsonWriter writer;
    writer.root().write(value);
    return writer.secretText();
}

// Reads outside input as a `T`: parses with the depth limit, then decodes. Throws DecodingError, or
// the error of a record's own check.
template <typename T>
T decodeJson(std::string_view text, std::size_t maximumDepth = JsonDocument::defaultMaximumDepth) {
    const JsonDocument document = JsonDocument::parse(text, maximumDepth);
    return document.root().read<T>();
}

template <typename T>
T decodeJson(std::span<const std::uint8_t> bytes,
             std::size_t maximumDepth = JsonDocument::defaultMaximumDepth) {
    const JsonDocument document = JsonDocument::parse(bytes, maximumDepth);
    return document.root().read<T>();
}

// The same for a record that carries a secret: no copy of the text is left behind by the parser.
template <typename T>
T decodeSecretJson(std::span<const std::uint8_t> bytes,
                   std::size_t maximumDepth = JsonDocument::defaultMaximumDepth) {
    const JsonDocument document = JsonDocument::parseSecret(bytes, maximumDepth);
    return document.root().read<T>();
}

}  // namespace olvista
