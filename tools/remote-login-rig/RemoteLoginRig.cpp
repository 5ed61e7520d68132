#include "tools/remote-login-rig/RemoteLoginRig.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>

#include "olvista/core/Date.hpp"
#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "shared/LockedHostXPCProtocols.hpp"

namespace remotelogin {
namespace {

using namespace std::chrono_literals;
namespace Application = kestrand::LockedHostApplicationDaemonProtocol;
namespace Services = kestrand::LockedHostXPCServices;

// Fills `count` bytes from the platform's secure random source.
std::vector<std::uint8_t> randomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    platform::SecureRandom::fillBytes(bytes);
    return bytes;
}

// Each call draws a new 32-byte client identifier and shared secret, so credentials differ between
// calls. The host fields come from hostKey. The signature is computed last because it covers the
// signing payload built from the fields set before it.
olvista::PairingCredential makeCredential(const platform::P256SigningKey& hostKey, std::size_t number) {
    const auto x963 = hostKey.publicKey().x963();
    olvista::PairingCredential credential;
    credential.hostName = "Rig Machine";
    credential.hostPublicKey.assign(x963.begin(), x963.end());
    credential.hostIdentifier = olvista::HostPublicIdentity::identifier(credential.hostPublicKey);
    credential.clientName = "Rig Client " + std::to_string(number);
    credential.clientIdentifier = "bc1_" + olvista::Base64URL::encode(randomBytes(32));
    credential.sharedSecret = platform::SecureBytes(randomBytes(32));
    credential.issuedAt = olvista::Date::fromSystemClock(std::chrono::system_clock::now());
    credential.signature = hostKey.sign(credential.signingPayload().view());
    return credential;
}

// The programs this library was built with: the host and agent as the rig runs them, and the
// login screen.
const std::string kestrandProgram = REMOTE_LOGIN_RIG_KESTRAND;
const std::string feradinProgram = REMOTE_LOGIN_RIG_FERADIN;
const std::string standInProgram = REMOTE_LOGIN_RIG_STAND_IN;

// The inodes of the sockets process `pid` holds open.
std::set<std::string> socketInodes(pid_t pid) {
    // Reads each descriptor link under /proc/PID/fd; a process that does not exist gives an empty
    // set.
    std::set<std::string> inodes;
    const auto directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* entries = ::opendir(directory.c_str());
    if (entries == nullptr) {
        return inodes;
    }
    // The . and .. entries are not links, so readlink fails, the link is empty and they are
    // skipped.
    while (const dirent* entry = ::readdir(entries)) {
        char target[256] = {};
        const auto path = directory + "/" + entry->d_name;
        const auto length = ::readlink(path.c_str(), target, sizeof target - 1);
        const std::string link(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        if (link.rfind("socket:[", 0) == 0) {
            // Example: "socket:[12345]" has 14 characters; the substring from index 8 with length
            // 14 − 9 = 5 gives "12345".
            inodes.insert(link.substr(8, link.size() - 9));
        }
    }
    ::closedir(entries);
    return inodes;
}

}  // namespace

// Clients are numbered from 1 in their names. The unpaired credential takes the next number and is
// never added to provisioned_, so the host never learns it. provisioned_ starts with every paired
// index.
RemoteLoginRig::RemoteLoginRig(RemoteLoginRigOptions options)
    : options_(std::move(options)), hostKey_(platform::P256SigningKey::generate()) {
    for (std::size_t index = 0; index < options_.pairedClientCount; ++index) {
        paired_.push_back(makeCredential(hostKey_, index + 1));
        provisioned_.push_back(index);
    }
    unpaired_ = makeCredential(hostKey_, options_.pairedClientCount + 1);

    // mkdtemp replaces the XXXXXX in place, so the buffer must be writable.
    char pattern[] = "/tmp/brivon-rig-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("cannot make the rig's directory");
    }
    directory_ = pattern;
    // The work guard keeps run() from returning while no work is queued, so the thread lives until
    // stopAll stops the context.
    thread_ = std::thread([this] {
        auto work = asio::make_work_guard(context_);
        context_.run();
    });
    // A constructor that throws gets no destructor call, so whatever has started is stopped here
    // before rethrowing.
    try {
        startDisplay();
        startHost();
    } catch (...) {
        stopAll();
        throw;
    }
}

RemoteLoginRig::~RemoteLoginRig() {
    stopAll();
}

// The host side stops first, while the context still runs, because stopHost posts the connection's
// invalidation onto it; stopping the context earlier would leave that post unrun and cost the full
// 2 s wait. Programs stop before the directory they were given is removed, and reports are handed
// over last, after every program has ended.
void RemoteLoginRig::stopAll() {
    stopHost();
    probe_.reset();
    if (standIn_) {
        standIn_->stop();
        noteIgnoredTermination(standIn_->ignoredTermination(), "login-screen-stand-in");
        standIn_.reset();
    }
    xvfb_.reset();
    context_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    handOverSanitizerReports();
}

// A killed program could not write its leak report; this matters only when programs run under
// sanitizers.
void RemoteLoginRig::noteIgnoredTermination(bool ignored, std::string_view program) {
    if (ignored && testsupport::programsRunUnderSanitizers) {
        uncheckedPrograms_ += std::string(program) + " outlived its grace after SIGTERM and was killed: " +
                              "its leaks went unchecked\n";
    }
}

// With no onSanitizerReport handler, a report is printed and the process aborts, so no report is
// dropped silently. uncheckedPrograms_ is cleared so a later call does not repeat it.
void RemoteLoginRig::handOverSanitizerReports() {
    const auto report = uncheckedPrograms_ + sanitizerReports_.take();
    uncheckedPrograms_.clear();
    if (report.empty()) {
        return;
    }
    if (options_.onSanitizerReport) {
        options_.onSanitizerReport(report);
        return;
    }
    std::fprintf(stderr, "%sremote-login rig: the report above was not taken; aborting\n", report.c_str());
    std::abort();
}

// Stops the agent first, then the IPC connection, then the host program.
void RemoteLoginRig::stopHost() {
    if (agent_) {
        agent_->stop();
        noteIgnoredTermination(agent_->ignoredTermination(), "rig-feradin");
        agent_.reset();
    }
    if (application_) {
        // Ended on the rig's thread, where the connection lives.
        auto ended = std::make_shared<std::promise<void>>();
        // Moving the pointer into the lambda leaves application_ empty, which startHost's connect
        // loop relies on after a restart. The wait for the invalidation is capped at 2 s.
        asio::post(context_, [connection = std::move(application_), ended] {
            connection->invalidate();
            ended->set_value();
        });
        ended->get_future().wait_for(2s);
    }
    if (host_) {
        host_->stop();
        noteIgnoredTermination(host_->ignoredTermination(), "rig-kestrand");
        host_.reset();
    }
}

// Stops only the host program and leaves the agent and the IPC connection as they are. Returns its
// exit status, or nothing when no host was running or it had to be killed after `grace`. port_
// goes back to 0 because the port is gone with the program.
std::optional<int> RemoteLoginRig::stopHostProgram(std::chrono::milliseconds grace) {
    if (!host_) {
        return std::nullopt;
    }
    const int status = host_->stop(grace);
    const bool killed = host_->ignoredTermination();
    noteIgnoredTermination(killed, "rig-kestrand");
    host_.reset();
    port_ = 0;
    return killed ? std::nullopt : std::optional<int>(status);
}

void RemoteLoginRig::restartHost() {
    stopHost();
    // Cleared so endpoint() gives no stale port until waitUntilListening finds the new one.
    port_ = 0;
    startHost();
}

bool RemoteLoginRig::xvfbIsAvailable() {
    // Looks for an executable Xvfb in three usual folders.
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        if (::access((std::string(folder) + "Xvfb").c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

void RemoteLoginRig::startDisplay() {
    // Xvfb picks a free display number itself and writes it on a pipe (-displayfd), so rigs running
    // side by side never race for one.
    int pipe[2];
    // O_CLOEXEC keeps both ends out of programs started later; the write end is handed to Xvfb
    // only by naming it as inheritedDescriptor.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    RigProcess::Options xvfb;
    const auto screen = std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24";
    xvfb.arguments = {"/usr/bin/Xvfb", "-displayfd", std::to_string(pipe[1]),
                      "-screen",       "0",          screen,
                      "-nolisten",     "tcp",        "-noreset"};
    xvfb.silent = true;
    xvfb.inheritedDescriptor = pipe[1];
    try {
        xvfb_ = std::make_unique<RigProcess>(xvfb);
    } catch (...) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        throw;
    }
    ::close(pipe[1]);
    std::string number;
    pollfd readable{pipe[0], POLLIN, 0};
    // Reads the display number one byte at a time and stops at a newline, end of file, a read
    // error or a poll that waits stepTimeout without data; for example, "42\n" gives display :42.
    // The parent's write end is already closed, so an Xvfb that exits ends the loop at once.
    while (::poll(&readable, 1, static_cast<int>(options_.stepTimeout.count())) > 0) {
        char c = 0;
        if (::read(pipe[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number.push_back(c);
    }
    ::close(pipe[0]);
    // Nothing read means Xvfb exited or stayed silent for stepTimeout.
    if (number.empty()) {
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
    standIn_ = std::make_unique<LoginScreenStandIn>(standInProgram, display_, options_.animatesLoginScreen,
                                                    sanitizerReports_.environment("login-screen-stand-in"));
    if (!standIn_->waitUntil([](const StandInState& state) { return state.ready; }, options_.stepTimeout)) {
        throw std::runtime_error("the login-screen stand-in did not show its window");
    }
    probe_ = std::make_unique<DisplayProbe>(display_);
}

void RemoteLoginRig::startHost() {
    RigProcess::Options host;
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The arguments are the host program, this executable's own path (read from /proc/self/exe)
    // and the agent program.
    host.arguments = {kestrandProgram, self, feradinProgram};
    // As its service unit starts it: every library bound at start (see packaging/kestrand.service.in).
    host.environment = sanitizerReports_.environment("rig-kestrand");
    // Runtime and state both go to the rig's private directory: the application socket appears
    // there, and stopAll removes it.
    host.environment["RUNTIME_DIRECTORY"] = directory_.string();
    host.environment["STATE_DIRECTORY"] = directory_.string();
    host.environment["LD_BIND_NOW"] = "1";
    host_ = std::make_unique<RigProcess>(host);

    // The application socket appears once the program has opened its services.
    const auto path = directory_ / Services::applicationServiceName;
    const auto deadline = std::chrono::steady_clock::now() + options_.stepTimeout;
    // Retries every 10 ms until stepTimeout. Each pass first checks that the program still runs,
    // so a crash fails at once instead of waiting out the deadline. run bounds each connect at 5
    // s.
    while (!application_) {
        if (!host_->isRunning()) {
            throw std::runtime_error("the host service's program ended during its start");
        }
        try {
            application_ =
                run(platform::IpcConnection::connect(path.string(), Services::applicationMessageLimit), 5s);
        } catch (const std::exception&) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error("the host service did not open its application socket");
            }
            std::this_thread::sleep_for(10ms);  // another process is still starting
        }
    }
    // The connection's resume runs on the context's thread, as its invalidate does in stopHost.
    asio::post(context_, [connection = application_] { connection->resume(); });

    // Provisions the current provisioned_, so after a restart the host gets the same clients as
    // before, with revoked ones still left out. The user session is marked inactive before the
    // agent starts.
    provision(provisioned_);
    setUserSessionActive(false);
    if (!startAgent(options_.stepTimeout)) {
        throw std::runtime_error("the agent did not register with the host service");
    }
    if (!waitUntilListening(options_.stepTimeout)) {
        throw std::runtime_error("the host service did not start listening");
    }
}

// Spawns the operation on the context's thread and blocks the caller on a future for up to
// `limit`; an exception from the operation comes back through get(). On timeout the operation
// keeps running. Calling this from the context's own thread would block the thread that must run
// the operation.
template <class T>
T RemoteLoginRig::run(asio::awaitable<T> operation, std::chrono::milliseconds limit) {
    auto future = asio::co_spawn(context_, std::move(operation), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        throw std::runtime_error("the host service did not answer in time");
    }
    return future.get();
}

// The reply's first value must be true; otherwise the second value, if it is a string, becomes the
// reason in the error. Returns true or throws, never false.
bool RemoteLoginRig::callSucceeds(std::string_view method, std::vector<std::uint8_t> argument) {
    platform::IpcValues arguments;
    if (!argument.empty()) {
        arguments.emplace_back(std::move(argument));
    }
    auto reply = run(application_->call(std::string(method), std::move(arguments)), 10s);
    const auto* success = reply.empty() ? nullptr : std::get_if<bool>(&reply.at(0));
    if (success == nullptr || !*success) {
        const auto* text = reply.size() > 1 ? std::get_if<std::string>(&reply.at(1)) : nullptr;
        throw std::runtime_error("the host service refused " + std::string(method) + ": " +
                                 (text ? *text : std::string("no reason given")));
    }
    return true;
}

// Sends copies of the chosen paired credentials, the host key's raw scalar and its X9.63 public
// key, with the transport enabled and listening on. adjustProvision may edit the provision before
// it is encoded as JSON. An index outside paired_ throws from at(). provisioned_ changes only
// after the host accepts the provision.
void RemoteLoginRig::provision(const std::vector<std::size_t>& clients) {
    kestrand::LockedHostProvision provision;
    provision.hostName = "Rig Machine";
    const auto x963 = hostKey_.publicKey().x963();
    provision.hostIdentityKey = {kestrand::HostIdentityKeyKind::software, hostKey_.rawScalar(),
                                 std::vector<std::uint8_t>(x963.begin(), x963.end())};
    provision.hostIdentifier = olvista::HostPublicIdentity::identifier(provision.hostIdentityKey.publicKey);
    for (const auto index : clients) {
        provision.credentials.push_back(paired_.at(index).copy());
    }
    provision.quicTransportIsEnabled = true;
    provision.shouldListen = true;
    if (options_.adjustProvision) {
        options_.adjustProvision(provision);
    }
    const auto json = olvista::encodeJson(provision);
    callSucceeds(Application::provision, std::vector<std::uint8_t>(json.begin(), json.end()));
    provisioned_ = clients;
}

void RemoteLoginRig::revoke(std::size_t index) {
    auto remaining = provisioned_;
    // Removes every occurrence of the index; an index that is not provisioned just sends the same
    // set again.
    std::erase(remaining, index);
    provision(remaining);
}

kestrand::LockedHostDaemonStatus RemoteLoginRig::status() {
    auto reply = run(application_->call(std::string(Application::status), {}), 10s);
    // The status arrives as JSON bytes in the first reply value.
    const auto* data = reply.empty() ? nullptr : std::get_if<std::vector<std::uint8_t>>(&reply.at(0));
    if (data == nullptr) {
        throw std::runtime_error("the host service gave no status");
    }
    return olvista::decodeJson<kestrand::LockedHostDaemonStatus>(std::span<const std::uint8_t>(*data));
}

void RemoteLoginRig::setUserSessionActive(bool active) {
    platform::IpcValues arguments{active};
    auto reply =
        run(application_->call(std::string(Application::setAquaSessionActive), std::move(arguments)), 10s);
    const auto* success = reply.empty() ? nullptr : std::get_if<bool>(&reply.at(0));
    if (success == nullptr || !*success) {
        throw std::runtime_error("the host service refused to set the user session");
    }
}

bool RemoteLoginRig::waitForStatus(const std::function<bool(const kestrand::LockedHostDaemonStatus&)>& done,
                                   std::chrono::milliseconds limit) {
    // status() is read at least once even with a zero limit, and its exceptions pass through;
    // between reads it waits 10 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done(status())) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);  // polling another process's state
    }
}

std::optional<std::uint16_t> RemoteLoginRig::boundPort() const {
    if (!host_) {
        return std::nullopt;
    }
    // Matches the host's socket inodes against the kernel's UDP tables, IPv6 first. The local
    // address is ADDRESS:PORT in hex, so 0100007F:1F90 gives port 8080. The first nonzero port of
    // a host socket wins.
    const auto inodes = socketInodes(host_->pid());
    for (const char* table : {"/proc/net/udp6", "/proc/net/udp"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the header
        while (std::getline(file, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            const auto colon = local.rfind(':');
            // Skips lines for other processes' sockets and lines whose address has no colon.
            if (colon == std::string::npos || !inodes.contains(inode)) {
                continue;
            }
            // Unbound datagram sockets (port 0) serve other ends, such as interface queries.
            const auto port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
            if (port != 0) {
                return port;
            }
        }
    }
    return std::nullopt;
}

bool RemoteLoginRig::waitUntilListening(std::chrono::milliseconds limit) {
    std::optional<std::uint16_t> port;
    const bool listening = waitForStatus(
        [&](const kestrand::LockedHostDaemonStatus& status) {
            // Listening counts only once the host reports it and one of its sockets has a bound
            // port; port_ is set only when that happens.
            port = status.isListening ? boundPort() : std::nullopt;
            return port.has_value();
        },
        limit);
    if (listening) {
        port_ = *port;
    }
    return listening;
}

std::optional<HostListenerCounts> RemoteLoginRig::hostListenerCounts() const {
    auto counts = HostListenerCounts::readFrom(directory_);
    // A program stopped before this one may have left its own.
    if (!counts || !host_ || counts->processId != host_->pid()) {
        return std::nullopt;
    }
    return counts;
}

asio::ip::udp::endpoint RemoteLoginRig::endpoint(bool ipv6) const {
    // Uses the loopback address of the chosen family with port_, which is 0 while no listening
    // port is known.
    return {ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), port_};
}

void RemoteLoginRig::killAgent() {
    if (agent_) {
        // Killed without a grace period; unlike in stopHost, no ignored termination is noted.
        agent_->kill();
        agent_.reset();
    }
}

bool RemoteLoginRig::startAgent(std::chrono::milliseconds limit) {
    // Kills any running agent first. The new agent gets the display and the runtime directory,
    // with XAUTHORITY unset. It counts as started once the host reports a connected login-window
    // agent within `limit`.
    killAgent();
    RigProcess::Options agent;
    agent.arguments = {feradinProgram, kestrandProgram};
    agent.environment = sanitizerReports_.environment("rig-feradin");
    agent.environment["DISPLAY"] = display_;
    agent.environment["RUNTIME_DIRECTORY"] = directory_.string();
    agent.unset = {"XAUTHORITY"};
    agent_ = std::make_unique<RigProcess>(agent);
    return waitForStatus([](const auto& status) { return status.isLoginWindowAgentConnected; }, limit);
}

}  // namespace remotelogin
