#pragma once

// A D-Bus system bus and an Avahi daemon of the test's own, inside a network namespace of its own,
// so registrations never reach the machine's network. DBUS_SYSTEM_BUS_ADDRESS points the test
// process (and the browser it runs) at that bus. libdbus reads that address once per process, so a
// test program starts one of these for all its tests and keeps it.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/NetworkNamespace.hpp"

extern char** environ;

namespace dnssdtest {

class PrivateAvahi {
public:
    static constexpr const char* interfaceName = "brv0";

    // A veth pair inside the namespace: Avahi runs on `name`, which holds `address`; `peer` is its
    // other end, up but without Avahi.
    struct Link {
        std::string name;
        std::string peer;
        std::string address;
    };

    // None, with the reason, where namespaces or the daemons are not available.
    static std::unique_ptr<PrivateAvahi> start(std::string& whyNot) {
        return start(whyNot, {{interfaceName, "brv1", "10.77.0.1/24"}});
    }

    static std::unique_ptr<PrivateAvahi> start(std::string& whyNot, const std::vector<Link>& links) {
        if (::access("/usr/sbin/avahi-daemon", X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0 ||
            ::access("/usr/bin/avahi-browse", X_OK) != 0) {
            whyNot = "avahi-daemon, dbus-daemon or avahi-browse is not installed";
            return nullptr;
        }
        auto ns = fakes::NetworkNamespace::create(whyNot);
        if (!ns)
            return nullptr;
        std::string allowed;
        for (const auto& link : links) {
            if (!ns->ip("link add " + link.name + " type veth peer name " + link.peer) ||
                !ns->ip("addr add " + link.address + " dev " + link.name) ||
                !ns->ip("link set " + link.name + " up multicast on") ||
                !ns->ip("link set " + link.peer + " up")) {
                whyNot = "links cannot be added inside a network namespace here";
                return nullptr;
            }
            allowed += (allowed.empty() ? "" : ",") + link.name;
        }
        if (!ns->ip("link set lo up")) {
            whyNot = "links cannot be added inside a network namespace here";
            return nullptr;
        }
        std::unique_ptr<PrivateAvahi> avahi(new PrivateAvahi(std::move(*ns)));
        avahi->allowedInterfaces_ = allowed;
        if (!avahi->launch(whyNot))
            return nullptr;
        return avahi;
    }

    // The namespace the daemons run in; code that registers through them may run there too.
    const fakes::NetworkNamespace& network() const { return namespace_; }

    ~PrivateAvahi() {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            ::kill(*it, SIGTERM);
            ::waitpid(*it, nullptr, 0);
        }
        if (previousBus_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousBus_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    std::string busAddress() const { return "unix:path=" + (directory_ / "bus").string(); }

    // `avahi-browse -rtp <type>` through the private daemon: its parsable lines.
    std::vector<std::string> browse(const std::string& serviceType) const {
        return run("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress() + " timeout 5 avahi-browse -rtp " + serviceType +
                   " 2>/dev/null");
    }

    // The same, with the browser run inside the namespace, so that the interfaces it names are the
    // namespace's own.
    std::vector<std::string> browseInside(const std::string& serviceType) const {
        return run("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress() + " ip netns exec " + namespace_.name() +
                   " timeout 5 avahi-browse -rtp " + serviceType + " 2>/dev/null");
    }

private:
    static std::vector<std::string> run(const std::string& command) {
        std::vector<std::string> lines;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
                std::string line(buffer);
                if (!line.empty() && line.back() == '\n')
                    line.pop_back();
                lines.push_back(line);
            }
            ::pclose(pipe);
        }
        return lines;
    }

    explicit PrivateAvahi(fakes::NetworkNamespace ns) : namespace_(std::move(ns)) {
        char pattern[] = "/tmp/brivon-avahi-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        if (const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            previousBus_ = bus;
    }

    bool launch(std::string& whyNot) {
        std::ofstream(directory_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << (directory_ / "bus").string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow "
               "own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        std::ofstream(directory_ / "avahi.conf")
            << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" << allowedInterfaces_
            << "\nenable-dbus=yes\n[publish]\npublish-hinfo=no\n"
               "publish-workstation=no\n";
        const auto config = (directory_ / "bus.conf").string();
        spawn({"ip", "netns", "exec", namespace_.name(), "dbus-daemon", "--config-file=" + config, "--nofork",
               "--nopidfile"});
        if (!waitFor([&] { return std::filesystem::exists(directory_ / "bus"); })) {
            whyNot = "the private D-Bus daemon did not start";
            return false;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress().c_str(), 1);
        return startAvahi(whyNot);
    }

public:
    // Stops the Avahi daemon (the bus stays), as when the daemon goes away under a client.
    void stopAvahi() {
        if (avahiPid_ > 0) {
            ::kill(avahiPid_, SIGTERM);
            ::waitpid(avahiPid_, nullptr, 0);
            std::erase(pids_, avahiPid_);
            avahiPid_ = 0;
        }
    }

    bool startAvahi(std::string& whyNot) {
        // The daemon keeps its pid file and socket in one fixed folder; each private daemon gets
        // that folder to itself (the namespace's mounts stay inside it), so tests can run side by side.
        ::mkdir("/run/avahi-daemon", 0755);
        spawn({"ip", "netns", "exec", namespace_.name(), "sh", "-c",
               "mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f \"$0\" --no-drop-root "
               "--no-chroot --no-rlimits",
               (directory_ / "avahi.conf").string()});
        avahiPid_ = pids_.back();
        const std::string check = "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress() +
                                  " dbus-send --system --print-reply --dest=org.freedesktop.Avahi / "
                                  "org.freedesktop.Avahi.Server.GetVersionString >/dev/null 2>&1";
        if (!waitFor([&] { return std::system(check.c_str()) == 0; })) {
            whyNot = "the private Avahi daemon did not start";
            return false;
        }
        return true;
    }

private:
    void spawn(const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
            pids_.push_back(pid);
        posix_spawn_file_actions_destroy(&actions);
    }

    // Waits for another process to come up (not a state machine of ours).
    template <class Ready>
    static bool waitFor(Ready ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    fakes::NetworkNamespace namespace_;
    std::string allowedInterfaces_;
    std::filesystem::path directory_;
    std::optional<std::string> previousBus_;
    std::vector<pid_t> pids_;
    pid_t avahiPid_ = 0;
};

}  // namespace dnssdtest
