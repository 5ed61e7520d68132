#include "platform/ipc/IpcConnection.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/async/Waiter.hpp"
#include "platform/ipc/IpcError.hpp"

namespace platform {
namespace {

std::exception_ptr invalidError() {
    return std::make_exception_ptr(IpcError(IpcError::Code::connectionInvalid));
}

}  // namespace

std::shared_ptr<IpcConnection> IpcConnection::make(Socket socket, std::size_t maximumBodyByteCount) {
    return std::shared_ptr<IpcConnection>(new IpcConnection(std::move(socket), maximumBodyByteCount));
}

IpcConnection::IpcConnection(Socket socket, std::size_t maximumBodyByteCount)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      maximumBodyByteCount_(maximumBodyByteCount) {
    peer_ = PeerCredentials::ofSocket(socket_.native_handle());
}

IpcConnection::~IpcConnection() {
    std::error_code ignored;
    socket_.close(ignored);
}

asio::awaitable<std::shared_ptr<IpcConnection>> IpcConnection::connect(std::string path,
                                                                       std::size_t maximumBodyByteCount) {
    Socket socket(co_await asio::this_coro::executor);
    try {
        co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), asio::use_awaitable);
    } catch (const std::system_error&) {
        throw IpcError(IpcError::Code::connectionInvalid);
    }
    co_return make(std::move(socket), maximumBodyByteCount);
}

void IpcConnection::setPeerRequirement(std::string requirement, const PeerVerifier& verifier) {
    requirement_ = std::move(requirement);
    verifier_ = &verifier;
}

void IpcConnection::setExportedObject(std::shared_ptr<IpcExportedObject> object) {
    exportedObject_ = std::move(object);
}

void IpcConnection::setInvalidationHandler(std::function<void()> handler) {
    invalidationHandler_ = std::move(handler);
}

void IpcConnection::resume() {
    if (resumed_ || invalidated_) {
        return;
    }
    resumed_ = true;
    if (requirement_ && (!peer_ || !verifier_->satisfies(*peer_, *requirement_))) {
        invalidate();
        return;
    }
    asio::co_spawn(executor_, readLoop(shared_from_this()), asio::detached);
    if (!outbox_.empty() && !writing_) {
        writing_ = true;
        asio::co_spawn(executor_, writeLoop(shared_from_this()), asio::detached);
    }
}

asio::awaitable<void> IpcConnection::readLoop(std::shared_ptr<IpcConnection> self) {
    try {
        for (;;) {
            std::array<std::uint8_t, IpcMessage::headerByteCount> header{};
            co_await asio::async_read(self->socket_, asio::buffer(header), asio::use_awaitable);
            const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                       (std::size_t{header[2]} << 8) | std::size_t{header[3]};
            if (length > self->maximumBodyByteCount_) {
                throw IpcError(IpcError::Code::frameTooLarge);
            }
            std::vector<std::uint8_t> body(length);
            co_await asio::async_read(self->socket_, asio::buffer(body), asio::use_awaitable);
            if (self->invalidated_) {
                break;
            }
            self->dispatch(IpcMessage::decodeBody(body));
            if (self->invalidated_) {
                break;
            }
        }
    } catch (const std::exception&) {
        // End of stream, an I/O error or a bad message: all end the connection the same way.
    }
    self->invalidate();
}

asio::awaitable<void> IpcConnection::writeLoop(std::shared_ptr<IpcConnection> self) {
    try {
        while (!self->outbox_.empty() && !self->invalidated_) {
            std::vector<std::uint8_t> frame = std::move(self->outbox_.front());
            self->outbox_.pop_front();
            self->queuedByteCount_ -= frame.size();
            co_await asio::async_write(self->socket_, asio::buffer(frame), asio::use_awaitable);
        }
    } catch (const std::exception&) {
        self->invalidate();
    }
    self->writing_ = false;
}

void IpcConnection::enqueue(const IpcMessage& message) {
    if (invalidated_) {
        return;
    }
    auto frame = message.encodeFrame(maximumBodyByteCount_);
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
            auto replied = std::make_shared<bool>(false);
            IpcExportedObject::Reply reply = [weak = weak_from_this(), identifier,
                                              replied](IpcValues values) {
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
            const auto object = exportedObject_;
            if (!object || !object->handleCall(message.method, std::move(message.values), reply)) {
                *replied = true;
                enqueue(IpcMessage{IpcMessage::Kind::refusal, identifier, {}, {}});
            }
            break;
        }
        case IpcMessage::Kind::oneWay: {
            const auto object = exportedObject_;
            if (object) {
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
            auto completion = std::move(found->second);
            pending_.erase(found);
            std::exception_ptr error;
            if (message.kind == IpcMessage::Kind::refusal) {
                error = std::make_exception_ptr(IpcError(IpcError::Code::methodRefused));
            }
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
        asio::post(executor_, [completion = std::move(completion)] { completion(invalidError(), {}); });
        return;
    }
    const auto identifier = nextCallIdentifier_++;
    pending_.emplace(identifier, std::move(completion));
    try {
        enqueue(IpcMessage{IpcMessage::Kind::call, identifier, std::move(method), std::move(arguments)});
    } catch (...) {
        // Too large or malformed: this call fails alone; the connection stays.
        if (auto found = pending_.find(identifier); found != pending_.end()) {
            auto failed = std::move(found->second);
            pending_.erase(found);
            asio::post(executor_,
                       [failed = std::move(failed), error = std::current_exception()] { failed(error, {}); });
        }
    }
}

asio::awaitable<IpcValues> IpcConnection::call(std::string method, IpcValues arguments) {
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
        enqueue(IpcMessage{IpcMessage::Kind::oneWay, 0, std::move(method), std::move(arguments)});
    } catch (const std::exception&) {
        // One-way messages report nothing; an unsendable one is dropped.
    }
}

void IpcConnection::invalidate() {
    if (invalidated_) {
        return;
    }
    invalidated_ = true;
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    outbox_.clear();
    queuedByteCount_ = 0;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [identifier, completion] : pending) {
        asio::post(executor_, [completion = std::move(completion)] { completion(invalidError(), {}); });
    }
    if (auto handler = std::move(invalidationHandler_)) {
        invalidationHandler_ = nullptr;
        asio::post(executor_, std::move(handler));
    }
    // The exported object may hold its owner, which may hold this connection: let go here.
    exportedObject_.reset();
}

}  // namespace platform
