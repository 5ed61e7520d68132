/*
 * Turns `HostListenerCounts` into a small text file and back, and derives a rate of new
 * connections from two readings. `encode` and `decode` share `forEachField`, so the field names
 * and their order are kept in one place. `writeTo` writes a side file and renames it over the real
 * one. `readFrom` refuses any file that fills its whole buffer, and passes the rest to `decode`.
 */
#include "tools/remote-login-rig/HostListenerCounts.hpp"

#include <array>
#include <charconv>
#include <fstream>

namespace remotelogin {
namespace {

// The file is a few hundred bytes; anything longer is not the counts.
constexpr std::size_t longestFile = 4'096;

// Visits each field with its name in the file; `Counts` is const for `encode` and mutable for
// `decode`.
template <class Counts, class Visit>
void forEachField(Counts& counts, Visit&& visit) {
    visit("retries_sent", counts.retriesSent);
    visit("invalid_tokens_refused", counts.invalidTokensRefused);
    visit("spent_tokens_refused", counts.spentTokensRefused);
    visit("connections_accepted", counts.connectionsAccepted);
    visit("listeners", counts.listeners);
    visit("process_id", counts.processId);
    visit("written_at_ns", counts.writtenAtNanoseconds);
}

// The text after "`name` " on the line that starts so; empty when there is none.
std::string_view valueOf(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        // The name must be followed by a space, so "listeners" does not match a line that begins
        // "listeners_old".
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
            return line.substr(name.size() + 1);
        }
        // The last line needs no newline: after it, `text` becomes empty and the loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return {};
}

}  // namespace

std::string HostListenerCounts::encode() const {
    std::string text;
    forEachField(*this, [&](std::string_view name, auto value) {
        text.append(name).append(" ").append(std::to_string(value)).append("\n");
    });
    return text;
}

std::optional<HostListenerCounts> HostListenerCounts::decode(std::string_view text) {
    HostListenerCounts counts;
    bool complete = true;
    forEachField(counts, [&](std::string_view name, auto& value) {
        const auto number = valueOf(text, name);
        // An empty value makes from_chars fail by itself, and the ptr check refuses trailing text,
        // so "12x" is not taken as 12.
        const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
        complete = complete && !number.empty() && parsed.ec == std::errc() &&
                   parsed.ptr == number.data() + number.size();
    });
    // One missing or malformed field discards the whole result, even though the other fields were
    // read.
    return complete ? std::optional<HostListenerCounts>(counts) : std::nullopt;
}

bool HostListenerCounts::writeTo(const std::filesystem::path& directory) const {
    const auto path = directory / fileName;
    const auto partial = directory / (std::string(fileName) + ".partial");
    {
        std::ofstream file(partial, std::ios::trunc);
        file << encode();
        // A failed write leaves the old counts file as it was.
        if (!file.flush()) {
            return false;
        }
    }
    std::error_code error;
    // A rename within one directory replaces the old file in one step, so a reader sees either the
    // old counts or the new ones.
    std::filesystem::rename(partial, path, error);
    return !error;
}

std::optional<HostListenerCounts> HostListenerCounts::readFrom(const std::filesystem::path& directory) {
    std::ifstream file(directory / fileName);
    if (!file) {
        return std::nullopt;
    }
    std::array<char, longestFile> bytes{};
    file.read(bytes.data(), bytes.size());
    const auto length = static_cast<std::size_t>(file.gcount());
    // A read that fills the whole buffer means the file may be longer than any counts file, so it
    // is refused.
    if (length == bytes.size()) {
        return std::nullopt;
    }
    return decode(std::string_view(bytes.data(), length));
}

std::optional<double> hostNewConnectionsPerSecond(const HostListenerCounts& from,
                                                  const HostListenerCounts& to) {
    // Example: two readings 2 s apart in which retriesSent + connectionsAccepted goes from 10 to
    // 30 give 10 a second.
    const double seconds = static_cast<double>(to.writtenAtNanoseconds - from.writtenAtNanoseconds) / 1e9;
    // Another process id means the counts started again from zero, so the difference between them
    // means nothing.
    if (from.processId != to.processId || seconds <= 0) {
        return std::nullopt;
    }
    const auto seen = [](const HostListenerCounts& counts) {
        return static_cast<double>(counts.retriesSent + counts.connectionsAccepted);
    };
    return (seen(to) - seen(from)) / seconds;
}

}  // namespace remotelogin
