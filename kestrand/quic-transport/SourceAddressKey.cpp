/*
 * Turns a remote source text into the address it counts under, the network it shares and its
 * widening scopes. IPv6 parsing is tried first, on the part before any '%'. If that fails, IPv4
 * parsing is tried, and then the text is kept as a key that stands alone. An IPv6 address is
 * rewritten to canonical text through inet_ntop and sorted by its leading bits into link-local,
 * global or unique-local, or anything else.
 */
#include "kestrand/quic-transport/SourceAddressKey.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

namespace kestrand {

namespace {

std::string textOf(const std::array<std::uint8_t, 16>& bytes) {
    std::array<char, INET6_ADDRSTRLEN> out{};
    return inet_ntop(AF_INET6, bytes.data(), out.data(), out.size()) != nullptr ? std::string(out.data())
                                                                                : std::string();
}

// The IPv6 network of the first `prefixBits` bits (a multiple of 16) of `bytes`.
std::string ipv6Network(std::array<std::uint8_t, 16> bytes, std::size_t prefixBits) {
    // Zeroes every byte past the prefix: a prefix of 64 keeps bytes 0 to 7, so
    // 2001:db8:1:2:a:b:c:d becomes 2001:db8:1:2::/64.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(prefixBits / 8), bytes.end(), std::uint8_t{0});
    return textOf(bytes) + "/" + std::to_string(prefixBits);
}

SourceAddressKey alone(const std::string& address) {
    return {address, std::nullopt, {address, address, address, address}};
}

SourceAddressKey ipv4(const std::string& source) {
    std::array<std::uint8_t, 4> bytes{};
    // Text that parses as neither IPv6 nor IPv4, such as "unknown", ends up here and stands alone.
    if (inet_pton(AF_INET, source.c_str(), bytes.data()) != 1) {
        return alone(source);
    }
    const auto octet = [&](std::size_t index) { return std::to_string(bytes[index]); };
    return {source,
            std::nullopt,
            {octet(0) + ".0.0.0/8", octet(0) + "." + octet(1) + ".0.0/16",
             octet(0) + "." + octet(1) + "." + octet(2) + ".0/24", source}};
}

}  // namespace

SourceAddressKey SourceAddressKey::of(const std::string& source) {
    const auto percent = source.find('%');
    const std::string address = source.substr(0, percent);
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
        return ipv4(source);
    }
    // A failed conversion gives an empty string, and the raw source text then stands alone.
    const std::string canonical = textOf(bytes);
    if (canonical.empty()) {
        return alone(source);
    }
    const bool global = (bytes[0] & 0xe0) == 0x20;
    const bool uniqueLocal = (bytes[0] & 0xfe) == 0xfc;
    const bool linkLocal = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    if (linkLocal) {
        // The same address on another link is another machine; only a link-local address has a zone.
        const std::string zone =
            percent != std::string::npos && percent + 1 < source.size() ? source.substr(percent) : "";
        const std::string link = "fe80::/10" + zone;
        return {canonical + zone, link, {link, link, link, canonical + zone}};
    }
    if (global || uniqueLocal) {
        const auto slash64 = ipv6Network(bytes, 64);
        return {canonical, slash64, {ipv6Network(bytes, 32), ipv6Network(bytes, 48), slash64, canonical}};
    }
    return alone(canonical);  // the loopback, v4-mapped and other single addresses
}

}  // namespace kestrand
