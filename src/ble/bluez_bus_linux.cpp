// The bus thread: its event loop, the asynchronous method calls, and the
// signals that keep the copy of BlueZ's object tree current.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "ble/bluez_bus.h"

using namespace blePlatform;

namespace bluez {

namespace {

const char* const bluezService = "org.bluez";
// A caller waits this much longer than its call's own limit, in case the bus
// thread itself is slow to hand over the answer.
constexpr std::chrono::milliseconds handOverMargin{2000};

// sd-bus takes its time-outs in microseconds: a limit of 2000 ms becomes 2000000.
uint64_t microseconds(std::chrono::milliseconds duration) { return uint64_t(duration.count()) * 1000u; }

// Uses the clock and unit of sd_bus_get_timeout's absolute deadline, so that run() can subtract
// one from the other.
uint64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

}  // namespace

// Shared by the waiting caller and the bus thread, so that a caller who gives up leaves a valid
// object for a late answer. The fields above the mutex are filled before the call is queued and
// only read afterwards.
struct BluezBus::PendingCall {
    BluezBus* owner = nullptr;
    std::string path;
    // Both names are kept as bare pointers, so the strings must outlive the call even after its
    // caller has stopped waiting; string literals do.
    const char* interface = nullptr;
    const char* member = nullptr;
    ArgumentWriter arguments;
    uint64_t timeoutUsec = 0;
    bool readsObjects = false;  // the answer is the object tree, for the copy

    std::mutex mutex;  // guards the rest
    std::condition_variable done;
    bool finished = false;
    CallResult result;

    // The first outcome wins and later ones are dropped. Since `finished` is set under the mutex,
    // a caller that starts waiting after the answer still sees it.
    void finish(CallResult outcome) {
        std::lock_guard<std::mutex> lock(mutex);
        if (finished) return;
        result = std::move(outcome);
        finished = true;
        done.notify_all();
    }
};

std::string CallResult::describe() const {
    switch (outcome) {
        case Outcome::Ok: return "Ok";
        case Outcome::TimedOut: return "timed out";
        case Outcome::NoBus: return "no bus";
        case Outcome::Error: break;
    }
    // Only an Error gets here: the name "send" with the message "Invalid argument" reads "send:
    // Invalid argument".
    return errorName + ": " + errorMessage;
}

std::shared_ptr<BluezBus> BluezBus::open(const std::string& address, std::chrono::milliseconds limit) {
    sd_bus* connection = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_system(&connection);
    } else {
        // A hand-made connection must be told that it talks to a bus, so that it greets the bus
        // daemon on start; sd_bus_open_system does this itself.
        r = sd_bus_new(&connection);
        if (r >= 0) r = sd_bus_set_address(connection, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(connection, 1);
        if (r >= 0) r = sd_bus_start(connection);
    }
    if (r >= 0) r = sd_bus_set_method_call_timeout(connection, microseconds(limit));
    if (r < 0) {
        // The connection may still be null here when creating it failed; sd-bus accepts that.
        sd_bus_flush_close_unref(connection);
        throw PlatformError(std::string("cannot reach the system bus: ") + std::strerror(-r));
    }
    // From here on the object owns the connection, so a throw below closes it through the
    // destructor, which copes with a thread that was never started.
    std::shared_ptr<BluezBus> self(new BluezBus(connection));
    // Until the thread runs, this thread owns the connection; the matches
    // are set up with blocking calls bounded by the call time-out above.
    BluezBus* raw = self.get();
    const char* properties = "org.freedesktop.DBus.Properties";
    const char* manager = "org.freedesktop.DBus.ObjectManager";
    r = sd_bus_match_signal(connection, nullptr, bluezService, nullptr, properties, "PropertiesChanged",
                            &BluezBus::onPropertiesChanged, raw);
    if (r >= 0)
        r = sd_bus_match_signal(connection, nullptr, bluezService, nullptr, manager, "InterfacesAdded",
                                &BluezBus::onInterfacesAdded, raw);
    if (r >= 0)
        r = sd_bus_match_signal(connection, nullptr, bluezService, nullptr, manager, "InterfacesRemoved",
                                &BluezBus::onInterfacesRemoved, raw);
    // Ownership changes are announced by the bus daemon, not by BlueZ, hence the other sender; the
    // arg0 filter keeps out the changes of other names.
    if (r >= 0)
        r = sd_bus_add_match(connection, nullptr,
                             "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                             "member='NameOwnerChanged',arg0='org.bluez'",
                             &BluezBus::onNameOwnerChanged, raw);
    if (r < 0) throw PlatformError(std::string("cannot subscribe to BlueZ signals: ") + std::strerror(-r));
    // The thread gets the raw pointer: holding a shared_ptr, it would keep the object alive and
    // the destructor that stops it would never run.
    self->thread = std::thread(&BluezBus::run, raw);
    return self;
}

// The eventfd is non-blocking so that draining an empty counter in run() returns at once instead
// of stalling the bus.
BluezBus::BluezBus(sd_bus* connection) : bus(connection), wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The order matters: the bus thread is joined first, which makes `inFlight` and the connection
// free to touch here, then the dispatcher is stopped, as its tasks hold `this`. Calls still open
// end as NoBus, so their callers wake up.
BluezBus::~BluezBus() {
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        closing = true;
    }
    uint64_t one = 1;
    if (write(wakeFd, &one, sizeof one) < 0) {
        // The thread still sees `closing` at its next wake-up.
    }
    if (thread.joinable()) thread.join();
    dispatcher.shutdown();
    for (auto& [raw, call] : inFlight) call->finish(CallResult{});
    inFlight.clear();
    for (auto& call : tasks) call->finish(CallResult{});
    sd_bus_flush_close_unref(bus);
    close(wakeFd);
}

// `lost` is never reset, so a false answer is final. BlueZ leaving the bus does not count: the
// connection itself is still up then.
bool BluezBus::alive() { return !lost.load(); }

// Queues the call, wakes the bus thread and sleeps until finish() is called by onReply, startCall,
// lose or the destructor. The bus thread must not call this itself, as it would wait for its own
// work.
CallResult BluezBus::call(const std::string& path, const char* interface, const char* member, ArgumentWriter arguments,
                          std::chrono::milliseconds limit) {
    auto pending = std::make_shared<PendingCall>();
    pending->owner = this;
    pending->path = path;
    pending->interface = interface;
    pending->member = member;
    pending->arguments = std::move(arguments);
    pending->timeoutUsec = microseconds(limit);
    // Decided by the member name alone; a good answer then replaces the copy of the tree before
    // the caller wakes.
    pending->readsObjects = std::strcmp(member, "GetManagedObjects") == 0;
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        // lose() sets `lost` and empties the queue under this same mutex, so a call is either
        // refused here or finished there, and none is stranded in between.
        if (lost || closing) return CallResult{};
        tasks.push_back(pending);
    }
    uint64_t one = 1;
    if (write(wakeFd, &one, sizeof one) < 0) {
        // A full counter still wakes the thread.
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    // With a limit of 5000 ms the caller waits up to 7000 ms, so sd-bus's own time-out normally
    // comes first. Giving up here does not cancel the call; a later answer lands in the shared
    // object unread.
    if (!pending->done.wait_for(lock, limit + handOverMargin, [&] { return pending->finished; })) {
        CallResult late;
        late.outcome = CallResult::Outcome::TimedOut;
        return late;
    }
    return pending->result;
}

// When this returns Ok the copy is already replaced, because onReply stores the tree before it
// finishes the call.
CallResult BluezBus::refreshObjects(std::chrono::milliseconds limit) {
    return call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr, limit);
}

// Hands out a full copy, which can be walked without a lock while signals go on editing the cache.
// Two calls in a row may therefore differ.
ObjectTree BluezBus::objects() {
    std::lock_guard<std::mutex> lock(cacheMutex);
    return cache;
}

// `ready` runs with `cacheMutex` held, so it must judge by the tree it is given and not call
// objects(). The deadline is fixed up front, so unrelated changes that wake the wait do not
// prolong it.
bool BluezBus::waitFor(const std::function<bool(const ObjectTree&)>& ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(cacheMutex);
    for (;;) {
        if (ready(cache)) return true;
        // lose() sets `lost` before it clears the tree and notifies, so a waiter woken by that
        // finds it set.
        if (lost) return false;
        // The tree may have changed just as time ran out, so it is judged once more.
        if (cacheChanged.wait_until(lock, deadline) == std::cv_status::timeout) return ready(cache);
    }
}

// Takes the lock that is held while listeners run: it waits for a running one to end, and would
// deadlock if called from one. Tokens count up from 1 and are not reused.
EventToken BluezBus::addListener(Listener listener) {
    std::lock_guard<std::mutex> lock(listenersMutex);
    EventToken token = nextToken++;
    listeners.emplace(token, std::move(listener));
    return token;
}

// Waiting for the lock is what keeps the promise that the listener is finished on return. An
// unknown token is ignored.
void BluezBus::removeListener(EventToken token) {
    std::lock_guard<std::mutex> lock(listenersMutex);
    listeners.erase(token);
}

// Holding the lock keeps the task apart from listeners and from changes to their list; in turn the
// task must not add or remove listeners.
void BluezBus::dispatch(std::function<void()> task) {
    dispatcher.post([this, task = std::move(task)] {
        std::lock_guard<std::mutex> lock(listenersMutex);
        task();
    });
}

void BluezBus::publish(BusEvent event) {
    dispatcher.post([this, event = std::move(event)] {
        std::lock_guard<std::mutex> lock(listenersMutex);
        // Goes by the list at delivery time, not at posting: a listener added in between hears the
        // event, one removed in between does not.
        for (auto& [token, listener] : listeners) {
            try {
                listener(event);
            } catch (...) {
                // One failing listener does not keep the event from the others.
            }
        }
    });
}

// Each round sends the queued calls, lets sd-bus do one step and sleeps only when it has nothing
// left to do.
void BluezBus::run() {
    for (;;) {
        std::deque<std::shared_ptr<PendingCall>> batch;
        {
            std::lock_guard<std::mutex> lock(tasksMutex);
            if (closing) return;
            // Taking the whole queue at once lets the calls start without the mutex, so argument
            // writers do not block callers that are queueing.
            batch.swap(tasks);
        }
        for (auto& pending : batch) startCall(pending);
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return lose();
        // sd-bus may hold further messages it has already read from the socket, which poll would
        // not report; keep processing until it answers 0.
        if (r > 0) continue;
        int events = sd_bus_get_events(bus);
        if (events < 0) return lose();
        uint64_t until = UINT64_MAX;
        sd_bus_get_timeout(bus, &until);
        int waitMs = -1;
        if (until != UINT64_MAX) {
            uint64_t now = monotonicMicroseconds();
            // Rounded up, so as not to wake before the deadline: 1500 microseconds left give (1500
            // + 999) / 1000 = 2 ms. A deadline already past gives 0, and none at all leaves -1, an
            // unlimited wait.
            waitMs = until > now ? int((until - now + 999) / 1000) : 0;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), short(events), 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, waitMs) < 0 && errno != EINTR) return lose();
        // One read resets the counter however many writes it has summed up; left undrained, poll
        // would return at once each time.
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            if (read(wakeFd, &count, sizeof count) < 0) {
                // Nothing to drain.
            }
        }
    }
}

// The first step that fails skips the rest and finishes the call at once with the error name
// "send", without entering it in `inFlight`.
void BluezBus::startCall(const std::shared_ptr<PendingCall>& pending) {
    sd_bus_message* message = nullptr;
    int r = sd_bus_message_new_method_call(bus, &message, bluezService, pending->path.c_str(), pending->interface,
                                           pending->member);
    if (r >= 0 && pending->arguments) r = pending->arguments(message);
    // sd-bus keeps only the raw pointer to the call; the entry in `inFlight` is what keeps it
    // valid until onReply.
    if (r >= 0) r = sd_bus_call_async(bus, nullptr, message, &BluezBus::onReply, pending.get(), pending->timeoutUsec);
    sd_bus_message_unref(message);
    if (r < 0) {
        CallResult failed;
        failed.outcome = CallResult::Outcome::Error;
        failed.errorName = "send";
        failed.errorMessage = std::strerror(-r);
        pending->finish(failed);
        return;
    }
    // Entering it after sending is early enough, as replies are only delivered by sd_bus_process
    // on this same thread.
    inFlight[pending.get()] = pending;
}

int BluezBus::onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<PendingCall*>(userdata);
    BluezBus* self = pending->owner;
    auto found = self->inFlight.find(pending);
    if (found == self->inFlight.end()) return 0;
    // The map's reference goes next and the caller may have dropped its own after timing out, so
    // this one keeps the call alive to the end.
    std::shared_ptr<PendingCall> keep = found->second;
    self->inFlight.erase(found);
    CallResult result;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        result.errorName = error && error->name ? error->name : "";
        result.errorMessage = error && error->message ? error->message : "";
        result.outcome = CallResult::Outcome::Error;
        // sd-bus answers calls that ran out of time, and those still open
        // when the connection closed, with this error of its own.
        if (result.errorName == SD_BUS_ERROR_NO_REPLY)
            result.outcome = sd_bus_is_open(self->bus) > 0 ? CallResult::Outcome::TimedOut : CallResult::Outcome::NoBus;
    } else {
        result.outcome = CallResult::Outcome::Ok;
        if (keep->readsObjects) {
            ObjectTree tree;
            int r = readTree(reply, tree);
            if (r < 0) {
                result.outcome = CallResult::Outcome::Error;
                result.errorName = "reply";
                result.errorMessage = std::string("unreadable object tree: ") + std::strerror(-r);
            } else {
                // The new tree replaces the old one whole and wakes waitFor, but no event is
                // published: listeners do not hear of differences found this way.
                std::lock_guard<std::mutex> lock(self->cacheMutex);
                self->cache = std::move(tree);
                self->cacheChanged.notify_all();
            }
        }
    }
    keep->finish(result);
    return 0;
}

// The bus thread's last act. `lost` is set first so that no new call gets in, then the open calls
// end as NoBus, and the cleared tree wakes the callers of waitFor.
void BluezBus::lose() {
    std::deque<std::shared_ptr<PendingCall>> left;
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        lost = true;
        left.swap(tasks);
    }
    for (auto& pending : left) pending->finish(CallResult{});
    for (auto& [raw, pending] : inFlight) pending->finish(CallResult{});
    inFlight.clear();
    BusEvent event;
    event.kind = BusEvent::Kind::BusLost;
    change(std::move(event), [](ObjectTree& tree, const BusEvent&) { tree.clear(); });
}

// The edit comes before the event is published, so a listener that reads objects() sees this
// change already applied, and perhaps later ones too.
void BluezBus::change(BusEvent event, const std::function<void(ObjectTree&, const BusEvent&)>& edit) {
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        edit(cache, event);
        cacheChanged.notify_all();
    }
    publish(std::move(event));
}

int BluezBus::onPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BluezBus*>(userdata);
    BusEvent event;
    event.kind = BusEvent::Kind::PropertiesChanged;
    event.path = sd_bus_message_get_path(message) ? sd_bus_message_get_path(message) : "";
    const char* interface = nullptr;
    std::vector<std::string> invalidated;
    // The arguments are read in the signal's own order, each reader going on where the last one
    // stopped; a signal that does not parse is dropped whole.
    if (sd_bus_message_read(message, "s", &interface) < 0 || readProperties(message, event.changed) < 0 ||
        readStrings(message, invalidated) < 0)
        return 0;
    event.interface = interface ? interface : "";
    self->change(std::move(event), [&invalidated](ObjectTree& tree, const BusEvent& change) {
        auto object = tree.find(change.path);
        // An object or interface the copy does not know is not created from a partial update, yet
        // the event still goes out to the listeners.
        if (object == tree.end()) return;
        auto properties = object->second.find(change.interface);
        if (properties == object->second.end()) return;
        for (const auto& [name, value] : change.changed) properties->second[name] = value;
        // Invalidated properties come without a new value, so the stale one is removed. The event
        // does not carry their names.
        for (const auto& name : invalidated) properties->second.erase(name);
    });
    return 0;
}

int BluezBus::onInterfacesAdded(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BluezBus*>(userdata);
    BusEvent event;
    event.kind = BusEvent::Kind::InterfacesAdded;
    const char* path = nullptr;
    if (sd_bus_message_read(message, "o", &path) < 0 || readInterfaces(message, event.added) < 0) return 0;
    event.path = path ? path : "";
    self->change(std::move(event), [](ObjectTree& tree, const BusEvent& change) {
        // Replaces the properties of each interface named and leaves the object's other interfaces
        // alone; the object is created when it is new.
        for (const auto& [name, properties] : change.added) tree[change.path][name] = properties;
    });
    return 0;
}

int BluezBus::onInterfacesRemoved(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BluezBus*>(userdata);
    BusEvent event;
    event.kind = BusEvent::Kind::InterfacesRemoved;
    const char* path = nullptr;
    if (sd_bus_message_read(message, "o", &path) < 0 || readStrings(message, event.removed) < 0) return 0;
    event.path = path ? path : "";
    self->change(std::move(event), [](ObjectTree& tree, const BusEvent& change) {
        auto object = tree.find(change.path);
        if (object == tree.end()) return;
        for (const auto& name : change.removed) object->second.erase(name);
        // An object goes only with its last interface; until then the rest of it stays in the
        // copy.
        if (object->second.empty()) tree.erase(object);
    });
    return 0;
}

int BluezBus::onNameOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BluezBus*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    // Only a loss counts: a new owner of "" goes on, while ":1.9" means that BlueZ has started or
    // changed hands and leaves the copy as it is.
    if (!name || std::strcmp(name, bluezService) != 0 || (newOwner && *newOwner)) return 0;
    BusEvent event;
    event.kind = BusEvent::Kind::ServiceGone;
    self->change(std::move(event), [](ObjectTree& tree, const BusEvent&) { tree.clear(); });
    return 0;
}

}  // namespace bluez
