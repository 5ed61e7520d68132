/*
 * Checks how the interface classifier turns a name, link flags and a device directory into an
 * interface type, and how peer-to-peer names are recognised. FakeSysfs builds a temporary
 * directory holding one subdirectory per device, with its uevent text and, for wireless devices, a
 * "wireless" subdirectory. The classifier is built over that root and queried per case. The
 * directory is deleted when the test ends.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <fstream>

#include "platform/network/InterfaceClassifier.hpp"

namespace platform {
namespace {

// A stand-in for /sys/class/net with the files the classifier reads.
class FakeSysfs {
public:
    // The process id in the directory name keeps test processes that run at once from sharing or
    // deleting each other's tree.
    FakeSysfs()
        : root_(std::filesystem::temp_directory_path() / ("brivon-sysfs-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(root_);
    }
    // remove_all deletes the whole tree, every device added included.
    ~FakeSysfs() { std::filesystem::remove_all(root_); }
    // Writes `uevent` verbatim, so a test chooses whether a DEVTYPE line is present; `wireless`
    // only adds the empty marker directory.
    void add(const std::string& name, const std::string& uevent, bool wireless) {
        std::filesystem::create_directories(root_ / name);
        std::ofstream(root_ / name / "uevent") << uevent;
        if (wireless) {
            std::filesystem::create_directories(root_ / name / "wireless");
        }
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

TEST(InterfaceClassifierTest, ClassifiesByFlagsNamesAndDeviceFiles) {
    FakeSysfs sysfs;
    sysfs.add("wlan7", "DEVTYPE=wlan\n", true);
    sysfs.add("wwan3", "DEVTYPE=wwan\n", false);
    // A device whose uevent names no DEVTYPE, to show that a plain entry alone is expected to give
    // `other`.
    sysfs.add("plain9", "INTERFACE=plain9\n", false);
    const InterfaceClassifier classifier(sysfs.root());
    struct Case {
        const char* name;
        unsigned flags;
        InterfaceType expected;
    };
    // The loopback flag decides "lo"; awdl0, llw0 and p2p-* are expected as Wi-Fi with no device
    // directory; wlan7 and wwan3 rely on their files; "../etc" points outside the root and must
    // not count.
    for (const auto& c : {
             Case{"lo", IFF_UP | IFF_LOOPBACK, InterfaceType::loopback},
             Case{"awdl0", IFF_UP, InterfaceType::wifi},
             Case{"llw0", IFF_UP, InterfaceType::wifi},
             Case{"p2p-wlan0-0", IFF_UP, InterfaceType::wifi},
             Case{"wlan7", IFF_UP, InterfaceType::wifi},
             Case{"wwan3", IFF_UP, InterfaceType::cellular},
             Case{"plain9", IFF_UP, InterfaceType::other},  // no such device in this namespace
             Case{"../etc", IFF_UP, InterfaceType::other},
         }) {
        // Streaming the name labels which case failed.
        EXPECT_EQ(classifier.classify(c.name, 1, c.flags), c.expected) << c.name;
    }
}

TEST(InterfaceClassifierTest, PeerToPeerNames) {
    for (const auto& [name, expected] : std::vector<std::pair<std::string, bool>>{{"awdl0", true},
                                                                                  {"llw0", true},
                                                                                  {"p2p-wlan0-1", true},
                                                                                  {"p2p0", false},
                                                                                  {"eth0", false},
                                                                                  {"wlan0", false}}) {
        // "p2p0" is expected false while "p2p-wlan0-1" is true, so only the "p2p-" form counts.
        EXPECT_EQ(isPeerToPeerInterfaceName(name), expected) << name;
    }
}

}  // namespace
}  // namespace platform
