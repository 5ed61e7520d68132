#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace fakes {

// A network namespace made for one test with `ip netns`, deleted with everything in it when the
// object goes. Creating one needs root (CI runs as root); `create` says why it cannot otherwise.
class NetworkNamespace {
public:
    static std::optional<NetworkNamespace> create(std::string& whyNot) {
        static std::atomic<int> counter{0};
        const std::string name = "brivon-t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (::geteuid() != 0) {
            whyNot = "network namespaces need root";
            return std::nullopt;
        }
        // Namespaces left by a test run that crashed (its process is gone) are removed first.
        shell(
            "for n in $(ip netns list | awk '{print $1}' | grep '^brivon-t'); do "
            "p=${n#brivon-t}; p=${p%%-*}; [ -d /proc/$p ] || ip netns del $n; done");
        if (!shell("ip netns add " + name)) {
            whyNot = "'ip netns add' failed: namespaces are not allowed here, or iproute2 is missing";
            return std::nullopt;
        }
        return NetworkNamespace(name);
    }

    NetworkNamespace(NetworkNamespace&& other) noexcept : name_(std::move(other.name_)) {
        other.name_.clear();
    }
    NetworkNamespace& operator=(NetworkNamespace&& other) noexcept {
        if (this != &other) {
            if (!name_.empty()) {
                shell("ip netns del " + name_);
            }
            name_ = std::move(other.name_);
            other.name_.clear();
        }
        return *this;
    }
    ~NetworkNamespace() {
        if (!name_.empty()) {
            shell("ip netns del " + name_);
        }
    }

    const std::string& name() const { return name_; }

    // Runs `ip -n <name> <arguments>`.
    bool ip(const std::string& arguments) const { return shell("ip -n " + name_ + " " + arguments); }

    // Runs `work` on a new thread that has entered this namespace (sockets it opens live there) and
    // returns its result.
    template <class Work>
    auto runInside(Work work) const -> decltype(work()) {
        using Result = decltype(work());
        std::packaged_task<Result()> task([this, &work]() -> Result {
            enter();
            return work();
        });
        auto result = task.get_future();
        std::thread thread(std::move(task));
        thread.join();
        return result.get();
    }

    // Makes the calling thread (only) enter the namespace.
    void enter() const {
        const std::string path = "/var/run/netns/" + name_;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            std::abort();
        }
        ::close(fd);
    }

    static bool shell(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

private:
    explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

}  // namespace fakes
