// Reads arbitrary input as JSON text with the depth limit, decodes a small record with bounded lists
// from it, and checks that whatever decodes writes back to text that decodes to the same record, and
// that reading it as a secret document gives the same outcome. Anything but DecodingError escaping,
// a round trip that changes the record, or the two readings disagreeing, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "olvista/core/JsonCoding.hpp"

namespace {

using namespace olvista;

// Gives the record an enumeration field, so the round trip also covers enumerations written as
// text.
enum class Mode { light, dark };

}  // namespace

// Tells the JSON coding which text stands for each Mode case, so Record::mode is written and read
// as "light" or "dark".
template <>
struct olvista::JsonTextEnumeration<Mode> {
    static constexpr std::array<std::pair<Mode, std::string_view>, 2> cases{{
        {Mode::light, "light"},
        {Mode::dark, "dark"},
    }};
};

namespace {

// A tagged union with two cases: the std::uint32_t alternative is the "display" case, carrying one
// field, and the monostate alternative is the "everything" case, carrying none.
struct Target {
    std::variant<std::uint32_t, std::monostate> value;
    bool operator==(const Target&) const = default;

    void toJson(JsonValueWriter& out) const {
        if (const auto* display = std::get_if<std::uint32_t>(&value)) {
            out.writeTaggedUnion("display").write("identifier", *display);
        } else {
            out.writeTaggedUnion("everything");
        }
    }
    static Target fromJson(const JsonValue& in) {
        const auto tagged = in.readTaggedUnion();
        // Chooses the alternative by case name; any name other than these two is handed to
        // failUnknownCase.
        if (tagged.caseName() == "display") {
            return Target{tagged.values().required<std::uint32_t>("identifier")};
        }
        if (tagged.caseName() == "everything") {
            tagged.values();
            return Target{std::monostate{}};
        }
        tagged.failUnknownCase();
    }
};

// Mixes a floating value, a byte list, a UUID, a Date and the nested union, so one decoded record
// exercises each of these readers and writers.
struct Item {
    double scale = 0;
    std::vector<std::uint8_t> bytes;
    std::optional<UUID> identifier;
    std::optional<Date> issuedAt;
    std::optional<Target> target;
    bool operator==(const Item&) const = default;

    void toJson(JsonObjectWriter& out) const {
        out.write("scale", scale);
        out.write("bytes", bytes);
        out.write("identifier", identifier);
        out.write("issuedAt", issuedAt);
        out.write("target", target);
    }
    static Item fromJson(const JsonObjectReader& in) {
        return Item{
            .scale = in.required<double>("scale"),
            .bytes = in.required<std::vector<std::uint8_t>>("bytes"),
            .identifier = in.optional<UUID>("identifier"),
            .issuedAt = in.optional<Date>("issuedAt"),
            .target = in.optional<Target>("target"),
        };
    }
};

// Top-level record. Its optional and array fields let the input omit, add or lengthen fields.
struct Record {
    std::uint64_t sequence = 0;
    std::optional<std::int32_t> offset;
    std::optional<std::string> name;
    bool enabled = false;
    Mode mode = Mode::light;
    std::vector<std::uint16_t> versions;
    std::vector<Item> items;
    std::optional<std::vector<std::string>> tags;
    bool operator==(const Record&) const = default;

    void toJson(JsonObjectWriter& out) const {
        out.write("sequence", sequence);
        out.write("offset", offset);
        out.write("name", name);
        out.write("enabled", enabled);
        out.write("mode", mode);
        out.write("versions", versions);
        out.write("items", items);
        out.write("tags", tags);
    }
    // The number after each array key is the longest list that is accepted: 16 versions, 4 items,
    // 8 tags.
    static Record fromJson(const JsonObjectReader& in) {
        return Record{
            .sequence = in.required<std::uint64_t>("sequence"),
            .offset = in.optional<std::int32_t>("offset"),
            .name = in.optional<std::string>("name"),
            .enabled = in.required<bool>("enabled"),
            .mode = in.required<Mode>("mode"),
            .versions = in.requiredArray<std::uint16_t>("versions", 16),
            .items = in.requiredArray<Item>("items", 4),
            .tags = in.optionalArray<std::string>("tags", 8),
        };
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // Reading a document as secret must accept and refuse exactly what plain reading does.
    std::optional<Record> secret;
    try {
        secret = decodeSecretJson<Record>(bytes, 16);
    } catch (const DecodingError&) {
    }
    std::optional<Record> record;
    try {
        // 16 is the depth limit, matching the secret reading above.
        record = decodeJson<Record>(bytes, 16);
    } catch (const DecodingError&) {
        // Secret reading accepted what plain reading refused: the readings disagree.
        if (secret) {
            std::abort();
        }
        return 0;
    }
    // Also catches the opposite disagreement: if only the plain reading succeeded, secret is empty
    // and differs from record.
    if (secret != record) {
        std::abort();
    }
    const std::string text = encodeJson(*record);
    // The re-encoded text must decode to a record equal field by field, through the defaulted
    // operator==.
    if (decodeJson<Record>(text) != *record) {
        std::abort();
    }
    return 0;
}
