#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>

#include "platform/ipc/IpcConnection.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/ipc/IpcListener.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t limit = 4096;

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

    // A raw client for writing exact bytes.
    int rawConnect() {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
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
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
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

}  // namespace
}  // namespace platform
