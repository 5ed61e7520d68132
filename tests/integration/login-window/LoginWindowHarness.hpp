#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrand/daemon/KestrandProgram.hpp"
#include "shared/LockedHostXPCProtocols.hpp"
#include "tests/fakes/FakeConsoleUserSource.hpp"
#include "tests/fakes/FakeNetworkService.hpp"
#include "tests/fakes/FakePowerBackend.hpp"
#include "tests/fakes/X11TestWindow.hpp"
#include "tests/fakes/XvfbServer.hpp"
#include "tests/shared/LockedHostProvisionFixture.hpp"
#include "tests/support/ChildTermination.hpp"
#include "tests/support/ProgramSanitizerReports.hpp"

namespace integration {

using namespace std::chrono_literals;

// The agent program in its own process, pointed at the test's display and runtime directory. It
// accepts this process as its host service; its sanitizers report into `reports`.
class AgentProcess {
public:
    AgentProcess(const std::string& displayName, const std::filesystem::path& runtimeDirectory,
                 const testsupport::ProgramSanitizerReports& reports) {
        auto environment = reports.childEnvironment(
            "feradin_under_test",
            {{"DISPLAY", displayName}, {"RUNTIME_DIRECTORY", runtimeDirectory.string()}}, {"XAUTHORITY"});
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const std::string program = FERADIN_UNDER_TEST_PATH;
        const std::string host = std::filesystem::read_symlink("/proc/self/exe").string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(host.c_str()), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
            pid_ = 0;
        }
    }
    ~AgentProcess() { stop(); }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Ends it at once: as an agent lost with its machine.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }
    // Ends it as its service manager does, which under the sanitizers lets it check for leaks
    // (see testsupport::terminateChild). False when it had to be killed.
    bool stop() {
        if (pid_ <= 0) {
            return true;
        }
        const bool ended = testsupport::terminateChild(pid_).has_value();
        pid_ = 0;
        return ended;
    }

private:
    pid_t pid_ = 0;
};

// One machine at its login window: a private X server whose only window stands in for the login
// screen, the host service as its program assembles it (with a network service that plays an
// authenticated client), and the real agent program. Everything of the host runs on `context`,
// which the test drives from its own thread.
class LoginWindowHarness {
public:
    static constexpr std::uint32_t owner = 501;
    static constexpr int screenWidth = 320;
    static constexpr int screenHeight = 240;
    // Where the login window lies on the screen.
    static constexpr std::int16_t windowX = 40;
    static constexpr std::int16_t windowY = 30;
    static constexpr std::uint16_t windowWidth = 200;
    static constexpr std::uint16_t windowHeight = 100;

    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::unique_ptr<fakes::XvfbServer> server;
    std::unique_ptr<fakes::X11TestWindow> window;
    fakes::FakeConsoleUserSource console;
    fakes::FakePowerBackend power;
    fakes::FakeNetworkServiceFactory services;
    std::filesystem::path runtime;
    std::unique_ptr<platform::PeerVerifier> verifier;
    std::unique_ptr<kestrand::KestrandService> host;
    std::unique_ptr<AgentProcess> agent;
    const std::string client = fixtures::clientIdentifier(1);
    // What the agent program's sanitizers report goes here once the agent has stopped (at the
    // harness's end at the latest). Unset, the harness prints it and aborts this process: a report
    // is never lost.
    std::function<void(const std::string& report)> onAgentSanitizerReport;

    // False when Xvfb is missing (the caller skips).
    bool startDisplay(int width = screenWidth, int height = screenHeight) {
        server = fakes::XvfbServer::start(width, height);
        if (!server) {
            return false;
        }
        window = std::make_unique<fakes::X11TestWindow>(server->displayName(), windowX, windowY, windowWidth,
                                                        windowHeight);
        return true;
    }

    // The host service with its sockets under a private runtime directory, provisioned for client
    // 1, with the console at the login window.
    void startHost() {
        runtime = std::filesystem::temp_directory_path() / ("brivon-e2e-" + std::to_string(::getpid()));
        std::filesystem::remove_all(runtime);
        std::filesystem::create_directories(runtime);
        verifier = std::make_unique<platform::PeerVerifier>(
            platform::PeerVerifier::Programs{
                {"com.quendal.Brivon.LoginWindowAgent", FERADIN_UNDER_TEST_PATH}},
            ::getuid());
        console.setUser(owner, "ada");
        host = kestrand::KestrandService::open(
            context.get_executor(), {verifier.get(),
                                     &console,
                                     &power,
                                     services.factory(),
                                     {runtime / kestrand::LockedHostXPCServices::applicationServiceName,
                                      runtime / kestrand::LockedHostXPCServices::agentServiceName}});
        await(host->controller->applyProvision(fixtures::provision(fixtures::hostKey(), 1), owner));
        await(host->controller->setAquaSessionActive(false, owner));
    }

    // Starts the agent and waits until it has registered and the network service runs.
    bool startAgent() {
        agent = std::make_unique<AgentProcess>(server->displayName(), runtime, agentReports_);
        return agent->started() &&
               runUntil([&] { return host->controller->agentConnection() && serviceIsRunning(); }, 10s);
    }

    bool serviceIsRunning() { return !services.made.empty() && services.latest().isRunning; }
    fakes::FakeNetworkService& service() { return services.latest(); }

    // The client authenticates (asking for `codec`); true once the host accepted it.
    bool authenticate(
        olvista::control_message::VideoCodec codec = olvista::control_message::VideoCodec::h264) {
        return await(service().authenticate(client, codec), 10s);
    }

    void send(const olvista::InputEvent& event) { service().handlers().onInput(event); }

    // Stops the agent program, and hands over what its sanitizers reported (see
    // `onAgentSanitizerReport`).
    void stopAgent() {
        std::string report;
        if (agent && !agent->stop() && testsupport::programsRunUnderSanitizers) {
            report =
                "feradin_under_test outlived its grace after SIGTERM and was killed: its leaks went "
                "unchecked\n";
        }
        agent.reset();
        report += agentReports_.take();
        if (report.empty()) {
            return;
        }
        if (onAgentSanitizerReport) {
            onAgentSanitizerReport(report);
            return;
        }
        std::fprintf(stderr, "%slogin-window harness: the report above was not taken; aborting\n",
                     report.c_str());
        std::abort();
    }

    ~LoginWindowHarness() {
        stopAgent();
        if (host) {
            if (!services.made.empty()) {
                try {
                    await(service().stop(false, std::nullopt), 5s);
                } catch (const std::exception&) {
                }
            }
            host->close();
            context.poll();
        }
        if (!runtime.empty()) {
            std::filesystem::remove_all(runtime);
        }
    }

    // Runs the host's loop and reads the window's events until `done` holds or `limit` passes.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            context.run_for(1ms);
            if (window) {
                window->waitUntil([] { return true; }, 0ms);
            }
            if (done()) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
        }
    }

    template <class T>
    T await(asio::awaitable<T> operation, std::chrono::milliseconds limit = 10s) {
        std::optional<T> result;
        std::exception_ptr error;
        bool finished = false;
        asio::co_spawn(context, std::move(operation), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) {
                result.emplace(std::move(value));
            }
            finished = true;
        });
        if (!runUntil([&] { return finished; }, limit)) {
            throw std::runtime_error("the host did not finish an operation in time");
        }
        if (error) {
            std::rethrow_exception(error);
        }
        return std::move(*result);
    }
    void await(asio::awaitable<void> operation, std::chrono::milliseconds limit = 10s) {
        await(
            [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
                co_await std::move(inner);
                co_return true;
            }(std::move(operation)),
            limit);
    }

private:
    testsupport::ProgramSanitizerReports agentReports_;
};

}  // namespace integration
