#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "olvista/core/Date.hpp"
#include "olvista/core/DecodingError.hpp"
#include "olvista/core/JsonTree.hpp"
#include "olvista/core/UUID.hpp"

namespace olvista {

// How values of a type are read and written; see JsonCoding.hpp.
template <typename T>
struct JsonCoding;

class JsonObjectReader;
class JsonArrayReader;
class JsonTaggedUnionReader;

// The JSON integer types a field may have; `char` and `bool` are not numbers here.
template <typename T>
concept JsonInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
    !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// The name of an integer type in decoding errors.
template <JsonInteger I>
constexpr const char* jsonIntegerName() noexcept {
    constexpr bool isSigned = std::is_signed_v<I>;
    if constexpr (sizeof(I) == 1) {
        return isSigned ? "Int8" : "UInt8";
    } else if constexpr (sizeof(I) == 2) {
        return isSigned ? "Int16" : "UInt16";
    } else if constexpr (sizeof(I) == 4) {
        return isSigned ? "Int32" : "UInt32";
    } else {
        static_assert(sizeof(I) == 8, "integers of 8 to 64 bits only");
        return isSigned ? "Int64" : "UInt64";
    }
}

// One value of a parsed document, with its place in it. Every read checks the JSON type (null gives
// valueNotFound, another type typeMismatch) and then the value, and throws DecodingError naming
// this value's path. A JsonValue and the readers taken from it are views that must not outlive
// their document.
class JsonValue {
public:
    bool isNull() const noexcept;

    // Only true and false; no numbers or strings.
    bool readBool() const;
    // A JSON integer that fits `I` exactly; numbers with a fraction or exponent are refused, and no
    // value passes through a double.
    template <JsonInteger I>
    I readInteger() const;
    // Any JSON number.
    double readDouble() const;
    std::string readString() const;
    // A view into the document, for matching without a copy.
    std::string_view readStringView() const;
    // Padded standard Base64 text.
    std::vector<std::uint8_t> readBytes() const;
    // Hyphenated UUID text in either case.
    UUID readUUID() const;
    // Seconds since 2001-01-01 00:00:00 UTC as a JSON number.
    Date readDate() const;

    JsonObjectReader readObject() const;
    JsonArrayReader readArray() const;
    // An object with exactly one member, named after the case of an enumeration whose cases carry
    // values; any other member count is a typeMismatch ("Invalid number of keys found, expected one.").
    JsonTaggedUnionReader readTaggedUnion() const;

    // A value of any type with a JsonCoding (records, enumerations, lists, the types above).
    template <typename T>
    T read() const;
    // An array of at most `maximumCount` elements; a longer one fails with dataCorrupted
    // "collection count exceeded" before any element is read.
    template <typename T>
    std::vector<T> readArray(std::size_t maximumCount) const;

    // Fails with a decoding error at this value, for checks the layer cannot know.
    [[noreturn]] void fail(DecodingError::Code code, std::string description) const;
    std::string codingPath() const;

private:
    friend class JsonDocument;
    friend class JsonObjectReader;
    friend class JsonArrayReader;
    friend class JsonTaggedUnionReader;

    JsonValue(const JsonTree& json, const JsonTree& root) noexcept : json_(&json), root_(&root) {}

    std::int64_t readSigned(std::int64_t minimum, std::int64_t maximum, const char* typeName) const;
    std::uint64_t readUnsigned(std::uint64_t maximum, const char* typeName) const;

    const JsonTree* json_;
    const JsonTree* root_;  // for the coding path of a failure
};

// The members of a JSON object. Members it is not asked for are ignored; order never matters.
class JsonObjectReader {
public:
    // Missing: keyNotFound; null: valueNotFound; otherwise read as `T`.
    template <typename T>
    T required(std::string_view key) const {
        return JsonCoding<T>::read(requiredValue(key));
    }
    // Missing or null: absent; otherwise read as `T`.
    template <typename T>
    std::optional<T> optional(std::string_view key) const {
        if (const auto value = optionalValue(key)) {
            return JsonCoding<T>::read(*value);
        }
        return std::nullopt;
    }
    // Lists read with a maximum count ("collection count exceeded" past it).
    template <typename T>
    std::vector<T> requiredArray(std::string_view key, std::size_t maximumCount) const {
        return requiredValue(key).readArray<T>(maximumCount);
    }
    template <typename T>
    std::optional<std::vector<T>> optionalArray(std::string_view key, std::size_t maximumCount) const {
        if (const auto value = optionalValue(key)) {
            return value->readArray<T>(maximumCount);
        }
        return std::nullopt;
    }

    // The member itself, for values read by hand. Missing: keyNotFound (null is left to the read).
    JsonValue requiredValue(std::string_view key) const;
    // Missing or null: nothing.
    std::optional<JsonValue> optionalValue(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::size_t size() const noexcept;

    // The object as a value, for a failure that concerns the whole record.
    const JsonValue& value() const noexcept { return object_; }
    [[noreturn]] void fail(DecodingError::Code code, std::string description) const {
        object_.fail(code, std::move(description));
    }

private:
    friend class JsonValue;
    friend class JsonTaggedUnionReader;
    explicit JsonObjectReader(const JsonValue& object) noexcept : object_(object) {}

    JsonValue object_;
};

// The elements of a JSON array.
class JsonArrayReader {
public:
    std::size_t size() const noexcept;
    JsonValue operator[](std::size_t index) const;

    template <typename T>
    std::vector<T> read() const {
        std::vector<T> elements;
        elements.reserve(size());
        for (std::size_t index = 0; index < size(); ++index) {
            elements.push_back(JsonCoding<T>::read((*this)[index]));
        }
        return elements;
    }

private:
    friend class JsonValue;
    explicit JsonArrayReader(const JsonValue& array) noexcept : array_(array) {}

    JsonValue array_;
};

// A one-member object: the case's name and the object of its values.
//
//     const auto tagged = value.readTaggedUnion();
//     if (tagged.caseName() == "display") { const auto values = tagged.values(); ... }
//     tagged.failUnknownCase();
class JsonTaggedUnionReader {
public:
    std::string_view caseName() const noexcept { return caseName_; }
    // The case's values; an empty object for a case without values. Not an object: typeMismatch.
    JsonObjectReader values() const;
    // For a case name the reader does not know: dataCorrupted.
    [[noreturn]] void failUnknownCase() const;

private:
    friend class JsonValue;
    JsonTaggedUnionReader(const JsonValue& object, std::string_view caseName, const JsonTree& member) noexcept
        : object_(object), caseName_(caseName), member_(&member) {}

    JsonValue object_;
    std::string_view caseName_;
    const JsonTree* member_;
};

// A parsed JSON document. Parsing outside input never throws anything but DecodingError
// (dataCorrupted, at the root): text that is not JSON and nesting deeper than the maximum are refused.
// There is no size limit here; carriers check their own byte limits before parsing.
class JsonDocument {
public:
    // Objects and arrays nested deeper than this are refused; the records of the protocol need a
    // handful of levels.
    static constexpr std::size_t defaultMaximumDepth = 64;

    static constexpr const char* invalidJSON = "The given data was not valid JSON.";
    static constexpr const char* nestingTooDeep = "JSON nesting exceeds the maximum depth.";

    static JsonDocument parse(std::string_view text, std::size_t maximumDepth = defaultMaximumDepth);
    static JsonDocument parse(std::span<const std::uint8_t> bytes,
                              std::size_t maximumDepth = defaultMaximumDepth);
    // The same for a document that carries a secret, accepting and refusing exactly the same texts.
    // The parser keeps the raw text of its current token in a buffer of its own, freed without
    // being wiped, and puts it into the message of a refusal: here it reads one more token after
    // the document, longer than any in it, so that nothing of the document is left in that buffer,
    // and a text it would refuse is judged by a stand-in that holds nothing of its strings, so
    // that a refused document leaves nothing behind either.
    static JsonDocument parseSecret(std::span<const std::uint8_t> bytes,
                                    std::size_t maximumDepth = defaultMaximumDepth);

    JsonDocument(JsonDocument&&) noexcept;
    JsonDocument& operator=(JsonDocument&&) noexcept;
    ~JsonDocument();

    JsonValue root() const noexcept { return JsonValue(*json_, *json_); }

private:
    explicit JsonDocument(std::unique_ptr<JsonTree> json) noexcept;

    std::unique_ptr<JsonTree> json_;
};

template <JsonInteger I>
I JsonValue::readInteger() const {
    if constexpr (std::is_signed_v<I>) {
        return static_cast<I>(
            readSigned(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), jsonIntegerName<I>()));
    } else {
        return static_cast<I>(readUnsigned(std::numeric_limits<I>::max(), jsonIntegerName<I>()));
    }
}

template <typename T>
T JsonValue::read() const {
    return JsonCoding<T>::read(*this);
}

template <typename T>
std::vector<T> JsonValue::readArray(std::size_t maximumCount) const {
    const JsonArrayReader array = readArray();
    if (array.size() > maximumCount) {
        fail(DecodingError::Code::dataCorrupted, DecodingError::collectionCountExceeded);
    }
    return array.read<T>();
}

}  // namespace olvista
