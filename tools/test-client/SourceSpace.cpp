#include "tools/test-client/SourceSpace.hpp"

#include <cstdio>
#include <stdexcept>

namespace testclient {

SourceSpace SourceSpace::freshSlash64s(std::string prefix) {
    return SourceSpace(Kind::freshSlash64s, std::move(prefix));
}

SourceSpace SourceSpace::ipv4RoundRobin(std::uint8_t block) {
    if (block == 0) {
        throw std::invalid_argument("127.0/16 holds the loopback's usual addresses");
    }
    return SourceSpace(Kind::ipv4RoundRobin, "127." + std::to_string(block));
}

std::string SourceSpace::address(std::uint64_t index) const {
    if (kind_ == Kind::freshSlash64s) {
        char group[8];
        std::snprintf(group, sizeof group, "%x", static_cast<unsigned>(index % 65'536));
        return prefix_ + ":" + group + "::1";
    }
    return prefix_ + "." + std::to_string(index % 256) + ".7";
}

std::string SourceSpace::description() const {
    if (kind_ == Kind::freshSlash64s) {
        return prefix_ + "::/48 (fresh /64s)";
    }
    return prefix_ + ".N.7 (256 /24s)";
}

}  // namespace testclient
