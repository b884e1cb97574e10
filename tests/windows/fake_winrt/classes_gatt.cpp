// The strap's device, its GATT session, services and characteristics, the
// results and vectors they come in, and the buffers and data writer the
// program writes with. Every query yields new objects, as the platform's
// do; the strap's state behind them is one (strap.h).
#include <cstdio>

#include "async.h"
#include "classes.h"
#include "faults.h"
#include "pool.h"
#include "report.h"
#include "strap.h"

namespace fakewinrt {

// Serves the strap's device, session, service and characteristic objects along with the results,
// vectors, buffers and data writer that go with them. A query on a device or service starts an
// operation through startOperation. Its work builds a ResultObject around a VectorObject of new
// objects, so each handler list and closed flag belongs to one object, not to the strap. Writes
// copy their bytes first and then go to the shared strap functions. Events run the other way: the
// raise functions at the end walk the live objects by class name and call their handlers. The work
// lambdas capture plain values, never the object that started them.
const char* const deviceClass = "Windows.Devices.Bluetooth.BluetoothLEDevice";
const char* const sessionClass = "Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession";
const char* const dataWriterClass = "Windows.Storage.Streams.DataWriter";

namespace {

// Serves both as the object's class name and as the key by which raiseValueChanged finds live
// objects. The downcast there is valid only while CharacteristicObject alone is created under this
// name.
const char* const characteristicClass = "Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristic";

// Standard services the full discovery finds beside the PMD service.
constexpr GUID genericAccess = guid("00001800-0000-1000-8000-00805f9b34fb");
// characteristicsOf returns an empty vector for this service and the other standard ones; only the
// PMD service has characteristics.
constexpr GUID deviceInformation = guid("0000180a-0000-1000-8000-00805f9b34fb");
constexpr GUID heartRate = guid("0000180d-0000-1000-8000-00805f9b34fb");
constexpr GUID battery = guid("0000180f-0000-1000-8000-00805f9b34fb");

// Reads a variable called iid from the place of use, so it works only inside a function with such
// a parameter, as each find has.
#define IS(x) sameGuid(iid, x)
// Expands to a bare chain of || without outer parentheses. That is right before another || or
// before ?:, but under ! or && it would bind differently.
#define BASICS IS(iidUnknown) || IS(iidInspectable) || IS(iidAgileObject)

// Common tail of the simple getters: a null out pointer gives E_POINTER, otherwise the value is
// stored. T is deduced from both arguments, so callers cast the value to the exact out type, as in
// UINT16(247).
template <typename T>
HRESULT put(T* out, T value) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
}

// Two lower-case digits per byte without separators, so {0x02, 0x0a} gives "020a" and no bytes
// give an empty text. The counted write names are built from this form.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Room for two digits and the terminating zero.
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        text += b;
    }
    return text;
}

// Short label for counts, traces and the report. It returns literals, so the pointer stays valid
// for good; all UUIDs but the three PMD ones share "other".
const char* uuidName(const GUID& g) {
    if (sameGuid(g, pmdServiceUuid)) return "pmd";
    if (sameGuid(g, pmdControlPointUuid)) return "control";
    if (sameGuid(g, pmdDataUuid)) return "data";
    return "other";
}

// A plain object for the args of ConnectionStatusChanged (the platform's
// are an IInspectable of no particular interface).
class PlainObject final : public Object, public Inspectable {
public:
    // Starts with one reference, which raiseConnectionStatus gives up once the handlers have run.
    PlainObject() : Object("ConnectionStatusChangedArgs", "") {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override { return BASICS ? static_cast<Inspectable*>(this) : nullptr; }
};

// A buffer whose capacity is fixed at the initial byte count while its length may move between 0
// and that. bytes_ is never resized after construction, so the pointer from Buffer holds as long
// as the object lives.
class BufferObject final : public Object, public ByteBuffer, public BufferByteAccess {
public:
    explicit BufferObject(std::vector<uint8_t> bytes)
        : Object("Windows.Storage.Streams.Buffer", ""), bytes_(std::move(bytes)), length_(UINT32(bytes_.size())) {
        // An empty vector may have no storage at all; reserving one byte is there so that data()
        // has an address to give for a zero-length buffer.
        if (bytes_.empty()) bytes_.reserve(1);
    }
    FAKE_INSPECTABLE
    void* find(REFIID iid) override {
        // With several bases each interface sits at its own address inside the object. The cast
        // must therefore name the base before the pointer becomes void*. find adds no reference;
        // who hands the pointer out does that.
        if (BASICS || IS(iidBuffer)) return static_cast<ByteBuffer*>(this);
        if (IS(iidBufferByteAccess)) return static_cast<BufferByteAccess*>(this);
        return nullptr;
    }
    std::vector<GUID> iids() override { return {iidBuffer}; }
    std::string describe() override { return std::to_string(length_) + " bytes"; }

    HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* v) override { return put(v, UINT32(bytes_.size())); }
    HRESULT STDMETHODCALLTYPE get_Length(UINT32* v) override { return put(v, length_); }
    HRESULT STDMETHODCALLTYPE put_Length(UINT32 v) override {
        // A buffer made from 5 bytes accepts lengths 0 to 5; 6 is refused and the old length
        // stays. Shortening discards nothing, so the length can be raised again later.
        if (v > bytes_.size()) return E_INVALIDARG;
        length_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Buffer(BYTE** bytes) override { return put(bytes, bytes_.data()); }

private:
    // Must stay declared before length_, whose initialiser reads bytes_.size(); members are
    // initialised in order of declaration.
    std::vector<uint8_t> bytes_;
    UINT32 length_;
};

// A fixed list that serves for services and for characteristics alike, as the interface ids of the
// vector and of its items are passed in. It takes over one reference to each item given to it and
// drops it in the destructor.
class VectorObject final : public Object, public VectorView {
public:
    VectorObject(const GUID& vectorIid, std::vector<Object*> items, const GUID& itemIid)
        : Object("VectorView", ""), vectorIid_(vectorIid), items_(std::move(items)) {
        // Looks up each item's interface pointer once. These pointers carry no reference of their
        // own; the references in items_ keep them valid, and both lists share the same index.
        for (Object* o : items_) ifaces_.push_back(o->find(itemIid));
    }
    FAKE_INSPECTABLE
    void* find(REFIID iid) override {
        return BASICS || IS(vectorIid_) ? static_cast<VectorView*>(this) : nullptr;
    }
    std::vector<GUID> iids() override { return {vectorIid_}; }
    std::string describe() override { return std::to_string(items_.size()) + " items"; }

    HRESULT STDMETHODCALLTYPE GetAt(UINT32 i, void** item) override {
        if (!item) return E_POINTER;
        if (i >= items_.size()) return static_cast<HRESULT>(0x8000000B);  // E_BOUNDS
        // The reference is taken on the Object while the caller receives the matching interface
        // pointer, and must release it.
        items_[i]->addRef();
        *item = ifaces_[i];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Size(UINT32* v) override { return put(v, UINT32(items_.size())); }
    // Compares plain pointers, so it finds an item only by the same interface pointer that GetAt
    // hands out. No match is not an error: the result is S_OK with found and index both 0.
    HRESULT STDMETHODCALLTYPE IndexOf(void* item, UINT32* index, Bool8* found) override {
        if (!index || !found) return E_POINTER;
        *found = 0;
        *index = 0;
        for (UINT32 i = 0; i < ifaces_.size(); ++i)
            if (ifaces_[i] == item) {
                *index = i;
                *found = 1;
                break;
            }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 capacity, void** items, UINT32* actual) override {
        // A null array is allowed when capacity is 0, since nothing is then written.
        if (!actual || (capacity && !items)) return E_POINTER;
        *actual = 0;
        // Stops at the end of the list or of the caller's array, whichever comes first. With 5
        // items, start 3 and capacity 4 it writes items 3 and 4 and sets actual to 2; a start past
        // the end gives S_OK and 0.
        for (UINT32 i = start; i < items_.size() && *actual < capacity; ++i) {
            items_[i]->addRef();
            items[(*actual)++] = ifaces_[i];
        }
        return S_OK;
    }

private:
    // Private, so the object cannot live on the stack or be deleted directly through this type; it
    // goes away through its reference count.
    ~VectorObject() override {
        for (Object* o : items_) o->release();
    }
    const GUID vectorIid_;
    std::vector<Object*> items_;  // one reference each
    std::vector<void*> ifaces_;
};

// One class for the services result and the characteristics result; the interface id passed in
// decides which it answers to. It takes over the caller's reference to the vector, which must not
// be null, as get_Items and the destructor use it unchecked.
class ResultObject final : public Object, public GattResult {
public:
    ResultObject(const char* className, const GUID& resultIid, INT32 status, VectorObject* items)
        : Object(className, ""), resultIid_(resultIid), status_(status), items_(items) {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override { return BASICS || IS(resultIid_) ? static_cast<GattResult*>(this) : nullptr; }
    std::vector<GUID> iids() override { return {resultIid_}; }
    std::string describe() override { return "status=" + std::to_string(status_); }

    HRESULT STDMETHODCALLTYPE get_Status(INT32* v) override { return put(v, status_); }
    // Succeeds with a null pointer whatever the status is, so a failed status comes without a
    // protocol error value.
    HRESULT STDMETHODCALLTYPE get_ProtocolError(void** v) override { return put(v, static_cast<void*>(nullptr)); }
    HRESULT STDMETHODCALLTYPE get_Items(void** v) override {
        if (!v) return E_POINTER;
        // Every call hands out the same vector with one more reference, so repeated calls see the
        // same item objects.
        items_->addRef();
        *v = static_cast<VectorView*>(items_);
        return S_OK;
    }

private:
    ~ResultObject() override { items_->release(); }
    const GUID resultIid_;
    INT32 status_;
    VectorObject* items_;
};

// The arguments of one notification, shared by all handlers of the characteristic. The buffer and
// the time are fixed at construction, so each handler reads the same value and stamp.
class ValueChangedArgsObject final : public Object, public ValueChangedArgs {
public:
    explicit ValueChangedArgsObject(const std::vector<uint8_t>& value)
        : Object("GattValueChangedEventArgs", ""), buffer_(newBuffer(value)), stamp_(unixMicros()) {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override {
        return BASICS || IS(iidValueChangedArgs) ? static_cast<ValueChangedArgs*>(this) : nullptr;
    }
    std::vector<GUID> iids() override { return {iidValueChangedArgs}; }
    HRESULT STDMETHODCALLTYPE get_CharacteristicValue(ByteBuffer** v) override {
        if (!v) return E_POINTER;
        // The caller gets its own reference to the one buffer, which may outlive these arguments.
        // A put_Length by one handler is seen by the next, since no copy is made.
        buffer_->addRef();
        *v = static_cast<ByteBuffer*>(buffer_->find(iidBuffer));
        return S_OK;
    }
    // Turns microseconds since 1970 into 100-nanosecond ticks since 1601: times 10, plus the ticks
    // between the two epochs. A stamp of 1000000, one second, becomes 116444736010000000.
    HRESULT STDMETHODCALLTYPE get_Timestamp(INT64* v) override { return put(v, stamp_ * 10 + 116444736000000000LL); }

private:
    ~ValueChangedArgsObject() override { buffer_->release(); }
    Object* buffer_;
    int64_t stamp_;
};

// An object that the program may Close (IClosable); afterwards its
// methods answer RO_E_CLOSED.
class Closing {
protected:
    bool isClosed() const { return closed_.load(); }
    // Atomic because Close and the other methods may be called from different threads. It only
    // goes from false to true. Each class decides which methods check it: a closed device refuses
    // its connection status but still answers its address.
    std::atomic<bool> closed_{false};
};

// One handle on a characteristic, with handlers and protection level of its own. It has no closed
// state, so closing the service or device it came from does not stop its writes or events.
class CharacteristicObject final : public Object, public Characteristic {
public:
    explicit CharacteristicObject(const GUID& uuid) : Object(characteristicClass, uuidName(uuid)), uuid_(uuid) {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override {
        return BASICS || IS(iidCharacteristic) ? static_cast<Characteristic*>(this) : nullptr;
    }
    std::vector<GUID> iids() override { return {iidCharacteristic}; }
    std::string describe() override { return label_ + " value-changed-handlers=" + std::to_string(valueChanged_.size()); }
    const GUID& uuid() const { return uuid_; }
    // Calls the handlers with one shared set of arguments and tells whether there were any to
    // call. Without handlers it returns early and builds no arguments.
    bool raise(const std::vector<uint8_t>& value) {
        if (valueChanged_.size() == 0) return false;
        ValueChangedArgsObject* args = new ValueChangedArgsObject(value);
        valueChanged_.invoke(static_cast<Characteristic*>(this), static_cast<ValueChangedArgs*>(args));
        // Drops the creator's reference, so a handler that wants the arguments after it returns
        // must hold a reference itself.
        args->release();
        return true;
    }

    HRESULT STDMETHODCALLTYPE GetDescriptors(GUID, void**) override { return E_NOTIMPL; }
    // The values are sums of the standard property bits: read 0x02, write 0x08, notify 0x10,
    // indicate 0x20. So 0x12 is 0x02 + 0x10, and 0x3A is 0x02 + 0x08 + 0x10 + 0x20.
    HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(UINT32* v) override {
        // Control point: read, write, notify, indicate; data: read, notify.
        return put(v, UINT32(isData() ? 0x12 : 0x3A));
    }
    HRESULT STDMETHODCALLTYPE get_ProtectionLevel(INT32* v) override { return put(v, protection_.load()); }
    HRESULT STDMETHODCALLTYPE put_ProtectionLevel(INT32 v) override {
        protection_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_UserDescription(HSTRING* v) override { return put(v, HSTRING(nullptr)); }
    HRESULT STDMETHODCALLTYPE get_Uuid(GUID* v) override { return put(v, uuid_); }
    HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16* v) override { return put(v, UINT16(isData() ? 0x43 : 0x40)); }
    HRESULT STDMETHODCALLTYPE get_PresentationFormats(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadValueAsync(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadValueWithCacheModeAsync(INT32, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteValueAsync(ByteBuffer* value, void** op) override {
        return write(value, "WriteValueAsync", op);
    }
    HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(ByteBuffer* value, INT32 option, void** op) override {
        // The option shows up only in this count; the write itself is the same as without one.
        count(std::string("write option=") + std::to_string(option));
        return write(value, "WriteValueWithOptionAsync", op);
    }
    HRESULT STDMETHODCALLTYPE ReadClientCharacteristicConfigurationDescriptorAsync(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(INT32 value, void** op) override {
        count(std::string("cccd ") + label_ + "=" + std::to_string(value));
        // Worked out here so that the lambda captures two plain values rather than this. The
        // operation then does not depend on the characteristic staying alive.
        const bool data = isData();
        return startOperation(op, iidAsyncCommunicationStatus, "cccd",
                              "WriteClientCharacteristicConfigurationDescriptorAsync", [data, value](AsyncOp* o) {
                                  // The operation's result is the status the strap returns for
                                  // this descriptor write, not a fixed success as in write.
                                  o->completeWithValue(strapWriteClientConfiguration(data, value));
                              });
    }
    HRESULT STDMETHODCALLTYPE add_ValueChanged(EventHandler* h, Token* t) override {
        count("add_ValueChanged " + label_);
        HRESULT hr = valueChanged_.add(h, t);
        // Comes after the change to the list, because describe puts the number of handlers into
        // the report.
        reportChanged();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE remove_ValueChanged(Token t) override {
        count("remove_ValueChanged " + label_);
        HRESULT hr = valueChanged_.remove(t);
        reportChanged();
        return hr;
    }

private:
    // Everything that is not the data characteristic is treated as the control point;
    // characteristicsOf creates no other kind.
    bool isData() const { return sameGuid(uuid_, pmdDataUuid); }
    // Shared by both write methods. A null buffer is refused before anything is counted or
    // started. Otherwise the count reads like "write control 0203" for bytes 02 03 to the control
    // point, and the operation completes with success once strapWrite returns.
    HRESULT write(ByteBuffer* value, const char* method, void** op) {
        if (!value) return E_INVALIDARG;
        // The bytes are taken now, as the platform copies the buffer.
        std::vector<uint8_t> bytes = bufferBytes(value);
        count("write " + label_ + " " + hex(bytes));
        trace(std::string(method) + " " + label_ + " " + hex(bytes));
        // A local copy, since naming the member in the lambda would capture this instead of the
        // value.
        GUID uuid = uuid_;
        return startOperation(op, iidAsyncCommunicationStatus, "write", method, [uuid, bytes](AsyncOp* o) {
            strapWrite(uuid, bytes);
            o->completeWithValue(gattSuccess);
        });
    }

    const GUID uuid_;
    // Only stored and read back; no read or write here depends on it.
    std::atomic<INT32> protection_{0};
    Handlers valueChanged_;
};

// Builds new characteristic objects for one service. A null filter means all: control point at
// index 0, data at index 1. An unknown service or a filter that matches nothing gives an empty
// vector, not a null one. The caller owns the returned reference.
VectorObject* characteristicsOf(const GUID& service, const GUID* only) {
    std::vector<Object*> items;
    if (sameGuid(service, pmdServiceUuid))
        for (const GUID* c : {&pmdControlPointUuid, &pmdDataUuid})
            if (!only || sameGuid(*only, *c)) items.push_back(new CharacteristicObject(*c));
    return new VectorObject(iidCharacteristicVector, std::move(items), iidCharacteristic);
}

// One handle on a service. Closing it makes its asynchronous queries answer objectClosed, while
// the plain getters go on working and characteristics already handed out are untouched.
class ServiceObject final : public Object, public Service, public Service3, public Closable, private Closing {
public:
    explicit ServiceObject(const GUID& uuid)
        : Object("Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceService", uuidName(uuid)), uuid_(uuid) {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override {
        if (BASICS || IS(iidService)) return static_cast<Service*>(this);
        if (IS(iidService3)) return static_cast<Service3*>(this);
        if (IS(iidClosable)) return static_cast<Closable*>(this);
        return nullptr;
    }
    std::vector<GUID> iids() override { return {iidService, iidService3, iidClosable}; }
    std::string describe() override { return label_ + (isClosed() ? " closed" : " open"); }

    HRESULT STDMETHODCALLTYPE GetCharacteristics(GUID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIncludedServices(GUID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* v) override { return put(v, makeString(strapDeviceId())); }
    HRESULT STDMETHODCALLTYPE get_Uuid(GUID* v) override { return put(v, uuid_); }
    HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16* v) override { return put(v, UINT16(0x3e)); }

    HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Session(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_SharingMode(INT32* v) override { return put(v, INT32(0)); }
    HRESULT STDMETHODCALLTYPE RequestAccessAsync(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenAsync(INT32, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCharacteristicsAsync(void** op) override {
        // The -1 stands for a call that named no cache mode; it appears in the count as
        // "cache=-1". The mode has no effect on what is found.
        return characteristics(nullptr, -1, "GetCharacteristicsAsync", op);
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristicsWithCacheModeAsync(INT32 mode, void** op) override {
        return characteristics(nullptr, mode, "GetCharacteristicsWithCacheModeAsync", op);
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidAsync(GUID uuid, void** op) override {
        return characteristics(&uuid, -1, "GetCharacteristicsForUuidAsync", op);
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidWithCacheModeAsync(GUID uuid, INT32 mode, void** op) override {
        return characteristics(&uuid, mode, "GetCharacteristicsForUuidWithCacheModeAsync", op);
    }
    HRESULT STDMETHODCALLTYPE GetIncludedServicesAsync(void** op) override { return included("GetIncludedServicesAsync", op); }
    HRESULT STDMETHODCALLTYPE GetIncludedServicesWithCacheModeAsync(INT32, void** op) override {
        return included("GetIncludedServicesWithCacheModeAsync", op);
    }
    HRESULT STDMETHODCALLTYPE GetIncludedServicesForUuidAsync(GUID, void** op) override {
        return included("GetIncludedServicesForUuidAsync", op);
    }
    HRESULT STDMETHODCALLTYPE GetIncludedServicesForUuidWithCacheModeAsync(GUID, INT32, void** op) override {
        return included("GetIncludedServicesForUuidWithCacheModeAsync", op);
    }
    // May be called again: each call is counted and succeeds, and the flag simply stays set.
    HRESULT STDMETHODCALLTYPE Close() override {
        count("close GattDeviceService");
        closed_ = true;
        reportChanged();
        return S_OK;
    }

private:
    // All four characteristic queries end here. The closed check comes first, so a refused query
    // is neither counted nor started. It is made only at the start; a Close after that does not
    // stop the operation.
    HRESULT characteristics(const GUID* only, INT32 mode, const char* method, void** op) {
        if (isClosed()) return objectClosed;
        count(std::string(method) + " " + (only ? uuidName(*only) : "all") + " cache=" + std::to_string(mode));
        // Copied by value because only points at the calling method's own parameter, which is gone
        // once that method returns. The filtered flag, not the content of wanted, tells the lambda
        // whether there is a filter.
        GUID service = uuid_, wanted = only ? *only : GUID{};
        bool filtered = only != nullptr;
        return startOperation(op, iidAsyncCharacteristicsResult, "characteristics", method,
                              [service, wanted, filtered](AsyncOp* o) {
                                  // Runs as part of the work, so a query refused as closed never
                                  // reaches the strap.
                                  strapUse();
                                  VectorObject* items = characteristicsOf(service, filtered ? &wanted : nullptr);
                                  Object* r = new ResultObject(
                                      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristicsResult",
                                      iidCharacteristicsResult, gattSuccess, items);
                                  // Passes both the object and the interface pointer that belongs
                                  // to this result type. The lambda does not release r itself.
                                  o->completeWithObject(r, r->find(iidCharacteristicsResult));
                              });
    }
    // Included services are always none: the result has status success and an empty vector. Unlike
    // the characteristic queries, this neither counts the call nor calls strapUse.
    HRESULT included(const char* method, void** op) {
        if (isClosed()) return objectClosed;
        return startOperation(op, iidAsyncServicesResult, "services", method, [](AsyncOp* o) {
            Object* r = new ResultObject("Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceServicesResult",
                                         iidServicesResult, gattSuccess,
                                         new VectorObject(iidServiceVector, {}, iidService));
            o->completeWithObject(r, r->find(iidServicesResult));
        });
    }

    const GUID uuid_;
};

// The strap's services for a query: all of them, or those of one UUID;
// none when the fault "services" gives a status other than success.
Object* servicesResult(const GUID* only) {
    // The fault is read when the work runs, not when the query starts. A null filter gives all
    // five services in the order listed, with PMD last; the PMD UUID gives one; an unknown UUID
    // gives success with no items. A failing status still comes with an empty vector, so get_Items
    // works.
    strapUse();
    INT32 status = currentFaults().servicesStatus;
    std::vector<Object*> items;
    if (status == gattSuccess)
        for (const GUID* s : {&genericAccess, &deviceInformation, &heartRate, &battery, &pmdServiceUuid})
            if (!only || sameGuid(*only, *s)) items.push_back(new ServiceObject(*s));
    return new ResultObject("Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceServicesResult",
                            iidServicesResult, status, new VectorObject(iidServiceVector, std::move(items), iidService));
}

class DeviceIdObject final : public Object, public DeviceId {
public:
    DeviceIdObject() : Object("Windows.Devices.Bluetooth.BluetoothDeviceId", "") {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override { return BASICS || IS(iidDeviceId) ? static_cast<DeviceId*>(this) : nullptr; }
    std::vector<GUID> iids() override { return {iidDeviceId}; }
    HRESULT STDMETHODCALLTYPE get_Id(HSTRING* v) override { return put(v, makeString(strapDeviceId())); }
    HRESULT STDMETHODCALLTYPE get_IsClassicDevice(Bool8* v) override { return put(v, Bool8(0)); }
    HRESULT STDMETHODCALLTYPE get_IsLowEnergyDevice(Bool8* v) override { return put(v, Bool8(1)); }
};

// One handle on the strap with its own closed flag and handlers, so several can be open at once
// and be closed one by one. The address is only kept and returned; it does not select among
// devices.
class DeviceObject final : public Object, public Device, public Device3, public Device4, public Closable, private Closing {
public:
    explicit DeviceObject(UINT64 address) : Object(deviceClass, ""), address_(address) {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override {
        if (BASICS || IS(iidDevice)) return static_cast<Device*>(this);
        if (IS(iidDevice3)) return static_cast<Device3*>(this);
        if (IS(iidDevice4)) return static_cast<Device4*>(this);
        if (IS(iidClosable)) return static_cast<Closable*>(this);
        return nullptr;
    }
    std::vector<GUID> iids() override { return {iidDevice, iidDevice3, iidDevice4, iidClosable}; }
    std::string describe() override {
        return std::string(isClosed() ? "closed" : "open") +
               " connection-status-handlers=" + std::to_string(connectionStatusChanged_.size());
    }
    bool raiseConnectionStatus() {
        // The result says whether this object's handlers were called, which the caller adds up. A
        // closed device is skipped.
        if (isClosed() || connectionStatusChanged_.size() == 0) return false;
        PlainObject* args = new PlainObject;
        connectionStatusChanged_.invoke(static_cast<Device*>(this), static_cast<Inspectable*>(args));
        args->release();
        return true;
    }

    HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* v) override { return put(v, makeString(strapDeviceId())); }
    HRESULT STDMETHODCALLTYPE get_Name(HSTRING* v) override { return put(v, makeString(L"Polar H10 A1B2C3D4")); }
    HRESULT STDMETHODCALLTYPE get_GattServices(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ConnectionStatus(INT32* v) override {
        // Asks the strap only while this handle is open; a closed one fails and leaves the out
        // value alone.
        if (isClosed()) return objectClosed;
        return put(v, strapConnectionStatus());
    }
    HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* v) override { return put(v, address_); }
    HRESULT STDMETHODCALLTYPE GetGattService(GUID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_NameChanged(EventHandler* h, Token* t) override { return nameChanged_.add(h, t); }
    HRESULT STDMETHODCALLTYPE remove_NameChanged(Token t) override { return nameChanged_.remove(t); }
    HRESULT STDMETHODCALLTYPE add_GattServicesChanged(EventHandler* h, Token* t) override {
        return servicesChanged_.add(h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_GattServicesChanged(Token t) override { return servicesChanged_.remove(t); }
    HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(EventHandler* h, Token* t) override {
        count("add_ConnectionStatusChanged");
        HRESULT hr = connectionStatusChanged_.add(h, t);
        reportChanged();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(Token t) override {
        count("remove_ConnectionStatusChanged");
        HRESULT hr = connectionStatusChanged_.remove(t);
        reportChanged();
        return hr;
    }

    HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RequestAccessAsync(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGattServicesAsync(void** op) override {
        // Unfiltered queries use the name "all-services" and filtered ones "services", so a fault
        // can be aimed at one kind without touching the other.
        return services(nullptr, -1, "all-services", "GetGattServicesAsync", op);
    }
    HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(INT32 mode, void** op) override {
        return services(nullptr, mode, "all-services", "GetGattServicesWithCacheModeAsync", op);
    }
    HRESULT STDMETHODCALLTYPE GetGattServicesForUuidAsync(GUID uuid, void** op) override {
        return services(&uuid, -1, "services", "GetGattServicesForUuidAsync", op);
    }
    HRESULT STDMETHODCALLTYPE GetGattServicesForUuidWithCacheModeAsync(GUID uuid, INT32 mode, void** op) override {
        return services(&uuid, mode, "services", "GetGattServicesForUuidWithCacheModeAsync", op);
    }

    HRESULT STDMETHODCALLTYPE get_BluetoothDeviceId(void** v) override {
        if (!v) return E_POINTER;
        *v = static_cast<DeviceId*>(new DeviceIdObject);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Close() override {
        count("close BluetoothLEDevice");
        trace("BluetoothLEDevice Close");
        // Set before the lists are emptied, so that an event raised from now on already finds the
        // device closed.
        closed_ = true;
        nameChanged_.clear();
        servicesChanged_.clear();
        connectionStatusChanged_.clear();
        strapDeviceClosed();
        // Last, so that the report describes the device with its flag set and its handlers gone.
        reportChanged();
        return S_OK;
    }

private:
    // All four service queries end here. Like the service's own queries it refuses when closed
    // before counting, and copies the UUID because only points at a parameter of the caller.
    HRESULT services(const GUID* only, INT32 mode, const char* faultName, const char* method, void** op) {
        if (isClosed()) return objectClosed;
        count(std::string(method) + " " + (only ? uuidName(*only) : "all") + " cache=" + std::to_string(mode));
        GUID wanted = only ? *only : GUID{};
        bool filtered = only != nullptr;
        return startOperation(op, iidAsyncServicesResult, faultName, method, [wanted, filtered](AsyncOp* o) {
            Object* r = servicesResult(filtered ? &wanted : nullptr);
            o->completeWithObject(r, r->find(iidServicesResult));
        });
    }

    const UINT64 address_;
    Handlers nameChanged_, servicesChanged_, connectionStatusChanged_;
};

// One session handle, created apart from any device object; closing one leaves the other open. Its
// status follows its own closed flag, not the state of the connection.
class SessionObject final : public Object, public Session, public Closable, private Closing {
public:
    SessionObject() : Object(sessionClass, "") {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override {
        if (BASICS || IS(iidSession)) return static_cast<Session*>(this);
        if (IS(iidClosable)) return static_cast<Closable*>(this);
        return nullptr;
    }
    std::vector<GUID> iids() override { return {iidSession, iidClosable}; }
    std::string describe() override {
        return std::string(isClosed() ? "closed" : "open") + " maintain=" + std::to_string(int(maintain_.load()));
    }

    HRESULT STDMETHODCALLTYPE get_DeviceId(void** v) override {
        if (!v) return E_POINTER;
        *v = static_cast<DeviceId*>(new DeviceIdObject);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CanMaintainConnection(Bool8* v) override { return put(v, Bool8(1)); }
    HRESULT STDMETHODCALLTYPE put_MaintainConnection(Bool8 v) override {
        // Counted before the closed check, so a request on a closed session is recorded although
        // it is refused.
        count("MaintainConnection=" + std::to_string(int(v)));
        if (isClosed()) return objectClosed;
        maintain_ = v;
        // Only switching on calls strapUse; switching off just changes the stored flag.
        if (v) strapUse();
        reportChanged();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_MaintainConnection(Bool8* v) override { return put(v, Bool8(maintain_.load())); }
    HRESULT STDMETHODCALLTYPE get_MaxPduSize(UINT16* v) override { return put(v, UINT16(247)); }
    // 0 is the platform's value for a closed session and 1 for an active one.
    HRESULT STDMETHODCALLTYPE get_SessionStatus(INT32* v) override { return put(v, INT32(isClosed() ? 0 : 1)); }
    HRESULT STDMETHODCALLTYPE add_MaxPduSizeChanged(EventHandler* h, Token* t) override { return pdu_.add(h, t); }
    HRESULT STDMETHODCALLTYPE remove_MaxPduSizeChanged(Token t) override { return pdu_.remove(t); }
    HRESULT STDMETHODCALLTYPE add_SessionStatusChanged(EventHandler* h, Token* t) override { return status_.add(h, t); }
    HRESULT STDMETHODCALLTYPE remove_SessionStatusChanged(Token t) override { return status_.remove(t); }
    HRESULT STDMETHODCALLTYPE Close() override {
        count("close GattSession");
        trace("GattSession Close");
        closed_ = true;
        // Reset so that the getter and the report no longer show a maintained connection after
        // closing.
        maintain_ = 0;
        pdu_.clear();
        status_.clear();
        reportChanged();
        return S_OK;
    }

private:
    std::atomic<Bool8> maintain_{0};
    Handlers pdu_, status_;
};

// Gathers bytes under a mutex until DetachBuffer takes them as a buffer. Only the byte-wise and
// whole-buffer writes are served; the typed writes answer E_NOTIMPL, so the stored encoding and
// byte order have no effect on the bytes.
class DataWriterObject final : public Object, public DataWriter, public Closable {
public:
    DataWriterObject() : Object(dataWriterClass, "") {}
    FAKE_INSPECTABLE
    void* find(REFIID iid) override {
        if (BASICS || IS(iidDataWriter)) return static_cast<DataWriter*>(this);
        if (IS(iidClosable)) return static_cast<Closable*>(this);
        return nullptr;
    }
    std::vector<GUID> iids() override { return {iidDataWriter, iidClosable}; }

    HRESULT STDMETHODCALLTYPE get_UnstoredBufferLength(UINT32* v) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return put(v, UINT32(bytes_.size()));
    }
    HRESULT STDMETHODCALLTYPE get_UnicodeEncoding(INT32* v) override { return put(v, encoding_.load()); }
    HRESULT STDMETHODCALLTYPE put_UnicodeEncoding(INT32 v) override {
        encoding_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ByteOrder(INT32* v) override { return put(v, order_.load()); }
    HRESULT STDMETHODCALLTYPE put_ByteOrder(INT32 v) override {
        order_ = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WriteByte(BYTE v) override { return append(&v, 1); }
    HRESULT STDMETHODCALLTYPE WriteBytes(UINT32 n, BYTE* bytes) override {
        // A null pointer is accepted with a count of 0, which appends nothing.
        if (n && !bytes) return E_POINTER;
        return append(bytes, n);
    }
    HRESULT STDMETHODCALLTYPE WriteBuffer(ByteBuffer* b) override {
        if (!b) return E_INVALIDARG;
        // Copied before append takes the lock, so no method of the other object is called with the
        // mutex held. If the bytes cannot be read the copy is empty, and the call still succeeds
        // with nothing added.
        std::vector<uint8_t> v = bufferBytes(b);
        return append(v.data(), v.size());
    }
    HRESULT STDMETHODCALLTYPE WriteBufferRange(ByteBuffer*, UINT32, UINT32) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteBoolean(Bool8) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteGuid(GUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteInt16(INT16) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteInt32(INT32) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteInt64(INT64) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteUInt16(UINT16) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteUInt32(UINT32) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteUInt64(UINT64) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteSingle(FLOAT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteDouble(DOUBLE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteDateTime(INT64) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteTimeSpan(INT64) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WriteString(HSTRING, UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MeasureString(HSTRING, UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StoreAsync(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FlushAsync(void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DetachBuffer(ByteBuffer** b) override {
        if (!b) return E_POINTER;
        std::vector<uint8_t> taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The swap empties the writer in the same step, so no byte is lost or delivered twice
            // when another thread writes. After two WriteByte calls the buffer has 2 bytes, the
            // unstored length is 0, and later writes start a new buffer.
            taken.swap(bytes_);
        }
        // Made outside the lock, since taken is local by now. Its first reference goes to the
        // caller.
        Object* buffer = newBuffer(taken);
        *b = static_cast<ByteBuffer*>(buffer->find(iidBuffer));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DetachStream(void**) override { return E_NOTIMPL; }
    // Only counted: the gathered bytes stay and the writer keeps accepting calls.
    HRESULT STDMETHODCALLTYPE Close() override {
        count("close DataWriter");
        return S_OK;
    }

private:
    HRESULT append(const BYTE* bytes, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.insert(bytes_.end(), bytes, bytes + n);
        return S_OK;
    }
    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::atomic<INT32> encoding_{0}, order_{0};
};

}  // namespace

Object* newDevice(UINT64 address) { return new DeviceObject(address); }
Object* newSession() { return new SessionObject; }
Object* newDataWriter() { return new DataWriterObject; }
// Copies the bytes, so the buffer does not depend on the caller's vector.
Object* newBuffer(const std::vector<uint8_t>& bytes) { return new BufferObject(bytes); }

// Copies as many bytes as the length says, not the capacity. buffer must not be null. Any failure
// gives an empty vector, which the caller cannot tell from an empty buffer.
std::vector<uint8_t> bufferBytes(ByteBuffer* buffer) {
    UINT32 length = 0;
    if (FAILED(buffer->get_Length(&length))) return {};
    BufferByteAccess* access = nullptr;
    // Asks for the interface rather than casting to BufferObject, because the program may pass a
    // buffer of another class.
    if (FAILED(buffer->QueryInterface(iidBufferByteAccess, reinterpret_cast<void**>(&access))) || !access) return {};
    BYTE* bytes = nullptr;
    std::vector<uint8_t> copy;
    if (SUCCEEDED(access->Buffer(&bytes)) && bytes) copy.assign(bytes, bytes + length);
    // Gives back the reference from QueryInterface. It comes after the copy, as the byte pointer
    // belongs to the buffer.
    access->Release();
    return copy;
}

const wchar_t* strapDeviceId() { return L"BluetoothLE#BluetoothLE00:1a:7d:da:71:13-e4:2f:1a:b2:c3:d4"; }

// Counts objects, not handlers: with three live devices, one closed and one without handlers, the
// result is 1 however many handlers the third has. A raise that reaches nobody is counted too, as
// "raised on 0".
int raiseConnectionStatusChanged() {
    int raised = 0;
    // The downcast relies on the class name: only DeviceObject is created with deviceClass.
    forEachLive(deviceClass, [&](Object* o) { raised += static_cast<DeviceObject*>(o)->raiseConnectionStatus(); });
    count("ConnectionStatusChanged raised on " + std::to_string(raised));
    return raised;
}

// Reaches each live characteristic object with this UUID that has handlers, so two objects for the
// same characteristic both get the value, each with arguments of its own. Whether their service or
// device was closed is not looked at.
int raiseValueChanged(const GUID& characteristic, const std::vector<uint8_t>& value) {
    int raised = 0;
    forEachLive(characteristicClass, [&](Object* o) {
        auto* c = static_cast<CharacteristicObject*>(o);
        if (sameGuid(c->uuid(), characteristic)) raised += c->raise(value);
    });
    return raised;
}

}  // namespace fakewinrt
