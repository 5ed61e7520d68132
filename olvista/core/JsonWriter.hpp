#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "olvista/core/Date.hpp"
#include "olvista/core/EncodingError.hpp"
#include "olvista/core/JsonCodingPath.hpp"
#include "olvista/core/JsonReader.hpp"
#include "olvista/core/UUID.hpp"

namespace olvista {

class JsonObjectWriter;
class JsonArrayWriter;

// The place where one value is written. Writing checks what JSON cannot carry (non-finite doubles,
// text that is not UTF-8) and throws EncodingError naming the path; integers are kept exactly.
// Like the readers' values, a JsonValueWriter must be used within the scope that handed it out.
class JsonValueWriter {
public:
    void writeNull();
    void writeBool(bool value);
    template <JsonInteger I>
    void writeInteger(I value) {
        if constexpr (std::is_signed_v<I>) {
            writeSigned(value);
        } else {
            writeUnsigned(value);
        }
    }
    void writeDouble(double value);
    void writeString(std::string_view value);
    // Padded standard Base64 text.
    void writeBytes(std::span<const std::uint8_t> value);
    // Upper-case hyphenated text.
    void writeUUID(const UUID& value);
    // Seconds since 2001-01-01 00:00:00 UTC as a number.
    void writeDate(const Date& value);

    JsonObjectWriter writeObject();
    JsonArrayWriter writeArray();
    // A one-member object named after the case; the returned writer takes the case's values (write
    // none for a case without values).
    JsonObjectWriter writeTaggedUnion(std::string_view caseName);

    // A value of any type with a JsonCoding.
    template <typename T>
    void write(const T& value) {
        JsonCoding<T>::write(*this, value);
    }

    std::string codingPath() const { return path_.toString(); }

private:
    friend class JsonWriter;
    friend class JsonObjectWriter;
    friend class JsonArrayWriter;

    JsonValueWriter(nlohmann::json& json, JsonCodingPath path) noexcept : json_(&json), path_(path) {}

    void writeSigned(std::int64_t value);
    void writeUnsigned(std::uint64_t value);

    nlohmann::json* json_;
    JsonCodingPath path_;
};

// The members of an object being written. The text lists them sorted by key whatever the order of
// the calls.
class JsonObjectWriter {
public:
    // Writes the member; an absent optional is left out.
    template <typename T>
    void write(std::string_view key, const T& value) {
        member(key).write(value);
    }
    template <typename T>
    void write(std::string_view key, const std::optional<T>& value) {
        if (value) {
            member(key).write(*value);
        }
    }

    // The place of a member, for values written by hand.
    JsonValueWriter member(std::string_view key);

private:
    friend class JsonValueWriter;
    JsonObjectWriter(nlohmann::json& json, JsonCodingPath path) noexcept : json_(&json), path_(path) {}

    nlohmann::json* json_;
    JsonCodingPath path_;
};

// The elements of an array being written, in order.
class JsonArrayWriter {
public:
    template <typename T>
    void append(const T& value) {
        append().write(value);
    }
    JsonValueWriter append();

private:
    friend class JsonValueWriter;
    JsonArrayWriter(nlohmann::json& json, JsonCodingPath path) noexcept : json_(&json), path_(path) {}

    nlohmann::json* json_;
    JsonCodingPath path_;
};

// Builds one JSON document and gives its compact text (no blanks, members sorted by key, doubles in
// the shortest form that reads back the same, "/" not escaped).
class JsonWriter {
public:
    JsonWriter();
    JsonWriter(JsonWriter&&) noexcept;
    JsonWriter& operator=(JsonWriter&&) noexcept;
    ~JsonWriter();

    JsonValueWriter root() noexcept { return JsonValueWriter(*json_, JsonCodingPath{}); }
    std::string text() const;

private:
    std::unique_ptr<nlohmann::json> json_;
};

}  // namespace olvista
