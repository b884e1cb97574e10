// The activation factories and the DLL's export: combase calls
// DllGetActivationFactory for every class registered with this DLL's path,
// then asks the factory for IActivationFactory or the class's statics.
#include <cstdio>
#include <cstring>

#include "async.h"
#include "classes.h"
#include "faults.h"
#include "report.h"
#include "strap.h"

namespace fakewinrt {

namespace {

#define IS(x) sameGuid(iid, x)

enum class Kind { Adapter, Watcher, Device, Session, DataWriter };

// One class serves all five factories. It inherits every statics interface, but find admits a
// statics interface only for the matching kind, so the adapter's factory refuses the session's
// statics with E_NOINTERFACE.
class FactoryObject final : public Object,
                            public ActivationFactory,
                            public AdapterStatics,
                            public DeviceStatics,
                            public SessionStatics {
public:
    FactoryObject(Kind kind, const char* reportName) : Object(reportName, ""), kind_(kind) {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override {
        // Several bases lead back to the basic interfaces, so the cast must settle on one;
        // answering through ActivationFactory each time keeps one identity for the object.
        if (IS(iidUnknown) || IS(iidInspectable) || IS(iidAgileObject) || IS(iidActivationFactory))
            return static_cast<ActivationFactory*>(this);
        if (kind_ == Kind::Adapter && IS(iidAdapterStatics)) return static_cast<AdapterStatics*>(this);
        if (kind_ == Kind::Device && IS(iidDeviceStatics)) return static_cast<DeviceStatics*>(this);
        if (kind_ == Kind::Session && IS(iidSessionStatics)) return static_cast<SessionStatics*>(this);
        return nullptr;
    }

    // Only the watcher and the data writer can be made this way. The other kinds answer E_NOTIMPL
    // with a null instance, as their objects come from the asynchronous statics.
    HRESULT STDMETHODCALLTYPE ActivateInstance(Inspectable** instance) override {
        if (!instance) return E_POINTER;
        *instance = nullptr;
        Object* made = kind_ == Kind::Watcher ? newWatcher() : kind_ == Kind::DataWriter ? newDataWriter() : nullptr;
        if (!made) return E_NOTIMPL;
        // No reference is added here: the one the object was created with passes to the caller.
        count(std::string("activate ") + made->className());
        *instance = static_cast<Inspectable*>(made->find(iidInspectable));
        return S_OK;
    }

    // Both statics interfaces have FromIdAsync and GetDeviceSelector; the
    // program uses neither.
    HRESULT STDMETHODCALLTYPE GetDeviceSelector(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING, void**) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE GetDefaultAsync(void** op) override {
        return startOperation(op, iidAsyncAdapter, "adapter", "GetDefaultAsync", [](AsyncOp* o) {
            // The switch is read when the closure runs, not when the method is called. A missing
            // adapter is a completion with a null result, not an error.
            if (currentFaults().noAdapter) return o->completeWithObject(nullptr, nullptr);
            Object* a = newAdapter();
            o->completeWithObject(a, a->find(iidAdapter));
        });
    }

    HRESULT STDMETHODCALLTYPE FromBluetoothAddressAsync(UINT64 address, void** op) override {
        char text[32];
        // Pads to twelve upper-case hex digits, so 0x1A7DDA7113 is counted as 001A7DDA7113 and a
        // test can match a fixed form.
        std::snprintf(text, sizeof text, "%012llX", (unsigned long long)address);
        count(std::string("FromBluetoothAddressAsync ") + text);
        return startOperation(op, iidAsyncDevice, "device", "FromBluetoothAddressAsync", [address](AsyncOp* o) {
            if (address != strapAddress || currentFaults().noDevice) return o->completeWithObject(nullptr, nullptr);
            Object* d = newDevice(address);
            o->completeWithObject(d, d->find(iidDevice));
        });
    }

    // The id is compared before the operation starts and the closure keeps just the outcome, so
    // the caller may release its object as soon as this returns. An unknown id is counted, and its
    // operation completes with no session.
    HRESULT STDMETHODCALLTYPE FromDeviceIdAsync(void* deviceId, void** op) override {
        if (!deviceId) return E_INVALIDARG;
        // The id is read now, from whatever object the program passes.
        DeviceId* id = nullptr;
        HSTRING text = nullptr;
        HRESULT hr = static_cast<Inspectable*>(deviceId)->QueryInterface(iidDeviceId, reinterpret_cast<void**>(&id));
        if (FAILED(hr) || !id) return E_INVALIDARG;
        id->get_Id(&text);
        id->Release();
        const bool known = stringText(text) == strapDeviceId();
        // get_Id hands over a string that this method owns, so it is deleted once compared.
        WindowsDeleteString(text);
        if (!known) count("FromDeviceIdAsync for an unknown device");
        return startOperation(op, iidAsyncSession, "session", "FromDeviceIdAsync", [known](AsyncOp* o) {
            if (!known) return o->completeWithObject(nullptr, nullptr);
            Object* s = newSession();
            o->completeWithObject(s, s->find(iidSession));
        });
    }

private:
    const Kind kind_;
};

// name points to the class-name variable rather than copying its value, so building the table
// reads nothing defined in another source file and does not depend on the order of static
// initialisation.
struct Served {
    const char* const* name;
    Kind kind;
    const char* factoryName;  // the report's class name for the factory
};
const Served served[] = {
    {&adapterClass, Kind::Adapter, "factory of BluetoothAdapter"},
    {&watcherClass, Kind::Watcher, "factory of BluetoothLEAdvertisementWatcher"},
    {&deviceClass, Kind::Device, "factory of BluetoothLEDevice"},
    {&sessionClass, Kind::Session, "factory of GattSession"},
    {&dataWriterClass, Kind::DataWriter, "factory of DataWriter"},
};

}  // namespace

HRESULT activationFactory(HSTRING classId, void** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    const std::wstring wanted = stringText(classId);
    for (const Served& s : served) {
        // Widens character by character, which is right because the class names are plain ASCII.
        std::wstring name(*s.name, *s.name + std::strlen(*s.name));
        if (name != wanted) continue;
        // Runs for every factory handed out, before the program can reach the strap through it.
        strapStart();
        count(std::string("factory ") + *s.name);
        // A new factory is made on each request and its first reference goes to the caller. Every
        // kind answers iidActivationFactory, so find cannot return null here.
        Object* f = new FactoryObject(s.kind, s.factoryName);
        *factory = f->find(iidActivationFactory);
        return S_OK;
    }
    trace("DllGetActivationFactory for a class not served");
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace fakewinrt

extern "C" __declspec(dllexport) HRESULT WINAPI DllGetActivationFactory(HSTRING classId, void** factory) {
    return fakewinrt::activationFactory(classId, factory);
}

// S_FALSE keeps the DLL loaded; delayed closures, such as the watcher's advertisements, run code
// that lives in it.
extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }
