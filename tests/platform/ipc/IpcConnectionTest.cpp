#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/ipc/DescriptorReserve.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/ipc/IpcListener.hpp"
#include "tests/fakes/ManualClock.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t limit = 4096;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIVON_UNDER_SANITIZERS 1
#endif
#endif

// Bytes the C library's allocator has handed out (meaningless under the sanitizers' allocator).
std::size_t heapByteCount() {
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::vector<std::uint8_t> headerAnnouncing(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

bool writeAll(int descriptor, const std::vector<std::uint8_t>& bytes) {
    return ::write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Records what arrives and answers every call with its arguments reversed.
class RecordingObject final : public IpcExportedObject {
public:
    std::vector<std::string> methods;
    std::vector<IpcValues> arguments;
    std::vector<Reply> heldReplies;
    bool holdsReplies = false;

    bool handleCall(const std::string& method, IpcValues values, Reply reply) override {
        if (method == "unknown") {
            return false;
        }
        methods.push_back(method);
        arguments.push_back(values);
        if (holdsReplies) {
            heldReplies.push_back(reply);
            return true;
        }
        std::reverse(values.begin(), values.end());
        reply(values);
        reply({std::string("a second reply is never sent")});
        return true;
    }
    bool handleOneWay(const std::string& method, IpcValues values) override {
        methods.push_back(method);
        arguments.push_back(std::move(values));
        return true;
    }
};

class IpcConnectionTest : public ::testing::Test {
protected:
    asio::io_context context;
    fakes::ManualClock manualClock;
    std::filesystem::path directory;
    std::filesystem::path socketPath;
    std::shared_ptr<IpcListener> listener;
    std::vector<std::shared_ptr<IpcConnection>> accepted;
    std::shared_ptr<RecordingObject> serverObject = std::make_shared<RecordingObject>();
    std::function<void(IpcConnection&)> configure = [](IpcConnection&) {};

    void SetUp() override {
        directory = std::filesystem::temp_directory_path() /
                    ("ipc-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory);
        socketPath = directory / "service";
        listener = IpcListener::make(context.get_executor(), socketPath, limit, 0600);
        listener->setClock(manualClock.clock());
        listener->setDelegate([this](const std::shared_ptr<IpcConnection>& connection) {
            connection->setExportedObject(serverObject);
            configure(*connection);
            connection->resume();
            accepted.push_back(connection);
            return true;
        });
        listener->resume();
    }
    void TearDown() override {
        listener->stop();
        for (auto& connection : accepted) {
            connection->invalidate();
        }
        context.poll();
        std::filesystem::remove_all(directory);
    }

    template <class Predicate>
    bool runUntil(Predicate predicate) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!predicate() && std::chrono::steady_clock::now() < deadline) {
            context.run_one_for(10ms);
        }
        return predicate();
    }

    std::shared_ptr<IpcConnection> connect() {
        std::shared_ptr<IpcConnection> client;
        asio::co_spawn(
            context, IpcConnection::connect(socketPath.string(), limit),
            [&](std::exception_ptr, std::shared_ptr<IpcConnection> connection) { client = connection; });
        EXPECT_TRUE(runUntil([&] { return client != nullptr; }));
        client->resume();
        return client;
    }

    // Connects a plain socket to the service; also safe in a forked child.
    bool connectDescriptor(int descriptor) const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        return ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }

    // A raw client for writing exact bytes.
    int rawConnect() {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_TRUE(connectDescriptor(descriptor));
        return descriptor;
    }
};

TEST_F(IpcConnectionTest, CallsReplyOnceAndOneWayMessagesArriveInOrder) {
    auto client = connect();
    std::vector<IpcValues> replies;
    for (std::uint64_t index = 0; index < 3; ++index) {
        client->call("echo", {index, true}, [&](std::exception_ptr error, IpcValues values) {
            EXPECT_FALSE(error);
            replies.push_back(values);
        });
    }
    for (std::uint64_t index = 0; index < 50; ++index) {
        client->send("input", {index});
    }
    ASSERT_TRUE(runUntil([&] { return replies.size() == 3 && serverObject->methods.size() == 53; }));
    EXPECT_EQ(replies[2], (IpcValues{true, std::uint64_t{2}}));
    for (std::uint64_t index = 0; index < 50; ++index) {
        EXPECT_EQ(serverObject->arguments[3 + index], (IpcValues{index}));
    }
    context.run_for(20ms);
    EXPECT_EQ(replies.size(), 3u) << "a second reply to one call reached the caller";
    EXPECT_EQ(client->pendingCallCount(), 0u);
}

TEST_F(IpcConnectionTest, BothEndsExportObjects) {
    auto clientObject = std::make_shared<RecordingObject>();
    auto client = connect();
    client->setExportedObject(clientObject);
    client->send("hello", {});
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1 && !serverObject->methods.empty(); }));
    IpcValues reply;
    accepted[0]->call("startCapture:withReply:", {std::vector<std::uint8_t>{1}, std::string("x")},
                      [&](std::exception_ptr, IpcValues values) { reply = values; });
    ASSERT_TRUE(runUntil([&] { return !reply.empty(); }));
    EXPECT_EQ(reply, (IpcValues{std::string("x"), std::vector<std::uint8_t>{1}}));
    EXPECT_EQ(clientObject->methods, (std::vector<std::string>{"startCapture:withReply:"}));
}

TEST_F(IpcConnectionTest, UnofferedMethodIsRefused) {
    auto client = connect();
    std::exception_ptr failure;
    bool done = false;
    client->call("unknown", {}, [&](std::exception_ptr error, IpcValues) {
        failure = error;
        done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done; }));
    try {
        std::rethrow_exception(failure);
    } catch (const IpcError& error) {
        EXPECT_EQ(error.code, IpcError::Code::methodRefused);
    }
    EXPECT_TRUE(client->isValid());
}

// A peer process dies while three calls to it wait: each fails once, the handler runs once.
TEST_F(IpcConnectionTest, KilledPeerFailsEveryPendingCallOnce) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!connectDescriptor(::socket(AF_UNIX, SOCK_STREAM, 0))) {
            ::_exit(1);
        }
        for (;;) {
            ::pause();
        }
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1; }));
    auto server = accepted[0];
    int invalidations = 0;
    server->setInvalidationHandler([&] { ++invalidations; });
    std::vector<std::string> outcomes;
    for (int index = 0; index < 3; ++index) {
        server->call("physicalInteractionPreventsRelockWithReply:", {},
                     [&](std::exception_ptr error, IpcValues) {
                         try {
                             std::rethrow_exception(error);
                         } catch (const IpcError& ipcError) {
                             outcomes.push_back(ipcError.code == IpcError::Code::connectionInvalid ? "invalid"
                                                                                                   : "other");
                         } catch (...) {
                             outcomes.push_back("no error");
                         }
                     });
    }
    context.run_for(20ms);
    EXPECT_TRUE(outcomes.empty());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(runUntil([&] { return outcomes.size() == 3 && invalidations == 1; }));
    context.run_for(20ms);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"invalid", "invalid", "invalid"}));
    EXPECT_EQ(invalidations, 1);
    server->invalidate();
    context.run_for(10ms);
    EXPECT_EQ(invalidations, 1);
    bool late = false;
    server->call("x", {}, [&](std::exception_ptr error, IpcValues) { late = error != nullptr; });
    ASSERT_TRUE(runUntil([&] { return late; }));
}

// A frame of exactly the maximum is delivered; one byte more ends the connection before any body
// is read or allocated.
TEST_F(IpcConnectionTest, FrameSizeLimitAtAndOnePastTheMaximum) {
    const IpcMessage probe{IpcMessage::Kind::oneWay, 0, "m", {std::vector<std::uint8_t>{}}};
    const std::size_t overhead = probe.encodeFrame(limit).size() - IpcMessage::headerByteCount;
    const IpcMessage exact{
        IpcMessage::Kind::oneWay, 0, "m", {std::vector<std::uint8_t>(limit - overhead, 7)}};
    const auto frame = exact.encodeFrame(limit);
    ASSERT_EQ(frame.size(), limit + IpcMessage::headerByteCount);
    const int descriptor = rawConnect();
    ASSERT_EQ(::write(descriptor, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(runUntil([&] { return serverObject->methods.size() == 1; }));
    EXPECT_TRUE(accepted[0]->isValid());

    // Only the header of a frame one byte too long is sent: the connection ends at once.
    const std::uint32_t tooLong = limit + 1;
    const std::uint8_t header[4] = {
        static_cast<std::uint8_t>(tooLong >> 24), static_cast<std::uint8_t>(tooLong >> 16),
        static_cast<std::uint8_t>(tooLong >> 8), static_cast<std::uint8_t>(tooLong)};
    ASSERT_EQ(::write(descriptor, header, 4), 4);
    ASSERT_TRUE(runUntil([&] { return !accepted[0]->isValid(); }));
    EXPECT_EQ(serverObject->methods.size(), 1u);
    ::close(descriptor);

    auto client = connect();
    std::exception_ptr failure;
    bool done = false;
    client->call("m", {std::vector<std::uint8_t>(limit, 1)}, [&](std::exception_ptr error, IpcValues) {
        failure = error;
        done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done; }));
    try {
        std::rethrow_exception(failure);
    } catch (const IpcError& error) {
        EXPECT_EQ(error.code, IpcError::Code::frameTooLarge) << "the sender refuses it too";
    }
}

TEST_F(IpcConnectionTest, MessagesSpreadOverManyReadsArriveByteForByte) {
    // Messages several reads long, back to back, so each one begins, continues and ends in
    // different reads and some share a read with the next.
    constexpr std::uint32_t large = 1024 * 1024;
    const auto path = directory / "large";
    auto other = IpcListener::make(context.get_executor(), path, large, 0600);
    other->setDelegate([&](const std::shared_ptr<IpcConnection>& connection) {
        connection->setExportedObject(serverObject);
        connection->resume();
        accepted.push_back(connection);
        return true;
    });
    other->resume();
    std::shared_ptr<IpcConnection> client;
    asio::co_spawn(
        context, IpcConnection::connect(path.string(), large),
        [&](std::exception_ptr, std::shared_ptr<IpcConnection> connection) { client = connection; });
    ASSERT_TRUE(runUntil([&] { return client != nullptr; }));
    client->resume();

    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t message = 0; message < 6; ++message) {
        std::vector<std::uint8_t> body(300'000 + message * 70'001);
        for (std::size_t index = 0; index < body.size(); ++index) {
            body[index] = static_cast<std::uint8_t>(index * 31 + index / 251 + message);
        }
        client->send("m", {body});
        sent.push_back(std::move(body));
    }
    ASSERT_TRUE(runUntil([&] { return serverObject->arguments.size() == sent.size(); }));
    for (std::size_t message = 0; message < sent.size(); ++message) {
        SCOPED_TRACE(message);
        ASSERT_EQ(serverObject->arguments[message].size(), 1u);
        EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(serverObject->arguments[message][0]) ==
                    sent[message]);
    }
    client->invalidate();
    other->stop();
}

TEST_F(IpcConnectionTest, MalformedMessageEndsTheConnection) {
    const int descriptor = rawConnect();
    const std::uint8_t frame[] = {0, 0, 0, 3, 9, 9, 9};
    ASSERT_EQ(::write(descriptor, frame, sizeof(frame)), static_cast<ssize_t>(sizeof(frame)));
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1 && !accepted[0]->isValid(); }));
    EXPECT_TRUE(serverObject->methods.empty());
    ::close(descriptor);
}

TEST_F(IpcConnectionTest, PeerRequirementAdmitsOnlyTheInstalledProgram) {
    const auto self = std::filesystem::canonical("/proc/self/exe");
    const std::string requirement = "anchor apple generic and identifier \"com.example.peer\" and x";
    struct Case {
        std::string name;
        PeerVerifier::Programs programs;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"this program", {{"com.example.peer", self}}, true},
        {"an impostor of another program",
         {{"com.example.peer", std::filesystem::canonical("/bin/sh")}},
         false},
        {"an identifier without a program", {{"com.example.other", self}}, false},
    };
    for (const auto& testCase : cases) {
        const PeerVerifier verifier(testCase.programs, ::getuid());
        configure = [&](IpcConnection& connection) { connection.setPeerRequirement(requirement, verifier); };
        auto client = connect();
        bool done = false;
        bool succeeded = false;
        client->call("echo", {true}, [&](std::exception_ptr error, IpcValues) {
            succeeded = !error;
            done = true;
        });
        ASSERT_TRUE(runUntil([&] { return done; })) << testCase.name;
        EXPECT_EQ(succeeded, testCase.admitted) << testCase.name;
        client->invalidate();
    }
}

TEST_F(IpcConnectionTest, ProgramFilesMustBeOwnedAndWritableOnlyByTheOwner) {
    const auto copy = directory / "program";
    std::filesystem::copy_file("/proc/self/exe", copy);
    ::chmod(copy.c_str(), 0755);
    EXPECT_TRUE(PeerVerifier::isTrustedProgramFile(copy, ::getuid()));
    EXPECT_FALSE(PeerVerifier::isTrustedProgramFile(copy, ::getuid() + 1));
    ::chmod(copy.c_str(), 0775);
    EXPECT_FALSE(PeerVerifier::isTrustedProgramFile(copy, ::getuid()));
    ::chmod(copy.c_str(), 0757);
    EXPECT_FALSE(PeerVerifier::isTrustedProgramFile(copy, ::getuid()));
    EXPECT_FALSE(PeerVerifier::isTrustedProgramFile(directory, ::getuid()));
    EXPECT_FALSE(PeerVerifier::isTrustedProgramFile(directory / "missing", ::getuid()));
}

TEST_F(IpcConnectionTest, RequirementNamesItsIdentifier) {
    EXPECT_EQ(
        PeerVerifier::requiredIdentifier("anchor apple generic and identifier \"com.quendal.Brivon\" and x"),
        "com.quendal.Brivon");
    EXPECT_FALSE(PeerVerifier::requiredIdentifier("anchor apple generic").has_value());
    EXPECT_FALSE(PeerVerifier::requiredIdentifier("identifier \"\"").has_value());
    EXPECT_FALSE(PeerVerifier::requiredIdentifier("identifier \"unterminated").has_value());
}

TEST_F(IpcConnectionTest, SocketFileHasExactlyTheRequestedMode) {
    const mode_t previous = ::umask(0);
    for (const mode_t mode : {mode_t{0600}, mode_t{0666}}) {
        // The same path each time: the socket left by the one before is replaced.
        auto other = IpcListener::make(context.get_executor(), directory / "other", limit, mode);
        other->resume();
        struct stat status {};
        ASSERT_EQ(::lstat((directory / "other").c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, mode) << std::oct << mode;
        other->stop();
    }
    ::umask(previous);
}

// Running out of descriptors must not lock a genuine client out: the reserve lets its connection in
// and its messages be checked, and the service keeps accepting once descriptors are free again.
TEST_F(IpcConnectionTest, ACheckedClientGetsInWhileDescriptorsAreExhausted) {
#ifdef BRIVON_UNDER_SANITIZERS
    // The sanitizers' runtime needs descriptors of its own (it reads /proc/self/maps to check
    // objects) and reports false faults without them.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    const PeerVerifier verifier({{"com.example.peer", std::filesystem::canonical("/proc/self/exe")}},
                                ::getuid());
    configure = [&](IpcConnection& connection) {
        connection.setPeerRequirement("identifier \"com.example.peer\"", verifier);
    };
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    DescriptorReserve::shared().replenish();
    rlimit lowered = original;
    lowered.rlim_cur = std::min<rlim_t>(original.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int descriptor = ::dup(client); descriptor >= 0; descriptor = ::dup(client)) {
        filler.push_back(descriptor);
    }
    const bool connected = connectDescriptor(client);
    const bool sent =
        writeAll(client, IpcMessage{IpcMessage::Kind::call, 1, "echo", {true}}.encodeFrame(limit));
    const bool answeredWhileExhausted = runUntil([&] { return serverObject->methods.size() == 1; });
    for (const int descriptor : filler) {
        ::close(descriptor);
    }
    ::setrlimit(RLIMIT_NOFILE, &original);
    ASSERT_TRUE(connected && sent);
    EXPECT_TRUE(answeredWhileExhausted);
    ASSERT_FALSE(accepted.empty());
    EXPECT_TRUE(accepted[0]->isValid());
    ::close(client);
    auto later = connect();
    EXPECT_TRUE(runUntil([&] { return accepted.size() == 2; }));
}

// A process connects, leaves the socket to a child and becomes the installed program: whatever the
// child sends is refused, even though the process that connected now passes every check.
TEST_F(IpcConnectionTest, AForkedChildCannotSpeakForTheProgramItsParentBecame) {
    const auto program = std::filesystem::canonical("/bin/sleep");
    const PeerVerifier verifier({{"com.example.peer", program}}, 0);
    configure = [&](IpcConnection& connection) {
        connection.setPeerRequirement("identifier \"com.example.peer\"", verifier);
    };
    const auto frame = IpcMessage{IpcMessage::Kind::call, 1, "echo", {true}}.encodeFrame(limit);
    for (int attempt = 0; attempt < 3; ++attempt) {
        int execed[2];
        ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (!connectDescriptor(socket)) {
                ::_exit(1);
            }
            if (::fork() == 0) {
                // The child: waits until its parent runs the program (the pipe closes on exec),
                // speaks, and stays until the service hangs up.
                ::close(execed[1]);
                char byte = 0;
                while (::read(execed[0], &byte, 1) > 0) {
                }
                if (!writeAll(socket, frame)) {
                    ::_exit(1);
                }
                while (::read(socket, &byte, 1) > 0) {
                }
                ::_exit(0);
            }
            ::execl(program.c_str(), "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(1);
        }
        ASSERT_GT(child, 0);
        ::close(execed[1]);
        char byte = 0;
        while (::read(execed[0], &byte, 1) > 0) {
        }
        ::close(execed[0]);
        ASSERT_EQ(PeerVerifier::executableOf(child), program);
        // Accepted only now, so that the process that connected is checked as the program.
        const auto count = accepted.size();
        ASSERT_TRUE(runUntil([&] { return accepted.size() == count + 1 && !accepted.back()->isValid(); }))
            << "attempt " << attempt;
        EXPECT_TRUE(serverObject->methods.empty()) << "attempt " << attempt;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

// A message has `frameDeadline` from its first byte to its last; a quiet connection between
// messages has no deadline.
TEST_F(IpcConnectionTest, AMessageMustBeCompleteWithinTheDeadline) {
    const int descriptor = rawConnect();
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1; }));
    manualClock.advance(IpcConnection::frameDeadline * 2);
    context.poll();
    EXPECT_TRUE(accepted[0]->isValid()) << "no message had begun";

    auto frame = IpcMessage{IpcMessage::Kind::call, 1, "echo", {true}}.encodeFrame(limit);
    ASSERT_TRUE(writeAll(descriptor, {frame.begin(), frame.begin() + 2}));
    ASSERT_TRUE(runUntil([&] { return accepted[0]->partialFrameByteCount() == 2; }));
    manualClock.advance(IpcConnection::frameDeadline - std::chrono::nanoseconds(1));
    context.poll();
    ASSERT_TRUE(writeAll(descriptor, {frame.begin() + 2, frame.end() - 1}));
    context.run_for(10ms);
    EXPECT_TRUE(accepted[0]->isValid()) << "more bytes do not extend the deadline, but it is not over yet";
    manualClock.advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(runUntil([&] { return !accepted[0]->isValid(); }));
    EXPECT_TRUE(serverObject->methods.empty());
    ::close(descriptor);
}

// The buffer of an announced message grows with what arrives, not with what was announced.
TEST_F(IpcConnectionTest, AnAnnouncedMessageHoldsOnlyTheBytesThatArrived) {
#ifdef BRIVON_UNDER_SANITIZERS
    GTEST_SKIP() << "counts the C library's allocator";
#endif
    constexpr std::uint32_t large = 16 * 1024 * 1024;
    auto other = IpcListener::make(context.get_executor(), directory / "large", large, 0600);
    std::vector<std::shared_ptr<IpcConnection>> held;
    other->setDelegate([&](const std::shared_ptr<IpcConnection>& connection) {
        connection->resume();
        held.push_back(connection);
        return true;
    });
    other->resume();
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (directory / "large").c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_TRUE(runUntil([&] { return held.size() == 1; }));
    const auto before = heapByteCount();
    auto bytes = headerAnnouncing(large);
    bytes.resize(bytes.size() + 1000, 1);
    ASSERT_TRUE(writeAll(descriptor, bytes));
    ASSERT_TRUE(runUntil([&] { return held[0]->partialFrameByteCount() == bytes.size(); }));
    EXPECT_LT(heapByteCount() - std::min(before, heapByteCount()), std::size_t{256 * 1024});
    EXPECT_TRUE(held[0]->isValid());
    ::close(descriptor);
    other->stop();
}

// A peer opens 1,100 connections, each announcing the largest message and then going quiet: the
// service holds no more than its caps, stays small, and a genuine client of the same user gets in.
TEST_F(IpcConnectionTest, AFloodOfAnnouncingConnectionsLeavesRoomForAGenuineClient) {
    constexpr std::uint32_t applicationLimit = 1'114'112;
    constexpr int floodCount = 1'100;
    auto service =
        IpcListener::make(context.get_executor(), directory / "application", applicationLimit, 0600);
    service->setClock(manualClock.clock());
    service->setDelegate([&](const std::shared_ptr<IpcConnection>& connection) {
        connection->setExportedObject(serverObject);
        connection->resume();
        return true;
    });
    service->resume();
    [[maybe_unused]] const auto before = heapByteCount();
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t flood = ::fork();
    if (flood == 0) {
        ::close(ready[0]);
        rlimit descriptors{};
        ::getrlimit(RLIMIT_NOFILE, &descriptors);
        descriptors.rlim_cur = descriptors.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (directory / "application").c_str(), sizeof(address.sun_path) - 1);
        const auto header = headerAnnouncing(applicationLimit);
        for (int index = 0; index < floodCount; ++index) {
            const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (descriptor < 0 ||
                ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                ::_exit(1);
            }
            ::write(descriptor, header.data(), header.size());
        }
        const char done = 1;
        ::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(flood, 0);
    ::close(ready[1]);
    const auto floodDone = [&] {
        pollfd entry{ready[0], POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    };
    ASSERT_TRUE(runUntil(floodDone));
    context.run_for(200ms);  // the connections still queued are accepted
    const IpcListener::Limits limits;
    EXPECT_LE(service->connectionCount(), limits.maximumConnectionCountPerUser);
#ifndef BRIVON_UNDER_SANITIZERS
    EXPECT_LT(heapByteCount() - std::min(before, heapByteCount()), std::size_t{64} * 1024 * 1024);
#endif

    std::shared_ptr<IpcConnection> client;
    asio::co_spawn(
        context, IpcConnection::connect((directory / "application").string(), applicationLimit),
        [&](std::exception_ptr, std::shared_ptr<IpcConnection> connection) { client = connection; });
    ASSERT_TRUE(runUntil([&] { return client != nullptr; }));
    client->resume();
    IpcValues reply;
    client->call("echo", {std::uint64_t{7}}, [&](std::exception_ptr, IpcValues values) { reply = values; });
    EXPECT_TRUE(runUntil([&] { return !reply.empty(); }));
    EXPECT_EQ(reply, (IpcValues{std::uint64_t{7}}));
    ::kill(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
    ::close(ready[0]);
    service->stop();
}

// Beyond the cap of one user, that user's connection idle longest ends; the others stay.
TEST_F(IpcConnectionTest, TheLongestIdleConnectionOfAUserMakesRoom) {
    IpcListener::Limits limits;
    limits.maximumConnectionCountPerUser = 3;
    listener->setLimits(limits);
    std::vector<int> clients;
    for (int index = 0; index < 3; ++index) {
        clients.push_back(rawConnect());
        ASSERT_TRUE(runUntil([&] { return accepted.size() == clients.size(); }));
        manualClock.advance(1s);
    }
    // The first connection speaks last, so the second is now idle longest.
    ASSERT_TRUE(writeAll(clients[0], IpcMessage{IpcMessage::Kind::oneWay, 0, "ping", {}}.encodeFrame(limit)));
    ASSERT_TRUE(runUntil([&] { return serverObject->methods.size() == 1; }));
    clients.push_back(rawConnect());
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 4; }));
    context.run_for(10ms);
    EXPECT_TRUE(accepted[0]->isValid());
    EXPECT_FALSE(accepted[1]->isValid());
    EXPECT_TRUE(accepted[2]->isValid());
    EXPECT_TRUE(accepted[3]->isValid());
    EXPECT_EQ(listener->connectionCount(), 3u);
    for (const int descriptor : clients) {
        ::close(descriptor);
    }
}

// A stopped service ends the connections it accepted: each peer sees its end, each end of the
// service runs its invalidation once and lets go of its exported object.
TEST_F(IpcConnectionTest, EndingTheConnectionsEndsEveryAcceptedOne) {
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 2; }));
    int invalidations = 0;
    for (auto& connection : accepted) {
        connection->setInvalidationHandler([&] { ++invalidations; });
    }
    listener->stop();
    listener->endConnections();
    ASSERT_TRUE(runUntil([&] { return !first->isValid() && !second->isValid() && invalidations == 2; }));
    EXPECT_EQ(listener->connectionCount(), 0u);
    EXPECT_EQ(serverObject.use_count(), 1) << "an ended connection still holds its exported object";
}

// A process in a mount namespace of its own can run any file under the installed program's path,
// and /proc then shows that path: only the installed file itself is admitted.
TEST_F(IpcConnectionTest, PeerRequirementAdmitsOnlyTheInstalledFileItself) {
    const auto program = std::filesystem::canonical("/bin/sleep");
    const auto impostor = directory / "impostor";
    std::filesystem::copy_file(program, impostor);
    ::chmod(impostor.c_str(), 0755);
    const PeerVerifier verifier({{"com.example.peer", program}}, 0);
    configure = [&](IpcConnection& connection) {
        connection.setPeerRequirement("identifier \"com.example.peer\"", verifier);
    };
    constexpr int cannotIsolate = 77;
    struct Case {
        std::string name;
        bool runsImpostor;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"the installed program", false, true},
        {"another file mounted over it", true, false},
    };
    for (const auto& testCase : cases) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Connects, then runs the program with the connection open (not close-on-exec).
            if (!connectDescriptor(::socket(AF_UNIX, SOCK_STREAM, 0))) {
                ::_exit(1);
            }
            if (testCase.runsImpostor &&
                (::unshare(::getuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount(impostor.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) != 0)) {
                ::_exit(cannotIsolate);
            }
            ::execl(program.c_str(), "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(cannotIsolate);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        bool exited = false;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (PeerVerifier::executableOf(child) != program && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (exited) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == cannotIsolate) {
                GTEST_SKIP() << "no mount namespace here";
            }
            FAIL() << testCase.name << ": the peer process ended early";
        }
        const auto count = accepted.size();
        ASSERT_TRUE(runUntil([&] { return accepted.size() == count + 1; })) << testCase.name;
        EXPECT_EQ(accepted.back()->isValid(), testCase.admitted) << testCase.name;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

// The command name in /proc/<pid>/stat is whatever the process chose, line breaks and parentheses
// included; the start time read after it must stay the same.
TEST(PeerCredentialsTest, StartTimeDoesNotDependOnTheCommandName) {
    int request[2];
    int answer[2];
    ASSERT_EQ(::pipe2(request, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
    const std::vector<std::string> names = {"plain", "a (b) c", "x) 1 2\n3 4 5", "\n", ")"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(request[1]);
        for (char index = 0; ::read(request[0], &index, 1) == 1;) {
            ::prctl(PR_SET_NAME, names[static_cast<std::size_t>(index)].c_str());
            if (::write(answer[1], &index, 1) != 1) {
                break;
            }
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    const auto before = PeerCredentials::processStartTimeOf(child);
    ASSERT_TRUE(before.has_value());
    for (std::size_t index = 0; index < names.size(); ++index) {
        char byte = static_cast<char>(index);
        ASSERT_EQ(::write(request[1], &byte, 1), 1);
        ASSERT_EQ(::read(answer[0], &byte, 1), 1);
        EXPECT_EQ(PeerCredentials::processStartTimeOf(child), before) << "name " << index;
    }
    ::close(request[1]);
    ::waitpid(child, nullptr, 0);
    ::close(request[0]);
    ::close(answer[0]);
    ::close(answer[1]);
}

}  // namespace
}  // namespace platform
