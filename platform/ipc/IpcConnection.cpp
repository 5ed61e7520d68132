/*
 * Runs one end of a length-prefixed message protocol over a Unix stream socket. resume starts
 * readLoop, which wakes on readability and calls readAvailable. That reads chunks with recvmsg,
 * checks each chunk's sender when a requirement is set, and passes the bytes to consume, which
 * cuts them into frames and hands each body through deliver to dispatch. Outgoing messages go
 * through enqueue into outbox_, which a single writeLoop drains, guarded by writing_. invalidate
 * is the one place the connection ends: it closes the socket, wipes buffered bytes and posts
 * failure to every pending completion and to the handler.
 */
#include "platform/ipc/IpcConnection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "platform/async/Waiter.hpp"
#include "platform/ipc/IpcError.hpp"

namespace platform {
namespace {

// The error that pending calls, and calls made after the end, receive.
std::exception_ptr invalidError() {
    return std::make_exception_ptr(IpcError(IpcError::Code::connectionInvalid));
}

// Senders whose verdict a connection keeps; a program and a helper it started are the most expected.
constexpr std::size_t maximumVerifiedSenderCount = 4;

// Empty ranges are skipped, so the possibly null data() of an empty vector is not passed on.
void wipe(std::uint8_t* bytes, std::size_t count) noexcept {
    if (count > 0) {
        ::explicit_bzero(bytes, count);
    }
}

// Wipes the bytes and gives the storage back.
void wipe(std::vector<std::uint8_t>& bytes) noexcept {
    wipe(bytes.data(), bytes.size());
    // Swapping with an empty vector frees the capacity, which clear() would keep.
    std::vector<std::uint8_t>().swap(bytes);
}

// Reads the first four bytes as a big-endian length: bytes 00 00 01 02 give 258. The span must
// hold at least four bytes.
std::size_t frameLength(std::span<const std::uint8_t> header) {
    return (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) |
           std::size_t{header[3]};
}

}  // namespace

// The constructor is private, so std::make_shared cannot reach it; shared ownership is required
// for the shared_from_this calls in resume and enqueue.
std::shared_ptr<IpcConnection> IpcConnection::make(Socket socket, std::size_t maximumBodyByteCount) {
    return std::shared_ptr<IpcConnection>(new IpcConnection(std::move(socket), maximumBodyByteCount));
}

IpcConnection::IpcConnection(Socket socket, std::size_t maximumBodyByteCount)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      maximumBodyByteCount_(maximumBodyByteCount),
      clock_(olvista::ProtocolClock::continuous()) {
    // Read once, at construction. An empty peer_ makes resume refuse a connection that has a
    // requirement, and makes senderPasses reject every sender.
    peer_ = PeerCredentials::ofSocket(socket_.native_handle());
    lastActivityNanoseconds_ = clock_.nowNanoseconds();
}

IpcConnection::~IpcConnection() {
    std::error_code ignored;
    socket_.close(ignored);
    // A partial frame still held may carry message bytes.
    wipe(partial_);
}

asio::awaitable<std::shared_ptr<IpcConnection>> IpcConnection::connect(std::string path,
                                                                       std::size_t maximumBodyByteCount) {
    // The socket is created on the coroutine's executor, so the connection and its loops run
    // there.
    Socket socket(co_await asio::this_coro::executor);
    try {
        // Any connect failure, such as no listener at the path, becomes connectionInvalid.
        co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), asio::use_awaitable);
    } catch (const std::system_error&) {
        throw IpcError(IpcError::Code::connectionInvalid);
    }
    co_return make(std::move(socket), maximumBodyByteCount);
}

void IpcConnection::setPeerRequirement(std::string requirement, const PeerVerifier& verifier) {
    requirement_ = std::move(requirement);
    // Only the address is kept, so the verifier must outlive the connection.
    verifier_ = &verifier;
    // From now on the kernel names the sending process of every byte that arrives.
    const int enabled = 1;
    // Without this option no sender credentials arrive. Clearing peer_ makes resume end the
    // connection instead of reading unattributed bytes.
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_PASSCRED, &enabled, sizeof(enabled)) != 0) {
        peer_.reset();  // unverifiable: `resume` refuses it
    }
}

void IpcConnection::setExportedObject(std::shared_ptr<IpcExportedObject> object) {
    exportedObject_ = std::move(object);
}

void IpcConnection::setInvalidationHandler(std::function<void()> handler) {
    invalidationHandler_ = std::move(handler);
}

void IpcConnection::resume() {
    // A second resume, or one after the connection ended, does nothing.
    if (resumed_ || invalidated_) {
        return;
    }
    resumed_ = true;
    // The connecting process is checked here; every later sender is checked per chunk in
    // senderPasses.
    if (requirement_ && (!peer_ || !verifier_->satisfies(*peer_, *requirement_))) {
        invalidate();
        return;
    }
    // Each loop holds a shared_ptr, which keeps the connection alive until that loop ends.
    asio::co_spawn(executor_, readLoop(shared_from_this()), asio::detached);
    // enqueue does not start writing before resumed_ is set, so messages queued earlier are
    // written from here.
    if (!outbox_.empty() && !writing_) {
        writing_ = true;
        asio::co_spawn(executor_, writeLoop(shared_from_this()), asio::detached);
    }
}

asio::awaitable<void> IpcConnection::readLoop(std::shared_ptr<IpcConnection> self) {
    try {
        while (!self->invalidated_) {
            // Waits for readability only; the reads themselves use recvmsg in readAvailable so
            // that control data comes with them.
            co_await self->socket_.async_wait(Socket::wait_read, asio::use_awaitable);
            if (self->invalidated_ || !self->readAvailable()) {
                break;
            }
        }
    } catch (const std::exception&) {
        // End of stream, an I/O error, a bad message or sender: all end the connection the same way.
    }
    // Reached on end of stream, on any thrown error, or after an invalidation from elsewhere;
    // invalidate ignores repeats.
    self->invalidate();
}

bool IpcConnection::readAvailable() {
    std::array<std::uint8_t, readChunkByteCount> chunk;
    // A bounded number of reads per wake-up, so that one busy peer does not hold up the others.
    for (int round = 0; round < 16 && !invalidated_; ++round) {
        // Room for exactly one ucred control message, aligned for cmsghdr.
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
        iovec vector{chunk.data(), chunk.size()};
        msghdr header{};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        // With SO_PASSCRED the kernel never joins bytes of two senders in one read.
        const ssize_t received = ::recvmsg(socket_.native_handle(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (received < 0) {
            // Nothing more to read now: true sends readLoop back to waiting.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return true;
            }
            throw std::system_error(errno, std::generic_category());
        }
        // Zero bytes: the peer closed its end.
        if (received == 0) {
            return false;
        }
        const auto count = static_cast<std::size_t>(received);
        // Wipes the received bytes of the chunk when this pass ends, whether consume returns or
        // throws.
        struct Wipe {
            std::uint8_t* bytes;
            std::size_t count;
            ~Wipe() { wipe(bytes, count); }
        } wipeAfterwards{chunk.data(), count};
        if (requirement_) {
            const cmsghdr* message = CMSG_FIRSTHDR(&header);
            // The first control message must be credentials of exactly the expected size. Without
            // it the chunk's sender is unknown, and the connection ends before any of its bytes
            // are used.
            if (message == nullptr || message->cmsg_level != SOL_SOCKET ||
                message->cmsg_type != SCM_CREDENTIALS || message->cmsg_len != CMSG_LEN(sizeof(ucred))) {
                throw IpcError(IpcError::Code::connectionInvalid);
            }
            ucred sender{};
            // memcpy, because CMSG_DATA need not be aligned for ucred.
            std::memcpy(&sender, CMSG_DATA(message), sizeof(sender));
            if (!senderPasses(sender.pid, sender.uid)) {
                throw IpcError(IpcError::Code::connectionInvalid);
            }
        }
        // Updated only for bytes that passed the sender check. The listener compares this value to
        // choose which idle connection to end.
        lastActivityNanoseconds_ = clock_.nowNanoseconds();
        consume({chunk.data(), count});
    }
    return true;
}

bool IpcConnection::senderPasses(pid_t processIdentifier, uid_t userIdentifier) {
    // The connection was admitted for one user; another user's process never speaks on it.
    if (!peer_ || userIdentifier != peer_->userIdentifier) {
        return false;
    }
    // A small cache of verified processes spares a full verification on every chunk from the same
    // sender.
    const auto known =
        std::find_if(verifiedSenders_.begin(), verifiedSenders_.end(),
                     [&](const auto& sender) { return sender.processIdentifier() == processIdentifier; });
    if (known != verifiedSenders_.end()) {
        // A cached entry counts only while that same process still runs.
        if (known->isRunning()) {
            return true;
        }
        verifiedSenders_.erase(known);  // ended: its number may stand for another process now
    }
    // A full check against the requirement. An empty result rejects the sender, and with it the
    // connection.
    auto verified = verifier_->verifySender(processIdentifier, *requirement_);
    if (!verified) {
        return false;
    }
    // When the cache is full the entry verified first is dropped; a fifth sender replaces the
    // oldest of four.
    if (verifiedSenders_.size() >= maximumVerifiedSenderCount) {
        verifiedSenders_.erase(verifiedSenders_.begin());
    }
    verifiedSenders_.push_back(std::move(*verified));
    return true;
}

void IpcConnection::consume(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t header = IpcMessage::headerByteCount;
    // Each pass either delivers a whole frame in place, or feeds bytes into partial_ until its
    // frame completes or the chunk runs out. A delivered message that ends the connection stops
    // the loop.
    while (!bytes.empty() && !invalidated_) {
        if (partial_.empty()) {
            // Whole messages are read where they lie.
            if (bytes.size() >= header) {
                const std::size_t length = frameLength(bytes);
                // The announced length is checked before anything is stored, so an oversized
                // header ends the connection without any allocation.
                if (length > maximumBodyByteCount_) {
                    throw IpcError(IpcError::Code::frameTooLarge);
                }
                // bytes.size() is at least header here, so the subtraction cannot wrap.
                if (bytes.size() - header >= length) {
                    deliver(bytes.subspan(header, length));
                    bytes = bytes.subspan(header + length);
                    continue;
                }
            }
            // A message begins that ends in a later read: from now it has `frameDeadline`.
            partialFrameByteCount_ = 0;
            // The callback holds only a weak pointer, so an armed deadline does not keep the
            // connection alive; when it fires, the unfinished frame ends the connection.
            frameTimer_.arm(executor_, clock_, frameDeadline, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->invalidate();
                }
            });
        }
        // A partialFrameByteCount_ of 0 means the header is still incomplete. Only the bytes that
        // complete it are taken, so the body length is checked before any body byte is buffered.
        if (partialFrameByteCount_ == 0) {
            const std::size_t taken = std::min(header - partial_.size(), bytes.size());
            appendPartial(bytes.first(taken));
            bytes = bytes.subspan(taken);
            if (partial_.size() < header) {
                break;
            }
            const std::size_t length = frameLength(partial_);
            if (length > maximumBodyByteCount_) {
                throw IpcError(IpcError::Code::frameTooLarge);
            }
            // From here the target is header plus body: a body length of 100 makes it header +
            // 100.
            partialFrameByteCount_ = header + length;
        }
        // Takes at most what completes this frame; bytes left over begin the next frame on the
        // next pass.
        const std::size_t taken = std::min(partialFrameByteCount_ - partial_.size(), bytes.size());
        appendPartial(bytes.first(taken));
        bytes = bytes.subspan(taken);
        if (partial_.size() == partialFrameByteCount_) {
            frameTimer_.cancel();
            // The frame is moved out and the state reset before deliver, so dispatch and anything
            // it triggers see no partial frame. The moved-out bytes are wiped on both the normal
            // and the throwing path.
            auto frame = std::move(partial_);
            partial_ = {};
            partialFrameByteCount_ = 0;
            try {
                deliver(std::span<const std::uint8_t>(frame).subspan(header));
            } catch (...) {
                wipe(frame);
                throw;
            }
            wipe(frame);
        }
    }
}

// Grows the capacity itself rather than letting insert reallocate, so the old buffer is wiped
// instead of being freed with message bytes in it.
void IpcConnection::appendPartial(std::span<const std::uint8_t> bytes) {
    const std::size_t needed = partial_.size() + bytes.size();
    if (needed > partial_.capacity()) {
        // Grown by what arrived, never by what was announced; the old storage is wiped, not just freed.
        const std::size_t frame = std::max(partialFrameByteCount_, IpcMessage::headerByteCount);
        std::vector<std::uint8_t> grown;
        // Doubles the capacity, but not past the frame size, and never below what is needed. With
        // capacity 64, 70 bytes needed and a frame of 100, it reserves max(70, min(128, 100)) =
        // 100. Before the header is complete the cap is the header size.
        grown.reserve(std::max(needed, std::min(partial_.capacity() * 2, frame)));
        grown.assign(partial_.begin(), partial_.end());
        wipe(partial_);
        partial_ = std::move(grown);
    }
    partial_.insert(partial_.end(), bytes.begin(), bytes.end());
}

void IpcConnection::deliver(std::span<const std::uint8_t> body) {
    // Any exception from decoding or dispatch rises through consume and readAvailable to readLoop,
    // which ends the connection.
    dispatch(IpcMessage::decodeBody(body));
}

asio::awaitable<void> IpcConnection::writeLoop(std::shared_ptr<IpcConnection> self) {
    try {
        while (!self->outbox_.empty() && !self->invalidated_) {
            // The frame leaves outbox_ before the write, so queuedByteCount_ counts only frames
            // still waiting; frames enqueued during the write go behind it.
            std::vector<std::uint8_t> frame = std::move(self->outbox_.front());
            self->outbox_.pop_front();
            self->queuedByteCount_ -= frame.size();
            // Frames cannot interleave, because writing_ allows only one writeLoop at a time.
            co_await asio::async_write(self->socket_, asio::buffer(frame), asio::use_awaitable);
        }
    } catch (const std::exception&) {
        self->invalidate();
    }
    // Cleared on success and on failure alike, so a later enqueue on a live connection starts a
    // new loop.
    self->writing_ = false;
}

void IpcConnection::enqueue(const IpcMessage& message) {
    if (invalidated_) {
        return;
    }
    // Exceptions from encoding reach the caller; call and send catch them.
    auto frame = message.encodeFrame(maximumBodyByteCount_);
    // With a maximum body of 1000 bytes, more than 4000 queued bytes end the connection.
    if (queuedByteCount_ + frame.size() > queuedFramesAllowance * maximumBodyByteCount_) {
        invalidate();
        return;
    }
    queuedByteCount_ += frame.size();
    outbox_.push_back(std::move(frame));
    if (resumed_ && !writing_) {
        writing_ = true;
        asio::co_spawn(executor_, writeLoop(shared_from_this()), asio::detached);
    }
}

void IpcConnection::dispatch(IpcMessage message) {
    switch (message.kind) {
        case IpcMessage::Kind::call: {
            const auto identifier = message.callIdentifier;
            // A shared flag, so every copy of the reply function sends at most once. Refusal sets
            // it too, so later uses of the reply do nothing.
            auto replied = std::make_shared<bool>(false);
            IpcExportedObject::Reply reply = [weak = weak_from_this(), identifier,
                                              replied](IpcValues values) {
                // Weak pointer: a reply used after the connection is gone does nothing.
                auto self = weak.lock();
                if (*replied || !self) {
                    return;
                }
                *replied = true;
                try {
                    self->enqueue(IpcMessage{IpcMessage::Kind::reply, identifier, {}, std::move(values)});
                } catch (const std::exception&) {
                    self->invalidate();
                }
            };
            // Copied first, so the object stays alive through handleCall even if it causes
            // invalidate, which resets exportedObject_.
            const auto object = exportedObject_;
            if (!object || !object->handleCall(message.method, std::move(message.values), reply)) {
                *replied = true;
                // Refused when nothing is exported or the object does not offer the method.
                enqueue(IpcMessage{IpcMessage::Kind::refusal, identifier, {}, {}});
            }
            break;
        }
        case IpcMessage::Kind::oneWay: {
            const auto object = exportedObject_;
            if (object) {
                // The result of handleOneWay is not used, so an unknown one-way method is dropped
                // without an answer.
                object->handleOneWay(message.method, std::move(message.values));
            }
            break;
        }
        case IpcMessage::Kind::reply:
        case IpcMessage::Kind::refusal: {
            const auto found = pending_.find(message.callIdentifier);
            if (found == pending_.end()) {
                throw IpcError(IpcError::Code::malformedMessage);  // a reply to nothing asked
            }
            // Erased before posting, so a second reply with the same identifier throws instead of
            // completing twice.
            auto completion = std::move(found->second);
            pending_.erase(found);
            std::exception_ptr error;
            if (message.kind == IpcMessage::Kind::refusal) {
                error = std::make_exception_ptr(IpcError(IpcError::Code::methodRefused));
            }
            // Posted, so the completion does not run inside consume.
            asio::post(executor_, [completion = std::move(completion), error,
                                   values = std::move(message.values)]() mutable {
                completion(error, std::move(values));
            });
            break;
        }
    }
}

void IpcConnection::call(std::string method, IpcValues arguments, Completion completion) {
    if (invalidated_) {
        // Posted, so the completion does not run inside this call.
        asio::post(executor_, [completion = std::move(completion)] { completion(invalidError(), {}); });
        return;
    }
    // Identifiers count up from 1; one-way messages carry 0.
    const auto identifier = nextCallIdentifier_++;
    // Registered before enqueue, because enqueue may invalidate, and invalidate fails everything
    // in pending_, including this call.
    pending_.emplace(identifier, std::move(completion));
    try {
        enqueue(IpcMessage{IpcMessage::Kind::call, identifier, std::move(method), std::move(arguments)});
    } catch (...) {
        // Too large or malformed: this call fails alone; the connection stays.
        if (auto found = pending_.find(identifier); found != pending_.end()) {
            auto failed = std::move(found->second);
            pending_.erase(found);
            // Only encoding failures land here; the connection itself is left as it is.
            asio::post(executor_,
                       [failed = std::move(failed), error = std::current_exception()] { failed(error, {}); });
        }
    }
}

asio::awaitable<IpcValues> IpcConnection::call(std::string method, IpcValues arguments) {
    // Adapts the callback form: the completion resumes or fails the waiter, and the coroutine
    // waits until then.
    auto waiter = Waiter<IpcValues>::make();
    call(std::move(method), std::move(arguments), [waiter](std::exception_ptr error, IpcValues values) {
        if (error) {
            waiter->fail(error);
        } else {
            waiter->resume(std::move(values));
        }
    });
    co_return co_await waiter->wait();
}

void IpcConnection::send(std::string method, IpcValues arguments) {
    try {
        // Queued like a call, but with identifier 0 and no completion waiting for it.
        enqueue(IpcMessage{IpcMessage::Kind::oneWay, 0, std::move(method), std::move(arguments)});
    } catch (const std::exception&) {
        // One-way messages report nothing; an unsendable one is dropped.
    }
}

void IpcConnection::invalidate() {
    if (invalidated_) {
        return;
    }
    // Set first, so the steps below and anything they trigger see the connection as ended and
    // return early.
    invalidated_ = true;
    frameTimer_.cancel();
    wipe(partial_);
    partialFrameByteCount_ = 0;
    verifiedSenders_.clear();
    std::error_code ignored;
    // Closing cancels the pending async_wait and any async_write, which ends readLoop and
    // writeLoop with errors.
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    outbox_.clear();
    queuedByteCount_ = 0;
    // Moved out first, so pendingCallCount is zero at once and the posted completions work on
    // their own copy.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [identifier, completion] : pending) {
        asio::post(executor_, [completion = std::move(completion)] { completion(invalidError(), {}); });
    }
    // Moved out, so the connection stops holding the handler; posting it makes it run after
    // invalidate returns.
    if (auto handler = std::move(invalidationHandler_)) {
        invalidationHandler_ = nullptr;
        asio::post(executor_, std::move(handler));
    }
    // The exported object may hold its owner, which may hold this connection: let go here.
    exportedObject_.reset();
}

}  // namespace platform
