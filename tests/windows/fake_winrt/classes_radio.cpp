// The adapter and the advertisement watcher: while it is started, the
// watcher hears the strap, a lamp and a device without a name in turn, a
// few advertisements a second each.
#include <cstring>

#include "classes.h"
#include "pool.h"
#include "report.h"
#include "strap.h"

namespace fakewinrt {

const char* const adapterClass = "Windows.Devices.Bluetooth.BluetoothAdapter";
// The same text names the class to the factory table and is the key by which scheduleAdvertisement
// finds live watchers through forEachLive.
const char* const watcherClass = "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher";

namespace {

// One turn passes every 100 ms, so with three devices in rotation each is heard about every 300
// ms.
constexpr std::chrono::milliseconds advertisementGap{100};

struct Advertiser {
    UINT64 address;
    const wchar_t* name;
};
// A turn's remainder by the table's length picks the entry: turns 0, 1 and 2 are strap, lamp and
// nameless, and turn 3 is the strap again. AdvertisementObject keeps the name pointer without
// copying the text, so names must be literals or live as long.
constexpr Advertiser advertisers[] = {
    {strapAddress, L"Polar H10 A1B2C3D4"},
    {lampAddress, L"Desk Lamp"},
    {namelessAddress, L""},
};

#define IS(x) sameGuid(iid, x)
// Expands without brackets, so it may stand beside || and before ?:, which binds looser, but an &&
// next to it would group with one term alone. Both macros need a parameter called iid in scope.
#define BASICS IS(iidUnknown) || IS(iidInspectable) || IS(iidAgileObject)

// find casts to the Adapter base before the pointer becomes a void*, because the object has more
// than one base and the caller must get the address of the interface part. The basic interfaces
// yield the same pointer, which keeps the single IUnknown identity COM requires.
class AdapterObject final : public Object, public Adapter {
public:
    AdapterObject() : Object(adapterClass, "default") {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override { return BASICS || IS(iidAdapter) ? static_cast<Adapter*>(this) : nullptr; }
    std::vector<GUID> iids() override { return {iidAdapter}; }

    HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* v) override {
        if (!v) return E_POINTER;
        *v = makeString(L"\\\\?\\USB#VID_0A12&PID_0001#fake#{92383b0e-f90e-4ac9-8d44-8c2d0d0ebda2}");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* v) override { return put(v, 0x001A7DDA7113ULL); }
    // put deduces T from both arguments, so the constant is cast to the type behind the out
    // pointer; a bare 1 would be an int and the deduction would fail.
    HRESULT STDMETHODCALLTYPE get_IsClassicSupported(Bool8* v) override { return put(v, Bool8(1)); }
    HRESULT STDMETHODCALLTYPE get_IsLowEnergySupported(Bool8* v) override { return put(v, Bool8(1)); }
    HRESULT STDMETHODCALLTYPE get_IsPeripheralRoleSupported(Bool8* v) override { return put(v, Bool8(0)); }
    HRESULT STDMETHODCALLTYPE get_IsCentralRoleSupported(Bool8* v) override { return put(v, Bool8(1)); }
    HRESULT STDMETHODCALLTYPE get_IsAdvertisementOffloadSupported(Bool8* v) override { return put(v, Bool8(0)); }
    HRESULT STDMETHODCALLTYPE GetRadioAsync(void**) override { return E_NOTIMPL; }

private:
    template <typename T>
    static HRESULT put(T* out, T value) {
        if (!out) return E_POINTER;
        *out = value;
        return S_OK;
    }
};

class AdvertisementObject final : public Object, public Advertisement {
public:
    explicit AdvertisementObject(const wchar_t* name) : Object("Advertisement", ""), name_(name) {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override {
        return BASICS || IS(iidAdvertisement) ? static_cast<Advertisement*>(this) : nullptr;
    }
    std::vector<GUID> iids() override { return {iidAdvertisement}; }

    // Succeeds with a null reference, meaning the advertisement carries no flags value. The
    // members that answer E_NOTIMPL leave their out pointer untouched.
    HRESULT STDMETHODCALLTYPE get_Flags(void** v) override {
        if (!v) return E_POINTER;
        *v = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Flags(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LocalName(HSTRING* v) override {
        if (!v) return E_POINTER;
        *v = *name_ ? makeString(name_) : nullptr;  // the empty string is the null HSTRING
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_LocalName(HSTRING) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ServiceUuids(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ManufacturerData(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_DataSections(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetManufacturerDataByCompanyId(UINT16, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSectionsByType(BYTE, void**) override { return E_NOTIMPL; }

private:
    const wchar_t* name_;
};

// Owns one AdvertisementObject, made in the constructor and released in the destructor. A handler
// may keep the advertisement after letting these arguments go, since get_Advertisement hands out a
// counted reference.
class ReceivedArgsObject final : public Object, public ReceivedArgs {
public:
    explicit ReceivedArgsObject(const Advertiser& a)
        : Object("BluetoothLEAdvertisementReceivedEventArgs", ""), address_(a.address),
          advertisement_(new AdvertisementObject(a.name)) {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override {
        return BASICS || IS(iidReceivedArgs) ? static_cast<ReceivedArgs*>(this) : nullptr;
    }
    std::vector<GUID> iids() override { return {iidReceivedArgs}; }

    HRESULT STDMETHODCALLTYPE get_RawSignalStrengthInDBm(INT16* v) override {
        if (!v) return E_POINTER;
        *v = -58;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* v) override {
        if (!v) return E_POINTER;
        *v = address_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AdvertisementType(INT32* v) override {
        if (!v) return E_POINTER;
        *v = 0;  // connectable, undirected
        return S_OK;
    }
    // WinRT times count 100 ns ticks from 1601, so the microseconds are multiplied by 10 and the
    // ticks between 1601 and 1970 are added. One second after the Unix epoch, 1000000
    // microseconds, becomes 116444736010000000.
    HRESULT STDMETHODCALLTYPE get_Timestamp(INT64* v) override {
        if (!v) return E_POINTER;
        *v = unixMicros() * 10 + 116444736000000000LL;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Advertisement(void** v) override {
        if (!v) return E_POINTER;
        // This reference is for the caller, who must release it; the one behind advertisement_
        // stays with this object.
        advertisement_->addRef();
        *v = static_cast<Advertisement*>(advertisement_);
        return S_OK;
    }

private:
    ~ReceivedArgsObject() override { advertisement_->release(); }
    UINT64 address_;
    AdvertisementObject* advertisement_;
};

class StoppedArgsObject final : public Object, public StoppedArgs {
public:
    StoppedArgsObject() : Object("BluetoothLEAdvertisementWatcherStoppedEventArgs", "") {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override {
        return BASICS || IS(iidStoppedArgs) ? static_cast<StoppedArgs*>(this) : nullptr;
    }
    std::vector<GUID> iids() override { return {iidStoppedArgs}; }
    HRESULT STDMETHODCALLTYPE get_Error(INT32* v) override {
        if (!v) return E_POINTER;
        *v = 0;
        return S_OK;
    }
};

// Start begins a chain of delayed calls, one per advertisement, and Stop ends it by making its
// generation stale. mutex_ guards status_, mode_ and generation_; the two handler lists have locks
// of their own.
class WatcherObject final : public Object, public Watcher {
public:
    WatcherObject() : Object(watcherClass, "") {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override { return BASICS || IS(iidWatcher) ? static_cast<Watcher*>(this) : nullptr; }
    std::vector<GUID> iids() override { return {iidWatcher}; }
    std::string describe() override {
        // size() takes the handler list's lock while mutex_ is held, so code that holds a list's
        // lock must not ask for mutex_.
        std::lock_guard<std::mutex> lock(mutex_);
        return "status=" + std::to_string(status_) + " received-handlers=" + std::to_string(received_.size());
    }

    HRESULT STDMETHODCALLTYPE get_MinSamplingInterval(INT64* v) override { return zero(v); }
    HRESULT STDMETHODCALLTYPE get_MaxSamplingInterval(INT64* v) override { return zero(v); }
    HRESULT STDMETHODCALLTYPE get_MinOutOfRangeTimeout(INT64* v) override { return zero(v); }
    HRESULT STDMETHODCALLTYPE get_MaxOutOfRangeTimeout(INT64* v) override { return zero(v); }
    HRESULT STDMETHODCALLTYPE get_Status(INT32* v) override {
        if (!v) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        *v = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ScanningMode(INT32* v) override {
        if (!v) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        *v = mode_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ScanningMode(INT32 v) override {
        count("watcher ScanningMode=" + std::to_string(v));
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_SignalStrengthFilter(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_SignalStrengthFilter(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AdvertisementFilter(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AdvertisementFilter(void*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE Start() override {
        count("watcher Start");
        trace("watcher Start");
        unsigned generation;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A second Start while running changes nothing; without this return two chains would
            // run and double the rate.
            if (status_ == watcherStarted) return S_OK;
            status_ = watcherStarted;
            // The new chain carries this number. Start gives 1, Stop raises it to 2 and the next
            // Start gives 3, so a call still pending from generation 1 no longer matches and ends
            // its chain.
            generation = ++generation_;
        }
        // Told after mutex_ is released, because describe takes that mutex to write the watcher's
        // report line.
        reportChanged();
        scheduleAdvertisement(id(), generation, 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        count("watcher Stop");
        trace("watcher Stop");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A watcher that is not running raises no Stopped event, and repeated calls still
            // succeed.
            if (status_ != watcherStarted) return S_OK;
            status_ = watcherStopped;
            ++generation_;
        }
        reportChanged();
        // The closure uses this after Stop has returned, so it needs a reference of its own,
        // released as its last step. Without it the program could free the watcher before the
        // Stopped handlers run.
        addRef();
        runLater(std::chrono::milliseconds(0), [this] {
            // The new object starts with one reference, dropped after the handlers return; a
            // handler that wants to keep the arguments must add its own.
            StoppedArgsObject* args = new StoppedArgsObject;
            stopped_.invoke(static_cast<Watcher*>(this), static_cast<StoppedArgs*>(args));
            args->release();
            release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_Received(EventHandler* h, Token* t) override {
        count("watcher add_Received");
        return received_.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_Received(Token t) override {
        count("watcher remove_Received");
        return received_.remove(t);
    }
    HRESULT STDMETHODCALLTYPE add_Stopped(EventHandler* h, Token* t) override { return stopped_.add(h, t); }
    HRESULT STDMETHODCALLTYPE remove_Stopped(Token t) override { return stopped_.remove(t); }

private:
    static HRESULT zero(INT64* v) {
        if (!v) return E_POINTER;
        *v = 0;
        return S_OK;
    }

    // The watcher is found again by its id, so that a pending
    // advertisement does not keep a released watcher alive.
    static void scheduleAdvertisement(unsigned watcherId, unsigned generation, unsigned turn) {
        // The first advertisement comes 30 ms after Start and later ones follow at the usual gap.
        // The closure copies only the id, generation and turn, since a raw watcher pointer could
        // dangle by the time it runs.
        runLater(turn == 0 ? std::chrono::milliseconds(30) : advertisementGap, [=] {
            bool again = false;
            // forEachLive holds a reference during the visit, so the watcher cannot vanish while
            // its handlers run. If it is already gone, nothing matches, again stays false and the
            // chain ends.
            forEachLive(watcherClass, [&](Object* o) {
                if (o->id() == watcherId) again = static_cast<WatcherObject*>(o)->advertise(generation, turn);
            });
            // The next turn is queued after the handlers have returned, so a slow handler delays
            // the chain and calls within it never overlap.
            if (again) scheduleAdvertisement(watcherId, generation, turn + 1);
        });
    }

    bool advertise(unsigned generation, unsigned turn) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Both values are checked under the lock, which is then released before the handlers
            // run, so that a handler may call Stop or get_Status without deadlock. A Stop from
            // another thread just after the check can therefore still be followed by one
            // advertisement.
            if (generation != generation_ || status_ != watcherStarted) return false;
        }
        const Advertiser& a = advertisers[turn % (sizeof advertisers / sizeof advertisers[0])];
        ReceivedArgsObject* args = new ReceivedArgsObject(a);
        received_.invoke(static_cast<Watcher*>(this), static_cast<ReceivedArgs*>(args));
        args->release();
        count("advertisements");
        // True even if a handler has just called Stop; the next turn then finds the generation
        // changed and ends the chain.
        return true;
    }

    std::mutex mutex_;
    INT32 status_ = watcherCreated;
    INT32 mode_ = 0;  // passive
    // Raised by each Start or Stop that changes the status, and compared for equality alone.
    unsigned generation_ = 0;
    Handlers received_;
    Handlers stopped_;
};

}  // namespace

Object* newAdapter() { return new AdapterObject; }
// The object comes with its first reference, which belongs to the caller.
Object* newWatcher() { return new WatcherObject; }

}  // namespace fakewinrt
