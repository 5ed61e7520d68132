#pragma once

// Looks for copies of a secret left anywhere in a process's writable memory (this one's, or a
// program's it started): freed heap blocks, buffers still held, dead stack. The texts looked for are kept
// masked, so the search itself never puts them in memory, and every buffer that held one in the clear is
// wiped by the test's helpers.

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "olvista/core/Base64.hpp"

namespace testsupport {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIVON_SECRET_RESIDUE_UNDER_SANITIZERS 1
#endif
#endif
#ifdef BRIVON_SECRET_RESIDUE_UNDER_SANITIZERS
// Under the sanitizers the instrumented frames leave runs of a parsed text in dead stack that the
// normal build overwrites (seen as a 32-character run, present or not depending on which tests ran
// before): scans that read a secret back are only meaningful in the normal build.
inline constexpr bool deadStackKeepsParsedText = true;
#else
inline constexpr bool deadStackKeepsParsedText = false;
#endif

class MaskedText {
public:
    // Takes the text and wipes the caller's copy.
    MaskedText(std::string name, std::string&& plain) : name_(std::move(name)), masked_(plain.size()) {
        for (std::size_t index = 0; index < plain.size(); ++index) {
            masked_[index] = static_cast<std::uint8_t>(plain[index]) ^ mask;
        }
        ::explicit_bzero(plain.data(), plain.size());
    }

    // The last `length` characters of the padded standard Base64 of `secret`: a freed block keeps
    // the allocator's bookkeeping in its first bytes, so the end of a text is what survives there.
    static MaskedText base64Tail(std::string name, std::span<const std::uint8_t> secret, std::size_t length) {
        auto text = olvista::Base64::encode(secret);
        std::string tail = text.substr(text.size() - length);
        ::explicit_bzero(text.data(), text.size());
        return MaskedText(std::move(name), std::move(tail));
    }

    // Pieces of `length` characters of the padded standard Base64 of `secret`, one starting every
    // `step` characters: a buffer that kept only part of the text (one outgrown while the text was
    // being read into it) holds one of them whenever its surviving run is `length + step - 1` long.
    static std::vector<MaskedText> base64Pieces(const std::string& name, std::span<const std::uint8_t> secret,
                                                std::size_t length, std::size_t step) {
        auto text = olvista::Base64::encode(secret);
        std::vector<MaskedText> pieces;
        for (std::size_t start = 0; start + length <= text.size(); start += step) {
            pieces.emplace_back(name + " [" + std::to_string(start) + "]", text.substr(start, length));
        }
        ::explicit_bzero(text.data(), text.size());
        return pieces;
    }

    const std::string& name() const noexcept { return name_; }
    std::size_t size() const noexcept { return masked_.size(); }

    // Whether the text starts at `bytes[at]` (which holds at least size() bytes).
    bool matches(const std::uint8_t* bytes) const noexcept {
        for (std::size_t index = 0; index < masked_.size(); ++index) {
            if ((bytes[index] ^ mask) != masked_[index]) {
                return false;
            }
        }
        return true;
    }
    std::uint8_t first() const noexcept { return masked_.front() ^ mask; }

private:
    static constexpr std::uint8_t mask = 0xA5;
    std::string name_;
    std::vector<std::uint8_t> masked_;
};

// "name @ mapping" for every occurrence of each text in the readable and writable mappings of
// `process` (a process id, or "self"); empty when there is none. Mappings larger than 1 GiB
// (sanitizer shadow memory) are skipped: they hold no heap. Another process must be a child of
// this one, or otherwise readable by it.
inline std::vector<std::string> findInMemoryOf(const std::string& process,
                                               const std::vector<MaskedText>& texts) {
    std::vector<std::string> found;
    std::vector<std::string> mappings;
    {
        std::ifstream maps("/proc/" + process + "/maps");
        for (std::string line; std::getline(maps, line);) {
            mappings.push_back(line);
        }
    }
    const int memory = ::open(("/proc/" + process + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        return {"cannot read the memory of process " + process};
    }
    std::size_t longest = 0;
    for (const auto& text : texts) {
        longest = std::max(longest, text.size());
    }
    constexpr std::size_t chunk = 1 << 20;
    std::vector<std::uint8_t> buffer(chunk + longest);
    for (const auto& line : mappings) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        fields >> range >> permissions;
        if (permissions.size() < 2 || permissions[0] != 'r' || permissions[1] != 'w') {
            continue;
        }
        const auto dash = range.find('-');
        const auto begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (end - begin > (std::uint64_t{1} << 30)) {
            continue;
        }
        for (auto at = begin; at < end; at += chunk) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk + longest, end - at));
            const auto got = ::pread(memory, buffer.data(), want, static_cast<off_t>(at));
            if (got <= 0) {
                break;
            }
            const auto size = static_cast<std::size_t>(got);
            for (const auto& text : texts) {
                const auto* cursor = buffer.data();
                const auto* last = buffer.data() + size;
                while (static_cast<std::size_t>(last - cursor) >= text.size()) {
                    const auto* hit = static_cast<const std::uint8_t*>(std::memchr(
                        cursor, text.first(), static_cast<std::size_t>(last - cursor) - text.size() + 1));
                    if (hit == nullptr) {
                        break;
                    }
                    // Only starts inside this chunk count; the overlap is the next chunk's.
                    if (static_cast<std::size_t>(hit - buffer.data()) >= chunk) {
                        break;
                    }
                    if (text.matches(hit)) {
                        found.push_back(text.name() + " @ " + line);
                    }
                    cursor = hit + 1;
                }
            }
        }
    }
    ::explicit_bzero(buffer.data(), buffer.size());
    ::close(memory);
    return found;
}

inline std::vector<std::string> findInOwnMemory(const std::vector<MaskedText>& texts) {
    return findInMemoryOf("self", texts);
}

}  // namespace testsupport
