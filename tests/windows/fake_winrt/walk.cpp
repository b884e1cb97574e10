// Walks the connection procedure through combase against the fake classes,
// on its own (no program of ours in between): adapter, a short scan, the
// strap's device, a GATT session, the PMD service and characteristics,
// notifications, the settings request and the start command, two ECG
// frames, then everything closed and released. Prints one line per step
// and exits 1 at the first failure. Proves that the classes are registered
// and that the fake answers the calls the program makes.
#include <roapi.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "abi.h"

using namespace fakewinrt;

namespace {

// Decides the exit code. A failed check only counts here and the walk goes on; main returns early
// just where later steps need the object that is missing.
int failures = 0;

bool check(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++failures;
    return ok;
}

// A delegate of either shape (completion or event): counts its calls and
// keeps the last event's argument bytes.
class Delegate final : public CompletedHandler {
public:
    // Answers any interface with this same object, and takes the reference that the caller will
    // release.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is copied because refs is gone once the object has deleted itself.
        ULONG n = --refs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Invoke(void*, INT32) override {
        // Counted before the event is set, so a thread woken by the event sees the call.
        ++calls;
        SetEvent(done);
        return S_OK;
    }
    // Starts at one for the creator, who gives it up with Release after waiting.
    std::atomic<ULONG> refs{1};
    std::atomic<int> calls{0};
    // Manual reset and initially unset: a completion that comes before the wait starts is still
    // seen by it.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);

private:
    // Private, so the object can only end through Release and cannot be put on the stack.
    ~Delegate() { CloseHandle(done); }
};

// An event handler: Invoke(sender, args) has the same slot as above.
class EventSink final : public EventHandler {
public:
    using Callback = void (*)(EventSink*, void* args);
    explicit EventSink(Callback cb) : callback(cb) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Does not delete at zero. The count is kept so that main can check at the end that it is back
    // to its initial 1.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the stack
    HRESULT STDMETHODCALLTYPE Invoke(void*, void* args) override {
        // The callback stores its data before the call is counted, so once main sees calls reach 2
        // there are two entries to look at.
        callback(this, args);
        ++calls;
        return S_OK;
    }
    Callback callback;
    std::atomic<ULONG> refs{1};
    std::atomic<int> calls{0};
    std::vector<std::wstring> names;
    std::vector<size_t> lengths;
    // Must be initialised before the sink is subscribed if its callback enters it. The sink for
    // control point answers has an empty callback and leaves it unused.
    CRITICAL_SECTION lock;
};

// Blocks until an asynchronous operation completes, for at most five seconds, and hands its result
// object to the caller, who must release it. It uses up the caller's reference to the operation. A
// timeout or a failed GetResults fails the check and normally gives null, but null can also come
// with success, as for the lamp, so callers test the pointer separately.
template <typename T>
T* wait(void* operation, const char* what) {
    auto* op = static_cast<AsyncOperation*>(operation);
    Delegate* d = new Delegate;
    op->put_Completed(d);
    bool done = WaitForSingleObject(d->done, 5000) == WAIT_OBJECT_0;
    // Gives up only the creator's reference; after a timeout the delegate lives on as long as
    // something else still holds one.
    d->Release();
    T* result = nullptr;
    HRESULT hr = done ? op->GetResults(&result) : E_FAIL;
    op->Release();
    check(done && SUCCEEDED(hr), what);
    return result;
}

// Like wait, for operations whose result is a plain number. It returns -1 when no result came, so
// a caller comparing with 0 fails as well.
INT32 waitStatus(void* operation, const char* what) {
    auto* op = static_cast<AsyncOperation*>(operation);
    Delegate* d = new Delegate;
    op->put_Completed(d);
    bool done = WaitForSingleObject(d->done, 5000) == WAIT_OBJECT_0;
    d->Release();
    INT32 status = -1;
    HRESULT hr = done ? op->GetResults(&status) : E_FAIL;
    op->Release();
    check(done && SUCCEEDED(hr), what);
    return status;
}

// Gets a class's activation factory as the interface named by iid. The cast from void* is
// unchecked, so T and iid must belong together. The caller owns the reference; on failure the code
// is printed and the result is null.
template <typename T>
T* factory(const wchar_t* name, const GUID& iid) {
    HSTRING s = nullptr;
    WindowsCreateString(name, UINT32(wcslen(name)), &s);
    void* f = nullptr;
    HRESULT hr = RoGetActivationFactory(s, iid, &f);
    WindowsDeleteString(s);
    if (FAILED(hr)) std::printf("     RoGetActivationFactory: 0x%08lX\n", (unsigned long)hr);
    return static_cast<T*>(f);
}

// Creates an instance and returns it as the interface named by iid, owned by the caller, or null.
// T must match iid here too.
template <typename T>
T* activate(const wchar_t* name, const GUID& iid) {
    HSTRING s = nullptr;
    WindowsCreateString(name, UINT32(wcslen(name)), &s);
    IInspectable* made = nullptr;
    HRESULT hr = RoActivateInstance(s, &made);
    WindowsDeleteString(s);
    if (FAILED(hr) || !made) return nullptr;
    void* out = nullptr;
    made->QueryInterface(iid, &out);
    // The query took its own reference, so the one from activation is given back, whether or not
    // the query succeeded.
    made->Release();
    return static_cast<T*>(out);
}

// Asks the object for another of its interfaces. Success adds a reference that has to be released
// separately from the original one.
template <typename T>
T* as(IUnknown* object, const GUID& iid) {
    void* out = nullptr;
    return SUCCEEDED(object->QueryInterface(iid, &out)) ? static_cast<T*>(out) : nullptr;
}

const GUID pmdService = guid("fb005c80-02e7-f387-1cad-8acd2d8df0c8");
const GUID pmdControl = guid("fb005c81-02e7-f387-1cad-8acd2d8df0c8");
const GUID pmdData = guid("fb005c82-02e7-f387-1cad-8acd2d8df0c8");

// Waits for a GATT query and expects exactly one item. The caller ends up with two references, the
// returned result and the item in *first. With no items *first is not touched, so callers set it
// to null beforehand and test it afterwards.
GattResult* resultWithOne(void* op, const char* what, IUnknown** first) {
    GattResult* r = wait<GattResult>(op, what);
    if (!r) return nullptr;
    INT32 status = -1;
    r->get_Status(&status);
    VectorView* items = nullptr;
    r->get_Items(reinterpret_cast<void**>(&items));
    UINT32 size = 0;
    if (items) items->get_Size(&size);
    check(status == 0 && size == 1, "  ... status Success, one item");
    if (items && size) items->GetAt(0, reinterpret_cast<void**>(first));
    if (items) items->Release();
    return r;
}

}  // namespace

int main() {
    // The multithreaded apartment lets calls arrive on the fake's threads while this one sits in
    // Sleep or a wait without pumping messages.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    auto* adapters = factory<AdapterStatics>(L"Windows.Devices.Bluetooth.BluetoothAdapter", iidAdapterStatics);
    if (!check(adapters != nullptr, "BluetoothAdapter statics")) return 1;
    // Shared by all the asynchronous calls below. Each operation has to be waited for, which also
    // releases it, before the next call overwrites the pointer.
    void* op = nullptr;
    adapters->GetDefaultAsync(&op);
    Adapter* adapter = wait<Adapter>(op, "GetDefaultAsync");
    check(adapter != nullptr, "  ... an adapter");
    if (adapter) adapter->Release();
    adapters->Release();

    auto* watcher = activate<Watcher>(L"Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher", iidWatcher);
    if (!check(watcher != nullptr, "watcher activated")) return 1;
    EventSink seen([](EventSink* self, void* args) {
        auto* a = static_cast<ReceivedArgs*>(args);
        Advertisement* adv = nullptr;
        a->get_Advertisement(reinterpret_cast<void**>(&adv));
        HSTRING name = nullptr;
        adv->get_LocalName(&name);
        UINT32 n = 0;
        const wchar_t* raw = WindowsGetStringRawBuffer(name, &n);
        EnterCriticalSection(&self->lock);
        // The length is passed along, so a device without a name is stored as an empty string,
        // which the loop below looks for.
        self->names.emplace_back(raw ? raw : L"", n);
        LeaveCriticalSection(&self->lock);
        WindowsDeleteString(name);
        adv->Release();
    });
    // Before add_Received, because the callback enters it as soon as an advertisement arrives.
    InitializeCriticalSection(&seen.lock);
    Token token{};
    watcher->put_ScanningMode(1);
    watcher->add_Received(&seen, &token);
    watcher->Start();
    Sleep(800);
    watcher->Stop();
    watcher->remove_Received(token);
    watcher->Release();
    bool strap = false, lamp = false, nameless = false;
    for (const auto& n : seen.names) {
        // A device may advertise many times during the scan; or-ing the matches makes repeats
        // harmless.
        strap |= n == L"Polar H10 A1B2C3D4";
        lamp |= n == L"Desk Lamp";
        nameless |= n.empty();
    }
    check(strap && lamp && nameless, "advertisements of the strap, the lamp and a nameless device");

    auto* devices = factory<DeviceStatics>(L"Windows.Devices.Bluetooth.BluetoothLEDevice", iidDeviceStatics);
    if (!check(devices != nullptr, "BluetoothLEDevice statics")) return 1;
    devices->FromBluetoothAddressAsync(0x0A0B0C0D0E0FULL, &op);
    // Here success means a completed operation with a null device, so the first check passes and
    // the second one asks for the null.
    Device* none = wait<Device>(op, "FromBluetoothAddressAsync(lamp)");
    check(none == nullptr, "  ... no device for the lamp");
    devices->FromBluetoothAddressAsync(0xE42F1AB2C3D4ULL, &op);
    Device* device = wait<Device>(op, "FromBluetoothAddressAsync(strap)");
    devices->Release();
    if (!check(device != nullptr, "  ... the strap's device")) return 1;

    // A second interface of the same device, with its own reference, needed only long enough to
    // fetch the id that the session is opened with.
    auto* device4 = as<Device4>(device, iidDevice4);
    DeviceId* id = nullptr;
    device4->get_BluetoothDeviceId(reinterpret_cast<void**>(&id));
    device4->Release();
    auto* sessions =
        factory<SessionStatics>(L"Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession", iidSessionStatics);
    sessions->FromDeviceIdAsync(id, &op);
    id->Release();
    sessions->Release();
    Session* session = wait<Session>(op, "FromDeviceIdAsync");
    if (!check(session != nullptr, "  ... a session")) return 1;
    session->put_MaintainConnection(1);
    Bool8 maintain = 0;
    session->get_MaintainConnection(&maintain);
    check(maintain == 1, "MaintainConnection true");

    auto* device3 = as<Device3>(device, iidDevice3);
    device3->GetGattServicesAsync(&op);
    GattResult* all = wait<GattResult>(op, "GetGattServicesAsync");
    if (all) all->Release();
    device3->GetGattServicesForUuidWithCacheModeAsync(pmdService, 1, &op);
    IUnknown* serviceUnknown = nullptr;
    GattResult* services = resultWithOne(op, "GetGattServicesForUuidWithCacheModeAsync(PMD)", &serviceUnknown);
    // Read after the service query because a query brings the link up; -1 stands for no answer and
    // fails the check.
    INT32 connected = -1;
    device->get_ConnectionStatus(&connected);
    check(connected == 1, "connection status Connected");
    if (!serviceUnknown) return 1;
    auto* service3 = as<Service3>(serviceUnknown, iidService3);
    service3->GetCharacteristicsForUuidWithCacheModeAsync(pmdControl, 1, &op);
    IUnknown* controlUnknown = nullptr;
    GattResult* controls = resultWithOne(op, "control point", &controlUnknown);
    service3->GetCharacteristicsForUuidWithCacheModeAsync(pmdData, 1, &op);
    IUnknown* dataUnknown = nullptr;
    GattResult* datas = resultWithOne(op, "data characteristic", &dataUnknown);
    if (!controlUnknown || !dataUnknown) return 1;
    // Reinterprets the pointer from the vector without a query, so no reference is added: control
    // and controlUnknown share one, released once at the end.
    auto* control = static_cast<Characteristic*>(static_cast<void*>(controlUnknown));
    auto* data = static_cast<Characteristic*>(static_cast<void*>(dataUnknown));

    EventSink frames([](EventSink* self, void* args) {
        ByteBuffer* b = nullptr;
        static_cast<ValueChangedArgs*>(args)->get_CharacteristicValue(&b);
        UINT32 n = 0;
        b->get_Length(&n);
        EnterCriticalSection(&self->lock);
        self->lengths.push_back(n);
        LeaveCriticalSection(&self->lock);
        b->Release();
    });
    InitializeCriticalSection(&frames.lock);
    EventSink answers([](EventSink*, void*) {});
    Token dataToken{}, controlToken{};
    // The handler goes on before notifications are enabled, so an early event finds it in place.
    data->add_ValueChanged(&frames, &dataToken);
    data->WriteClientCharacteristicConfigurationDescriptorAsync(1, &op);
    check(waitStatus(op, "data notifications") == 0, "  ... Success");
    control->add_ValueChanged(&answers, &controlToken);
    control->WriteClientCharacteristicConfigurationDescriptorAsync(1, &op);
    check(waitStatus(op, "control point notifications") == 0, "  ... Success");

    // Sends one command to the control point: the bytes pass through a DataWriter, whose detached
    // buffer is an object of its own and outlives the writer. The local reference to the buffer is
    // dropped as soon as the write has been issued, before its completion. The shared op pointer
    // is reused.
    auto writeCommand = [&](std::vector<BYTE> bytes, const char* what) {
        auto* writer = activate<DataWriter>(L"Windows.Storage.Streams.DataWriter", iidDataWriter);
        writer->WriteBytes(UINT32(bytes.size()), bytes.data());
        ByteBuffer* buffer = nullptr;
        writer->DetachBuffer(&buffer);
        writer->Release();
        control->WriteValueWithOptionAsync(buffer, 0, &op);
        buffer->Release();
        check(waitStatus(op, what) == 0, "  ... Success");
    };
    writeCommand({0x01, 0x00}, "settings request written");
    // The answer is a notification that comes some time after the write completes, so it is polled
    // for, up to 100 * 20 ms = 2 s.
    for (int i = 0; i < 100 && answers.calls == 0; ++i) Sleep(20);
    check(answers.calls > 0, "the control point answered");
    writeCommand({0x02, 0x00, 0x00, 0x01, 0x82, 0x00, 0x01, 0x01, 0x0E, 0x00}, "start command written");
    // Allows 200 * 20 ms = 4 s; the second frame is due about 1.12 s after the start command.
    for (int i = 0; i < 200 && frames.calls < 2; ++i) Sleep(20);
    // The length is looked at only after two calls are certain, so the vector is not empty. A
    // frame has 10 bytes before the samples and three bytes for each: 10 + 219 = 229.
    check(frames.calls >= 2 && frames.lengths[0] == 10 + 73 * 3, "two ECG frames of 73 samples");

    data->remove_ValueChanged(dataToken);
    control->remove_ValueChanged(controlToken);
    // Taken after both handlers are removed, as the number that must not change any more.
    int after = frames.calls;
    Closable* closable = as<Closable>(session, iidClosable);
    // Close ends the use of the object but not its lifetime; the references are given back further
    // down.
    closable->Close();
    closable->Release();
    closable = as<Closable>(device, iidClosable);
    closable->Close();
    closable->Release();
    // Longer than two frame periods (2 * 561.5 ms = 1123 ms), so a measurement still delivering
    // would show up in the count.
    Sleep(1200);
    check(frames.calls == after, "no frame after the handler was removed");
    // Every reference still held, one entry each. Pairs such as device and device3 or
    // serviceUnknown and service3 appear separately because each query added its own.
    for (IUnknown* o : std::initializer_list<IUnknown*>{controlUnknown, dataUnknown, controls, datas, service3,
                                                        serviceUnknown, services, device3, session, device})
        o->Release();
    // The sinks live on this stack, so a count above their own 1 would mean that something still
    // points at memory about to go away.
    check(frames.refs == 1 && answers.refs == 1 && seen.refs == 1, "the fake let go of every handler");
    std::printf(failures ? "walk FAILED\n" : "walk ok\n");
    return failures ? 1 : 0;
}
