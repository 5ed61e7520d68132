/*
 * Runs Avahi's client on an Asio executor and publishes DNS-SD services through it. The AvahiPoll
 * table filled in by the constructor turns Avahi's watches into descriptor waits and its timeouts
 * into steady timers. Each watch and timeout keeps shared state with an epoch counter and a dead
 * flag, so stale or late completions do nothing. registerService creates the client on first use
 * and makes one AvahiRegistration per request. Each registration owns an entry group and sits in
 * the shared registrations set, through which clientCallback suspends, refills or drops it.
 * Replies are posted back through the executor.
 */
#include "platform/dnssd/AvahiDnssdService.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <set>
#include <vector>

// Avahi's poll API names these incomplete types; they are defined here, on Asio.
struct AvahiWatch {
    struct State;
    // The state is shared with every pending wait's handler, so a completion arriving after
    // watchFree has deleted the AvahiWatch still touches live memory and sees dead set.
    std::shared_ptr<State> state;
};

struct AvahiTimeout {
    struct State;
    std::shared_ptr<State> state;
};

struct AvahiWatch::State {
    asio::posix::stream_descriptor descriptor;
    AvahiWatchEvent events = static_cast<AvahiWatchEvent>(0);
    // The direction whose callback ran most recently; watch_get_events answers with it.
    AvahiWatchEvent lastEvent = static_cast<AvahiWatchEvent>(0);
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    // Handed back to Avahi as the watch pointer in each callback.
    AvahiWatch* owner = nullptr;
    // Bumped by every watchUpdate; a handler armed under an older epoch returns without calling
    // Avahi.
    std::uint64_t epoch = 0;
    bool dead = false;
    State(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
};

struct AvahiTimeout::State {
    asio::steady_timer timer;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    // Handed back to Avahi as the timeout pointer when it fires.
    AvahiTimeout* owner = nullptr;
    std::uint64_t epoch = 0;
    bool dead = false;
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
};

namespace platform {

struct AvahiDnssdService::State {
    asio::any_io_executor executor;
    AvahiPoll poll{};
    AvahiClient* client = nullptr;
    // Registrations add themselves in their constructor and remove themselves in their destructor;
    // clientCallback walks this set on client state changes.
    std::set<class AvahiRegistration*> registrations;

    // This runs when the last shared owner lets go, which may be a registration that outlives the
    // service object.
    ~State() {
        if (client != nullptr)
            avahi_client_free(client);
    }
};

namespace {

// Only these four DnssdService codes ever come out; every Avahi code not listed becomes
// unknownError.
std::int32_t mapError(int error) {
    switch (error) {
        case AVAHI_OK:
            return DnssdService::noError;
        case AVAHI_ERR_NO_DAEMON:
        case AVAHI_ERR_DISCONNECTED:
        case AVAHI_ERR_DBUS_ERROR:
            return DnssdService::serviceNotRunning;
        case AVAHI_ERR_INVALID_SERVICE_NAME:
        case AVAHI_ERR_INVALID_SERVICE_TYPE:
        case AVAHI_ERR_INVALID_PORT:
        case AVAHI_ERR_INVALID_RECORD:
        case AVAHI_ERR_INVALID_INTERFACE:
            return DnssdService::badParameter;
        default:
            return DnssdService::unknownError;
    }
}

asio::any_io_executor executorOf(const AvahiPoll* api) {
    // The poll's userdata is the service State, set by the constructor.
    return static_cast<AvahiDnssdService::State*>(api->userdata)->executor;
}

// Each direction is its own one-shot wait, because an Asio wait completes once. The handler
// re-arms after the callback only while that direction is still wanted and the epoch it was armed
// under is current.
void armWatch(const std::shared_ptr<AvahiWatch::State>& state, AvahiWatchEvent event) {
    const auto wait = event == AVAHI_WATCH_IN ? asio::posix::stream_descriptor::wait_read
                                              : asio::posix::stream_descriptor::wait_write;
    state->descriptor.async_wait(wait, [state, event, epoch = state->epoch](const std::error_code& error) {
        if (error || state->dead || state->epoch != epoch)
            return;
        state->lastEvent = event;
        state->callback(state->owner, state->descriptor.native_handle(), event, state->userdata);
        // The callback may have changed or freed the watch; the epoch tells.
        if (!state->dead && state->epoch == epoch && (state->events & event) != 0)
            armWatch(state, event);
    });
}

// The epoch is bumped before cancel, so the cancelled waits and any completion already queued
// return silently. A fresh wait is then armed per requested direction; events of 0 leaves the
// watch idle.
void watchUpdate(AvahiWatch* watch, AvahiWatchEvent events) {
    auto& state = watch->state;
    ++state->epoch;
    state->descriptor.cancel();
    state->events = events;
    if ((events & AVAHI_WATCH_IN) != 0)
        armWatch(state, AVAHI_WATCH_IN);
    if ((events & AVAHI_WATCH_OUT) != 0)
        armWatch(state, AVAHI_WATCH_OUT);
}

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void* userdata) {
    // The handle is a plain heap object because Avahi holds it and gives it back through
    // watchFree.
    auto* watch = new AvahiWatch;
    watch->state = std::make_shared<AvahiWatch::State>(executorOf(api), fd);
    watch->state->callback = callback;
    watch->state->userdata = userdata;
    watch->state->owner = watch;
    watchUpdate(watch, events);
    return watch;
}

AvahiWatchEvent watchGetEvents(AvahiWatch* watch) {
    return watch->state->lastEvent;
}

void watchFree(AvahiWatch* watch) {
    // dead is set before cancel so that handlers still queued skip the callback. release means the
    // fd is not closed when the last handler finally drops the state.
    watch->state->dead = true;
    watch->state->descriptor.cancel();
    (void)watch->state->descriptor.release();  // the descriptor belongs to Avahi
    delete watch;
}

// A null time only disarms the timer. avahi_age tells how far `when` lies in the past, in
// microseconds, so a due or overdue time fires at once. For example, a time 2 ms ahead gives an
// age of -2000 and a 2000 µs delay.
void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* when) {
    auto& state = timeout->state;
    ++state->epoch;
    state->timer.cancel();
    if (when == nullptr)
        return;
    const AvahiUsec age = avahi_age(when);
    const auto delay = std::chrono::microseconds(age >= 0 ? 0 : -age);
    state->timer.expires_after(delay);
    // The wait fires once; Avahi asks for another through timeoutUpdate.
    state->timer.async_wait([state, epoch = state->epoch](const std::error_code& error) {
        if (error || state->dead || state->epoch != epoch)
            return;
        state->callback(state->owner, state->userdata);
    });
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* when, AvahiTimeoutCallback callback,
                         void* userdata) {
    auto* timeout = new AvahiTimeout;
    timeout->state = std::make_shared<AvahiTimeout::State>(executorOf(api));
    timeout->state->callback = callback;
    timeout->state->userdata = userdata;
    timeout->state->owner = timeout;
    timeoutUpdate(timeout, when);
    return timeout;
}

void timeoutFree(AvahiTimeout* timeout) {
    // As with watches, dead makes any completion already queued skip the callback once the handle
    // is deleted.
    timeout->state->dead = true;
    timeout->state->timer.cancel();
    delete timeout;
}

}  // namespace

// One registration: an entry group that is re-added after a collision or a daemon restart.
class AvahiRegistration final : public DnssdServiceReference {
public:
    // The registration joins the service's set at construction, so client state changes reach it
    // from then on; a failed publish in registerService destroys it again at once.
    AvahiRegistration(std::shared_ptr<AvahiDnssdService::State> service, DnssdRegistrationRequest request,
                      DnssdService::Reply reply)
        : service_(std::move(service)),
          request_(std::move(request)),
          reply_(std::move(reply)),
          name_(request_.name),
          alive_(std::make_shared<bool>(true)) {
        service_->registrations.insert(this);
    }

    // alive_ is cleared first, so a reply already posted but not yet run is dropped, as the
    // reference promises.
    ~AvahiRegistration() override {
        *alive_ = false;
        service_->registrations.erase(this);
        dropGroup();
    }

    // Creates, fills and commits the group; answers an error code on failure.
    std::int32_t publish(AvahiClient* client) {
        // Any earlier group is freed first, so republishing never leaves a second group behind.
        dropGroup();
        // `this` is the group's userdata, so the group has to be freed before this object goes,
        // which the destructor does through dropGroup.
        group_ = avahi_entry_group_new(client, &AvahiRegistration::groupCallback, this);
        if (group_ == nullptr)
            return mapError(avahi_client_errno(client));
        return fillAndCommit();
    }

    void dropGroup() {
        if (group_ != nullptr) {
            avahi_entry_group_free(group_);
            group_ = nullptr;
        }
    }

    // The daemon went away or the client failed: the registration is gone.
    void lost(std::int32_t error) {
        // Once the group is freed, resume does nothing for this registration; the owner hears (0,
        // error).
        dropGroup();
        deliver(0, error);
    }

    // Resetting withdraws the entries but keeps the group, so resume can refill it once the client
    // is running again.
    void suspend() {
        if (group_ != nullptr)
            avahi_entry_group_reset(group_);
    }

    // Only a group emptied by suspend is refilled; one still holding its entries is left alone. A
    // registration without a group, after lost, stays gone.
    void resume(AvahiClient* client) {
        if (group_ == nullptr)
            return;
        const std::int32_t error =
            group_ != nullptr && avahi_entry_group_is_empty(group_) ? fillAndCommit() : 0;
        if (error != 0)
            lost(error);
        (void)client;
    }

private:
    // The text record is RFC 6763 length-prefixed strings, where each length byte counts the bytes
    // after it. For example, 03 'a' '=' '1' 00 gives "a=1" followed by an empty string. A length
    // that runs past the end frees the partial list and answers badParameter.
    std::int32_t fillAndCommit() {
        AvahiStringList* text = nullptr;
        const auto& bytes = request_.textRecord;
        std::size_t position = 0;
        while (position < bytes.size()) {
            const std::size_t length = bytes[position];
            if (position + 1 + length > bytes.size()) {
                avahi_string_list_free(text);
                return DnssdService::badParameter;
            }
            text = avahi_string_list_add_arbitrary(text, bytes.data() + position + 1, length);
            position += 1 + length;
        }
        // Each add puts the new string at the head of the list, so the list is reversed to restore
        // the record's order.
        text = avahi_string_list_reverse(text);
        // The same service on each interface asked for, in one group, so that it stands or falls
        // as one registration.
        std::vector<AvahiIfIndex> interfaces;
        for (const auto index : request_.interfaceIndexes) {
            interfaces.push_back(static_cast<AvahiIfIndex>(index));
        }
        // An empty interface list means a single entry on every interface.
        if (interfaces.empty()) {
            interfaces.push_back(AVAHI_IF_UNSPEC);
        }
        // The first failing interface stops the loop, and the commit is skipped.
        int result = AVAHI_OK;
        for (const auto interface : interfaces) {
            result = avahi_entry_group_add_service_strlst(
                group_, interface, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), name_.c_str(),
                request_.serviceType.c_str(), nullptr, nullptr, request_.port, text);
            if (result != AVAHI_OK) {
                break;
            }
        }
        // The list is freed on both outcomes of the loop.
        avahi_string_list_free(text);
        if (result == AVAHI_OK)
            result = avahi_entry_group_commit(group_);
        return mapError(result);
    }

    // Replies go through the executor, so an owner that withdraws in its reply never frees the
    // group inside Avahi's own callback.
    void deliver(std::uint32_t flags, std::int32_t error) {
        // The reply is copied into the task and alive_ is held only weakly, so destroying the
        // registration before the task runs turns the reply into a no-op.
        asio::post(service_->executor, [alive = std::weak_ptr<bool>(alive_), reply = reply_, flags, error] {
            const auto flag = alive.lock();
            if (flag && *flag)
                reply(flags, error);
        });
    }

    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<AvahiRegistration*>(userdata);
        // Callbacks for a group other than the current one are ignored. While group_ is still
        // null, such as before avahi_entry_group_new has returned, any group passes.
        if (self->group_ != nullptr && group != self->group_)
            return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self->deliver(DnssdService::addFlag, DnssdService::noError);
                break;
            case AVAHI_ENTRY_GROUP_COLLISION: {
                // Another host has the name: take the next alternative, as DNS-SD renames itself.
                char* alternative = avahi_alternative_service_name(self->name_.c_str());
                // name_ keeps the alternative, so later refills after a suspend use the new name
                // too; request_.name stays as the owner gave it.
                self->name_ = alternative;
                avahi_free(alternative);
                avahi_entry_group_reset(group);
                if (const auto error = self->fillAndCommit(); error != 0)
                    self->lost(error);
                break;
            }
            case AVAHI_ENTRY_GROUP_FAILURE:
                // A failed group is kept; the owner hears the mapped client error without the add
                // flag.
                self->deliver(0, mapError(avahi_client_errno(avahi_entry_group_get_client(group))));
                break;
            default:
                break;
        }
    }

    std::shared_ptr<AvahiDnssdService::State> service_;
    DnssdRegistrationRequest request_;
    DnssdService::Reply reply_;
    std::string name_;
    AvahiEntryGroup* group_ = nullptr;
    std::shared_ptr<bool> alive_;
};

namespace {

void clientCallback(AvahiClient* client, AvahiClientState clientState, void* userdata) {
    auto* state = static_cast<AvahiDnssdService::State*>(userdata);
    // The loop runs over a copy, so registrations may join or leave the set during the calls
    // without breaking it.
    const std::vector<AvahiRegistration*> registrations(state->registrations.begin(),
                                                        state->registrations.end());
    switch (clientState) {
        case AVAHI_CLIENT_S_RUNNING:
            for (auto* registration : registrations)
                registration->resume(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            for (auto* registration : registrations)
                registration->suspend();
            break;
        // Both states free every group and tell each owner serviceNotRunning; a later
        // registerService makes a new client if this one has failed.
        case AVAHI_CLIENT_FAILURE:
        case AVAHI_CLIENT_CONNECTING:
            for (auto* registration : registrations)
                registration->lost(DnssdService::serviceNotRunning);
            break;
    }
}

}  // namespace

AvahiDnssdService::AvahiDnssdService(asio::any_io_executor executor) : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    // A raw pointer is enough here, because State frees the client that uses this poll in its own
    // destructor.
    state_->poll.userdata = state_.get();
    state_->poll.watch_new = watchNew;
    state_->poll.watch_update = watchUpdate;
    state_->poll.watch_get_events = watchGetEvents;
    state_->poll.watch_free = watchFree;
    state_->poll.timeout_new = timeoutNew;
    state_->poll.timeout_update = timeoutUpdate;
    state_->poll.timeout_free = timeoutFree;
}

AvahiDnssdService::~AvahiDnssdService() = default;

std::int32_t AvahiDnssdService::registerService(const DnssdRegistrationRequest& request, Reply reply,
                                                std::unique_ptr<DnssdServiceReference>& reference) {
    // reference is cleared at once, so every error return leaves it empty.
    reference.reset();
    // A failed client is freed and replaced rather than reused.
    if (state_->client != nullptr && avahi_client_get_state(state_->client) == AVAHI_CLIENT_FAILURE) {
        avahi_client_free(state_->client);
        state_->client = nullptr;
    }
    if (state_->client == nullptr) {
        int error = 0;
        // Without a daemon the client waits for one instead of failing; registrations are refused
        // until it is running.
        state_->client =
            avahi_client_new(&state_->poll, AVAHI_CLIENT_NO_FAIL, clientCallback, state_.get(), &error);
        if (state_->client == nullptr)
            return mapError(error);
    }
    // A client still connecting or registering its host name refuses the request rather than
    // queueing it.
    if (avahi_client_get_state(state_->client) != AVAHI_CLIENT_S_RUNNING)
        return serviceNotRunning;
    auto registration = std::make_unique<AvahiRegistration>(state_, request, std::move(reply));
    // On failure the registration is destroyed here, leaving the set and freeing any group it
    // made.
    if (const auto error = registration->publish(state_->client); error != noError)
        return error;
    reference = std::move(registration);
    return noError;
}

}  // namespace platform
