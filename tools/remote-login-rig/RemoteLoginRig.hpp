#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "olvista/core/PairingCredential.hpp"
#include "platform/crypto/P256SigningKey.hpp"
#include "shared/LockedHostDaemonStatus.hpp"
#include "shared/LockedHostProvision.hpp"
#include "tests/support/ProgramSanitizerReports.hpp"
#include "tools/remote-login-rig/DisplayProbe.hpp"
#include "tools/remote-login-rig/HostListenerCounts.hpp"
#include "tools/remote-login-rig/LoginScreenStandIn.hpp"
#include "tools/remote-login-rig/RigProcess.hpp"

namespace platform {
class IpcConnection;
}

namespace remotelogin {

struct RemoteLoginRigOptions {
    int width = 1280;
    int height = 800;
    // Paired clients in the provision; `RemoteLoginRig::credential(i)` for i below this.
    std::size_t pairedClientCount = 2;
    // The login screen's background moves at 60 frames a second over the whole screen.
    bool animatesLoginScreen = false;
    // Changes the provision before it is sent (presets, for instance).
    std::function<void(kestrand::LockedHostProvision&)> adjustProvision;
    // How long each step of the start may take.
    std::chrono::milliseconds stepTimeout{20'000};
    // Receives what the sanitizers of the rig's programs reported (errors, leaks; sanitizer builds
    // only), once the rig has stopped them all. Unset, the rig prints it and aborts this process:
    // a program's report is never lost.
    std::function<void(const std::string& report)> onSanitizerReport;
};

// A whole machine at its login window, each part in its own process: Xvfb with the login-screen
// stand-in, the host service's program and the agent's program. The rig provisions the host
// through its application socket as the desktop application would (this executable is accepted as
// that application), reports the host's status and QUIC port, and stops everything it started
// when it goes. The programs it made report what their sanitizers found when it stops them (see
// `RemoteLoginRigOptions::onSanitizerReport`). Every call blocks its caller; none may run on the
// rig's own thread.
class RemoteLoginRig {
public:
    // Starts everything and waits until the host listens. Throws std::runtime_error saying which
    // step failed (also when Xvfb is not installed: `xvfbIsAvailable()` tells beforehand).
    explicit RemoteLoginRig(RemoteLoginRigOptions options = {});
    ~RemoteLoginRig();
    RemoteLoginRig(const RemoteLoginRig&) = delete;
    RemoteLoginRig& operator=(const RemoteLoginRig&) = delete;

    static bool xvfbIsAvailable();

    // The QUIC port found when the host last started listening (see `waitUntilListening`).
    std::uint16_t port() const { return port_; }
    // 127.0.0.1 or ::1 at `port()`.
    asio::ip::udp::endpoint endpoint(bool ipv6 = false) const;
    // The paired clients' credentials, and one the host never saw (signed by the same host key).
    const olvista::PairingCredential& credential(std::size_t index = 0) const { return paired_.at(index); }
    const olvista::PairingCredential& unpairedCredential() const { return unpaired_; }

    // The application socket.
    kestrand::LockedHostDaemonStatus status();
    // Tells the host whether a user session is active (the host stops serving while one is).
    void setUserSessionActive(bool active);
    // Provisions again without the client of `index`, as the application does when it unpairs one.
    void revoke(std::size_t index);
    // Waits until the status satisfies `done` (polled), at most `limit`.
    bool waitForStatus(const std::function<bool(const kestrand::LockedHostDaemonStatus&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The UDP port the host's process has bound now, read from /proc; nothing when it has none.
    std::optional<std::uint16_t> boundPort() const;
    // Waits until the host listens and has a port, and remembers it for `port()`.
    bool waitUntilListening(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Stops the host service's and the agent's programs and starts both afresh, as a machine
    // starting up would (the QUIC identity stays); waits until the host listens again.
    void restartHost();
    // Stops the host service's program alone, as its service manager does (SIGTERM); the agent
    // stays. Returns its exit status (-1 when it did not exit normally), or nothing when it outlived
    // `grace` and had to be killed.
    std::optional<int> stopHostProgram(std::chrono::milliseconds grace = testsupport::terminationGrace);

    // The agent: killed at once, and started again (waits until it has registered).
    void killAgent();
    bool startAgent(std::chrono::milliseconds limit = std::chrono::seconds(20));
    pid_t hostProcess() const { return host_ ? host_->pid() : 0; }
    // What the running host program's direct listeners counted, as it last wrote (every 100 ms while
    // one runs); nothing before its first listener.
    std::optional<HostListenerCounts> hostListenerCounts() const;
    pid_t agentProcess() const { return agent_ ? agent_->pid() : 0; }

    // The display and its login screen.
    const std::string& displayName() const { return display_; }
    StandInState standIn() const { return standIn_->state(); }
    bool waitForStandIn(const std::function<bool(const StandInState&)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return standIn_->waitUntil(done, limit);
    }
    Screenshot screenshot() { return probe_->screenshot(); }
    std::vector<int> keysDown() { return probe_->keysDown(); }
    std::vector<int> buttonsDown() { return probe_->buttonsDown(); }
    // While true, the display turns away every new connection, so the agent's next capture start
    // fails as it does when it cannot reach the screen; the login screen and the probe stay.
    void refuseNewDisplayConnections(bool refuses) { probe_->refuseNewConnections(refuses); }

private:
    template <class T>
    T run(asio::awaitable<T> operation, std::chrono::milliseconds limit);
    void provision(const std::vector<std::size_t>& clients);
    bool callSucceeds(std::string_view method, std::vector<std::uint8_t> argument);
    void startDisplay();
    void startHost();
    void stopHost();
    void stopAll();
    // Notes a program that had to be killed, whose leaks then went unchecked.
    void noteIgnoredTermination(bool ignored, std::string_view program);
    void handOverSanitizerReports();

    RemoteLoginRigOptions options_;
    std::filesystem::path directory_;
    platform::P256SigningKey hostKey_;
    std::vector<olvista::PairingCredential> paired_;
    olvista::PairingCredential unpaired_;
    std::vector<std::size_t> provisioned_;

    asio::io_context context_;
    std::thread thread_;
    std::shared_ptr<platform::IpcConnection> application_;

    std::unique_ptr<RigProcess> xvfb_;
    std::string display_;
    std::unique_ptr<LoginScreenStandIn> standIn_;
    std::unique_ptr<DisplayProbe> probe_;
    std::unique_ptr<RigProcess> host_;
    std::unique_ptr<RigProcess> agent_;
    std::uint16_t port_ = 0;
    testsupport::ProgramSanitizerReports sanitizerReports_;
    std::string uncheckedPrograms_;
};

}  // namespace remotelogin
