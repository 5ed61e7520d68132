/*
 * Closing runs at most once per connection, however many callers ask. The first call marks the
 * connection closed and starts the shutdown work as a task of its own. Every call, first or later,
 * then waits for that same task to finish, with cancellation throws switched off for that wait
 * only. The shutdown work collects copies of every tracked task and stream first, cancels all of
 * them, and awaits them only afterwards. The connection's fields are cleared only once everything
 * has ended, and the closed flag comes last.
 */
#include "kestrand/quic-media/MediaTaskWaits.hpp"
#include "kestrand/quic-media/QUICMediaConnection.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // as in QUICMediaConnection.cpp

// Close: waiters are failed, barriers cancelled, every task and stream cancelled and then awaited,
// surfaces and lanes closed, and the registry session ended, once, whoever asked first.

namespace kestrand {

asio::awaitable<void> QUICMediaConnection::close() {
    // Holds the connection alive while a caller is suspended on the close task.
    auto self = shared_from_this();
    if (!isClosed_) {
        // Closed from now on for every other operation; the work runs once, in a task of its own,
        // so that a caller cancelled halfway cannot leave streams unfinished, the registry session
        // open and every later caller waiting for ever.
        isClosed_ = true;
        closeTask_ = platform::Task<void>::start(executor_, closeBody());
    }
    // The caller's own throw-if-cancelled setting is saved and switched off, so a cancelled caller
    // still waits until the close has ended; the setting is then restored as it was.
    const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await closeTask_.finished();
    co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
}

asio::awaitable<void> QUICMediaConnection::closeBody() {
    auto self = shared_from_this();
    // Exchanging with null clears the field before the waiter is failed, so the waiter is never
    // failed twice.
    if (auto waiter = std::exchange(videoAcknowledgment_, nullptr)) {
        waiter->fail(std::make_exception_ptr(QUICMediaConnectionError(Code::closed)));
    }
    if (auto waiter = std::exchange(audioAcknowledgment_, nullptr)) {
        waiter->fail(std::make_exception_ptr(QUICMediaConnectionError(Code::closed)));
    }
    // Captured once; the barriers and the registry are all told about the same generation.
    const auto generation = configuration_.generation;
    // A barrier or timeline that already ended refuses the cancel; close goes on regardless.
    auto cancelQuietly = [generation](auto& barrier) {
        try {
            barrier.cancel(generation);
        } catch (...) {
        }
    };
    // Only the video barriers are always present; the audio ones may be empty and are skipped.
    auto cancelIfPresent = [&cancelQuietly](auto& barrier) {
        if (barrier) {
            cancelQuietly(*barrier);
        }
    };
    cancelQuietly(configuration_.videoSender);
    cancelQuietly(configuration_.videoReceiver);
    cancelIfPresent(configuration_.audioSender);
    cancelIfPresent(audioReceiver_);
    cancelIfPresent(audioTimelineSender_);
    cancelIfPresent(audioTimelineReceiver_);
    // Copies are taken before any cancel, so each task and stream hears its cancellation before
    // close waits on any of them.
    std::vector<platform::Task<bool>> sends;
    for (auto& [kind, task] : sendTasks_) {
        sends.push_back(task);
    }
    std::vector<platform::Task<void>> others;
    for (auto& [kind, task] : receiveTasks_) {
        others.push_back(task);
    }
    if (videoConfigurationTask_) {
        others.push_back(*videoConfigurationTask_);
    }
    for (auto& [identifier, task] : applicationTasks_) {
        others.push_back(task);
    }
    if (audioStateTask_) {
        others.push_back(*audioStateTask_);
    }
    for (auto& [kind, task] : deliveryTasks_) {
        others.push_back(task);
    }
    std::vector<QUICTransferStream> streams;
    for (auto& [kind, sending] : sendingStreams_) {
        streams.push_back(sending.stream);
    }
    for (auto& [kind, receiving] : receivingStreams_) {
        streams.push_back(receiving);
    }
    for (auto& task : sends) {
        task.cancel();
    }
    for (auto& task : others) {
        task.cancel();
    }
    for (auto& stream : streams) {
        stream.cancel();
    }
    {
        // Moving the map out and then clearing it leaves the field empty while each surface closes
        // in a task of its own; all of them are started before any is awaited.
        auto surfaces = std::move(pulledWindowSurfaces_);
        pulledWindowSurfaces_.clear();
        std::vector<platform::Task<void>> closing;
        for (auto& [identifier, surface] : surfaces) {
            auto body = [](std::shared_ptr<PulledWindowMediaSurface> surface) -> asio::awaitable<void> {
                co_await surface->close();
            }(surface);
            closing.push_back(platform::Task<void>::start(executor_, std::move(body)));
        }
        for (auto& task : closing) {
            auto awaited = awaitTaskQuietly(task);
            co_await std::move(awaited);
        }
    }
    pulledWindowHandlers_.reset();
    // The local copy keeps the lane alive across the suspension.
    if (auto lane = videoDatagrams_) {
        co_await lane->close();
    }
    if (auto lane = audioDatagrams_) {
        co_await lane->close();
    }
    for (auto& task : sends) {
        {
            auto awaited = awaitTaskQuietly(task);
            co_await std::move(awaited);
        }
    }
    for (auto& task : others) {
        {
            auto awaited = awaitTaskQuietly(task);
            co_await std::move(awaited);
        }
    }
    // Streams finish only after every task that used them has ended.
    for (auto& stream : streams) {
        co_await stream.finish();
    }
    sendingStreams_.clear();
    receivingStreams_.clear();
    receiveTasks_.clear();
    sendTasks_.clear();
    handlers_.reset();
    videoDatagrams_.reset();
    videoConfigurationTask_.reset();
    pendingVideoConfiguration_.reset();
    deliveryTasks_.clear();
    applicationTasks_.clear();
    applicationTaskIdentifiers_.clear();
    audioDatagrams_.reset();
    audioStateTask_.reset();
    pendingAudioStreaming_.reset();
    // A failure here is swallowed, so that didClose_ is still set.
    try {
        configuration_.registry.closeSession(generation);
    } catch (...) {
    }
    // Unlike isClosed_, which is set as closing starts, this is set only once the close has ended.
    didClose_ = true;
}
}  // namespace kestrand
