// The direct listener against attackers whose addresses are real, over real QUIC on loopback (IPv4,
// or IPv6 in a network namespace of its own), on the manual session clock. No limiter blocks the
// attackers here, the worst case: they keep coming whatever they cost, at several timings. A slot
// goes only to a connection whose admission request is in, so stalled, silent and trickling
// connections never hold one, and the genuine client is served on its first try.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/NetworkNamespace.hpp"
#include "tests/kestrand/quic-transport/LoopbackHost.hpp"
#include "tools/test-client/AdmissionAttacker.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = platform::QuicConnection::State::Kind;
using platform::testing::runUntil;
using testclient::loopbackSource;

constexpr auto tick = 100ms;

// Runs the context until the network has been quiet for a few milliseconds (at most 200 ms).
void pump(asio::io_context& context) {
    const auto limit = Clock::now() + 200ms;
    int quiet = 0;
    while (quiet < 3 && Clock::now() < limit) {
        context.restart();
        quiet = context.run_one_for(1ms) == 0 ? quiet + 1 : 0;
    }
}

// One tick of the session clock, with the network run before and after.
void advance(asio::io_context& context, LoopbackHost& host, std::chrono::nanoseconds step = tick) {
    pump(context);
    host.manual.advance(step);
    pump(context);
}

std::uint64_t nanoseconds(std::chrono::nanoseconds span) {
    return static_cast<std::uint64_t>(span.count());
}

// The genuine client: a round every two seconds of session clock; each round a connection from its
// address that sends its admission request as soon as its handshake is done, tried again 200 ms
// after a try that fails. How long each round waited for its answer, and how many tries failed.
struct GenuineClient {
    std::string hostAddress;
    std::string from;
    int rounds = 0;
    std::vector<std::chrono::nanoseconds> waits;
    int failedTries = 0;
    bool done = false;
};

asio::awaitable<void> runRounds(LoopbackHost* host, std::shared_ptr<GenuineClient> client) {
    auto clock = host->manual.clock();
    for (int round = 0; round < client->rounds; ++round) {
        const auto began = clock.nowNanoseconds();
        for (;;) {
            auto connection = host->connect(client->hostAddress, client->from);
            bool admitted = false;
            try {
                co_await connection->ready();
                auto record = admissionRecord(uuidOf(0x61), {1, 2, 3, 4});
                auto stream = co_await openAndSend(connection, true, std::move(record), false);
                auto reply = co_await platform::testing::readAll(stream);
                admitted = reply == host->replyBytes;
            } catch (const std::exception&) {
            }
            connection->cancel();
            if (admitted) {
                client->waits.push_back(std::chrono::nanoseconds(clock.nowNanoseconds() - began));
                break;
            }
            ++client->failedTries;
            co_await clock.sleep(200ms);
        }
        const auto next = began + nanoseconds(2s);
        if (const auto now = clock.nowNanoseconds(); now < next) {
            co_await clock.sleep(std::chrono::nanoseconds(next - now));
        }
    }
    client->done = true;
}

// Admissions that fail, again and again: from each of `sources`, a connection that sends a request
// the host answers without a session, then the next one a tick later, until stopped.
class FailedAdmissions : public std::enable_shared_from_this<FailedAdmissions> {
public:
    static std::shared_ptr<FailedAdmissions> start(LoopbackHost& host, std::vector<std::string> sources) {
        std::shared_ptr<FailedAdmissions> flood(new FailedAdmissions(host));
        for (auto& source : sources) {
            ++flood->running_;
            asio::co_spawn(host.context, flood->fail(std::move(source)), asio::detached);
        }
        return flood;
    }
    void stop() {
        stopped_ = true;
        for (const auto& weak : open_) {
            if (auto connection = weak.lock()) {
                connection->cancel();
            }
        }
    }
    bool isFinished() const { return running_ == 0; }
    std::uint64_t answered() const { return answered_; }

private:
    explicit FailedAdmissions(LoopbackHost& host) : host_(host) {}

    asio::awaitable<void> fail(std::string source) {
        auto self = shared_from_this();
        auto clock = host_.manual.clock();
        while (!stopped_) {
            auto connection = host_.connect(host_.localAddress.value_or("::1"), source);
            std::erase_if(open_, [](const auto& weak) { return weak.expired(); });
            open_.push_back(connection);
            try {
                co_await connection->ready();
                auto record = admissionRecord(*host_.refusedRequest, {9});
                auto stream = co_await openAndSend(connection, true, std::move(record), false);
                co_await platform::testing::readAll(stream);
                ++answered_;
            } catch (const std::exception&) {
            }
            connection->cancel();
            co_await clock.sleep(tick);
        }
        --running_;
    }

    LoopbackHost& host_;
    bool stopped_ = false;
    int running_ = 0;
    std::uint64_t answered_ = 0;
    std::vector<std::weak_ptr<platform::QuicConnection>> open_;
};

// The addresses of one run: where the host listens, the genuine client, and the attackers'.
struct Addresses {
    std::string host;
    std::string client;
    std::function<std::string(std::size_t)> attacker;
};

Addresses ipv4() {
    return {"127.0.0.1", "127.0.0.20", [](std::size_t index) { return loopbackSource(index); }};
}

// The client and every attacker in one /64, as neighbours on one network are.
Addresses ipv6Neighbours() {
    return {"::1", "2001:db8:1:2::20",
            [](std::size_t index) { return "2001:db8:1:2::1:" + std::to_string(index + 1); }};
}

struct Attack {
    const char* name;
    Addresses (*addresses)() = ipv4;
    // Stalled handshakes, each refreshed from its address every `refresh`.
    std::size_t stalled = 0;
    std::chrono::milliseconds refresh{0};
    // Connections that finish their handshake and never open a stream, back as soon as they end.
    std::size_t silent = 0;
    // Connections that send their admission request a byte every half second, back as soon as they end.
    std::size_t trickling = 0;
    // A first Initial from a fresh address every half second.
    bool firstInitials = false;
    // Every round of the genuine client admitted within this, and (when asked) on its first try.
    std::chrono::milliseconds admittedWithin{300};
    bool onFirstTry = true;
    // How long the attack goes on before the client's first round.
    std::chrono::milliseconds headStart{2'000};
    // Addresses that each make an admission that fails every tick.
    std::size_t failing = 0;
};

// Which attacker addresses each kind of flow uses: `count` from `first` on.
struct AttackerRange {
    std::size_t first;
    std::size_t count;
};
AttackerRange stalledRange(const Attack& attack) {
    return {0, attack.stalled};
}
AttackerRange silentRange(const Attack& attack) {
    return {100, attack.silent};
}
AttackerRange tricklingRange(const Attack& attack) {
    return {200, attack.trickling};
}
AttackerRange failingRange(const Attack& attack) {
    return {300, attack.failing};
}

// The attack under way for its head start, then six rounds of the genuine client (twelve seconds).
void runAttack(asio::io_context& context, const Attack& attack) {
    const auto addresses = attack.addresses();
    LoopbackHost host(context);
    host.localAddress = addresses.host;
    host.listen();
    ASSERT_TRUE(host.port) << attack.name;
    const asio::ip::udp::endpoint endpoint(asio::ip::make_address(addresses.host), *host.port);
    const auto clock = host.manual.clock();
    auto sources = [&](AttackerRange range) {
        std::vector<std::string> result;
        for (std::size_t index = range.first; index < range.first + range.count; ++index) {
            result.push_back(addresses.attacker(index));
        }
        return result;
    };
    std::shared_ptr<testclient::HandshakeRefresher> stalls;
    std::shared_ptr<testclient::StallStream> silent;
    std::shared_ptr<testclient::TrickleStream> trickles;
    std::shared_ptr<FailedAdmissions> failing;
    if (attack.stalled > 0) {
        stalls = testclient::HandshakeRefresher::start(context.get_executor(), endpoint,
                                                       sources(stalledRange(attack)), attack.refresh, clock);
    }
    if (attack.silent > 0 || attack.firstInitials) {
        silent =
            testclient::StallStream::start(context.get_executor(), endpoint, sources(silentRange(attack)),
                                           attack.firstInitials ? 500ms : 0ms, 1'000, clock);
    }
    if (attack.trickling > 0) {
        trickles = testclient::TrickleStream::start(context.get_executor(), endpoint,
                                                    sources(tricklingRange(attack)), 500ms, clock);
    }
    if (attack.failing > 0) {
        host.refusedRequest = uuidOf(0x66);
        failing = FailedAdmissions::start(host, sources(failingRange(attack)));
    }
    for (auto elapsed = 0ms; elapsed < attack.headStart; elapsed += tick) {
        advance(context, host);
    }

    auto client = std::make_shared<GenuineClient>();
    client->hostAddress = addresses.host;
    client->from = addresses.client;
    client->rounds = 6;
    auto rounds = platform::Task<void>::start(context, runRounds(&host, client));
    for (int step = 0; step < 200 && !client->done; ++step) {
        advance(context, host);
    }
    rounds.cancel();

    EXPECT_TRUE(client->done) << attack.name << ": " << client->waits.size() << " of 6 rounds admitted";
    // Only connections whose request came in whole were served: the client's, and the failing
    // admissions'.
    std::set<std::string> requesters{asio::ip::make_address(addresses.client).to_string()};
    for (const auto& source : sources(failingRange(attack))) {
        requesters.insert(asio::ip::make_address(source).to_string());
    }
    for (const auto& served : host.connections) {
        EXPECT_TRUE(requesters.contains(served->remoteHost().value_or("")))
            << attack.name << ": " << served->remoteHost().value_or("unknown") << " held a slot";
    }
    for (const auto wait : client->waits) {
        EXPECT_LE(wait, attack.admittedWithin) << attack.name;
    }
    if (attack.onFirstTry) {
        EXPECT_EQ(client->failedTries, 0) << attack.name;
    }
    if (stalls) {
        EXPECT_GT(stalls->hostPackets().retries, attack.stalled) << attack.name << ": the stalls kept coming";
        stalls->stop();
    }
    if (silent) {
        EXPECT_GT(silent->counts().silentOpened + silent->counts().firstInitialsSent, 0u) << attack.name;
        silent->stop();
    }
    if (trickles) {
        EXPECT_GT(trickles->bytesSent(), attack.trickling) << attack.name << ": the trickles kept coming";
        trickles->stop();
    }
    if (failing) {
        EXPECT_GT(failing->answered(), attack.failing)
            << attack.name << ": the failed admissions kept coming";
        failing->stop();
    }
    // The attackers' flows end at their next step. On a loaded machine a pump can end before the
    // network has gone quiet, so they are given a few steps more before the check.
    const auto finished = [&] {
        return (!stalls || stalls->isFinished()) && (!silent || silent->isFinished()) &&
               (!trickles || trickles->isFinished()) && (!failing || failing->isFinished());
    };
    for (int step = 0; step < 100 && (step < 25 || !finished()); ++step) {
        advance(context, host);
    }
    EXPECT_TRUE(!stalls || stalls->isFinished()) << attack.name;
    EXPECT_TRUE(!silent || silent->isFinished()) << attack.name;
    EXPECT_TRUE(!trickles || trickles->isFinished()) << attack.name;
    EXPECT_TRUE(!failing || failing->isFinished()) << attack.name;
}

// Runs `attack` on a thread inside a network namespace whose loopback also carries the addresses of
// `ipv6Neighbours` it uses; false (with the reason) when no namespace can be made here.
bool inNeighbourNamespace(const Attack& attack, std::string& whyNot) {
    auto space = fakes::NetworkNamespace::create(whyNot);
    if (!space) {
        return false;
    }
    const auto addresses = ipv6Neighbours();
    bool ok =
        space->ip("link set lo up") && space->ip("-6 addr add " + addresses.client + "/64 dev lo nodad");
    for (const auto range :
         {stalledRange(attack), silentRange(attack), tricklingRange(attack), failingRange(attack)}) {
        for (std::size_t index = range.first; ok && index < range.first + range.count; ++index) {
            ok = space->ip("-6 addr add " + addresses.attacker(index) + "/64 dev lo nodad");
        }
    }
    if (!ok) {
        whyNot = "the namespace's addresses could not be set";
        return false;
    }
    std::thread([&] {
        space->enter();
        asio::io_context context;
        runAttack(context, attack);
    }).join();
    return true;
}

TEST(QUICNativeListenerUnderAttackTest, AGenuineClientGetsItsSlot) {
    const Attack attacks[] = {
        {"four addresses refresh stalled handshakes every 0.6 s", ipv4, 4, 600ms},
        {"four addresses refresh stalled handshakes every 1.9 s", ipv4, 4, 1'900ms},
        {"four addresses refresh stalled handshakes every 0.3 s", ipv4, 4, 300ms},
        {"four addresses refresh stalled handshakes every 0.45 s", ipv4, 4, 450ms},
        {"four addresses of one IPv6 /64 refresh stalled handshakes every 0.6 s", ipv6Neighbours, 4, 600ms},
        {"four addresses of one IPv6 /64 refresh stalled handshakes every 1.9 s", ipv6Neighbours, 4, 1'900ms},
        {"eight silent finished handshakes", ipv4, 0, 0ms, 8},
        {"eight trickling admissions", ipv4, 0, 0ms, 0, 8},
        {"eight silent finished handshakes and eight trickling admissions", ipv4, 0, 0ms, 8, 8},
        {.name = "eight silent and eight trickling, all fresh: the client comes with them",
         .silent = 8,
         .trickling = 8,
         .headStart = 0ms},
        {"all at once: four refreshing stalls, eight silent, eight trickling", ipv4, 4, 600ms, 8, 8},
        {"four silent that come straight back, and a first Initial from a fresh address each half second",
         ipv4, 0, 0ms, 4, 0, true},
        // Neighbours on the client's own network are strangers to it: what they do is never held against it.
        // Failed admissions are served in their turn: the client waits behind those whose requests
        // came before its own, each answered at once.
        {.name =
             "four addresses of the client's IPv6 /64 hold silent connections, eight more fail admissions",
         .addresses = ipv6Neighbours,
         .silent = 4,
         .admittedWithin = 1'000ms,
         .failing = 8},
        {.name =
             "four addresses of the client's IPv6 /64 refresh stalled handshakes, eight more fail admissions",
         .addresses = ipv6Neighbours,
         .stalled = 4,
         .refresh = 600ms,
         .admittedWithin = 1'000ms,
         .failing = 8},
        {.name = "eight addresses fail admissions, with four silent beside them",
         .silent = 4,
         .admittedWithin = 1'000ms,
         .failing = 8},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        if (attack.addresses == ipv6Neighbours) {
            std::string whyNot;
            if (!inNeighbourNamespace(attack, whyNot)) {
                std::cout << "[ skipped row ] " << attack.name << ": " << whyNot << "\n";
            }
            continue;
        }
        asio::io_context context;
        runAttack(context, attack);
    }
}

// A client far away: its answer takes 2.5 s (the host's answers do, to everyone), and it opens its
// interactive stream 2.5 s after that.
// Whether its request reached the host, and whether a try was cut after it had.
struct SlowClient {
    bool requestReached = false;
    bool cutAfterItsRequest = false;
    std::optional<std::vector<std::uint8_t>> echoed;
    std::uint64_t began = 0;
    std::uint64_t ended = 0;
};

asio::awaitable<void> admitSlowly(LoopbackHost* host, std::shared_ptr<SlowClient> client) {
    auto clock = host->manual.clock();
    client->began = clock.nowNanoseconds();
    for (;;) {
        auto connection = host->connect("127.0.0.1", "127.0.0.20");
        try {
            co_await connection->ready();
            auto record = admissionRecord(uuidOf(0x62), {5, 6, 7});
            auto admission = co_await openAndSend(connection, true, std::move(record), false);
            co_await platform::testing::readAll(admission);
            co_await clock.sleep(2'500ms);
            const olvista::QUICStreamHeader header(olvista::QUICStreamKind::interactive,
                                                   olvista::QUICStreamOpener::client, host->grantedSession, 0,
                                                   olvista::UUID{});
            auto bytes = streamHeaderBytes(header);
            bytes.push_back(0x42);
            auto interactive = co_await openAndSend(connection, true, std::move(bytes), false);
            client->echoed = co_await readCount(interactive, 1);
            client->ended = clock.nowNanoseconds();
            connection->cancel();
            co_return;
        } catch (const std::exception&) {
        }
        connection->cancel();
        if (client->requestReached) {
            client->cutAfterItsRequest = true;
            co_return;
        }
        co_await clock.sleep(200ms);
    }
}

TEST(QUICNativeListenerUnderAttackTest, AGenuineClientWhoseAdmissionTakesFiveSecondsIsNeverTakenOver) {
    asio::io_context context;
    LoopbackHost host(context);
    host.localAddress = "127.0.0.1";
    host.answerDelay = 2'500ms;
    host.listen();
    ASSERT_TRUE(host.port);
    const asio::ip::udp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), *host.port);
    auto client = std::make_shared<SlowClient>();
    auto admitting = platform::Task<void>::start(context, admitSlowly(&host, client));
    for (int step = 0; step < 50 && !host.admission; ++step) {
        advance(context, host);
    }
    ASSERT_TRUE(host.admission);
    client->requestReached = true;

    // Its request is being answered: eight silent connections and eight trickling admissions come for
    // the slots, again and again, and eight more addresses wait for slots with requests that fail.
    std::vector<std::string> silentSources;
    std::vector<std::string> tricklingSources;
    std::vector<std::string> failingSources;
    for (std::size_t index = 0; index < 8; ++index) {
        silentSources.push_back(loopbackSource(100 + index));
        tricklingSources.push_back(loopbackSource(200 + index));
        failingSources.push_back(loopbackSource(300 + index));
    }
    const auto clock = host.manual.clock();
    auto silent =
        testclient::StallStream::start(context.get_executor(), endpoint, silentSources, 0ms, 0, clock);
    auto trickles =
        testclient::TrickleStream::start(context.get_executor(), endpoint, tricklingSources, 500ms, clock);
    host.refusedRequest = uuidOf(0x66);
    auto failing = FailedAdmissions::start(host, failingSources);
    for (int step = 0; step < 100 && !client->echoed && !client->cutAfterItsRequest; ++step) {
        advance(context, host);
    }
    EXPECT_FALSE(client->cutAfterItsRequest) << "the client's admission was cut short";
    EXPECT_EQ(client->echoed, std::vector<std::uint8_t>{0x42}) << "echoed by its session";
    EXPECT_GE(client->ended - client->began, nanoseconds(5s));
    EXPECT_GT(silent->counts().silentOpened, 8u) << "the attackers kept coming meanwhile";
    EXPECT_GT(failing->answered(), 0u) << "the failing requests were served in the slots left";
    const std::set<std::string> requesters(failingSources.begin(), failingSources.end());
    for (const auto& served : host.connections) {
        const auto source = served->remoteHost().value_or("");
        EXPECT_TRUE(source == "127.0.0.20" || requesters.contains(source)) << source << " held a slot";
    }
    admitting.cancel();
    silent->stop();
    trickles->stop();
    failing->stop();
    for (int step = 0; step < 40; ++step) {
        advance(context, host);
    }
    EXPECT_TRUE(silent->isFinished() && trickles->isFinished() && failing->isFinished());
}

// The limiter's door as the listener sees it: a set of refused addresses, and the addresses it was
// asked about, in order. The listener tells it nothing else.
struct RecordingLimiter {
    std::set<std::string> refused;
    std::vector<std::string> asked;
    void attach(LoopbackHost& host) {
        host.sourceAllowed = [this](const std::string& source) {
            asked.push_back(source);
            return !refused.contains(source);
        };
    }
    std::size_t askedAbout(const std::string& source) const {
        return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), source));
    }
};

TEST(QUICNativeListenerUnderAttackTest, ARefusedAddressGetsNoHandshake) {
    asio::io_context context;
    RecordingLimiter limiter;  // outlives the host, whose listener asks it to its end
    LoopbackHost host(context);
    limiter.refused = {"127.0.0.66"};
    limiter.attach(host);
    host.localAddress = "127.0.0.1";
    host.listen();
    ASSERT_TRUE(host.port);
    const asio::ip::udp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), *host.port);
    const auto refusedOnce = [&](const std::string& from) {
        auto source = testclient::RelayedSource::open(context.get_executor(), endpoint, from, false);
        EXPECT_TRUE(runUntil(context, [&] { return source->connection()->isTerminal(); }));
        const auto& error = source->connection()->state().error;
        EXPECT_TRUE(error && error->isPosix(ECONNREFUSED)) << (error ? error->what() : "no error");
        EXPECT_EQ(source->hostPackets().handshakes, 0u) << "the host began no handshake";
        return source->hostPackets().retries;
    };

    // An idle host asks for no proof of address; a busy one does, and asks the limiter once the
    // address is proven.
    EXPECT_EQ(refusedOnce("127.0.0.66"), 0u);
    EXPECT_EQ(limiter.askedAbout("127.0.0.66"), 1u);
    auto busy = host.connect("127.0.0.1", "127.0.0.20");
    ASSERT_TRUE(runUntil(context, [&] { return host.listener->connectionCount() == 1; }));
    EXPECT_EQ(refusedOnce("127.0.0.66"), 1u);
    EXPECT_EQ(limiter.askedAbout("127.0.0.66"), 2u);

    // Any other address gets its handshake.
    auto allowed = testclient::RelayedSource::open(context.get_executor(), endpoint, "127.0.0.67", false);
    ASSERT_TRUE(runUntil(context, [&] { return allowed->connection()->state().kind == Kind::ready; }));
    EXPECT_GT(allowed->hostPackets().handshakes, 0u);
    EXPECT_EQ(allowed->hostPackets().retries, 1u);
    EXPECT_EQ(limiter.askedAbout("127.0.0.67"), 1u);
    busy->cancel();
    allowed->stop();
}

TEST(QUICNativeListenerUnderAttackTest,
     StalledHandshakesFromAnAddressNeitherPileUpNorShutOutTheOwnerBehindIt) {
    // A home router's address: a machine behind it refreshes a stalled handshake every 0.3 s, and the
    // owner's device behind the same router connects every two seconds. The stalls are not held
    // against the address at the limiter's door (it is asked, and never refuses); each ends at its
    // handshake deadline, so they never pile up, and the owner gets in every round on its first try.
    asio::io_context context;
    RecordingLimiter limiter;  // outlives the host, whose listener asks it to its end
    LoopbackHost host(context);
    limiter.attach(host);
    host.localAddress = "127.0.0.1";
    host.listen();
    ASSERT_TRUE(host.port);
    const asio::ip::udp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), *host.port);
    auto stalls = testclient::HandshakeRefresher::start(context.get_executor(), endpoint, {"127.0.0.11"},
                                                        300ms, host.manual.clock());
    for (int step = 0; step < 20; ++step) {
        advance(context, host);
    }
    auto owner = std::make_shared<GenuineClient>();
    owner->hostAddress = "127.0.0.1";
    owner->from = "127.0.0.11";
    owner->rounds = 6;
    auto rounds = platform::Task<void>::start(context, runRounds(&host, owner));
    // Five seconds of stalls at one every 0.3 s, and the owner's connection.
    constexpr std::size_t mostHeld = 5'000 / 300 + 4;
    std::size_t held = 0;
    for (int step = 0; step < 200 && !owner->done; ++step) {
        advance(context, host);
        held = std::max(held, host.listener->connectionCount());
    }
    rounds.cancel();
    EXPECT_TRUE(owner->done) << owner->waits.size() << " of 6 rounds admitted";
    EXPECT_EQ(owner->failedTries, 0);
    for (const auto wait : owner->waits) {
        EXPECT_LE(wait, 300ms);
    }
    EXPECT_LE(held, mostHeld);
    EXPECT_GT(stalls->handshakesBegun(), 30u);
    EXPECT_GT(limiter.askedAbout("127.0.0.11"), 30u) << "every stall was let in at the door";
    EXPECT_GT(stalls->hostPackets().handshakes, 30u) << "and its handshake begun";

    // Their refreshes over, the last stalls are gone within five seconds.
    stalls->stop();
    for (int step = 0; step < 50; ++step) {
        advance(context, host);
    }
    EXPECT_TRUE(stalls->isFinished());
    // (Soon: the QUIC library's own timeouts, in real time, would end them all the same.)
    EXPECT_TRUE(runUntil(
        context, [&] { return host.listener->connectionCount() == 0; }, 2s));
    EXPECT_TRUE(std::all_of(host.connections.begin(), host.connections.end(), [](const auto& served) {
        return served->remoteHost() == std::optional<std::string>("127.0.0.11");
    }));
    EXPECT_EQ(host.connections.size(), 6u) << "the owner's, one a round; never a stall";
}

}  // namespace
}  // namespace kestrand
