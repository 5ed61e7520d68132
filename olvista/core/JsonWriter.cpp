/*
 * Builds a JSON tree in place: each JsonValueWriter points at one node of the tree owned by
 * JsonWriter and overwrites it, while object and array writers add a child node and return a
 * writer for it. Every writer also keeps the root, so a failure can report its coding path.
 * Strings go in as JsonString, whose allocator wipes memory on release; text() and secretText()
 * serialize the finished tree.
 */
#include "olvista/core/JsonWriter.hpp"

#include <string.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "olvista/core/Base64.hpp"
#include "olvista/core/JsonCodingPath.hpp"
#include "olvista/core/UTF8.hpp"

namespace olvista {

using Json = JsonTree;

std::string JsonValueWriter::codingPath() const {
    return JsonCodingPath::locate(*root_, *json_);
}

void JsonValueWriter::writeNull() {
    *json_ = nullptr;
}

void JsonValueWriter::writeBool(bool value) {
    *json_ = value;
}

void JsonValueWriter::writeSigned(std::int64_t value) {
    *json_ = value;
}

void JsonValueWriter::writeUnsigned(std::uint64_t value) {
    *json_ = value;
}

void JsonValueWriter::writeDouble(double value) {
    // NaN and infinities have no JSON form, so they are refused here with this value's path.
    if (!std::isfinite(value)) {
        throw EncodingError(EncodingError::Code::nonFiniteNumber, codingPath(),
                            "a number that is not finite cannot be written as JSON");
    }
    *json_ = value;
}

void JsonValueWriter::writeString(std::string_view value) {
    // Checking here makes bad text fail at its own path rather than later, when dump() serializes
    // the tree.
    if (!UTF8::isValid(value)) {
        throw EncodingError(EncodingError::Code::invalidText, codingPath(), "text is not valid UTF-8");
    }
    *json_ = JsonString(value);
}

void JsonValueWriter::writeBytes(std::span<const std::uint8_t> value) {
    // Base64 sizes its text exactly, so this is its one buffer.
    auto text = Base64::encode(value);
    *json_ = JsonString(text.data(), text.size());
    ::explicit_bzero(text.data(), text.size());
}

void JsonValueWriter::writeUUID(const UUID& value) {
    *json_ = value.toString();
}

void JsonValueWriter::writeDate(const Date& value) {
    writeDouble(value.secondsSince2001);
}

JsonObjectWriter JsonValueWriter::writeObject() {
    *json_ = Json::object();
    return JsonObjectWriter(*json_, *root_);
}

JsonArrayWriter JsonValueWriter::writeArray() {
    *json_ = Json::array();
    return JsonArrayWriter(*json_, *root_);
}

JsonObjectWriter JsonValueWriter::writeTaggedUnion(std::string_view caseName) {
    // The case becomes the single member of a new object, holding an object of its values, e.g.
    // "display" gives {"display":{...}}.
    return writeObject().member(caseName).writeObject();
}

JsonValueWriter JsonObjectWriter::member(std::string_view key) {
    auto& object = json_->get_ref<Json::object_t&>();
    // A key written twice keeps the last value, as a map would.
    auto [member, inserted] = object.try_emplace(JsonString(key));
    (void)inserted;
    // The writer points into a std::map node, which stays in place when later keys are added.
    return JsonValueWriter(member->second, *root_);
}

JsonValueWriter JsonArrayWriter::append() {
    auto& array = json_->get_ref<Json::array_t&>();
    // The element lives in a vector, so the returned writer points at it only until a later append
    // moves the elements.
    array.emplace_back();
    return JsonValueWriter(array.back(), *root_);
}

JsonWriter::JsonWriter() : json_(std::make_unique<Json>()) {}
JsonWriter::JsonWriter(JsonWriter&&) noexcept = default;
JsonWriter& JsonWriter::operator=(JsonWriter&&) noexcept = default;
JsonWriter::~JsonWriter() = default;

std::string JsonWriter::text() const {
    // dump() returns a JsonString, so this buffer is wiped when freed; only the returned copy is
    // an ordinary string.
    const auto text = json_->dump();
    return std::string(text.begin(), text.end());
}

platform::SecureBytes JsonWriter::secretText() const {
    const auto text = json_->dump();
    return platform::SecureBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace olvista
