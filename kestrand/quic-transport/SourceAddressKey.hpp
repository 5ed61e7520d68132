#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace kestrand {

// How the host tells the remote sources of its connections apart, and which of them share a
// network: the attempt limiter counts failures by `address` and bounds its entries by `network`, and
// the direct listener weighs a source by its `scopes`. A source text is the remote address as the
// transport reports it (a link-local one with its zone), or "unknown".
struct SourceAddressKey {
    static constexpr std::size_t scopeCount = 4;

    // The text the source counts under: an IPv6 address in its canonical text, a link-local one with
    // its "%zone"; anything else (IPv4, "unknown") as it is.
    std::string address;
    // The network the address shares with its neighbours: the /64 of a global or unique-local IPv6
    // address ("2001:db8:1:2::/64"), since one machine is handed (or may pick) every address of it;
    // the link of a link-local one ("fe80::/10%eth0"); none for anything else, which stands alone.
    std::optional<std::string> network;
    // The networks around the address, widest first, and last the address itself. Whoever floods
    // from many addresses holds them in few networks: an IPv6 site is handed a /48 and a provider a
    // /32, and IPv4 addresses come in /24s of a provider's /16s. A global or unique-local IPv6
    // address: its /32, /48 and /64; IPv4: its /8, /16 and /24; link-local: its link three times;
    // anything else: itself throughout.
    std::array<std::string, scopeCount> scopes;

    static SourceAddressKey of(const std::string& source);
    bool operator==(const SourceAddressKey&) const = default;
};

}  // namespace kestrand
