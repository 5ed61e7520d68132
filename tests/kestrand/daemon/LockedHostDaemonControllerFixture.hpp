/*
 * A test fixture that builds a LockedHostDaemonController on one io_context, using a manual clock,
 * fake power, console and network-service collaborators, and an identity store whose rotate and
 * reset can be held open. Its helpers spawn a controller coroutine, drain the context, and then
 * return the result, rethrow the error, or throw because the operation is still waiting. SetUp
 * must run before any helper because every helper goes through `controller`. A test that loops
 * calls SetUp again for a fresh controller, while the fakes and the provision cache stay the same.
 * `running()` chains provisioning, agent registration and session deactivation into the state
 * where a service runs.
 */
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <stdexcept>

#include "kestrand/daemon/LockedHostDaemonController.hpp"
#include "olvista/core/UUID.hpp"
#include "platform/async/OneShot.hpp"
#include "shared/LockedHostAccessError.hpp"
#include "tests/fakes/Drain.hpp"
#include "tests/fakes/FakeAgentLink.hpp"
#include "tests/fakes/FakeConsoleUserSource.hpp"
#include "tests/fakes/FakeNetworkService.hpp"
#include "tests/fakes/FakePowerBackend.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/shared/LockedHostProvisionFixture.hpp"

namespace kestrand {

// An identity store whose operations wait until the test lets them finish.
class HeldQUICIdentityStore final : public LockedHostQUICIdentityStore {
public:
    // Names of the store operations in call order, recorded before any wait on the gate.
    std::vector<std::string> calls;
    // When null, rotate and reset finish at once; when set, each one suspends until this one-shot
    // is released.
    std::shared_ptr<platform::OneShot<void>> gate;

    asio::awaitable<void> rotate() override { return hold("rotate"); }
    asio::awaitable<void> reset() override { return hold("reset"); }

private:
    // Shared by rotate and reset. The local copy of `gate` keeps the one-shot alive even if the
    // field is reset while the operation waits.
    asio::awaitable<void> hold(std::string name) {
        calls.push_back(std::move(name));
        if (auto waiting = gate) {
            co_await waiting->wait();
        }
    }
};

class LockedHostDaemonControllerTest : public ::testing::Test {
protected:
    // Console user identifier, used both as the logged-in owner and as the caller of most
    // controller requests.
    static constexpr std::uint32_t owner = 501;

    asio::io_context context;
    fakes::ManualClock manual;
    fakes::FakePowerBackend power;
    fakes::FakeConsoleUserSource console;
    fakes::FakeNetworkServiceFactory services;
    std::shared_ptr<HeldQUICIdentityStore> identity = std::make_shared<HeldQUICIdentityStore>();
    // Read by the controller's date callback each time it is called, so a test that advances this
    // value changes the timestamps recorded from then on.
    double nowSeconds = 700'000'000;
    std::shared_ptr<LockedHostDaemonController> controller;
    // Host signing key that every provision in these tests is built and signed with.
    platform::P256SigningKey key = fixtures::hostKey();

    // The controller gets the test's executor, clock and fakes, a date callback that reads
    // `nowSeconds` lazily, and a fixed helper modification date of 123.5 that status reports echo
    // back.
    void SetUp() override {
        console.setUser(owner, "ada");
        controller = LockedHostDaemonController::make({
            context.get_executor(),
            manual.clock(),
            &power,
            &console,
            services.factory(),
            identity,
            [this] { return olvista::Date{nowSeconds}; },
            olvista::Date{123.5},
        });
    }

    // Runs an operation to its end; it must not wait on anything the test has not released.
    template <class T>
    T run(asio::awaitable<T> operation) {
        std::optional<T> result;
        std::exception_ptr error;
        bool finished = false;
        // The handler writes `result` only when no exception came back, so a failed operation
        // leaves it empty.
        asio::co_spawn(context, std::move(operation), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) {
                result.emplace(std::move(value));
            }
            finished = true;
        });
        // Runs every ready handler. An operation blocked on the gate, the manual clock or an
        // unanswered fake stays suspended, and the `finished` check turns that into an exception.
        fakes::drain(context);
        if (!finished) {
            throw std::runtime_error("the operation is still waiting");
        }
        if (error) {
            std::rethrow_exception(error);
        }
        // Reached only after a completion without error, so `result` holds a value here.
        return std::move(*result);
    }
    void run(asio::awaitable<void> operation) {
        bool finished = false;
        std::exception_ptr error;
        asio::co_spawn(context, std::move(operation), [&](std::exception_ptr e) {
            error = e;
            finished = true;
        });
        fakes::drain(context);
        if (!finished) {
            throw std::runtime_error("the operation is still waiting");
        }
        if (error) {
            std::rethrow_exception(error);
        }
    }
    // Starts an operation that may wait; `finished` and `error` tell its outcome later.
    struct Started {
        bool finished = false;
        std::exception_ptr error;
    };
    // The outcome lives in a shared block that the handler co-owns, so the operation may complete
    // after this function has returned.
    std::shared_ptr<Started> start(asio::awaitable<void> operation) {
        auto started = std::make_shared<Started>();
        asio::co_spawn(context, std::move(operation), [started](std::exception_ptr e) {
            started->error = e;
            started->finished = true;
        });
        fakes::drain(context);
        return started;
    }

    // Returns the code of a thrown LockedHostAccessError and lets any other exception propagate.
    // When nothing is thrown it records a failure and returns changeInProgress so the caller still
    // has a value to compare.
    LockedHostAccessError::Code accessError(asio::awaitable<void> operation) {
        try {
            run(std::move(operation));
        } catch (const LockedHostAccessError& error) {
            return error.code;
        }
        ADD_FAILURE() << "no access error";
        return LockedHostAccessError::Code::changeInProgress;
    }

    // Signatures are randomised, so one provision per credential count is made once and copied.
    LockedHostProvision provisionWith(std::size_t credentials) {
        // The cache is keyed by credential count. Each call returns a copy, so the caller can move
        // it into the controller without emptying the cache.
        auto found = provisions.find(credentials);
        if (found == provisions.end()) {
            found = provisions.emplace(credentials, fixtures::provision(key, credentials)).first;
        }
        return found->second.copy();
    }
    void provision(std::size_t credentials = 1, std::uint32_t caller = owner) {
        run(controller->applyProvision(provisionWith(credentials), caller));
    }
    std::map<std::size_t, LockedHostProvision> provisions;

    // Registers a fresh fake agent under the given identifier, seed 1 by default, and returns it
    // so tests can inspect what the controller sent it.
    std::shared_ptr<fakes::FakeAgentLink> registerAgent(olvista::UUID identifier = agentIdentifier(1)) {
        auto agent = std::make_shared<fakes::FakeAgentLink>();
        run(controller->registerAgent(agent, identifier));
        return agent;
    }

    // Every byte is set to `seed`, so distinct seeds give distinct identifiers.
    static olvista::UUID agentIdentifier(std::uint8_t seed) {
        olvista::UUID identifier;
        identifier.bytes.fill(seed);
        return identifier;
    }

    // Provisioned, an agent registered and the user session inactive: the service runs.
    std::shared_ptr<fakes::FakeAgentLink> running() {
        // Because the session starts active, deactivating it last is the step that lets a service
        // start, once a two-credential provision and an agent are in place.
        provision(2);
        auto agent = registerAgent();
        run(controller->setAquaSessionActive(false, owner));
        return agent;
    }

    // Reads the status; a relock question nobody answers expires after its half second.
    LockedHostDaemonStatus status() {
        std::optional<LockedHostDaemonStatus> result;
        std::exception_ptr error;
        // Reading the status may pose a relock question to the agent. If the first drain leaves it
        // unanswered, advancing the clock by 500 ms lets its time limit fire so the read can
        // complete.
        asio::co_spawn(context, controller->status(owner),
                       [&](std::exception_ptr e, LockedHostDaemonStatus value) {
                           error = e;
                           result = std::move(value);
                       });
        fakes::drain(context);
        if (!result && !error) {
            manual.advance(std::chrono::milliseconds(500));
            fakes::drain(context);
        }
        if (error) {
            std::rethrow_exception(error);
        }
        return std::move(*result);
    }
};

}  // namespace kestrand
