#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "olvista/core/ProtocolClock.hpp"
#include "platform/async/DeadlineTimer.hpp"
#include "platform/ipc/IpcMessage.hpp"
#include "platform/ipc/PeerCredentials.hpp"
#include "platform/ipc/PeerVerifier.hpp"
#include "platform/ipc/VerifiedProcess.hpp"

namespace platform {

// What one end of a connection offers the other. Each call gets one reply function, which sends
// the reply at most once (later uses do nothing); a method the object does not offer returns
// false and the caller's call is refused.
class IpcExportedObject {
public:
    using Reply = std::function<void(IpcValues)>;
    virtual ~IpcExportedObject() = default;
    virtual bool handleCall(const std::string& method, IpcValues arguments, Reply reply) = 0;
    virtual bool handleOneWay(const std::string& method, IpcValues arguments) = 0;
};

// One end of a bidirectional connection over a Unix stream socket: calls with replies and one-way
// messages in both directions, each side exporting an object. Messages are handed to the exported
// object in the order they arrive. Every message is checked against the service's maximum before
// anything is kept of it, and its buffer grows only as its bytes arrive; a message whose first
// byte came must be complete within `frameDeadline`. Buffers that held message bytes are wiped
// before they are let go, since messages carry secrets.
//
// With a peer requirement, the requirement is checked for the process that connected and again
// for every process that sends bytes, from the sender credentials the kernel attaches to them:
// a process that keeps the socket across a fork cannot speak in the checked program's name.
//
// The connection ends once: on end of stream, an I/O error, a malformed or oversized message, a
// message not completed in time, a failed peer check or `invalidate`. Then every pending call
// fails with IpcError connectionInvalid, exactly once each, and the invalidation handler runs
// exactly once.
//
// Single-threaded: every member is used on the connection's executor, where completions and
// handlers run too (posted, never from inside the caller's own call).
class IpcConnection : public std::enable_shared_from_this<IpcConnection> {
public:
    using Socket = asio::local::stream_protocol::socket;
    using Completion = std::function<void(std::exception_ptr, IpcValues)>;

    // Replies and messages queued beyond this many times the service maximum mean the peer
    // stopped reading; the connection is then ended rather than buffering without bound.
    static constexpr std::size_t queuedFramesAllowance = 4;
    // How long a message may take from its first byte to its last.
    static constexpr std::chrono::seconds frameDeadline{10};
    // The most bytes read from the socket at once.
    static constexpr std::size_t readChunkByteCount = 64 * 1024;

    static std::shared_ptr<IpcConnection> make(Socket socket, std::size_t maximumBodyByteCount);
    // Throws IpcError connectionInvalid when nothing accepts at `path`.
    static asio::awaitable<std::shared_ptr<IpcConnection>> connect(std::string path,
                                                                   std::size_t maximumBodyByteCount);

    IpcConnection(const IpcConnection&) = delete;
    IpcConnection& operator=(const IpcConnection&) = delete;
    ~IpcConnection();

    // The peer as the kernel saw it when the connection was made; nothing when it was already gone.
    const std::optional<PeerCredentials>& peer() const noexcept { return peer_; }

    // Checked when the connection is resumed, and for the sender of every message after; a peer
    // that fails is cut off, and nothing it sent is handed on.
    void setPeerRequirement(std::string requirement, const PeerVerifier& verifier);
    // The clock of the message deadline and of `lastActivityNanoseconds`; set before `resume`.
    void setClock(olvista::ProtocolClock clock) {
        clock_ = std::move(clock);
        lastActivityNanoseconds_ = clock_.nowNanoseconds();
    }
    void setExportedObject(std::shared_ptr<IpcExportedObject> object);
    void setInvalidationHandler(std::function<void()> handler);

    // Runs the peer check and starts reading.
    void resume();

    void call(std::string method, IpcValues arguments, Completion completion);
    asio::awaitable<IpcValues> call(std::string method, IpcValues arguments);
    // One-way; dropped when the connection has ended.
    void send(std::string method, IpcValues arguments);

    void invalidate();
    bool isValid() const noexcept { return !invalidated_; }
    // When bytes last arrived (or the connection was made), on the connection's clock.
    std::uint64_t lastActivityNanoseconds() const noexcept { return lastActivityNanoseconds_; }
    // Bytes of an incomplete message held, header included.
    std::size_t partialFrameByteCount() const noexcept { return partial_.size(); }
    std::size_t pendingCallCount() const noexcept { return pending_.size(); }
    const asio::any_io_executor& executor() const noexcept { return executor_; }

private:
    IpcConnection(Socket socket, std::size_t maximumBodyByteCount);

    static asio::awaitable<void> readLoop(std::shared_ptr<IpcConnection> self);
    static asio::awaitable<void> writeLoop(std::shared_ptr<IpcConnection> self);
    // Reads what the socket holds now, one sender's bytes at a time; false at end of stream.
    bool readAvailable();
    bool senderPasses(pid_t processIdentifier, uid_t userIdentifier);
    void consume(std::span<const std::uint8_t> bytes);
    void appendPartial(std::span<const std::uint8_t> bytes);
    void deliver(std::span<const std::uint8_t> body);
    void dispatch(IpcMessage message);
    void enqueue(const IpcMessage& message);

    asio::any_io_executor executor_;
    Socket socket_;
    std::size_t maximumBodyByteCount_;
    std::optional<PeerCredentials> peer_;
    std::optional<std::string> requirement_;
    const PeerVerifier* verifier_ = nullptr;
    std::shared_ptr<IpcExportedObject> exportedObject_;
    std::function<void()> invalidationHandler_;
    std::map<std::uint32_t, Completion> pending_;
    std::uint32_t nextCallIdentifier_ = 1;
    std::deque<std::vector<std::uint8_t>> outbox_;
    std::size_t queuedByteCount_ = 0;
    olvista::ProtocolClock clock_;
    DeadlineTimer frameTimer_;
    std::uint64_t lastActivityNanoseconds_ = 0;
    std::vector<std::uint8_t> partial_;
    std::size_t partialFrameByteCount_ = 0;  // header and body, once the header is complete
    std::vector<VerifiedProcess> verifiedSenders_;
    bool writing_ = false;
    bool resumed_ = false;
    bool invalidated_ = false;
};

}  // namespace platform
