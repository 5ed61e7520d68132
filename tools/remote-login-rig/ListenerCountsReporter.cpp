/*
 * Sums what the host's QUIC listeners counted and keeps the total in a `HostListenerCounts` file.
 * `watch` records a listener and starts ticking if no tick is pending. Each tick refreshes every
 * live listener's last reading, folds the ended ones into `ended_`, writes the total, and re-arms
 * the timer only while some listener remains. The timer callback holds only a weak pointer, so
 * dropping the reporter ends the ticks.
 */
#include "tools/remote-login-rig/ListenerCountsReporter.hpp"

#include <unistd.h>

#include <algorithm>

#include "tools/remote-login-rig/HostListenerCounts.hpp"

namespace remotelogin {
namespace {

void add(platform::QuicListener::Statistics& total, const platform::QuicListener::Statistics& more) {
    total.retriesSent += more.retriesSent;
    total.invalidTokensRefused += more.invalidTokensRefused;
    total.spentTokensRefused += more.spentTokensRefused;
    total.connectionsAccepted += more.connectionsAccepted;
}

}  // namespace

std::shared_ptr<ListenerCountsReporter> ListenerCountsReporter::make(asio::any_io_executor executor,
                                                                     std::filesystem::path directory,
                                                                     std::chrono::milliseconds period) {
    return std::shared_ptr<ListenerCountsReporter>(
        new ListenerCountsReporter(std::move(executor), std::move(directory), period));
}

void ListenerCountsReporter::watch(std::shared_ptr<platform::QuicListener> listener) {
    // The first reading is taken now, so a listener that is gone by the first tick still adds what
    // it had counted.
    running_.push_back({listener, listener->statistics()});
    ++listeners_;
    if (!ticking_) {
        // `tick` writes at once, so a new listener shows in the file without waiting a period.
        tick();
    }
}

void ListenerCountsReporter::tick() {
    using Kind = platform::QuicListener::State::Kind;
    for (auto& watched : running_) {
        const auto listener = watched.listener.lock();
        if (listener) {
            watched.lastRead = listener->statistics();
        }
        // A cancelled or failed listener counts nothing more.
        if (!listener || listener->state().kind == Kind::cancelled ||
            listener->state().kind == Kind::failed) {
            // A listener that is gone adds its previous reading; a cancelled or failed one adds
            // the reading just taken.
            add(ended_, watched.lastRead);
            watched.listener.reset();
        }
    }
    // Resetting the weak pointer above makes it count as expired, so the listeners folded into
    // `ended_` leave `running_` here.
    std::erase_if(running_, [](const Watched& watched) { return watched.listener.expired(); });
    write();
    // The write above happens before ticking stops, so the file holds the final totals after the
    // last listener ends.
    ticking_ = !running_.empty();
    if (!ticking_) {
        return;
    }
    timer_.expires_after(period_);
    timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
        if (auto self = weak.lock(); self && !error) {
            self->tick();
        }
    });
}

void ListenerCountsReporter::write() {
    platform::QuicListener::Statistics total = ended_;
    for (const auto& watched : running_) {
        add(total, watched.lastRead);
    }
    HostListenerCounts counts;
    counts.retriesSent = total.retriesSent;
    counts.invalidTokensRefused = total.invalidTokensRefused;
    counts.spentTokensRefused = total.spentTokensRefused;
    counts.connectionsAccepted = total.connectionsAccepted;
    counts.listeners = listeners_;
    // The process id lets a reader tell apart the counts of a restarted program, which begin again
    // from zero.
    counts.processId = ::getpid();
    counts.writtenAtNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
    counts.writeTo(directory_);
}

}  // namespace remotelogin
