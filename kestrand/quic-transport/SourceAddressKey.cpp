#include "kestrand/quic-transport/SourceAddressKey.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrand {

namespace {

std::string textOf(const std::array<std::uint8_t, 16>& bytes) {
    std::array<char, INET6_ADDRSTRLEN> out{};
    return inet_ntop(AF_INET6, bytes.data(), out.data(), out.size()) != nullptr ? std::string(out.data())
                                                                                : std::string();
}

}  // namespace

SourceAddressKey SourceAddressKey::of(const std::string& source) {
    const auto percent = source.find('%');
    const std::string address = source.substr(0, percent);
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
        return {source, std::nullopt};
    }
    const std::string canonical = textOf(bytes);
    if (canonical.empty()) {
        return {source, std::nullopt};
    }
    const bool global = (bytes[0] & 0xe0) == 0x20;
    const bool uniqueLocal = (bytes[0] & 0xfe) == 0xfc;
    const bool linkLocal = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    if (linkLocal) {
        // The same address on another link is another machine; only a link-local address has a zone.
        const std::string zone =
            percent != std::string::npos && percent + 1 < source.size() ? source.substr(percent) : "";
        return {canonical + zone, "fe80::/10" + zone};
    }
    if (global || uniqueLocal) {
        std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
        return {canonical, textOf(bytes) + "/64"};
    }
    return {canonical, std::nullopt};  // the loopback, v4-mapped and other single addresses
}

}  // namespace kestrand
