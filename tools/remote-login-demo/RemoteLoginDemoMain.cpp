// The demonstration of a whole remote login: a machine at its login window (Xvfb with the
// login-screen stand-in, the host service's and the agent's programs, each in its own process), and
// a paired client that connects over loopback QUIC, sees the login screen, types a password and
// logs in. It saves the login screen as the client decoded it before and after typing, prints what
// it measured, and exits non-zero when the password did not reach the login screen.
//
// Usage: brivon-remote-login-demo [--output FOLDER] [--password TEXT]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/remote-login-demo/ClientLoop.hpp"
#include "tools/remote-login-demo/FirstFrameTimeline.hpp"
#include "tools/remote-login-demo/InputToPhotonProbe.hpp"
#include "tools/remote-login-demo/Percentile.hpp"
#include "tools/remote-login-demo/ProcessCpuTime.hpp"
#include "tools/remote-login-demo/ProcessMemory.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"
#include "tools/test-client/PngWriter.hpp"

namespace {

using namespace std::chrono_literals;
using testclient::DecodedFrame;
using testclient::TestClient;
using Clock = std::chrono::steady_clock;

constexpr int screenWidth = 1280;
constexpr int screenHeight = 800;
// The keyboard usage of Return, as input events carry keys.
constexpr std::uint16_t returnKeyUsage = 40;
// Bounds each single wait: connecting to the first frame, each Return key event, the close and the
// host's wind-down.
constexpr auto stepLimit = 10s;

// Set by the signal handler, handed by pointer to the ClientLoop so its waits return early, and
// checked by run between steps.
std::atomic<bool> interrupted{false};

// The first Ctrl-C (or SIGTERM) asks the demo to stop and clean up; a second one ends it at once
// (the programs it started die with it, see RigProcess).
void onSignal(int) {
    // exchange returns the previous value, so the first signal only sets the flag and the second
    // exits with the same 130 that run returns when interrupted.
    if (interrupted.exchange(true)) {
        ::_exit(130);
    }
}

struct Arguments {
    std::filesystem::path output = "build/demo";
    std::string password = "demo-password";
};

// Options come in name and value pairs, later repeats overwriting earlier ones; a name without a
// value, an unknown name, or a password that is empty or over 20 characters fails the parse, which
// main answers with its usage line and 2.
std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    for (int index = 1; index < argc; ++index) {
        const std::string name = argv[index];
        if (index + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++index];
        if (name == "--output") {
            arguments.output = value;
        } else if (name == "--password" && !value.empty() && value.size() <= 20) {
            arguments.password = value;  // the field shows at most 27 dots
        } else {
            return std::nullopt;
        }
    }
    return arguments;
}

// For example, 250,000 bytes over one second gives 2.0 Mbit/s.
double megabitsPerSecond(std::uint64_t bytes, Clock::duration duration) {
    return static_cast<double>(bytes) * 8.0 / std::chrono::duration<double>(duration).count() / 1e6;
}

// The absolute path is returned for printing.
std::filesystem::path save(const std::filesystem::path& path, const DecodedFrame& frame) {
    testclient::writePng(path.string(), frame.width, frame.height, frame.rgb());
    return std::filesystem::absolute(path);
}

int run(const Arguments& arguments) {
    std::filesystem::create_directories(arguments.output);
    const auto beforePath = arguments.output / "login-screen-before.png";
    const auto afterPath = arguments.output / "login-screen-after.png";
    // Removing earlier images means a run that fails before saving leaves none from a previous
    // run.
    std::filesystem::remove(beforePath);
    std::filesystem::remove(afterPath);

    std::cout << "Starting the machine at its login window: Xvfb " << screenWidth << "x" << screenHeight
              << " with the login screen, kestrand and feradin, each in its own process..." << std::endl;
    remotelogin::RemoteLoginRigOptions options;
    options.width = screenWidth;
    options.height = screenHeight;
    remotelogin::RemoteLoginRig rig(options);
    std::cout << "The host service listens on UDP port " << rig.port() << " (display " << rig.displayName()
              << ", host pid " << rig.hostProcess() << ", agent pid " << rig.agentProcess() << ")"
              << std::endl;
    // Resident memory of both programs as they started, before anyone connected.
    const auto memoryAsStarted = remotelogin::residentMegabytes(rig.hostProcess(), rig.agentProcess());
    // The peak starts at the as-started reading, or 0 when that failed, and sampleMemory only ever
    // raises it.
    double memoryPeak = memoryAsStarted.value_or(0);
    const auto sampleMemory = [&] {
        if (const auto now = remotelogin::residentMegabytes(rig.hostProcess(), rig.agentProcess())) {
            memoryPeak = std::max(memoryPeak, *now);
        }
    };
    // Processor time of both programs together, in seconds.
    const auto programsCpu = [&]() -> std::optional<double> {
        const auto host = remotelogin::processCpuSeconds(rig.hostProcess());
        const auto agent = remotelogin::processCpuSeconds(rig.agentProcess());
        if (!host || !agent) {
            return std::nullopt;
        }
        return *host + *agent;
    };
    // A signal that came while the rig was starting ends the run here.
    if (interrupted) {
        return 130;
    }

    remotelogin::ClientLoop loop(&interrupted);
    std::cout << "Connecting over QUIC to 127.0.0.1:" << rig.port() << " as the paired client \""
              << rig.credential(0).clientName << "\"..." << std::endl;
    remotelogin::FirstFrame first;
    try {
        first = remotelogin::connectForFirstFrame(loop, rig.endpoint(), rig.credential(0), {}, stepLimit);
    } catch (const std::exception& error) {
        // An interruption is rethrown unchanged so main reports it as such; any other failure gets
        // the host's last error appended.
        if (interrupted) {
            throw;
        }
        // The host's own account of why the session got no picture.
        throw std::runtime_error(std::string(error.what()) +
                                 "; host's last error: " + rig.status().lastError.value_or("none"));
    }
    // The shared_ptr copy keeps the client alive for the rest of the run.
    auto client = first.client;
    const auto& t = first.timeline;
    std::cout << std::fixed << std::setprecision(1) << "Admitted: codec "
              << olvista::rawValue(client->selectedCodec()) << ", video over "
              << (client->usesVideoDatagrams() ? "QUIC datagrams" : "a reliable QUIC stream") << "\n"
              << "Time to first frame (the first connection since the programs started): " << t.total
              << " ms (QUIC+TLS " << t.transport << " ms, admission " << t.admission
              << " ms, session handshake " << t.handshake << " ms, capture start and first encode "
              << t.captureAndEncode << " ms, configuration acknowledged to first packet " << t.firstPacket
              << " ms, keyframe transfer and decode " << t.delivery << " ms)" << std::endl;

    // The login screen at rest: what the client shows, and what it costs while nothing changes.
    remotelogin::InputToPhotonProbe probe(loop, *client, first.frame);
    // Bytes, time and processor time are read on both sides of the one-second settle, giving the
    // idle rate and idle load.
    const auto idleBytes = client->statistics().mediaBytesReceived;
    const auto idleStart = Clock::now();
    const auto idleCpu = programsCpu();
    probe.settle(1000ms);
    sampleMemory();
    const auto idleTime = Clock::now() - idleStart;
    const double idleRate = megabitsPerSecond(client->statistics().mediaBytesReceived - idleBytes, idleTime);
    const auto idleCpuAfter = programsCpu();
    // The session's first second at a still screen: one keyframe, unless the client asked for more.
    const auto keyframesAtStart = client->statistics().keyframesReceived;
    const auto keyframeRequestsAtStart = client->statistics().keyframeRequestsSent;
    std::cout << "Keyframes in the session's first second: " << keyframesAtStart << " (the client asked for "
              << keyframeRequestsAtStart << ")" << std::endl;
    // Compares the luma of the client's current frame with the rig's screenshot.
    const double psnr = remotelogin::peakSignalToNoiseRatio(rig.screenshot().luma(), probe.latest().luma);
    std::cout << "Saved the login screen before typing: " << save(beforePath, probe.latest()).string() << " ("
              << probe.latest().width << "x" << probe.latest().height << ", " << psnr
              << " dB PSNR against the X server's own picture)" << std::endl;

    // The password, one key at a time as a person types it, each timed until the dot it adds shows.
    std::cout << "Typing the password (" << arguments.password.size()
              << " characters), pressing Return and clicking \"log in\"..." << std::endl;
    const auto typingBytes = client->statistics().mediaBytesReceived;
    const auto typingFrames = client->statistics().framesDecoded;
    const auto typingStart = Clock::now();
    const auto typingCpu = programsCpu();
    std::vector<double> latencies;
    // Each key is measured alone; a key whose dot did not show within 2000 ms adds no latency, so
    // the percentiles cover only the keys that showed.
    for (const char character : arguments.password) {
        const auto latency =
            probe.measure([&] { return client->typeText(std::string(1, character)); }, 2000ms);
        if (latency) {
            latencies.push_back(*latency);
        }
        if (interrupted || client->hasEnded()) {
            break;
        }
        // Frames decoded during this pause are taken by the next measure before it sends.
        loop.runFor(40ms);  // a quick typist's pace
        sampleMemory();
    }
    // Return is sent but not timed; it is skipped once interrupted or after the session ended.
    if (!interrupted && !client->hasEnded()) {
        loop.await(client->keyDown(returnKeyUsage), stepLimit);
        loop.await(client->keyUp(returnKeyUsage), stepLimit);
    }
    const auto screen = rig.standIn();
    std::optional<double> clickLatency;
    if (!interrupted && !client->hasEnded()) {
        // The click goes to the centre of the button; the settle then takes the frames that
        // follow, so the saved after-image is the settled picture.
        clickLatency = probe.measure(
            [&] { return client->click(screen.button.centreX(), screen.button.centreY()); }, 2000ms);
        probe.settle(500ms);
    }
    const auto typingTime = Clock::now() - typingStart;
    const auto typingCpuAfter = programsCpu();
    sampleMemory();
    // The typing window includes Return, the click and the final settle.
    const double typingRate =
        megabitsPerSecond(client->statistics().mediaBytesReceived - typingBytes, typingTime);
    const auto framesWhileTyping = client->statistics().framesDecoded - typingFrames;
    // An interruption takes precedence over an ended session when both happened.
    if (interrupted) {
        std::cout << "Interrupted; stopping everything." << std::endl;
        return 130;
    }
    if (client->hasEnded()) {
        std::cerr << "The session ended: " << client->endReason() << std::endl;
        return 1;
    }
    std::cout << "Saved the login screen after typing:  " << save(afterPath, probe.latest()).string()
              << std::endl;
    std::cout << "Input to photon (key sent to the first decoded frame showing its dot): p50 "
              << remotelogin::percentile(latencies, 0.5) << " ms, p99 "
              << remotelogin::percentile(latencies, 0.99) << " ms, over " << latencies.size() << " of "
              << arguments.password.size() << " keys";
    if (clickLatency) {
        std::cout << "; the click on \"log in\" showed after " << *clickLatency << " ms";
    }
    std::cout << "\nBandwidth: " << idleRate << " Mbit/s at the idle login screen, " << typingRate
              << " Mbit/s while typing (" << framesWhileTyping << " frames in "
              << std::chrono::duration<double>(typingTime).count() << " s)" << std::endl;
    // Processor use is printed only when all four readings succeeded.
    if (idleCpu && idleCpuAfter && typingCpu && typingCpuAfter) {
        const auto percent = [](double seconds, Clock::duration over) {
            return seconds / std::chrono::duration<double>(over).count() * 100;
        };
        std::cout << "Processor use of kestrand and feradin together: "
                  << percent(*idleCpuAfter - *idleCpu, idleTime) << " % of a core at the idle login screen, "
                  << percent(*typingCpuAfter - *typingCpu, typingTime) << " % while typing ("
                  << arguments.password.size() << " keys at a quick typist's pace, Return and a click)"
                  << std::endl;
    }

    // What the login screen itself received.
    const bool gotPassword = rig.waitForStandIn(
        [&](const remotelogin::StandInState& state) {
            // Success needs the field to hold the password, the last submission to equal it and at
            // least one click on the button.
            return state.fieldText == arguments.password && !state.submitted.empty() &&
                   state.submitted.back() == arguments.password && state.loginClicks > 0;
        },
        2s);
    // Read after the wait, this state feeds the failure message below.
    const auto final = rig.standIn();
    // The client closes normally before the host's wind-down is awaited.
    loop.await(
        client->close({olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry, {}, {}}),
        stepLimit);
    // Once the host has wound the session down (capture stopped, access record closed).
    const bool woundDown = rig.waitForStatus(
        [](const auto& status) { return !status.hasAuthenticatedClient && !status.activeConnection; },
        stepLimit);
    const auto memoryAfter = remotelogin::residentMegabytes(rig.hostProcess(), rig.agentProcess());
    // Memory after the session is printed only once the wind-down was seen, so the figure belongs
    // to an ended session.
    if (memoryAsStarted && memoryAfter && woundDown) {
        std::cout << "Resident memory of kestrand and feradin together: " << *memoryAsStarted
                  << " MB as started, " << memoryPeak << " MB at most during the session (sampled), "
                  << *memoryAfter << " MB after it ended" << std::endl;
    }
    // From here the exit code depends only on whether the password arrived; the close and the
    // memory report do not change it.
    if (!gotPassword) {
        std::cerr << "FAILED: the login screen did not get the password: its field holds "
                  << final.fieldText.size() << " of " << arguments.password.size() << " characters"
                  << (final.fieldText == arguments.password ? " (the right ones)" : "") << ", "
                  << final.submitted.size() << " submission(s), " << final.loginClicks
                  << " click(s) on \"log in\"" << std::endl;
        return 1;
    }
    std::cout << "The login screen got the password (" << final.fieldText.size()
              << " characters, submitted with Return) and the click on \"log in\". Stopping everything."
              << std::endl;
    return 0;
}

}  // namespace

// Exit codes: 2 for bad arguments, 1 for a failure or a missing Xvfb, 130 when interrupted, 0 when
// the password reached the login screen.
int main(int argc, char** argv) {
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        std::cerr
            << "usage: brivon-remote-login-demo [--output FOLDER] [--password TEXT (1-20 characters)]\n";
        return 2;
    }
    // The zero-initialised action carries no flags; the handlers go in before the rig starts, so a
    // signal during its start is caught.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
    if (!remotelogin::RemoteLoginRig::xvfbIsAvailable()) {
        std::cerr << "brivon-remote-login-demo: Xvfb is not installed (run scripts/setup)\n";
        return 1;
    }
    try {
        return run(*arguments);
    } catch (const std::exception& error) {
        // Once interrupted, any exception is reported as the interruption and exits with 130.
        if (interrupted) {
            // The rig has gone by now, and with it everything it started.
            std::cerr << "brivon-remote-login-demo: interrupted; everything it started is stopped\n";
            return 130;
        }
        std::cerr << "brivon-remote-login-demo: " << error.what() << "\n";
        return 1;
    }
}
