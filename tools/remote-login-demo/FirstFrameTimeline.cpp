/*
 * Connects a test client, waits for its first decoded frame and splits the elapsed time into the
 * steps of FirstFrameTimeline. The client's statistics give most stamps; two more are taken here,
 * the first media datagram through a wrapper around `options.dropsDatagram` and the video
 * configuration's arrival through a detached coroutine. All stamps are steady-clock nanoseconds,
 * and 0 means not seen.
 */
#include "tools/remote-login-demo/FirstFrameTimeline.hpp"

#include <asio/detached.hpp>
#include <stdexcept>

namespace remotelogin {
namespace {

std::uint64_t steadyNanoseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Milliseconds from `from` to `to`, for example 2,000,000 to 5,500,000 gives 3.5; 0 when `to` is
// not later, which covers a stamp still at 0.
double between(std::uint64_t from, std::uint64_t to) {
    return to > from ? static_cast<double>(to - from) / 1e6 : 0.0;
}

}  // namespace

FirstFrame connectForFirstFrame(ClientLoop& loop, const asio::ip::udp::endpoint& endpoint,
                                const olvista::PairingCredential& credential,
                                testclient::TestClientOptions options, std::chrono::milliseconds limit) {
    // The first media datagram is stamped as it is read, before anything else looks at it.
    auto firstDatagramAt = std::make_shared<std::uint64_t>(0);
    auto dropsDatagram = std::move(options.dropsDatagram);
    // The wrapper keeps the caller's filter, if any, as the decision and only adds the stamp; the
    // stamp is set once, since 0 marks it unset, and lives in a shared_ptr because the client
    // holds the filter beyond this call.
    options.dropsDatagram = [firstDatagramAt, dropsDatagram](const std::vector<std::uint8_t>& bytes) {
        if (*firstDatagramAt == 0) {
            *firstDatagramAt = steadyNanoseconds();
        }
        return dropsDatagram ? dropsDatagram(bytes) : false;
    };
    const auto started = steadyNanoseconds();
    auto client =
        loop.await(testclient::TestClient::connect(loop.executor(), endpoint, credential, options), limit);

    // The configuration comes well after the handshake (the agent has to start capturing first),
    // so a watcher started now sees it arrive.
    auto configurationAt = std::make_shared<std::uint64_t>(0);
    // The coroutine runs detached and holds its own shared_ptr copies of the client and the stamp,
    // so both stay alive while it waits.
    asio::co_spawn(
        loop.executor(),
        [](std::shared_ptr<testclient::TestClient> watched,
           std::shared_ptr<std::uint64_t> stamp) -> asio::awaitable<void> {
            auto next = watched->nextVideoConfiguration();
            auto configuration = co_await std::move(next);
            if (configuration) {
                *stamp = steadyNanoseconds();
            }
        }(client, configurationAt),
        asio::detached);

    // The wait gets what is left of `limit` after connecting: a 10000 ms limit and a 1200.4 ms
    // connect leave 8799 ms, as the cast truncates.
    auto frame =
        loop.nextFrame(*client, limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::nanoseconds(steadyNanoseconds() - started)));
    if (!frame) {
        const bool ended = client->hasEnded();
        const auto& termination = client->observedTermination();
        // How far the session got tells which side gave up.
        std::string text = (ended ? "the session ended before its first frame: " + client->endReason()
                                  : std::string("no frame within the time limit")) +
                           " (" + std::to_string(static_cast<long>(between(started, steadyNanoseconds()))) +
                           " ms after connecting; video configuration " +
                           (*configurationAt != 0 ? "received" : "not received") + ", " +
                           std::to_string(client->statistics().datagramsReceived) + " media datagrams";
        if (termination) {
            text += ", host's termination " + std::to_string(termination->code.rawValue) + " \"" +
                    termination->diagnostic.value_or("") + "\"";
        }
        // The caller never receives this client, so it is aborted before the throw.
        client->abort();
        throw std::runtime_error(text + ")");
    }
    const auto& milestones = client->statistics();
    FirstFrameTimeline timeline;
    timeline.transport = between(milestones.connectStartedAt, milestones.transportReadyAt);
    timeline.admission = between(milestones.transportReadyAt, milestones.admittedAt);
    timeline.handshake = between(milestones.admittedAt, milestones.authenticatedAt);
    // Without a configuration stamp this step and firstPacket come out as 0.
    timeline.captureAndEncode = between(milestones.authenticatedAt, *configurationAt);
    timeline.firstPacket = between(*configurationAt, *firstDatagramAt);
    // When no datagram passed the filter, delivery is counted from the configuration instead of
    // from 0.
    timeline.delivery =
        between(*firstDatagramAt != 0 ? *firstDatagramAt : *configurationAt, frame->receivedAtNanoseconds);
    timeline.total = between(started, frame->receivedAtNanoseconds);
    return {std::move(client), std::move(*frame), timeline};
}

}  // namespace remotelogin
