// What the locked host grants a paired client at the login window, with the real programs: the
// compact control coding and the focused-input context (the client hears that the focused login
// field is a password field), and no transfers: a transfer stream the client opens is refused
// while its session carries on.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "tests/support/LeakCheckPause.hpp"
#include "tools/remote-login-rig/RemoteLoginRig.hpp"
#include "tools/test-client/TestClient.hpp"

// GCC 12 misreads Asio's coroutine frame allocator, paired with its own delete, as a mismatch once
// a coroutine is inlined far enough.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace integration {
namespace {

using namespace std::chrono_literals;
using remotelogin::RemoteLoginRig;
using remotelogin::StandInState;
using testclient::TestClient;
using testclient::TestClientOptions;
using Kind = olvista::ControlMessageKind;

class LockedHostFeaturesTest : public ::testing::Test {
protected:
    // The test client's connections outlive their tests (see LeakCheckPause).
    testsupport::LeakCheckPause leakCheckPause;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::unique_ptr<RemoteLoginRig> rig;
    std::vector<std::shared_ptr<TestClient>> clients;

    void SetUp() override {
        if (!RemoteLoginRig::xvfbIsAvailable()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        rig = std::make_unique<RemoteLoginRig>();
    }

    void TearDown() override {
        clients.clear();
        context.run_for(10ms);  // lets the clients' last work finish before the rig goes
        rig.reset();
    }

    // Runs the client's loop until `done` holds or `limit` passes.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            context.run_for(5ms);
        }
        return true;
    }

    template <class T>
    T await(asio::awaitable<T> operation, std::chrono::milliseconds limit = 20s) {
        struct Outcome {
            std::optional<T> value;
            std::exception_ptr error;
            bool done = false;
        };
        auto outcome = std::make_shared<Outcome>();
        asio::co_spawn(context, std::move(operation), [outcome](std::exception_ptr error, T value) {
            outcome->error = error;
            if (!error) {
                outcome->value.emplace(std::move(value));
            }
            outcome->done = true;
        });
        if (!runUntil([&] { return outcome->done; }, limit)) {
            throw std::runtime_error("an operation of the client did not finish in time");
        }
        if (outcome->error) {
            std::rethrow_exception(outcome->error);
        }
        return std::move(*outcome->value);
    }
    void await(asio::awaitable<void> operation, std::chrono::milliseconds limit = 20s) {
        await(
            [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
                co_await std::move(inner);
                co_return true;
            }(std::move(operation)),
            limit);
    }

    std::shared_ptr<TestClient> connect(TestClientOptions options = {}) {
        auto client = await(TestClient::connect(context.get_executor(), rig->endpoint(), rig->credential(0),
                                                std::move(options)));
        clients.push_back(client);
        return client;
    }

    // Waits for the first control message of `kind` from the host; none when the session ended first.
    std::optional<olvista::ControlMessage> controlMessage(TestClient& client, Kind kind,
                                                          std::chrono::milliseconds limit = 20s) {
        std::optional<olvista::ControlMessage> found;
        runUntil(
            [&] {
                while (auto message = client.tryNextControlMessage()) {
                    const auto* control = std::get_if<olvista::ControlMessage>(&message->value);
                    if (control && control->kind() == kind) {
                        found = *control;
                        return true;
                    }
                }
                return client.hasEnded();
            },
            limit);
        return found;
    }
};

TEST_F(LockedHostFeaturesTest,
       AClientOfferingTheLockedHostsFeaturesGetsThemAndHearsThePasswordFieldIsSecure) {
    namespace Feature = olvista::ProtocolFeature;
    TestClientOptions options;
    options.extraFeatures = {std::string(Feature::compactControlEncoding),
                             std::string(Feature::focusedInputContext)};
    auto client = connect(options);
    const auto& selected = client->negotiatedHello().selectedFeatures();
    for (const auto feature : {Feature::compactControlEncoding, Feature::focusedInputContext}) {
        EXPECT_EQ(std::count(selected.begin(), selected.end(), std::string(feature)), 1) << feature;
    }
    ASSERT_TRUE(rig->waitForStandIn([](const StandInState& state) {
        return state.focus == "password-field";
    })) << "the login screen's password field never had the focus";

    const auto context = controlMessage(*client, Kind::focusedInputContextChanged);
    ASSERT_TRUE(context.has_value()) << client->endReason();
    const auto& focused = context->payload<Kind::focusedInputContextChanged>();
    EXPECT_TRUE(focused.isSecure);
    EXPECT_EQ(focused.isEditable, std::optional<bool>(true));

    // Input keeps arriving over the compact coding: a typed character reaches the field.
    await(client->typeText("k"));
    EXPECT_TRUE(runUntil([&] { return rig->standIn().fieldText == "k"; }))
        << "field: \"" << rig->standIn().fieldText << "\"";
}

// The host refuses a transfer stream at once (it reads no further than the header, so writes past
// its stream window end with the refusal instead of waiting) and the session carries on.
TEST_F(LockedHostFeaturesTest, ATransferStreamIsRefusedAndTheSessionCarriesOn) {
    auto client = connect();
    ASSERT_TRUE(rig->waitForStatus([](const auto& status) { return status.hasAuthenticatedClient; }));
    olvista::UUID operation;
    operation.bytes[0] = 0x42;
    operation.bytes[6] = 0x40;
    operation.bytes[8] = 0x80;
    constexpr std::size_t beyondTheStreamWindow = 256 * 1024;
    const auto refusal = await(client->sendOnTransferStream(operation, beyondTheStreamWindow));
    ASSERT_TRUE(refusal.has_value()) << "the host took every byte of a transfer stream";
    RecordProperty("refusal", *refusal);

    await(client->ping(7));
    const auto pong = controlMessage(*client, Kind::pong);
    ASSERT_TRUE(pong.has_value()) << client->endReason();
    EXPECT_EQ(pong->payload<Kind::pong>().identifier, 7u);
    EXPECT_FALSE(client->hasEnded()) << client->endReason();
    EXPECT_TRUE(rig->status().hasAuthenticatedClient);
}

}  // namespace
}  // namespace integration
