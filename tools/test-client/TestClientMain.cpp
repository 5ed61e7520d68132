// The demo's client: connects to the host with a pairing credential, saves the login screen,
// clicks and types as a person would, saves the screen again and reports what it measured.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/PairingCredential.hpp"
#include "tools/test-client/PngWriter.hpp"
#include "tools/test-client/TestClient.hpp"
#include "tools/test-client/TestClientCommandLine.hpp"

namespace {

using namespace testclient;
using Clock = std::chrono::steady_clock;

// A credential file longer than this is refused rather than decoded.
constexpr std::size_t maximumCredentialByteCount = 65'536;
// The keyboard usage of Return, as the input events carry keys.
constexpr std::uint16_t returnKeyUsage = 40;
// A typed key shows as at least this many luma samples changed by more than the threshold.
constexpr int changeThreshold = 24;
constexpr std::size_t minimumChangedSamples = 16;

olvista::PairingCredential readCredential(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    std::string text;
    // One byte more than the limit is read, so only a file that is over the limit fills the buffer
    // past it: a file of exactly 65,536 bytes passes, and a longer one reads 65,537 and throws.
    text.resize(maximumCredentialByteCount + 1);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > maximumCredentialByteCount) {
        throw std::runtime_error(path + " is too large for a pairing credential");
    }
    return olvista::decodeJson<olvista::PairingCredential>(text);
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void save(const std::optional<std::string>& path, const DecodedFrame& frame) {
    if (path) {
        writePng(*path, frame.width, frame.height, frame.rgb());
        std::cout << "saved " << *path << " (" << frame.width << "x" << frame.height << ")\n";
    }
}

// Returns the process exit status: 0 after a normal close, 1 when the session ends early, no frame
// arrives in time, or the session ended during the watch.
asio::awaitable<int> run(const TestClientCommandLine& line) {
    const auto credential = readCredential(line.credentialPath);
    auto executor = co_await asio::this_coro::executor;
    const asio::ip::udp::endpoint endpoint(asio::ip::make_address(line.host), line.port);
    TestClientOptions options;
    options.offersVideoDatagrams = line.offersVideoDatagrams;

    // Taken before connect, so both the first-frame deadline and the reported time to first frame
    // include the QUIC, admission and session handshakes.
    const auto started = Clock::now();
    auto client = co_await TestClient::connect(executor, endpoint, credential, options);
    std::cout << "admitted: codec " << olvista::rawValue(client->selectedCodec()) << ", video over "
              << (client->usesVideoDatagrams() ? "datagrams" : "a reliable stream") << "\n";

    std::optional<DecodedFrame> last;
    // Polls every 2 ms for the first decoded frame, giving up when the session ends or
    // line.timeout has passed since `started`.
    while (!last) {
        if (client->hasEnded()) {
            std::cerr << "session ended before the first frame: " << client->endReason() << "\n";
            co_return 1;
        }
        if (Clock::now() - started > line.timeout) {
            std::cerr << "no frame within " << line.timeout.count() << " ms\n";
            client->abort();
            co_return 1;
        }
        last = client->tryNextFrame();
        if (!last) {
            co_await pause(std::chrono::milliseconds(2));
        }
    }
    const auto firstFrame = Clock::now();
    const auto& milestones = client->statistics();
    // Converts the difference of two nanosecond milestones to milliseconds; for example 3,500,000
    // ns between transportReadyAt and admittedAt prints as 3.5 ms.
    const auto since = [](std::uint64_t from, std::uint64_t to) {
        return static_cast<double>(to - from) / 1e6;
    };
    std::cout << "time to first frame: " << milliseconds(firstFrame - started) << " ms (QUIC and TLS "
              << since(milestones.connectStartedAt, milestones.transportReadyAt) << " ms, admission "
              << since(milestones.transportReadyAt, milestones.admittedAt) << " ms, session handshake "
              << since(milestones.admittedAt, milestones.authenticatedAt) << " ms, first picture "
              << since(milestones.authenticatedAt, milestones.firstFrameAt) << " ms)\n";
    save(line.beforePath, *last);

    // Only bytes received from here on count toward the bandwidth line, so connect and the first
    // frame are excluded.
    const auto bytesBefore = client->statistics().mediaBytesReceived;
    const auto watchStarted = Clock::now();
    if (line.clickAt) {
        co_await client->click(line.clickAt->first, line.clickAt->second);
    }
    // Each character is typed on its own and timed until the first frame that shows a change.
    std::vector<double> latencies;
    if (line.typedText) {
        for (const char character : *line.typedText) {
            // The frame shown before the key is the reference: the latency is the time until a
            // frame has at least 16 luma samples differing by more than 24. A key with no such
            // frame within 500 ms adds no latency, so fewer latencies than typed characters can be
            // reported.
            const DecodedFrame baseline = *last;
            const auto sent = Clock::now();
            co_await client->typeText(std::string(1, character));
            while (Clock::now() - sent < std::chrono::milliseconds(500) && !client->hasEnded()) {
                if (auto frame = client->tryNextFrame()) {
                    last = std::move(frame);
                    if (last->changedSamples(baseline, changeThreshold) >= minimumChangedSamples) {
                        latencies.push_back(milliseconds(Clock::now() - sent));
                        break;
                    }
                } else {
                    co_await pause(std::chrono::milliseconds(1));
                }
            }
        }
    }
    if (line.pressesReturn) {
        co_await client->keyDown(returnKeyUsage);
        co_await client->keyUp(returnKeyUsage);
    }
    // The settle window is measured from watchStarted, before the click and typing, so time spent
    // typing counts against it; the inner loop drains every queued frame and keeps the newest.
    while (Clock::now() - watchStarted < line.settle && !client->hasEnded()) {
        while (auto frame = client->tryNextFrame()) {
            last = std::move(frame);
        }
        co_await pause(std::chrono::milliseconds(5));
    }
    save(line.afterPath, *last);
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        // Picks the sorted latency at index floor(share × count), capped at the last; with 10
        // latencies p50 is index 5 and p99 is index 9, with 3 latencies p99 is index 2.
        const auto at = [&](double share) {
            return latencies[std::min(latencies.size() - 1,
                                      static_cast<std::size_t>(share * latencies.size()))];
        };
        std::cout << "input to photon: p50 " << at(0.5) << " ms, p99 " << at(0.99) << " ms over "
                  << latencies.size() << " of " << line.typedText->size() << " keys\n";
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - watchStarted).count();
    const auto& statistics = client->statistics();
    // Media bits over the watch period in megabits per second; for example 2,500,000 bytes over 2
    // s gives 10 Mbit/s.
    std::cout << "bandwidth: " << (statistics.mediaBytesReceived - bytesBefore) * 8.0 / seconds / 1e6
              << " Mbit/s; frames decoded " << statistics.framesDecoded << ", refused "
              << statistics.framesRefused << ", keyframe requests " << statistics.keyframeRequestsSent
              << "\n";
    if (client->hasEnded()) {
        std::cerr << "session ended: " << client->endReason() << "\n";
        co_return 1;
    }
    // A named value: GCC 12 destroys an aggregate built inside a co_await expression twice.
    olvista::Termination normalEnd{olvista::TerminationCode::normal, olvista::RetryDisposition::doNotRetry,
                                   std::nullopt, std::nullopt};
    co_await client->close(std::move(normalEnd));
    co_return 0;
}

}  // namespace

// Option errors print the message and usage and exit with 2, distinct from the 1 used for
// connection and session failures.
int main(int argc, char** argv) {
    TestClientCommandLine line;
    try {
        line = TestClientCommandLine::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n" << TestClientCommandLine::usage();
        return 2;
    }
    asio::io_context context;
    int status = 1;
    // The completion handler records run's result, or prints the exception and records 1, then
    // stops the context so run_for returns.
    asio::co_spawn(context, run(line), [&](std::exception_ptr error, int result) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                std::cerr << "brivon-test-client: " << failure.what() << "\n";
            }
            status = 1;
        } else {
            status = result;
        }
        context.stop();
    });
    // Bounds the whole program by the frame timeout plus the settle time plus 5 s; if that elapses
    // before run completes, the status stays 1.
    context.run_for(line.timeout + line.settle + std::chrono::seconds(5));
    return status;
}
