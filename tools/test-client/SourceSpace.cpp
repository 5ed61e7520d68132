#include "tools/test-client/SourceSpace.hpp"

#include <cstdio>
#include <stdexcept>

namespace testclient {
namespace {

std::string hex(std::uint64_t value) {
    char text[20];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

SourceSpace SourceSpace::freshSlash64s(std::string prefix) {
    return SourceSpace(Kind::freshSlash64s, std::move(prefix));
}

SourceSpace SourceSpace::ipv4RoundRobin(std::uint8_t block) {
    if (block == 0) {
        throw std::invalid_argument("127.0/16 holds the loopback's usual addresses");
    }
    return SourceSpace(Kind::ipv4RoundRobin, "127." + std::to_string(block));
}

SourceSpace SourceSpace::slash64Neighbours(std::string prefix) {
    return SourceSpace(Kind::slash64Neighbours, std::move(prefix));
}

SourceSpace SourceSpace::behindOneAddress(std::string address) {
    return SourceSpace(Kind::behindOneAddress, std::move(address));
}

SourceSpace SourceSpace::ipv4Slash24s(std::uint32_t first, std::uint32_t count) {
    if (count == 0 || first < 256 || first + count > 65'536) {
        throw std::invalid_argument("the /24s must be within 127/8 and outside 127.0/16");
    }
    return SourceSpace(Kind::ipv4Slash24s, "127", first, count);
}

SourceSpace SourceSpace::ipv6Slash32s(std::string group, std::uint32_t first, std::uint32_t count) {
    if (count == 0 || first + count > 65'536) {
        throw std::invalid_argument("the /32s must be within one /16");
    }
    return SourceSpace(Kind::ipv6Slash32s, std::move(group), first, count);
}

SourceSpace SourceSpace::freshSlash32s(std::uint32_t firstGroup, std::uint32_t groups) {
    if (groups == 0 || firstGroup + groups > 65'536) {
        throw std::invalid_argument("the /16s must be within the first 16 bits");
    }
    return SourceSpace(Kind::freshSlash32s, {}, firstGroup, groups);
}

bool SourceSpace::isIPv6() const {
    switch (kind_) {
        case Kind::freshSlash64s:
        case Kind::slash64Neighbours:
        case Kind::ipv6Slash32s:
        case Kind::freshSlash32s:
            return true;
        case Kind::behindOneAddress:
            return prefix_.find(':') != std::string::npos;
        case Kind::ipv4RoundRobin:
        case Kind::ipv4Slash24s:
            break;
    }
    return false;
}

std::uint64_t SourceSpace::size() const {
    switch (kind_) {
        case Kind::freshSlash64s:
            return 65'536;
        case Kind::ipv4RoundRobin:
            return 256;
        case Kind::slash64Neighbours:
            return std::uint64_t{1} << 32;
        case Kind::behindOneAddress:
            return 1;
        case Kind::freshSlash32s:
            return std::uint64_t{count_} * 65'536;
        case Kind::ipv4Slash24s:
        case Kind::ipv6Slash32s:
            break;
    }
    return count_;
}

std::string SourceSpace::address(std::uint64_t index) const {
    switch (kind_) {
        case Kind::freshSlash64s:
            return prefix_ + ":" + hex(index % 65'536) + "::1";
        case Kind::ipv4RoundRobin:
            return prefix_ + "." + std::to_string(index % 256) + ".7";
        case Kind::slash64Neighbours: {
            // An interface identifier of its own for each connection; 0:0:0:1 is the owner's.
            const auto number = index % size();
            return prefix_ + ":a11:0:" + hex(number >> 16) + ":" + hex(number & 0xffff);
        }
        case Kind::behindOneAddress:
            return prefix_;
        case Kind::ipv4Slash24s: {
            const auto slash24 = first_ + index % count_;
            return "127." + std::to_string(slash24 / 256) + "." + std::to_string(slash24 % 256) + ".7";
        }
        case Kind::ipv6Slash32s:
            return prefix_ + ":" + hex(first_ + index % count_) + "::7";
        case Kind::freshSlash32s: {
            const auto number = index % size();
            return hex(first_ + number / 65'536) + ":" + hex(number % 65'536) + "::7";
        }
    }
    return {};
}

std::string SourceSpace::description() const {
    switch (kind_) {
        case Kind::freshSlash64s:
            return prefix_ + "::/48 (fresh /64s)";
        case Kind::ipv4RoundRobin:
            return prefix_ + ".N.7 (256 /24s)";
        case Kind::slash64Neighbours:
            return prefix_ + "::/64 (fresh addresses of one /64)";
        case Kind::behindOneAddress:
            return prefix_ + " (one address, a port per connection)";
        case Kind::ipv4Slash24s:
            return address(0) + " on (" + std::to_string(count_) + " /24s)";
        case Kind::ipv6Slash32s:
            return address(0) + " on (" + std::to_string(count_) + " /32s)";
        case Kind::freshSlash32s:
            return hex(first_) + "::/16 on (" + std::to_string(count_) +
                   " /16s, a fresh /32 each connection)";
    }
    return {};
}

}  // namespace testclient
