#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/network/InterfaceClassifier.hpp"
#include "platform/network/NetPath.hpp"

namespace platform {

// The interfaces that are up and running, ordered by index, each with its type and whether it holds
// an address. `refresh` reads the kernel's current view; the path monitor calls it whenever netlink
// reports a change. Thread-safe.
class InterfaceTable {
public:
    struct Entry {
        NetInterface interface;
        bool hasAddress = false;
    };

    explicit InterfaceTable(std::shared_ptr<const InterfaceClassifier> classifier = nullptr);

    void refresh();
    std::vector<Entry> entries() const;
    std::optional<NetInterface> find(std::uint32_t index) const;

    // The system path: satisfied when a non-loopback interface is up with an address.
    NetPath systemPath() const;

    // The indexes of the peer-to-peer interfaces (by `isPeerToPeerInterfaceName`) that are up, in
    // index order.
    std::vector<std::uint32_t> peerToPeerInterfaceIndexes() const;

private:
    std::shared_ptr<const InterfaceClassifier> classifier_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace platform
