#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "olvista/core/Error.hpp"
#include "platform/network/InterfaceTable.hpp"
#include "platform/network/NetPath.hpp"

namespace kestrand {

// No network path was reported in time, so the interfaces to block are unknown.
struct PeerToPeerOnlyInterfaceSnapshotError : olvista::Error {
    enum class Code { unavailable };
    PeerToPeerOnlyInterfaceSnapshotError()
        : Error("Brivon couldn\u2019t confirm which network connections to block for Peer-to-Peer Only."),
          code(Code::unavailable) {}
    Code code;
};

// Peer-to-Peer Only: the listener prohibits every infrastructure interface present at its start,
// and the network service notices a Wi-Fi interface that the running listener does not prohibit.
// Peer-to-peer names are "awdl*", "llw*" and, on Linux, Wi-Fi Direct groups "p2p-*".
struct PeerToPeerOnlyInterfaceRestriction {
    std::optional<std::set<std::string>> restrictedInterfaceNames;
    std::optional<std::set<std::string>> latestWiFiInterfaceNames;

    static bool isInfrastructureInterfaceName(const std::string& name);
    static bool allArePeerToPeerInterfaceNames(const std::vector<std::string>& names);
    // The infrastructure interfaces of a path, in its order.
    static std::vector<platform::NetInterface> infrastructureInterfaces(const platform::NetPath& path);
    static std::set<std::string> wiFiInterfaceNames(const platform::NetPath& path);

    // The infrastructure interfaces of the first path the system reports within `timeout`, or none.
    static asio::awaitable<std::optional<std::vector<platform::NetInterface>>> infrastructureInterfaces(
        asio::any_io_executor executor, std::shared_ptr<platform::InterfaceTable> table,
        std::chrono::steady_clock::duration timeout);

    // The network service's bookkeeping; each answers true when the restriction has just become
    // stale (and was cleared): a Wi-Fi interface with an infrastructure name is not restricted.
    bool applySnapshot(const std::vector<platform::NetInterface>& interfaces);
    bool applyWiFiReport(std::set<std::string> names);

    // Whether a path is acceptable for a session (the QUIC service's path policy).
    static bool pathIsPermitted(const platform::NetPath& path, bool allowsPeerToPeer, bool peerToPeerOnly);

private:
    bool clearIfStale();
};

}  // namespace kestrand
