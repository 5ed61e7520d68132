#include "olvista/core/JsonReader.hpp"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "olvista/core/Base64.hpp"
#include "olvista/core/JsonCodingPath.hpp"
#include "olvista/core/UTF8.hpp"

namespace olvista {
namespace {

using Json = JsonTree;

const char* jsonTypeName(const Json& json) noexcept {
    switch (json.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a Boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "a number";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    return "an unsupported value";
}

}  // namespace

// Reading -------------------------------------------------------------------------------------------

namespace {

// Null where a value is required is valueNotFound; any other wrong type is typeMismatch.
[[noreturn]] void failType(const JsonValue& value, const Json& json, const char* expected) {
    const auto code = json.is_null() ? DecodingError::Code::valueNotFound : DecodingError::Code::typeMismatch;
    value.fail(code, std::string("expected ") + expected + " but found " + jsonTypeName(json));
}

}  // namespace

bool JsonValue::isNull() const noexcept {
    return json_->is_null();
}

void JsonValue::fail(DecodingError::Code code, std::string description) const {
    throw DecodingError(code, codingPath(), std::move(description));
}

std::string JsonValue::codingPath() const {
    return JsonCodingPath::locate(*root_, *json_);
}

bool JsonValue::readBool() const {
    if (!json_->is_boolean()) {
        failType(*this, *json_, "Bool");
    }
    return json_->get<bool>();
}

std::int64_t JsonValue::readSigned(std::int64_t minimum, std::int64_t maximum, const char* typeName) const {
    if (!json_->is_number()) {
        failType(*this, *json_, typeName);
    }
    // The parser keeps integer text as an exact 64-bit integer: signed when it has a minus sign,
    // unsigned otherwise, and a double only when it has a fraction or exponent or does not fit.
    if (json_->is_number_integer() && !json_->is_number_unsigned()) {
        const auto number = json_->get<std::int64_t>();
        if (number >= minimum && number <= maximum) {
            return number;
        }
    } else if (json_->is_number_unsigned()) {
        const auto number = json_->get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(maximum)) {
            return static_cast<std::int64_t>(number);
        }
    }
    fail(DecodingError::Code::dataCorrupted,
         "number " + std::string(json_->dump()) + " does not fit " + typeName);
}

std::uint64_t JsonValue::readUnsigned(std::uint64_t maximum, const char* typeName) const {
    if (!json_->is_number()) {
        failType(*this, *json_, typeName);
    }
    if (json_->is_number_unsigned()) {
        const auto number = json_->get<std::uint64_t>();
        if (number <= maximum) {
            return number;
        }
    } else if (json_->is_number_integer()) {
        const auto number = json_->get<std::int64_t>();
        // Values built in memory may hold a non-negative number as signed.
        if (number >= 0 && static_cast<std::uint64_t>(number) <= maximum) {
            return static_cast<std::uint64_t>(number);
        }
    }
    fail(DecodingError::Code::dataCorrupted,
         "number " + std::string(json_->dump()) + " does not fit " + typeName);
}

double JsonValue::readDouble() const {
    if (!json_->is_number()) {
        failType(*this, *json_, "Double");
    }
    return json_->get<double>();
}

std::string JsonValue::readString() const {
    return std::string(readStringView());
}

std::string_view JsonValue::readStringView() const {
    if (!json_->is_string()) {
        failType(*this, *json_, "String");
    }
    return json_->get_ref<const Json::string_t&>();
}

std::vector<std::uint8_t> JsonValue::readBytes() const {
    const auto text = readStringView();
    try {
        return Base64::decode(text);
    } catch (const Base64Error& error) {
        fail(DecodingError::Code::dataCorrupted, error.what());
    }
}

UUID JsonValue::readUUID() const {
    const auto uuid = UUID::parse(readStringView());
    if (!uuid) {
        fail(DecodingError::Code::dataCorrupted, "invalid UUID text");
    }
    return *uuid;
}

Date JsonValue::readDate() const {
    if (!json_->is_number()) {
        failType(*this, *json_, "Date");
    }
    return Date{json_->get<double>()};
}

JsonObjectReader JsonValue::readObject() const {
    if (!json_->is_object()) {
        failType(*this, *json_, "an object");
    }
    return JsonObjectReader(*this);
}

JsonArrayReader JsonValue::readArray() const {
    if (!json_->is_array()) {
        failType(*this, *json_, "an array");
    }
    return JsonArrayReader(*this);
}

JsonTaggedUnionReader JsonValue::readTaggedUnion() const {
    if (!json_->is_object()) {
        failType(*this, *json_, "an object");
    }
    if (json_->size() != 1) {
        fail(DecodingError::Code::typeMismatch, DecodingError::invalidNumberOfKeys);
    }
    const auto member = json_->items().begin();
    return JsonTaggedUnionReader(*this, member.key(), member.value());
}

// Objects -------------------------------------------------------------------------------------------

JsonValue JsonObjectReader::requiredValue(std::string_view key) const {
    const auto& object = object_.json_->get_ref<const Json::object_t&>();
    const auto member = object.find(key);
    if (member == object.end()) {
        throw DecodingError(DecodingError::Code::keyNotFound,
                            JsonCodingPath::locateMember(*object_.root_, *object_.json_, key),
                            "no value for key \"" + std::string(key) + "\"");
    }
    return JsonValue(member->second, *object_.root_);
}

std::optional<JsonValue> JsonObjectReader::optionalValue(std::string_view key) const {
    const auto& object = object_.json_->get_ref<const Json::object_t&>();
    const auto member = object.find(key);
    if (member == object.end() || member->second.is_null()) {
        return std::nullopt;
    }
    return JsonValue(member->second, *object_.root_);
}

bool JsonObjectReader::contains(std::string_view key) const {
    const auto& object = object_.json_->get_ref<const Json::object_t&>();
    return object.find(key) != object.end();
}

std::size_t JsonObjectReader::size() const noexcept {
    return object_.json_->size();
}

// Arrays and unions ---------------------------------------------------------------------------------

std::size_t JsonArrayReader::size() const noexcept {
    return array_.json_->size();
}

JsonValue JsonArrayReader::operator[](std::size_t index) const {
    if (index >= size()) {
        array_.fail(DecodingError::Code::dataCorrupted, "array index out of range");
    }
    return JsonValue((*array_.json_)[index], *array_.root_);
}

JsonObjectReader JsonTaggedUnionReader::values() const {
    return JsonValue(*member_, *object_.root_).readObject();
}

void JsonTaggedUnionReader::failUnknownCase() const {
    object_.fail(DecodingError::Code::dataCorrupted, "unknown case \"" + std::string(caseName_) + "\"");
}

// Parsing -------------------------------------------------------------------------------------------

JsonDocument::JsonDocument(std::unique_ptr<Json> json) noexcept : json_(std::move(json)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

JsonDocument JsonDocument::parse(std::string_view text, std::size_t maximumDepth) {
    // The parser takes a NUL byte for the end of its input, so "{}" followed by a NUL and anything
    // at all would pass as "{}". A NUL is never valid JSON (raw control characters are not allowed
    // inside strings either), so such text is refused whole.
    if (text.find('\0') != std::string_view::npos) {
        throw DecodingError(DecodingError::Code::dataCorrupted, "", invalidJSON);
    }
    bool tooDeep = false;
    // The callback sees every container as it opens, with the number of containers around it. A
    // container past the limit is dropped and marked; the parser itself keeps no recursion, so the
    // rest of the input is only scanned.
    const Json::parser_callback_t limitDepth = [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= maximumDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    auto json = std::make_unique<Json>(Json::parse(text.begin(), text.end(), limitDepth,
                                                   /*allow_exceptions=*/false, /*ignore_comments=*/false));
    if (tooDeep) {
        throw DecodingError(DecodingError::Code::dataCorrupted, "", nestingTooDeep);
    }
    if (json->is_discarded()) {
        throw DecodingError(DecodingError::Code::dataCorrupted, "", invalidJSON);
    }
    return JsonDocument(std::move(json));
}

JsonDocument JsonDocument::parse(std::span<const std::uint8_t> bytes, std::size_t maximumDepth) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), maximumDepth);
}

namespace {

// Reads as `["`, one space per byte of the text, `",`, the text, `,"`, as many spaces again, `"]`,
// without building that text anywhere. The parser gathers the raw text of each token in a buffer
// that it frees unwiped, as it does each smaller one the buffer outgrows: the opening string makes
// that buffer large enough for any run of the text before a byte of it is read, and the closing
// one, as long, overwrites what the text left in it.
class PaddedSecretInput {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    PaddedSecretInput(std::string_view text, std::size_t position) noexcept
        : text_(text), position_(position) {}
    static std::size_t length(std::string_view text) noexcept { return 3 * text.size() + 8; }

    char operator*() const noexcept {
        const std::size_t size = text_.size();
        const std::size_t textStart = size + 4;  // after `["`, the padding and `",`
        if (position_ == 0) {
            return '[';
        }
        if (position_ == 1 || position_ == size + 2) {
            return '"';
        }
        if (position_ == size + 3) {
            return ',';
        }
        if (position_ >= textStart && position_ < textStart + size) {
            return text_[position_ - textStart];
        }
        if (position_ == textStart + size) {
            return ',';
        }
        if (position_ == textStart + size + 1 || position_ == textStart + 2 * size + 2) {
            return '"';
        }
        return position_ == textStart + 2 * size + 3 ? ']' : ' ';
    }
    PaddedSecretInput& operator++() noexcept {
        ++position_;
        return *this;
    }
    PaddedSecretInput operator++(int) noexcept {
        auto before = *this;
        ++position_;
        return before;
    }
    bool operator==(const PaddedSecretInput& other) const noexcept { return position_ == other.position_; }

private:
    std::string_view text_;
    std::size_t position_;
};

}  // namespace

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// The first place at which the stand-in stops: every character the parser reads up to there it
// refuses, so the stand-in ends in a refusal at the same place as the text.
constexpr char refused = '\x01';

// A text that the parser accepts or refuses exactly as it does `text`, at the same nesting, with
// nothing of what `text` holds in its strings (where a secret stands). Each character of a string
// becomes one that the parser reads alike: an ordinary character an "x", an escape "\\n", a \u
// escape one of its own class (a high or a low surrogate, or any other character), a UTF-8
// sequence a valid one as long. The first thing the parser would refuse inside a string ends the
// stand-in with a character it refuses there too. Outside strings, a byte that cannot stand there
// becomes a "?", which cannot either; numbers, literals and the byte-order mark stay as they are.
JsonString secretFreeStandIn(std::string_view text) {
    JsonString out;
    out.reserve(text.size() + 1);
    const auto at = [&](std::size_t index) { return static_cast<std::uint8_t>(text[index]); };
    const auto isHex = [](std::uint8_t c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    const auto hexValue = [](std::uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    constexpr std::string_view standsOutside = " \t\n\r{}[],:-+.0123456789eEtrufalsn";
    bool inString = false;
    std::size_t index = 0;
    while (index < text.size() && index < byteOrderMark.size() && text[index] == byteOrderMark[index]) {
        out.push_back(text[index++]);
    }
    while (index < text.size()) {
        const std::uint8_t c = at(index);
        if (!inString) {
            inString = c == '"';
            out.push_back(inString || standsOutside.find(static_cast<char>(c)) != std::string_view::npos
                              ? static_cast<char>(c)
                              : '?');
            ++index;
            continue;
        }
        if (c == '"') {
            out.push_back('"');
            inString = false;
            ++index;
        } else if (c == '\\') {
            if (index + 1 >= text.size()) {
                out.push_back('\\');
                return out;
            }
            const std::uint8_t escaped = at(index + 1);
            if (std::string_view("\"\\/bfnrt").find(static_cast<char>(escaped)) != std::string_view::npos) {
                out.append("\\n");
                index += 2;
            } else if (escaped == 'u') {
                int codeUnit = 0;
                std::size_t digits = 0;
                while (digits < 4 && index + 2 + digits < text.size() && isHex(at(index + 2 + digits))) {
                    codeUnit = codeUnit * 16 + hexValue(at(index + 2 + digits));
                    ++digits;
                }
                out.append("\\u");
                if (digits < 4) {
                    out.append(digits, '0');
                    if (index + 2 + digits < text.size()) {
                        out.push_back(refused);
                    }
                    return out;
                }
                out.append(codeUnit >= 0xD800 && codeUnit <= 0xDBFF   ? "D800"
                           : codeUnit >= 0xDC00 && codeUnit <= 0xDFFF ? "DC00"
                                                                      : "0041");
                index += 6;
            } else {
                out.push_back('\\');
                out.push_back(refused);
                return out;
            }
        } else if (c < 0x20) {
            out.push_back(refused);
            return out;
        } else if (c < 0x80) {
            out.push_back('x');
            ++index;
        } else {
            // Well-formed UTF-8, as the parser reads it too.
            const std::size_t length = UTF8::sequenceLength(text, index);
            if (length == 0) {
                out.push_back(refused);
                return out;
            }
            out.append(length == 2 ? "\xC2\x80" : length == 3 ? "\xE0\xA0\x80" : "\xF0\x90\x80\x80");
            index += length;
        }
    }
    return out;
}

}  // namespace

JsonDocument JsonDocument::parseSecret(std::span<const std::uint8_t> bytes, std::size_t maximumDepth) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find('\0') != std::string_view::npos) {
        throw DecodingError(DecodingError::Code::dataCorrupted, "", invalidJSON);
    }
    // The parser keeps the raw text of what it read last, and builds a message around it, in buffers
    // it frees unwiped when it refuses the text; the padding below clears them only when it reaches
    // the end. So the stand-in is judged first, with the same outcome: the text itself is read
    // only once it is known to be good.
    {
        auto standIn = secretFreeStandIn(text);
        const auto clear = [&] { ::explicit_bzero(standIn.data(), standIn.size()); };
        try {
            parse(std::string_view(standIn.data(), standIn.size()), maximumDepth);
        } catch (...) {
            clear();
            throw;
        }
        clear();
    }
    if (text.starts_with(byteOrderMark)) {
        text.remove_prefix(byteOrderMark.size());  // skipped by the plain reader too
    }
    bool tooDeep = false;
    // One level deeper than parse: the wrapping array is not the document's.
    const Json::parser_callback_t limitDepth = [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= maximumDepth + 1) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    auto wrapped =
        Json::parse(PaddedSecretInput(text, 0), PaddedSecretInput(text, PaddedSecretInput::length(text)),
                    limitDepth, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (tooDeep) {
        throw DecodingError(DecodingError::Code::dataCorrupted, "", nestingTooDeep);
    }
    // Exactly the paddings around the document, or the text was not one JSON value: the closing
    // padding can only be read as such when the text ended where it should.
    const auto isPadding = [&](const Json& value) {
        if (!value.is_string()) {
            return false;
        }
        const auto& padding = value.get_ref<const Json::string_t&>();
        return padding.size() == text.size() &&
               std::all_of(padding.begin(), padding.end(), [](char character) { return character == ' '; });
    };
    if (wrapped.is_discarded() || !wrapped.is_array() || wrapped.size() != 3 || !isPadding(wrapped[0]) ||
        !isPadding(wrapped[2])) {
        throw DecodingError(DecodingError::Code::dataCorrupted, "", invalidJSON);
    }
    return JsonDocument(std::make_unique<Json>(std::move(wrapped[1])));
}

}  // namespace olvista
