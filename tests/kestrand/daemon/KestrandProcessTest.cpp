/*
 * Runs the host service program as a separate process against a private runtime directory and
 * talks to it over its IPC sockets, acting as both the desktop application and the login-window
 * agent. ServiceProcess spawns the program and waits for its agent socket. Its terminate() stops
 * the program, collects the exit status and fails the test on any sanitizer reports. The fixture
 * drives one io_context through await(), on which connect, call, outcome and status build. Tests
 * cover peer refusal, message size limits, an orderly stop on SIGTERM, secrets left in memory and
 * a flood of stalled connections.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kestrand/daemon/UnavailableNetworkService.hpp"
#include "olvista/core/Base64.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "platform/ipc/IpcError.hpp"
#include "shared/LockedHostDaemonStatus.hpp"
#include "shared/LockedHostXPCProtocols.hpp"
#include "tests/shared/LockedHostProvisionFixture.hpp"
#include "tests/support/ChildTermination.hpp"
#include "tests/support/ProgramSanitizerReports.hpp"
#include "tests/support/SecretResidue.hpp"

extern char** environ;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set only under AddressSanitizer; two tests below skip their memory scan or their size bound when
// it is defined.
#define BRIVON_UNDER_SANITIZERS 1
#endif
#endif

namespace kestrand {
namespace {

using namespace std::chrono_literals;
namespace Application = LockedHostApplicationDaemonProtocol;
namespace Agent = LockedHostAgentDaemonProtocol;
namespace Session = LockedHostSessionAgentProtocol;

// The service program running in its own process with a private runtime directory. What its
// sanitizers report once it has ended fails the test.
class ServiceProcess {
public:
    // childEnvironment builds the child's environment around these two variables, which point both
    // the runtime and the state directory at the test's folder.
    ServiceProcess(const std::string& program, const std::filesystem::path& runtimeDirectory) {
        // The identity store lives under the state directory: keep it in the test's folder too.
        auto environment = reports_.childEnvironment(std::filesystem::path(program).filename().string(),
                                                     {{"RUNTIME_DIRECTORY", runtimeDirectory.string()},
                                                      {"STATE_DIRECTORY", runtimeDirectory.string()}});
        // envp holds pointers into environment's strings, which must stay alive until posix_spawn
        // returns.
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        // Readiness is taken as the agent socket file appearing. After 10 s the wait ends without
        // error, leaving any failure to the first connect.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(runtimeDirectory / LockedHostXPCServices::agentServiceName) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);  // waiting for another process to open its sockets
        }
    }
    // Stops a program the test did not terminate itself; terminate() zeroes pid_, so the program
    // is never stopped twice.
    ~ServiceProcess() {
        if (pid_ > 0) {
            terminate();
        }
    }
    pid_t pid() const noexcept { return pid_; }
    // Sends the service manager's stop, once, and lets the program wind down on its own.
    void signalStop() {
        ::kill(pid_, SIGTERM);
        stopSignalled_ = true;
    }
    // Stops it as the service manager does, unless that was signalled already; returns its exit
    // status.
    int terminate() {
        // After signalStop only the wait remains; otherwise terminateChild sends the stop itself.
        // An empty status means the program had to be killed.
        const auto status =
            stopSignalled_ ? testsupport::awaitChild(pid_) : testsupport::terminateChild(pid_);
        pid_ = 0;
        EXPECT_TRUE(status.has_value()) << "the service program ignored SIGTERM and was killed";
        const auto reports = reports_.take();
        EXPECT_TRUE(reports.empty()) << "the service program reported:\n" << reports;
        // Returns the exit code for a normal exit, and -1 when the program was killed or ended by
        // a signal.
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

private:
    testsupport::ProgramSanitizerReports reports_;
    pid_t pid_ = 0;
    bool stopSignalled_ = false;
};

// The agent's side for the test: answers the service's calls and records them.
class TestAgent final : public platform::IpcExportedObject {
public:
    // Every method name the service called or sent, in arrival order; the SIGTERM test reads only
    // the part added after its stop.
    std::vector<std::string> calls;
    // Every call is answered and reported as handled. startCapture gets success and an empty
    // value, physicalInteractionPreventsRelock gets false, and anything else gets an empty reply.
    bool handleCall(const std::string& method, platform::IpcValues, Reply reply) override {
        calls.push_back(method);
        if (method == Session::startCapture) {
            reply({true, std::monostate{}});
        } else if (method == Session::physicalInteractionPreventsRelock) {
            reply({false});
        } else {
            reply({});
        }
        return true;
    }
    bool handleOneWay(const std::string& method, platform::IpcValues) override {
        calls.push_back(method);
        return true;
    }
};

class KestrandProcessTest : public ::testing::Test {
protected:
    asio::io_context context;
    // Keeps the context from running out of work between awaits; without it the io_context would
    // stop and later run_one_for calls would return at once.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::filesystem::path runtime;

    void SetUp() override {
        // Named by the test process's id, so test executables running side by side do not share
        // sockets.
        runtime = std::filesystem::temp_directory_path() / ("kestrand-" + std::to_string(::getpid()));
        std::filesystem::create_directories(runtime);
    }
    void TearDown() override { std::filesystem::remove_all(runtime); }

    // Spawns the operation on the shared context and runs handlers in 10 ms slices until the
    // completion handler has run or 10 s pass. A timeout throws, and an exception from the
    // operation is rethrown here, so an IPC failure surfaces in the test body. T must be a value
    // type, since the completion handler takes a T.
    template <class T>
    T await(asio::awaitable<T> operation) {
        std::optional<T> result;
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(context, std::move(operation), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) {
                result.emplace(std::move(value));
            }
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            context.run_one_for(10ms);
        }
        if (!done) {
            throw std::runtime_error("no answer from the service");
        }
        if (error) {
            std::rethrow_exception(error);
        }
        return std::move(*result);
    }

    std::shared_ptr<platform::IpcConnection> connect(
        std::string_view service, std::size_t limit,
        std::shared_ptr<platform::IpcExportedObject> object = nullptr) {
        auto connection = await(platform::IpcConnection::connect((runtime / service).string(), limit));
        if (object) {
            // The exported object is installed before resume(), so the service's calls on this
            // connection reach it once the connection resumes.
            connection->setExportedObject(std::move(object));
        }
        connection->resume();
        return connection;
    }

    platform::IpcValues call(const std::shared_ptr<platform::IpcConnection>& connection,
                             std::string_view method, platform::IpcValues arguments = {}) {
        return await(connection->call(std::string(method), std::move(arguments)));
    }

    // (success, error text) of a call.
    std::pair<bool, std::string> outcome(const platform::IpcValues& reply) {
        // at() throws when the reply holds fewer than two values. A first value that is not true
        // counts as failure, and a second value that is not text gives an empty string. For
        // example, {true, monostate} reads as (true, "").
        const auto* success = std::get_if<bool>(&reply.at(0));
        const auto* text = std::get_if<std::string>(&reply.at(1));
        return {success && *success, text ? *text : std::string()};
    }

    LockedHostDaemonStatus status(const std::shared_ptr<platform::IpcConnection>& application) {
        const auto reply = call(application, Application::status);
        // The status reply carries the status's JSON encoding as bytes in its first value;
        // std::get throws if it is anything else.
        const auto& data = std::get<std::vector<std::uint8_t>>(reply.at(0));
        return olvista::decodeJson<LockedHostDaemonStatus>(std::span<const std::uint8_t>(data));
    }
};

// The program as installed refuses this test executable: it is not the desktop application.
TEST_F(KestrandProcessTest, InstalledProgramRefusesAnImpostorAndStopsCleanly) {
    // This is the program as installed, whose peer check does not accept this test executable.
    ServiceProcess service(KESTRAND_PROGRAM_PATH, runtime);
    auto application = connect(LockedHostXPCServices::applicationServiceName,
                               LockedHostXPCServices::applicationMessageLimit);
    try {
        call(application, Application::status);
        FAIL() << "an impostor was served";
    } catch (const platform::IpcError& error) {
        // The refusal shows as the connection becoming invalid, not as an error reply.
        EXPECT_EQ(error.code, platform::IpcError::Code::connectionInvalid);
    }
    auto agent = connect(LockedHostXPCServices::agentServiceName, LockedHostXPCServices::agentMessageLimit);
    EXPECT_THROW(call(agent, Agent::registerLoginWindowAgent), platform::IpcError);
    // Refused peers do not affect shutdown: the program still exits with status 0 and removes its
    // application socket.
    EXPECT_EQ(service.terminate(), 0);
    EXPECT_FALSE(std::filesystem::exists(runtime / LockedHostXPCServices::applicationServiceName));
}

TEST_F(KestrandProcessTest, ApplicationAndAgentDriveTheService) {
    // This build accepts this test executable as both application and agent, and this user as the
    // console user.
    ServiceProcess service(KESTRAND_UNDER_TEST_PATH, runtime);
    auto application = connect(LockedHostXPCServices::applicationServiceName,
                               LockedHostXPCServices::applicationMessageLimit);

    auto initial = status(application);
    EXPECT_FALSE(initial.isProvisioned);
    EXPECT_TRUE(initial.isAquaSessionActive);
    EXPECT_TRUE(initial.helperExecutableModificationDate.has_value());
    EXPECT_EQ(initial.stoppedByPeerToPeerViolation, false);

    // Exactly 1 MiB is read (and is no provision); one byte more is refused unread.
    const std::string oversized = "The locked-access service rejected an oversized message.";
    // Spaces are not a valid provision, so a body that passes the size check fails with a
    // different text from the oversize one.
    const auto exact =
        outcome(call(application, Application::provision,
                     {std::vector<std::uint8_t>(LockedHostXPCServices::maximumProvisionByteCount, ' ')}));
    EXPECT_FALSE(exact.first);
    EXPECT_NE(exact.second, oversized);
    EXPECT_EQ(
        outcome(call(application, Application::provision,
                     {std::vector<std::uint8_t>(LockedHostXPCServices::maximumProvisionByteCount + 1, ' ')})),
        std::make_pair(false, oversized));

    const auto key = fixtures::hostKey();
    const auto json = olvista::encodeJson(fixtures::provision(key, 1));
    EXPECT_EQ(outcome(call(application, Application::provision,
                           {std::vector<std::uint8_t>(json.begin(), json.end())})),
              std::make_pair(true, std::string()));
    EXPECT_EQ(outcome(call(application, Application::setAquaSessionActive, {false})),
              std::make_pair(true, std::string()));
    // The identity commands act on the real store under the state directory.
    EXPECT_EQ(outcome(call(application, Application::rotateQUICIdentity)),
              std::make_pair(true, std::string()));
    // STATE_DIRECTORY is the runtime folder, so the rotated binding lands there; is_empty on a
    // file checks that it has content.
    EXPECT_FALSE(std::filesystem::is_empty(runtime / "quic-identity" / "binding"));

    auto agentObject = std::make_shared<TestAgent>();
    auto agent = connect(LockedHostXPCServices::agentServiceName, LockedHostXPCServices::agentMessageLimit,
                         agentObject);
    EXPECT_EQ(outcome(call(agent, Agent::registerLoginWindowAgent)), std::make_pair(true, std::string()));
    auto running = status(application);
    EXPECT_TRUE(running.isProvisioned);
    EXPECT_TRUE(running.isLoginWindowAgentConnected);
    // The network side here is UnavailableNetworkService, so the service does not listen and shows
    // that service's text as its last error.
    EXPECT_FALSE(running.isListening);
    EXPECT_EQ(running.lastError, UnavailableNetworkService::unavailableText);

    EXPECT_EQ(outcome(call(agent, Agent::submitVideoFrame,
                           {std::vector<std::uint8_t>{0, 0, 0, 1}, std::uint64_t{5}, true})),
              std::make_pair(false, std::string("The locked-access host service is unavailable.")));
    // One byte over the configuration limit is refused by size before the missing session comes
    // into play.
    EXPECT_EQ(outcome(call(agent, Agent::submitStreamConfiguration,
                           {std::vector<std::uint8_t>(
                               LockedHostXPCServices::maximumStreamConfigurationByteCount + 1, '{')})),
              std::make_pair(false, oversized));
    // At each maximum the data passes the size check and meets the missing session instead.
    const std::string unavailable = "The locked-access host service is unavailable.";
    EXPECT_EQ(outcome(call(agent, Agent::submitStreamConfiguration,
                           {std::vector<std::uint8_t>(
                               LockedHostXPCServices::maximumStreamConfigurationByteCount, '{')})),
              std::make_pair(false, unavailable));
    EXPECT_EQ(outcome(call(agent, Agent::submitVideoFrame,
                           {std::vector<std::uint8_t>(LockedHostXPCServices::maximumVideoFrameByteCount, 1),
                            std::uint64_t{9}, false})),
              std::make_pair(false, unavailable));
    EXPECT_EQ(
        outcome(call(agent, Agent::submitVideoFrame,
                     {std::vector<std::uint8_t>(LockedHostXPCServices::maximumVideoFrameByteCount + 1, 1),
                      std::uint64_t{9}, false})),
        std::make_pair(false, oversized));

    // A one-way message gets no reply; the next status call shows its effect, with the
    // 600-character text cut to 512 after the prefix.
    agent->send(std::string(Agent::reportCaptureFailure), {std::string(600, 'e')});
    const auto failed = status(application);
    EXPECT_EQ(failed.lastError, "Lock-screen capture failed: " + std::string(512, 'e'));

    // Clearing the provision makes the service call stopCapture on the agent, which is found among
    // the recorded calls.
    EXPECT_EQ(outcome(call(application, Application::clearProvision)), std::make_pair(true, std::string()));
    EXPECT_FALSE(status(application).isProvisioned);
    EXPECT_NE(
        std::find(agentObject->calls.begin(), agentObject->calls.end(), std::string(Session::stopCapture)),
        agentObject->calls.end());

    // Invalidated on this side. Status is then polled up to 200 times, each a full round trip,
    // until the service reports the agent gone.
    agent->invalidate();
    bool gone = false;
    for (int attempt = 0; attempt < 200 && !gone; ++attempt) {
        gone = !status(application).isLoginWindowAgentConnected;
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(service.terminate(), 0);
}

// The service manager's stop winds down what the service serves, in order: the agent is asked to
// stop capturing, the connections of the application and the agent end, and the program exits 0.
TEST_F(KestrandProcessTest, SIGTERMStopsTheCaptureAndEndsEveryConnection) {
    ServiceProcess service(KESTRAND_UNDER_TEST_PATH, runtime);
    auto application = connect(LockedHostXPCServices::applicationServiceName,
                               LockedHostXPCServices::applicationMessageLimit);
    const auto json = olvista::encodeJson(fixtures::provision(fixtures::hostKey(), 1));
    ASSERT_TRUE(outcome(call(application, Application::provision,
                             {std::vector<std::uint8_t>(json.begin(), json.end())}))
                    .first);
    ASSERT_TRUE(outcome(call(application, Application::setAquaSessionActive, {false})).first);
    auto agentObject = std::make_shared<TestAgent>();
    auto agent = connect(LockedHostXPCServices::agentServiceName, LockedHostXPCServices::agentMessageLimit,
                         agentObject);
    ASSERT_TRUE(outcome(call(agent, Agent::registerLoginWindowAgent)).first);
    // Only calls made after this point count as answers to the stop.
    const auto callsBefore = agentObject->calls.size();

    // Sends SIGTERM without waiting, so the loop below can keep serving the agent's connection
    // while the service winds down.
    service.signalStop();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The context must keep running during shutdown: it delivers the service's stopCapture call to
    // TestAgent and notices both connections ending.
    while ((application->isValid() || agent->isValid()) && std::chrono::steady_clock::now() < deadline) {
        context.run_one_for(10ms);
    }
    EXPECT_FALSE(application->isValid());
    EXPECT_FALSE(agent->isValid());
    const std::vector<std::string> callsAfter(agentObject->calls.begin() + static_cast<long>(callsBefore),
                                              agentObject->calls.end());
    EXPECT_NE(std::find(callsAfter.begin(), callsAfter.end(), std::string(Session::stopCapture)),
              callsAfter.end())
        << "the agent was not asked to stop capturing";
    // terminate() only waits here, since the stop was already signalled.
    EXPECT_EQ(service.terminate(), 0);
}

// Provisions that the service refuses leave none of their secrets in its memory: not the raw
// bytes, not their Base64 text (message buffers, the parsed document, signing payloads).
TEST_F(KestrandProcessTest, ARefusedProvisionLeavesNoSecretInTheServicesMemory) {
#ifdef BRIVON_UNDER_SANITIZERS
    // The sanitizer's heap is terabytes of reserved address space: too large to scan.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    ServiceProcess service(KESTRAND_UNDER_TEST_PATH, runtime);
    auto application = connect(LockedHostXPCServices::applicationServiceName,
                               LockedHostXPCServices::applicationMessageLimit);
    // Secrets that cannot occur by chance.
    std::array<std::uint8_t, 32> scalar{};
    std::array<std::uint8_t, 32> sharedSecret{};
    // The uint8_t casts wrap modulo 256: scalar index 7 is 0x3b + 259 = 318, stored as 62.
    for (std::size_t index = 0; index < 32; ++index) {
        scalar[index] = static_cast<std::uint8_t>(0x3b + 37 * index);
        sharedSecret[index] = static_cast<std::uint8_t>(0xa7 + 91 * index);
    }
    // The key is built from the known scalar so that its raw bytes can be searched for later.
    const auto key = platform::P256SigningKey::fromRawScalar(scalar);
    auto withSecret = [&](LockedHostProvision provision) {
        provision.credentials.at(0).sharedSecret = platform::SecureBytes(sharedSecret);
        return provision;
    };
    // One fails its credential (signed over another secret), one its key pair.
    auto badCredential = withSecret(fixtures::provision(key, 1));
    // Its credential is signed again over the replaced secret, so it passes. The host public key
    // is then swapped for another key's, so the key pair no longer matches.
    auto badKeyPair = withSecret(fixtures::provision(key, 1));
    badKeyPair.credentials.at(0).signature = key.sign(badKeyPair.credentials.at(0).signingPayload().view());
    badKeyPair.hostIdentityKey.publicKey = fixtures::publicKeyBytes(fixtures::hostKey(9));
    // Both must be refused before memory is inspected.
    for (const auto* provision : {&badCredential, &badKeyPair}) {
        const auto json = olvista::encodeJson(*provision);
        EXPECT_FALSE(outcome(call(application, Application::provision,
                                  {std::vector<std::uint8_t>(json.begin(), json.end())}))
                         .first);
    }
    EXPECT_FALSE(status(application).isProvisioned);

    const auto raw = [](std::span<const std::uint8_t> bytes) {
        return std::string(bytes.begin(), bytes.end());
    };
    // Each secret is searched for both as raw bytes and as Base64 text.
    std::vector<testsupport::MaskedText> texts;
    texts.emplace_back("private key", raw(scalar));
    texts.emplace_back("private key text", olvista::Base64::encode(scalar));
    texts.emplace_back("shared secret", raw(sharedSecret));
    texts.emplace_back("shared secret text", olvista::Base64::encode(sharedSecret));
    // Scans the memory of the running service by its pid.
    const auto found = testsupport::findInMemoryOf(std::to_string(service.pid()), texts);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// The service's resident memory in bytes, from /proc.
std::size_t residentBytes(pid_t pid) {
    // VmRSS is given in kB: for "VmRSS:   5120 kB", stoull skips the spaces, stops at the unit and
    // reads 5120, which gives 5,242,880 bytes. Without that line the result is 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// 1,100 connections each announce the largest message and send nothing more: the service stays
// small, keeps its descriptors, and a genuine client is still served.
TEST_F(KestrandProcessTest, AFloodOfAnnouncedMessagesLeavesTheServiceSmallAndServing) {
    ServiceProcess service(KESTRAND_UNDER_TEST_PATH, runtime);
    rlimit descriptors{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    const rlimit original = descriptors;
    // 1,100 client sockets may not fit under the soft limit, so it is raised to 4096 where the
    // hard limit allows; it is never lowered.
    descriptors.rlim_cur =
        std::max<rlim_t>(descriptors.rlim_cur, std::min<rlim_t>(descriptors.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
    const auto path = runtime / LockedHostXPCServices::applicationServiceName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path was zero-filled, so copying one byte less than its size keeps the path terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const auto length = static_cast<std::uint32_t>(LockedHostXPCServices::applicationMessageLimit);
    // A 4-byte big-endian length announcing a message of exactly the application limit, with no
    // body after it; a limit of 0x00100000 would give bytes 00 10 00 00.
    const std::uint8_t header[4] = {
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    std::vector<int> flood;
    for (int index = 0; index < 1'100; ++index) {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(descriptor, 0);
        flood.push_back(descriptor);
        // Each connect must succeed, so the service keeps accepting while every earlier connection
        // is stalled mid-message.
        ASSERT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << index;
        ASSERT_EQ(::write(descriptor, header, sizeof(header)), 4);
    }
    // A genuine client after the flood is served, which also means the service read its backlog.
    auto application = connect(LockedHostXPCServices::applicationServiceName,
                               LockedHostXPCServices::applicationMessageLimit);
    EXPECT_FALSE(status(application).isProvisioned);
    // Measured while every flood connection is still open.
    const auto resident = residentBytes(service.pid());
    RecordProperty("serviceResidentBytes", std::to_string(resident));
#ifndef BRIVON_UNDER_SANITIZERS
    // The sanitizers' own shadow memory and quarantine would dwarf the figure.
    EXPECT_LT(resident, std::size_t{64} * 1024 * 1024);
#endif
    // Closing the flood and restoring the descriptor limit keep later tests in this process
    // unaffected.
    for (const int descriptor : flood) {
        ::close(descriptor);
    }
    ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace kestrand
