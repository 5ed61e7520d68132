#include <fcntl.h>
#include <gtest/gtest.h>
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

// Running out of descriptors for a while must not end the service: once some are free again, the
// connection that waited is accepted.
TEST_F(IpcConnectionTest, ListenerKeepsAcceptingAfterRunningOutOfDescriptors) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The sanitizers' runtime needs descriptors of its own (it reads /proc/self/maps to check
    // objects) and reports false faults without them.
    GTEST_SKIP() << "not under the sanitizers";
#endif
#endif
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit lowered = original;
    lowered.rlim_cur = std::min<rlim_t>(original.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int descriptor = ::dup(client); descriptor >= 0; descriptor = ::dup(client)) {
        filler.push_back(descriptor);
    }
    const bool connected = connectDescriptor(client);
    context.run_for(IpcListener::acceptRetryDelay * 3);
    const bool acceptedWhileExhausted = !accepted.empty();
    for (const int descriptor : filler) {
        ::close(descriptor);
    }
    ::setrlimit(RLIMIT_NOFILE, &original);
    ASSERT_TRUE(connected);
    EXPECT_FALSE(acceptedWhileExhausted);
    EXPECT_TRUE(runUntil([&] { return accepted.size() == 1; }));
    ::close(client);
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
