// GATT sessions, services and characteristics on the Windows Runtime:
// GattSession, GattDeviceService and GattCharacteristic. Every query asks
// the peer (BluetoothCacheMode Uncached); writes go with response through a
// DataWriter's buffer.
#include "ble/winrt_gatt_win.h"

#include <vector>

using namespace blePlatform;
using namespace winrtAbi;
using winrtCom::check;
using winrtCom::ComPtr;

namespace winrtLayer {

namespace {

// The status of a query's result (services or characteristics).
template <class Result>
GattStatus statusOf(const ComPtr<Result>& result, const std::string& what) {
    INT32 status = 0;
    check(result->get_Status(&status), (what + " get_Status").c_str());
    // The system's number passes through unchanged, so the values of GattStatus have to be those
    // the system uses.
    return static_cast<GattStatus>(status);
}

// The items of a query's result; an absent vector view has none.
template <class Result, class T>
std::vector<ComPtr<T>> itemsOf(const ComPtr<Result>& result,
                               HRESULT (STDMETHODCALLTYPE Result::*get)(IVectorView<T*>**), const std::string& what) {
    ComPtr<IVectorView<T*>> view;
    // The getter is a pointer to member, so one loop serves both get_Services and
    // get_Characteristics. It is called on the raw interface because ComPtr has no ->* operator.
    check(((*result.get()).*get)(view.put()), (what + " items").c_str());
    std::vector<ComPtr<T>> items;
    if (!view) return items;
    UINT32 size = 0;
    check(view->get_Size(&size), (what + " get_Size").c_str());
    for (UINT32 i = 0; i < size; ++i) {
        ComPtr<T> item;
        check(view->GetAt(i, item.put()), (what + " GetAt").c_str());
        // Null elements are skipped, so the list can be shorter than the size the view reported.
        if (item) items.push_back(std::move(item));
    }
    return items;
}

// A service object shared by its Service and the characteristics found
// through it, which need it open: closed when the last of them goes.
struct ServiceHandle {
    explicit ServiceHandle(ComPtr<IGattDeviceService> service) : service(std::move(service)) {}
    // The body runs before the member is destroyed, so the object is closed while our reference
    // still holds it.
    ~ServiceHandle() { winrtCom::closeQuietly(service.get()); }
    const ComPtr<IGattDeviceService> service;
};

// A copy of a notified value's bytes.
Bytes bytesOf(IGattValueChangedEventArgs* args) {
    // No buffer, a zero length and a null data pointer each give an empty value. A failing call
    // throws instead; when this runs inside an EventDelegate, the exception is swallowed there and
    // the handler does not see that notification.
    ComPtr<IBuffer> buffer;
    check(args->get_CharacteristicValue(buffer.put()), "GattValueChangedEventArgs get_CharacteristicValue");
    if (!buffer) return {};
    UINT32 length = 0;
    check(buffer->get_Length(&length), "IBuffer get_Length");
    if (length == 0) return {};
    ComPtr<IBufferByteAccess> access = buffer.as<IBufferByteAccess>(winrtIid::IBufferByteAccess);
    BYTE* bytes = nullptr;
    check(access->Buffer(&bytes), "IBufferByteAccess Buffer");
    if (!bytes) return {};
    // The pointer refers to the buffer's own memory, which may go when the ComPtr is released on
    // return, so the bytes are copied out first.
    return Bytes(bytes, bytes + length);
}

// Shared end of both kinds of write. A status the operation delivers is returned for the caller to
// judge, while an operation that fails, is cancelled or times out is thrown by await. T is INT32
// here, so the result is a plain value with no reference to release.
GattStatus communicationStatus(const ComPtr<IAsyncOperation<INT32>>& operation, const char* what) {
    INT32 status = 0;
    winrtCom::await(operation, winrtIid::completedHandlerCommunicationStatus, what, &status);
    return static_cast<GattStatus>(status);
}

class WinrtCharacteristic : public Characteristic {
public:
    // The remover reads this->characteristic, because the parameter of the same name has already
    // been moved from and is null. That relies on the member being declared, and so initialized,
    // before registrations. The raw pointer adds no reference of its own.
    WinrtCharacteristic(std::shared_ptr<ServiceHandle> service, ComPtr<IGattCharacteristic> characteristic)
        : service(std::move(service)),
          characteristic(std::move(characteristic)),
          registrations([raw = this->characteristic.get()](winrtAbi::RegistrationToken token) { return raw->remove_ValueChanged(token); }) {}

    Uuid uuid() override {
        GUID id;
        check(characteristic->get_Uuid(&id), "GattCharacteristic get_Uuid");
        return uuidFromGuid(id);
    }

    GattStatus writeClientConfiguration(ClientConfiguration value) override {
        // A value other than Notify or Indicate writes the "none" setting, which turns delivery
        // off at the peer.
        INT32 system = value == ClientConfiguration::Notify     ? configurationNotify
                       : value == ClientConfiguration::Indicate ? configurationIndicate
                                                                : configurationNone;
        const char* what = "WriteClientCharacteristicConfigurationDescriptorAsync";
        ComPtr<IAsyncOperation<INT32>> operation;
        check(characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(system, operation.put()), what);
        return communicationStatus(operation, what);
    }

    GattStatus writeWithResponse(const Bytes& value) override {
        // Each write activates its own DataWriter, so no bytes of an earlier value can be left in
        // it.
        auto writer = winrtCom::activateInstance<IDataWriter>(L"Windows.Storage.Streams.DataWriter", winrtIid::IDataWriter);
        Bytes bytes = value;  // WriteBytes takes a pointer to writable bytes
        HRESULT wrote = writer->WriteBytes(static_cast<UINT32>(bytes.size()), bytes.data());
        ComPtr<IBuffer> buffer;
        // The buffer is detached only after a successful write; otherwise the write's failure is
        // carried over, so detached is set on both paths.
        HRESULT detached = SUCCEEDED(wrote) ? writer->DetachBuffer(buffer.put()) : wrote;
        // The writer is closed before the results are checked, since check throws and would skip
        // the close. The detached buffer no longer belongs to the writer and can still be sent.
        winrtCom::closeQuietly(writer.get());
        // This check comes first so that a failed write is reported under its own name; detached
        // holds the same code then.
        check(wrote, "DataWriter WriteBytes");
        check(detached, "DataWriter DetachBuffer");
        const char* what = "WriteValueWithOptionAsync";
        ComPtr<IAsyncOperation<INT32>> operation;
        check(characteristic->WriteValueWithOptionAsync(buffer.get(), winrtAbi::writeWithResponse, operation.put()), what);
        return communicationStatus(operation, what);
    }

    EventToken addValueChanged(ValueChangedHandler handler) override {
        using Changed = winrtCom::EventDelegate<IGattCharacteristic, IGattValueChangedEventArgs>;
        // The object starts with one reference, which adopt takes over without adding another. The
        // handler is moved into the delegate and lives as long as it does.
        auto delegate = ComPtr<Changed>::adopt(new Changed(winrtIid::valueChangedHandler,
                                                           [handler = std::move(handler)](IGattValueChangedEventArgs* args) {
                                                               if (args) handler(bytesOf(args));
                                                           }));
        winrtAbi::RegistrationToken systemToken{};
        // If the system refuses the handler, this throws before anything is recorded, and the
        // local ComPtr releases the delegate.
        check(characteristic->add_ValueChanged(delegate.get(), &systemToken), "GattCharacteristic add_ValueChanged");
        // The system may already be calling the delegate here, so a first notification can arrive
        // before the caller has its token.
        return registrations.keep(systemToken, delegate);
    }

    void removeValueChanged(EventToken token) override { registrations.remove(token); }

private:
    const std::shared_ptr<ServiceHandle> service;
    const ComPtr<IGattCharacteristic> characteristic;
    winrtCom::Registrations registrations;  // goes first, while `characteristic` still holds the object
};

class WinrtService : public Service {
public:
    explicit WinrtService(std::shared_ptr<ServiceHandle> handle) : handle(std::move(handle)) {}

    Uuid uuid() override {
        GUID id;
        check(handle->service->get_Uuid(&id), "GattDeviceService get_Uuid");
        return uuidFromGuid(id);
    }

    CharacteristicsResult characteristicsForUuid(const Uuid& uuid) override {
        const char* what = "GetCharacteristicsForUuidWithCacheModeAsync";
        // The query by cache mode belongs to this newer interface of the same object; a system
        // without it makes as throw.
        auto service3 = handle->service.as<IGattDeviceService3>(winrtIid::IGattDeviceService3);
        ComPtr<CharacteristicsOperation> operation;
        check(service3->GetCharacteristicsForUuidWithCacheModeAsync(guidFromUuid(uuid), cacheUncached, operation.put()),
              what);
        ComPtr<IGattCharacteristicsResult> found;
        // For a runtime class, GetResults hands over a reference, and put lets found own it and
        // release it.
        winrtCom::await(operation, winrtIid::completedHandlerCharacteristicsResult, what, found.put());
        if (!found) winrtCom::failWith(std::string(what) + " gave no result");

        CharacteristicsResult result;
        result.status = statusOf(found, "GattCharacteristicsResult");
        // Each characteristic takes a copy of the shared handle, so the service stays open after
        // this WinrtService is gone, for as long as one of them is in use.
        for (auto& item : itemsOf(found, &IGattCharacteristicsResult::get_Characteristics, "GattCharacteristicsResult"))
            result.characteristics.push_back(std::make_shared<WinrtCharacteristic>(handle, std::move(item)));
        return result;
    }

private:
    const std::shared_ptr<ServiceHandle> handle;
};

class WinrtSession : public Session {
public:
    explicit WinrtSession(ComPtr<IGattSession> session) : session(std::move(session)) {}
    // Closing here covers a session whose owner only drops the last reference.
    ~WinrtSession() override { close(); }

    void setMaintainConnection(bool maintain) override {
        check(session->put_MaintainConnection(maintain ? 1 : 0), "GattSession put_MaintainConnection");
    }

    void close() override {
        // Only the first caller sees false from the exchange, so an explicit close followed by the
        // destructor, or two threads closing together, closes the system's object once. The
        // reference itself is kept until destruction.
        if (!closed.exchange(true)) winrtCom::closeQuietly(session.get());
    }

private:
    const ComPtr<IGattSession> session;
    std::atomic<bool> closed{false};
};

}  // namespace

GUID guidFromUuid(const Uuid& uuid) {
    std::optional<winrtIid::Guid> guid = winrtIid::guidFromText(uuid);
    // Braces, missing hyphens or a short form such as "180D" end here, because the parser takes
    // the 36-character form alone.
    if (!guid) winrtCom::failWith("not a UUID: \"" + uuid + "\"");
    return winrtCom::toGuid(*guid);
}

Uuid uuidFromGuid(const GUID& guid) { return winrtIid::textFromGuid(winrtCom::fromGuid(guid)); }

// Turns a finished query into the layer's result, reading the status first and then the list,
// which may be absent. Each service gets a ServiceHandle of its own, so closing one leaves the
// others open, unlike characteristics, which share the handle of their service.
ServicesResult servicesResultOf(const ComPtr<IGattDeviceServicesResult>& found) {
    ServicesResult result;
    result.status = statusOf(found, "GattDeviceServicesResult");
    for (auto& item : itemsOf(found, &IGattDeviceServicesResult::get_Services, "GattDeviceServicesResult"))
        result.services.push_back(std::make_shared<WinrtService>(std::make_shared<ServiceHandle>(std::move(item))));
    return result;
}

SessionRef makeSession(ComPtr<IGattSession> session) { return std::make_shared<WinrtSession>(std::move(session)); }

}  // namespace winrtLayer
