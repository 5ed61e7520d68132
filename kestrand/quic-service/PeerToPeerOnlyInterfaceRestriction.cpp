/*
 * Decides which network interfaces a peer-to-peer-only host must keep off, and whether a reported
 * path may be used. Static helpers sort interfaces by name (peer-to-peer or infrastructure) and by
 * type (Wi-Fi). The asynchronous lookup takes one report from a path monitor or gives up at a
 * timeout. The instance state keeps the restricted names narrowed across snapshots plus the latest
 * Wi-Fi names, and both apply calls report whether the restriction was just dropped as stale.
 */
#include "kestrand/quic-service/PeerToPeerOnlyInterfaceRestriction.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/network/PathMonitor.hpp"

namespace kestrand {

bool PeerToPeerOnlyInterfaceRestriction::isInfrastructureInterfaceName(const std::string& name) {
    return !platform::isPeerToPeerInterfaceName(name);
}

bool PeerToPeerOnlyInterfaceRestriction::allArePeerToPeerInterfaceNames(
    const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), platform::isPeerToPeerInterfaceName);
}

std::vector<platform::NetInterface> PeerToPeerOnlyInterfaceRestriction::infrastructureInterfaces(
    const platform::NetPath& path) {
    std::vector<platform::NetInterface> result;
    for (const auto& interface : path.availableInterfaces) {
        if (isInfrastructureInterfaceName(interface.name))
            result.push_back(interface);
    }
    return result;
}

std::set<std::string> PeerToPeerOnlyInterfaceRestriction::wiFiInterfaceNames(const platform::NetPath& path) {
    std::set<std::string> names;
    for (const auto& interface : path.availableInterfaces) {
        if (interface.type == platform::InterfaceType::wifi)
            names.insert(interface.name);
    }
    return names;
}

// Yields nullopt when the monitor cannot start or when no report arrives before the timeout;
// otherwise the infrastructure interfaces of the first report only.
asio::awaitable<std::optional<std::vector<platform::NetInterface>>>
PeerToPeerOnlyInterfaceRestriction::infrastructureInterfaces(asio::any_io_executor executor,
                                                             std::shared_ptr<platform::InterfaceTable> table,
                                                             std::chrono::steady_clock::duration timeout) {
    // The first report or the timer, whichever comes first; the other finds the result taken.
    struct Shared {
        std::optional<platform::NetPath> path;
        bool done = false;
        asio::steady_timer timer;
        explicit Shared(const asio::any_io_executor& e) : timer(e) {}
    };
    auto shared = std::make_shared<Shared>(executor);
    shared->timer.expires_after(timeout);
    std::shared_ptr<platform::PathMonitor> monitor;
    try {
        monitor =
            platform::PathMonitor::start(executor, std::move(table), [shared](const platform::NetPath& path) {
                if (shared->done)
                    return;
                shared->done = true;
                shared->path = path;
                shared->timer.cancel();
            });
    } catch (const std::exception&) {
        co_return std::nullopt;  // no path can be reported
    }
    // The report may already have arrived during `start`, so the wait is skipped then; a report
    // cancels the timer, and its wait error is ignored. Setting `done` after a timeout keeps a
    // late report from filling `path`.
    if (!shared->done) {
        std::error_code ignored;
        co_await shared->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        shared->done = true;
    }
    monitor->cancel();
    if (!shared->path)
        co_return std::nullopt;
    co_return infrastructureInterfaces(*shared->path);
}

// Needs both sets to be known. Example: restricted {en0} and latest Wi-Fi {en0, en1}, where en1 is
// an infrastructure name outside the restriction: the restriction is reset and true is returned.
bool PeerToPeerOnlyInterfaceRestriction::clearIfStale() {
    if (!restrictedInterfaceNames || !latestWiFiInterfaceNames)
        return false;
    for (const auto& name : *latestWiFiInterfaceNames) {
        if (isInfrastructureInterfaceName(name) && !restrictedInterfaceNames->contains(name)) {
            restrictedInterfaceNames.reset();
            return true;
        }
    }
    return false;
}

bool PeerToPeerOnlyInterfaceRestriction::applySnapshot(
    const std::vector<platform::NetInterface>& interfaces) {
    std::set<std::string> names;
    for (const auto& interface : interfaces)
        names.insert(interface.name);
    // Later snapshots can only narrow the set: restricted {en0, en1} and a snapshot of {en1} leave
    // {en1}. It can only grow again after `clearIfStale` resets it.
    if (restrictedInterfaceNames) {
        std::set<std::string> both;
        for (const auto& name : *restrictedInterfaceNames) {
            if (names.contains(name))
                both.insert(name);
        }
        restrictedInterfaceNames = std::move(both);
    } else {
        restrictedInterfaceNames = std::move(names);
    }
    return clearIfStale();
}

bool PeerToPeerOnlyInterfaceRestriction::applyWiFiReport(std::set<std::string> names) {
    latestWiFiInterfaceNames = std::move(names);
    return clearIfStale();
}

// Unsatisfied paths are let through, and any cellular path is refused. In peer-to-peer-only mode
// every interface must have a peer-to-peer name, and an empty list passes because `all_of` is true
// on an empty range. Otherwise, when peer-to-peer is not allowed, only the first interface's name
// is judged.
bool PeerToPeerOnlyInterfaceRestriction::pathIsPermitted(const platform::NetPath& path, bool allowsPeerToPeer,
                                                         bool peerToPeerOnly) {
    if (path.status != platform::NetPath::Status::satisfied)
        return true;
    if (path.usesInterfaceType(platform::InterfaceType::cellular))
        return false;
    std::vector<std::string> names;
    for (const auto& interface : path.availableInterfaces)
        names.push_back(interface.name);
    if (peerToPeerOnly)
        return allArePeerToPeerInterfaceNames(names);
    if (allowsPeerToPeer || names.empty())
        return true;
    return !platform::isPeerToPeerInterfaceName(names.front());
}

}  // namespace kestrand
