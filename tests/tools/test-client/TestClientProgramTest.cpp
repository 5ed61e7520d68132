#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "olvista/core/JsonCoding.hpp"
#include "tests/support/ProgramSanitizerReports.hpp"
#include "tests/tools/test-client/TestHost.hpp"
#include "tools/test-client/PngWriter.hpp"
#include "tools/test-client/TestClientCommandLine.hpp"

namespace testclient::testing {
namespace {

using platform::testing::runUntil;
using Kind = olvista::ControlMessageKind;

struct Png {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

std::optional<Png> readPng(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGB;
    Png png;
    png.width = static_cast<int>(image.width);
    png.height = static_cast<int>(image.height);
    png.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr)) {
        return std::nullopt;
    }
    return png;
}

struct TemporaryFolder {
    std::filesystem::path path;
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "test-client-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path); }
};

TEST(PngWriterTest, WritesPixelsThatReadBackExactly) {
    TemporaryFolder folder;
    const auto path = (folder.path / "picture.png").string();
    std::vector<std::uint8_t> rgb;
    for (int index = 0; index < 5 * 3; ++index) {
        rgb.insert(rgb.end(),
                   {static_cast<std::uint8_t>(index * 17), 0x80, static_cast<std::uint8_t>(255 - index)});
    }
    writePng(path, 5, 3, rgb);
    const auto png = readPng(path);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 5);
    EXPECT_EQ(png->height, 3);
    EXPECT_EQ(png->rgb, rgb);
    EXPECT_THROW(writePng(path, 5, 3, std::span(rgb).first(rgb.size() - 1)), std::runtime_error);
    EXPECT_THROW(writePng((folder.path / "missing" / "x.png").string(), 5, 3, rgb), std::runtime_error);
}

TEST(TestClientCommandLineTest, ReadsEveryOption) {
    const auto line =
        TestClientCommandLine::parse({"--host",         "::1",      "--port", "4433",      "--credential",
                                      "c.json",         "--click",  "10,-20", "--type",    "secret",
                                      "--return",       "--before", "a.png",  "--after",   "b.png",
                                      "--no-datagrams", "--settle", "250",    "--timeout", "3000"});
    EXPECT_EQ(line.host, "::1");
    EXPECT_EQ(line.port, 4433);
    EXPECT_EQ(line.credentialPath, "c.json");
    EXPECT_EQ(line.clickAt, (std::optional<std::pair<double, double>>{{10, -20}}));
    EXPECT_EQ(line.typedText, std::optional<std::string>("secret"));
    EXPECT_TRUE(line.pressesReturn);
    EXPECT_EQ(line.beforePath, std::optional<std::string>("a.png"));
    EXPECT_EQ(line.afterPath, std::optional<std::string>("b.png"));
    EXPECT_FALSE(line.offersVideoDatagrams);
    EXPECT_EQ(line.settle, std::chrono::milliseconds(250));
    EXPECT_EQ(line.timeout, std::chrono::milliseconds(3'000));
}

TEST(TestClientCommandLineTest, RefusesWhatItCannotRead) {
    const std::vector<std::string> base{"--host", "::1", "--credential", "c.json"};
    const std::vector<std::vector<std::string>> cases{
        {"--port", "0"},
        {"--port", "65536"},
        {"--port", "+1"},
        {"--port", " 1"},
        {"--port", "1", "--x"},
        {"--port"},
        {"--port", "1", "--click", "1"},
        {"--port", "1", "--click", "1,y"},
        {"--port", "1", "--settle", "-5"},
    };
    for (const auto& extra : cases) {
        auto arguments = base;
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        EXPECT_THROW(TestClientCommandLine::parse(arguments), std::invalid_argument) << extra.back();
    }
    EXPECT_THROW(TestClientCommandLine::parse({"--port", "1", "--credential", "c.json"}),
                 std::invalid_argument);
}

// The host streams frames of epoch 1 every 20 ms until the session ends.
asio::awaitable<void> stream(TestHost* host, std::vector<EncodedFrame> frames, std::vector<Bytes> sets) {
    co_await host->sendConfiguration(1, sets);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::uint64_t sequence = 0; host->connection && !host->connection->isTerminal(); ++sequence) {
        co_await host->sendFrameAsDatagrams(frames[sequence % frames.size()], 1, sequence);
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

TEST(TestClientProgramTest, SavesTheScreenBeforeAndAfterTypingAndClosesTheSession) {
    asio::io_context context;
    Pairing pairing;
    TestHost host(context, pairing);
    host.listen();
    TemporaryFolder folder;
    const auto credentialPath = (folder.path / "credential.json").string();
    std::ofstream(credentialPath) << olvista::encodeJson(pairing.credential);
    std::vector<Bytes> sets;
    auto frames = encodeFrames(4, sets);

    const std::string before = (folder.path / "before.png").string();
    const std::string after = (folder.path / "after.png").string();
    const std::string port = std::to_string(*host.listener->port());
    std::vector<std::string> arguments{TEST_CLIENT_PROGRAM_PATH,
                                       "--host",
                                       "::1",
                                       "--port",
                                       port,
                                       "--credential",
                                       credentialPath,
                                       "--type",
                                       "pw",
                                       "--return",
                                       "--before",
                                       before,
                                       "--after",
                                       after,
                                       "--settle",
                                       "300"};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // What the program's sanitizers report fails the test.
    testsupport::ProgramSanitizerReports reports;
    auto environment = reports.childEnvironment("brivon-test-client");
    std::vector<char*> envp;
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, TEST_CLIENT_PROGRAM_PATH, nullptr, nullptr, argv.data(), envp.data()), 0);

    ASSERT_TRUE(runUntil(
        context, [&] { return host.established; }, std::chrono::milliseconds(10'000)))
        << host.failure;
    auto streaming = platform::Task<void>::start(context, stream(&host, frames, sets));
    int status = -1;
    const bool exited = runUntil(
        context, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(20'000));
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    streaming.cancel();
    const auto report = reports.take();
    EXPECT_TRUE(report.empty()) << "the program reported:\n" << report;
    ASSERT_TRUE(exited);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // What the host heard: the typed characters, Return, then the close.
    std::vector<olvista::InputEvent> inputs;
    bool closed = false;
    while (auto message = host.received.tryPop()) {
        if (const auto* value = std::get_if<olvista::ControlMessage>(&message->value)) {
            if (value->kind() == Kind::inputEvent) {
                inputs.push_back(value->payload<Kind::inputEvent>());
            }
            closed = closed || value->kind() == Kind::close;
        }
    }
    ASSERT_EQ(inputs.size(), 6u);
    EXPECT_EQ(inputs[0].getIf<olvista::InputEvent::Key>()->characters, std::optional<std::string>("p"));
    EXPECT_EQ(inputs[2].getIf<olvista::InputEvent::Key>()->characters, std::optional<std::string>("w"));
    EXPECT_EQ(inputs[4].getIf<olvista::InputEvent::Key>()->keyCode, 40);
    EXPECT_TRUE(inputs[4].getIf<olvista::InputEvent::Key>()->pressed);
    EXPECT_FALSE(inputs[5].getIf<olvista::InputEvent::Key>()->pressed);
    EXPECT_TRUE(closed);

    for (const auto& path : {before, after}) {
        const auto png = readPng(path);
        ASSERT_TRUE(png) << path;
        EXPECT_EQ(png->width, frameWidth);
        EXPECT_EQ(png->height, frameHeight);
        // The background of every frame is dark; the square is somewhere on rows 32 to 63.
        EXPECT_LT(png->rgb[(90u * frameWidth + 150u) * 3], 60) << path;
        std::uint8_t brightest = 0;
        for (int x = 0; x < frameWidth; ++x) {
            brightest = std::max(brightest, png->rgb[(48u * frameWidth + static_cast<unsigned>(x)) * 3]);
        }
        EXPECT_GT(brightest, 200) << path;
    }
}

}  // namespace
}  // namespace testclient::testing
