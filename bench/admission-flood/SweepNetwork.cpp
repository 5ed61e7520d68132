/*
 * Maps each sweep cell, crowd and run onto address spaces of its own inside a private network
 * namespace. enter() declares the local prefixes and the far corners of each space, which must
 * answer. The static methods turn a cell, crowd, run or try number into a SourceSpace or an owner
 * address, and they throw out_of_range past the sizes the prefixes hold. IPv4Blocks is the only
 * part with state: one instance hands out second bytes of 127/8 in order, skipping the strangers'
 * bytes.
 */
#include "bench/admission-flood/SweepNetwork.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "tools/remote-login-rig/PrivateNetwork.hpp"

namespace admissionsweep {
namespace {

// Lowercase hex with no leading zeros; 20 characters hold the 16 digits of a 64-bit value and the
// terminator.
std::string hex(std::size_t value) {
    char text[20];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

// Defaults to every cell; callers whose spaces exist only for the first 256 cells pass
// slash64Cells instead.
void checkCell(std::size_t cell, std::size_t cells = SweepNetwork::cellCount) {
    if (cell >= cells) {
        throw std::out_of_range("the sweep has such addresses for " + std::to_string(cells) + " cells");
    }
}

// The first of the /16s the fresh /32s walk, sixteen for each run.
constexpr std::uint32_t firstFreshSlash32Group = 0x3fc0;
// Run 0 walks 0x3fc0 to 0x3fcf and run 1 walks 0x3fd0 to 0x3fdf, both inside 3fc0::/11.
constexpr std::uint32_t freshSlash32Groups = 16;

// A /48 of its own for each cell's owner, so that no cell's owner shares a /48 with the neighbours
// of another.
std::string ownerSlash64(std::size_t cell) {
    // Cell 5 gives 2001:db8:b005:1 and cell 319 gives 2001:db8:b13f:1.
    return "2001:db8:" + hex(0xb000 + cell) + ":1";
}

// Second bytes 220 to 227, one per try, which IPv4Blocks::take steps over.
constexpr std::uint32_t firstStrangerBlock = 220;
constexpr std::uint32_t strangerBlocks = 8;

}  // namespace

std::string SweepNetwork::enter() {
    remotelogin::PrivateNetwork::Setup setup;
    setup.localIpv6Prefixes = {"2001:db8:100::/40", "2001:db8:b000::/36", "2001:db8:2000::/36", "3fff::/16",
                               "3fc0::/11"};
    // The checked addresses are the first and last of the spaces, so a prefix too short for the
    // highest cell fails here, before any run.
    const auto last = cellCount - 1;
    const auto lastWithSlash64s = slash64Cells - 1;
    const auto lastFresh32s = freshSlash32s(freshSlash32Runs - 1);
    setup.mustAnswer = {freshSlash64s(lastWithSlash64s).address(65'535),
                        "127.255.255.7",
                        ownerSlash64Neighbours(last).address(0xffff'ffff),
                        ipv6Crowd(31).address(crowdSize - 1),
                        freshSlash32s(0).address(0),
                        lastFresh32s.address(lastFresh32s.size() - 1),
                        owner(true, last),
                        owner(false, last),
                        strangerOwner(true, lastWithSlash64s, strangerTries - 1),
                        strangerOwner(false, lastWithSlash64s, strangerTries - 1)};
    return remotelogin::PrivateNetwork::enter(setup);
}

testclient::SourceSpace SweepNetwork::freshSlash64s(std::size_t cell) {
    checkCell(cell, slash64Cells);
    // Cells below 16 get a zero pad so the group always has three hex digits: cell 5 gives
    // 2001:db8:105 and cell 255 gives 2001:db8:1ff, all within 2001:db8:100::/40.
    return testclient::SourceSpace::freshSlash64s("2001:db8:1" + (cell < 16 ? "0" + hex(cell) : hex(cell)));
}

testclient::SourceSpace SweepNetwork::ownerSlash64Neighbours(std::size_t cell) {
    checkCell(cell);
    return testclient::SourceSpace::slash64Neighbours(ownerSlash64(cell));
}

testclient::SourceSpace SweepNetwork::ownerNatNeighbours(std::size_t cell) {
    // Takes no bound check of its own; owner() throws for a cell out of range.
    return testclient::SourceSpace::behindOneAddress(owner(false, cell));
}

testclient::SourceSpace SweepNetwork::ipv6Crowd(std::size_t crowd) {
    if (crowd >= 32) {
        throw std::out_of_range("3fff::/16 holds 32 crowds of 2,048 /32s");
    }
    // 32 crowds of 2,048 fill the 65,536 second groups of 3fff::/16; crowd 3 starts at 6,144 and
    // uses its first 2,000.
    return testclient::SourceSpace::ipv6Slash32s("3fff", static_cast<std::uint32_t>(crowd * 2'048),
                                                 static_cast<std::uint32_t>(crowdSize));
}

testclient::SourceSpace SweepNetwork::freshSlash32s(std::size_t run) {
    if (run >= freshSlash32Runs) {
        throw std::out_of_range("3fc0::/11 holds two runs of sixteen /16s");
    }
    return testclient::SourceSpace::freshSlash32s(
        firstFreshSlash32Group + static_cast<std::uint32_t>(run) * freshSlash32Groups, freshSlash32Groups);
}

std::string SweepNetwork::owner(bool ipv6, std::size_t cell) {
    checkCell(cell);
    return ipv6 ? ownerSlash64(cell) + "::1"
                : "127." + std::to_string(cell / 255) + "." + std::to_string(1 + cell % 255) + ".1";
}

std::string SweepNetwork::strangerOwner(bool ipv6, std::size_t cell, std::size_t attempt) {
    if (cell >= slash64Cells || attempt >= strangerTries) {
        throw std::out_of_range("the sweep has stranger addresses for 256 cells of 8 tries");
    }
    if (ipv6) {
        char group[8];
        // Cell 255 on try 7 gives 2,047, 0x7ff, hence group 27ff, the top of 2001:db8:2000::/36.
        std::snprintf(group, sizeof group, "2%03zx", cell * strangerTries + attempt);
        return "2001:db8:" + std::string(group) + "::1";
    }
    // The third byte is the cell, which fits only because the check above keeps cells below 256.
    return "127." + std::to_string(firstStrangerBlock + attempt) + "." + std::to_string(cell) + ".1";
}

std::uint32_t SweepNetwork::IPv4Blocks::take(std::uint32_t blocks) {
    // A run that would touch bytes 220 to 227 starts at 228 instead: with next_ at 216, take(8)
    // returns 228 and leaves 236.
    if (next_ < firstStrangerBlock + strangerBlocks && next_ + blocks > firstStrangerBlock) {
        next_ = firstStrangerBlock + strangerBlocks;
    }
    // A run must end by byte 255, so from 252 even take(8) throws.
    if (next_ + blocks > 256) {
        throw std::out_of_range("127/8 has no second bytes left for the sweep's IPv4 attackers");
    }
    const auto first = next_;
    next_ += blocks;
    return first;
}

testclient::SourceSpace SweepNetwork::IPv4Blocks::roundRobin() {
    return testclient::SourceSpace::ipv4RoundRobin(static_cast<std::uint8_t>(take(1)));
}

testclient::SourceSpace SweepNetwork::IPv4Blocks::crowd() {
    // The first of the eight second bytes times 256 is the index of its first /24; 2,000 /24s fit
    // in the 2,048 of eight bytes.
    return testclient::SourceSpace::ipv4Slash24s(take(8) * 256, static_cast<std::uint32_t>(crowdSize));
}

}  // namespace admissionsweep
