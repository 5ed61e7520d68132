/*
 * Keeps a snapshot of the interfaces that are up and running, read from getifaddrs, with one entry
 * per interface index. Each entry is typed once by the injected classifier and records whether any
 * of the interface's address records is IPv4 or IPv6. `refresh` builds the new list without
 * holding the lock and swaps it in under the mutex, so the readers always see one whole snapshot.
 * The readers return copies of it, and `systemPath` derives satisfied or unsatisfied from those
 * entries.
 */
#include "platform/network/InterfaceTable.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <map>

namespace platform {

InterfaceTable::InterfaceTable(std::shared_ptr<const InterfaceClassifier> classifier)
    : classifier_(classifier ? std::move(classifier) : std::make_shared<InterfaceClassifier>()) {
    // Filling the table here means the first query already sees the kernel's view.
    refresh();
}

void InterfaceTable::refresh() {
    std::map<std::uint32_t, Entry> byIndex;
    ifaddrs* list = nullptr;
    // When getifaddrs fails, `byIndex` stays empty and the table is replaced by an empty list, so
    // `systemPath` turns unsatisfied.
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            // getifaddrs yields one record per address plus link records, so one interface shows
            // up several times; down or not-running records are dropped.
            if (a->ifa_name == nullptr || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING)) {
                continue;
            }
            const std::uint32_t index = ::if_nametoindex(a->ifa_name);
            // Index 0 means the name no longer resolves, as when the interface vanished between
            // the two calls.
            if (index == 0) {
                continue;
            }
            // try_emplace keeps one entry per index: an interface with a link, an IPv4 and an IPv6
            // record still yields one entry, classified from the flags of its first kept record.
            auto [it, inserted] = byIndex.try_emplace(index);
            if (inserted) {
                it->second.interface = {a->ifa_name, index,
                                        classifier_->classify(a->ifa_name, index, a->ifa_flags)};
            }
            // Only IPv4 or IPv6 records count; a link-layer record alone leaves `hasAddress`
            // false.
            if (a->ifa_addr != nullptr &&
                (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6)) {
                it->second.hasAddress = true;
            }
        }
        ::freeifaddrs(list);
    }
    std::vector<Entry> fresh;
    // The map iterates in ascending index order, which gives the "ordered by index" promise that
    // `peerToPeerInterfaceIndexes` repeats.
    for (auto& [index, entry] : byIndex) {
        fresh.push_back(std::move(entry));
    }
    // The lock covers only the swap, so the classifier's work never blocks readers.
    std::lock_guard lock(mutex_);
    entries_ = std::move(fresh);
}

std::vector<InterfaceTable::Entry> InterfaceTable::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::optional<NetInterface> InterfaceTable::find(std::uint32_t index) const {
    std::lock_guard lock(mutex_);
    // An index not up and running at the last refresh yields nullopt.
    for (const auto& entry : entries_) {
        if (entry.interface.index == index) {
            return entry.interface;
        }
    }
    return std::nullopt;
}

NetPath InterfaceTable::systemPath() const {
    std::lock_guard lock(mutex_);
    NetPath path;
    for (const auto& entry : entries_) {
        path.availableInterfaces.push_back(entry.interface);
    }
    const bool usable = std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) {
        return e.hasAddress && e.interface.type != InterfaceType::loopback;
    });
    path.status = usable ? NetPath::Status::satisfied : NetPath::Status::unsatisfied;
    path.unsatisfiedReason =
        usable ? NetPath::UnsatisfiedReason::none : NetPath::UnsatisfiedReason::notAvailable;
    return path;
}

std::vector<std::uint32_t> InterfaceTable::peerToPeerInterfaceIndexes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> indexes;
    for (const auto& entry : entries_) {
        if (isPeerToPeerInterfaceName(entry.interface.name)) {
            indexes.push_back(entry.interface.index);
        }
    }
    return indexes;
}

}  // namespace platform
