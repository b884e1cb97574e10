/*
 * Declares the vtables through which Bluetooth LE scanning, connecting and GATT traffic are
 * called; nothing here has a body. Static interfaces start asynchronous operations that yield an
 * adapter, a device or a session; a device leads to its services, a service to its
 * characteristics, and a characteristic to writes and value events. An operation reports through a
 * completion handler, after which GetResults hands over the result. A numbered interface such as
 * IBluetoothLEDevice3 is reached with QueryInterface, not a cast, because its own slots start
 * again at 6. A virtual destructor added to an interface would take a slot and shift those behind
 * it.
 */
#pragma once
// Our own declarations of the Windows Runtime interfaces the Bluetooth layer
// calls, written from the binary interface: each interface lists its methods
// in vtable order, every slot up to the last one used, so that the slots line
// up with the system's objects. Methods the layer never calls keep their
// place with their parameter types. Slots 0-2 are IUnknown's and 3-5
// IInspectable's; delegates and IBufferByteAccess derive from IUnknown alone.
//
// Types as the binary interface passes them: a WinRT boolean is one byte,
// enums are INT32 (flags UINT32), GUIDs go by value, an event token is one
// INT64 (by value on remove), a runtime class is a pointer to its default
// interface, TimeSpan and DateTime are INT64 counts of 100 ns.
//
// The namespace is our own: the system's headers for these interfaces are not
// used (those of the cross compiler carry wrong identifiers and pointer
// levels). The identifiers are in winrt_iids.h.
#include <windows.h>
#include <inspectable.h>

namespace winrtAbi {

using WinrtBool = unsigned char;

// The event registration token: one 64-bit value.
struct RegistrationToken {
    // Filled in by an add_ method; keep it and give it to the matching remove_ method of the same
    // object, since another object's tokens mean nothing to it.
    INT64 value;
};

// AsyncStatus
enum : INT32 { asyncStarted = 0, asyncCompleted = 1, asyncCanceled = 2, asyncError = 3 };
// BluetoothLEScanningMode
enum : INT32 { scanningPassive = 0, scanningActive = 1 };
// BluetoothLEAdvertisementWatcherStatus
enum : INT32 { watcherCreated = 0, watcherStarted = 1, watcherStopping = 2, watcherStopped = 3, watcherAborted = 4 };
// BluetoothCacheMode
enum : INT32 { cacheCached = 0, cacheUncached = 1 };
// GattWriteOption
enum : INT32 { writeWithResponse = 0, writeWithoutResponse = 1 };
// GattClientCharacteristicConfigurationDescriptorValue
enum : INT32 { configurationNone = 0, configurationNotify = 1, configurationIndicate = 2 };

// The control side of an asynchronous operation. The operation object implements it as a separate
// interface, so an IAsyncOperation pointer has to be queried for it.
struct IAsyncInfo : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;                 // 6
    virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* status) = 0;          // 7
    // Two codes are in play: errorCode receives the failure of an operation that ended in
    // asyncError, while the returned HRESULT tells only whether that could be read.
    virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* errorCode) = 0;  // 8
    // Only a request: the operation may still complete normally, so the final status decides what
    // happened.
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;                           // 9
    // Gives up what the operation holds, its results included, so it belongs after GetResults. It
    // fails while the status is still asyncStarted.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;                            // 10
};

// T is the result as the binary interface gives it: the default-interface
// pointer of a runtime class, or INT32 for an enum.
template <class T>
struct IAsyncOperation;

template <class T>
struct IAsyncOperationCompletedHandler : IUnknown {
    // With any status but asyncCompleted there is no result to fetch. The operation pointer is
    // lent for the call; keeping it longer takes an AddRef.
    virtual HRESULT STDMETHODCALLTYPE Invoke(IAsyncOperation<T>* operation, INT32 status) = 0;  // 3
};

// Every instantiation has the same slots but its own interface identifier. T alone does not settle
// which: two different WinRT enums both appear here as INT32, yet their operations have different
// identifiers, so choose by the WinRT type of the result.
template <class T>
struct IAsyncOperation : IInspectable {
    // Can be set once per operation. An operation that has already finished still calls the
    // handler, possibly before this method returns, so whatever Invoke touches must be ready and
    // no lock it takes may be held here.
    virtual HRESULT STDMETHODCALLTYPE put_Completed(IAsyncOperationCompletedHandler<T>* handler) = 0;   // 6
    virtual HRESULT STDMETHODCALLTYPE get_Completed(IAsyncOperationCompletedHandler<T>** handler) = 0;  // 7
    // Fails before completion. For a runtime class the caller receives a reference that it must
    // release, and the pointer can be null even on S_OK when nothing was found.
    virtual HRESULT STDMETHODCALLTYPE GetResults(T* results) = 0;                                       // 8
};

// Sender and Args name the interfaces themselves and Invoke adds the star, unlike IAsyncOperation,
// whose T already is the pointer type.
template <class Sender, class Args>
struct ITypedEventHandler : IUnknown {
    // Both pointers are borrowed for the length of the call; passing them on to another thread
    // needs an AddRef first.
    virtual HRESULT STDMETHODCALLTYPE Invoke(Sender* sender, Args* args) = 0;  // 3
};

template <class T>
struct IVectorView : IInspectable {
    // Valid indexes run from 0 to size - 1; beyond that the call fails with E_BOUNDS. An interface
    // pointer comes with its own reference for the caller to release.
    virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, T* item) = 0;                                   // 6
    virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;                                         // 7
    // found is written as a single byte. A four-byte BOOL passed in its place would keep three
    // bytes of whatever it held before.
    virtual HRESULT STDMETHODCALLTYPE IndexOf(T value, UINT32* index, WinrtBool* found) = 0;              // 8
    // Copies at most capacity items and reports how many in actual. With 5 items, start 3 and
    // capacity 4, actual becomes 2 and the last two places are not results.
    virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 capacity, T* items, UINT32* actual) = 0;  // 9
};

// Objects that hold system resources, such as a BluetoothLEDevice or a GattDeviceService, answer a
// query for this. Close ends their use at once, whereas Release has that effect only when the last
// reference goes.
struct IClosable : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;  // 6
};

struct IBuffer : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* capacity) = 0;  // 6
    // The bytes in use, and the bound for reading. Capacity is merely the room allotted and can be
    // larger.
    virtual HRESULT STDMETHODCALLTYPE get_Length(UINT32* length) = 0;      // 7
    // Refuses a length above the capacity. Bytes stored through IBufferByteAccess do not change
    // the length, so code that fills a buffer that way has to set it here.
    virtual HRESULT STDMETHODCALLTYPE put_Length(UINT32 length) = 0;       // 8
};

// A classic COM interface on every IBuffer: the buffer's bytes in place.
struct IBufferByteAccess : IUnknown {
    // The pointer belongs to the buffer: it is not freed and is usable only while a reference to
    // the buffer is held. It carries no size, so the count must come from IBuffer::get_Length.
    virtual HRESULT STDMETHODCALLTYPE Buffer(BYTE** bytes) = 0;  // 3
};

// Windows.Storage.Streams.DataWriter
struct IDataWriter : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_UnstoredBufferLength(UINT32* length) = 0;                // 6
    virtual HRESULT STDMETHODCALLTYPE get_UnicodeEncoding(INT32* encoding) = 0;                    // 7
    virtual HRESULT STDMETHODCALLTYPE put_UnicodeEncoding(INT32 encoding) = 0;                     // 8
    virtual HRESULT STDMETHODCALLTYPE get_ByteOrder(INT32* order) = 0;                             // 9
    virtual HRESULT STDMETHODCALLTYPE put_ByteOrder(INT32 order) = 0;                              // 10
    virtual HRESULT STDMETHODCALLTYPE WriteByte(BYTE value) = 0;                                   // 11
    // Appends a copy of the bytes, so the array can go once the call returns. It is input only,
    // although the pointer is not const.
    virtual HRESULT STDMETHODCALLTYPE WriteBytes(UINT32 count, BYTE* bytes) = 0;                   // 12
    virtual HRESULT STDMETHODCALLTYPE WriteBuffer(IBuffer* buffer) = 0;                            // 13
    virtual HRESULT STDMETHODCALLTYPE WriteBufferRange(IBuffer* buffer, UINT32 start, UINT32 count) = 0;  // 14
    virtual HRESULT STDMETHODCALLTYPE WriteBoolean(WinrtBool value) = 0;                           // 15
    // On 32-bit x86 a GUID by value takes 16 bytes of the argument list and a reference 4. Under
    // stdcall the callee removes the arguments, so declaring a reference would leave the stack off
    // by 12 bytes.
    virtual HRESULT STDMETHODCALLTYPE WriteGuid(GUID value) = 0;                                   // 16
    virtual HRESULT STDMETHODCALLTYPE WriteInt16(INT16 value) = 0;                                 // 17
    virtual HRESULT STDMETHODCALLTYPE WriteInt32(INT32 value) = 0;                                 // 18
    virtual HRESULT STDMETHODCALLTYPE WriteInt64(INT64 value) = 0;                                 // 19
    virtual HRESULT STDMETHODCALLTYPE WriteUInt16(UINT16 value) = 0;                               // 20
    virtual HRESULT STDMETHODCALLTYPE WriteUInt32(UINT32 value) = 0;                               // 21
    virtual HRESULT STDMETHODCALLTYPE WriteUInt64(UINT64 value) = 0;                               // 22
    virtual HRESULT STDMETHODCALLTYPE WriteSingle(FLOAT value) = 0;                                // 23
    virtual HRESULT STDMETHODCALLTYPE WriteDouble(DOUBLE value) = 0;                               // 24
    virtual HRESULT STDMETHODCALLTYPE WriteDateTime(INT64 value) = 0;                              // 25
    virtual HRESULT STDMETHODCALLTYPE WriteTimeSpan(INT64 value) = 0;                              // 26
    virtual HRESULT STDMETHODCALLTYPE WriteString(HSTRING value, UINT32* codeUnitCount) = 0;       // 27
    virtual HRESULT STDMETHODCALLTYPE MeasureString(HSTRING value, UINT32* codeUnitCount) = 0;     // 28
    // IInspectable** takes the place of the exact operation type. All interface pointers have the
    // same size, so the slot's signature still fits.
    virtual HRESULT STDMETHODCALLTYPE StoreAsync(IInspectable** operation) = 0;                    // 29
    virtual HRESULT STDMETHODCALLTYPE FlushAsync(IInspectable** operation) = 0;                    // 30
    // Hands over what was written so far as one IBuffer, the form the characteristic's write
    // methods take. Its place depends on every entry above: were one left out, this would land in
    // slot 30 and call FlushAsync.
    virtual HRESULT STDMETHODCALLTYPE DetachBuffer(IBuffer** buffer) = 0;                          // 31
};

// Windows.Devices.Bluetooth.BluetoothAdapter: only ever tested for presence.
struct IBluetoothAdapter : IInspectable {};

// Implemented by the activation factory of the class, not by an adapter object, so it is available
// before any adapter is known.
struct IBluetoothAdapterStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE GetDeviceSelector(HSTRING* selector) = 0;                                     // 6
    virtual HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING id, IAsyncOperation<IBluetoothAdapter*>** operation) = 0;  // 7
    // On a machine without an adapter the operation can complete normally with a null result, so
    // the pointer needs checking as well as the status.
    virtual HRESULT STDMETHODCALLTYPE GetDefaultAsync(IAsyncOperation<IBluetoothAdapter*>** operation) = 0;          // 8
};

// Windows.Devices.Bluetooth.Advertisement
struct IBluetoothLEAdvertisement : IInspectable {
    // An optional value boxed as an object: null when the advertisement carried no flags.
    virtual HRESULT STDMETHODCALLTYPE get_Flags(IInspectable** flags) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE put_Flags(IInspectable* flags) = 0;   // 7
    // The caller owns the string and frees it with WindowsDeleteString. A null HSTRING is the
    // empty string, so a missing name is no error.
    virtual HRESULT STDMETHODCALLTYPE get_LocalName(HSTRING* name) = 0;     // 8
};

struct IBluetoothLEAdvertisementReceivedEventArgs : IInspectable {
    // Signed, and usually negative: -40 is a stronger signal than -70.
    virtual HRESULT STDMETHODCALLTYPE get_RawSignalStrengthInDBm(INT16* strength) = 0;                // 6
    // The 48-bit device address sits in the low bits. FromBluetoothAddressAsync takes the same
    // form, so the value can be passed on unchanged.
    virtual HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* address) = 0;                      // 7
    virtual HRESULT STDMETHODCALLTYPE get_AdvertisementType(INT32* type) = 0;                         // 8
    virtual HRESULT STDMETHODCALLTYPE get_Timestamp(INT64* timestamp) = 0;                            // 9
    virtual HRESULT STDMETHODCALLTYPE get_Advertisement(IBluetoothLEAdvertisement** advertisement) = 0;  // 10
};

// Declared ahead because the handler type names the watcher, while the watcher's add_Received
// names the handler type.
struct IBluetoothLEAdvertisementWatcher;
using ReceivedHandler = ITypedEventHandler<IBluetoothLEAdvertisementWatcher, IBluetoothLEAdvertisementReceivedEventArgs>;

struct IBluetoothLEAdvertisementWatcher : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_MinSamplingInterval(INT64* interval) = 0;            // 6
    virtual HRESULT STDMETHODCALLTYPE get_MaxSamplingInterval(INT64* interval) = 0;            // 7
    virtual HRESULT STDMETHODCALLTYPE get_MinOutOfRangeTimeout(INT64* timeout) = 0;            // 8
    virtual HRESULT STDMETHODCALLTYPE get_MaxOutOfRangeTimeout(INT64* timeout) = 0;            // 9
    virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* status) = 0;                           // 10
    virtual HRESULT STDMETHODCALLTYPE get_ScanningMode(INT32* mode) = 0;                       // 11
    // Takes effect from Start, so set it first. scanningActive also asks advertisers for their
    // scan response, which often carries the name; scanningPassive only listens.
    virtual HRESULT STDMETHODCALLTYPE put_ScanningMode(INT32 mode) = 0;                        // 12
    virtual HRESULT STDMETHODCALLTYPE get_SignalStrengthFilter(IInspectable** filter) = 0;     // 13
    virtual HRESULT STDMETHODCALLTYPE put_SignalStrengthFilter(IInspectable* filter) = 0;      // 14
    virtual HRESULT STDMETHODCALLTYPE get_AdvertisementFilter(IInspectable** filter) = 0;      // 15
    virtual HRESULT STDMETHODCALLTYPE put_AdvertisementFilter(IInspectable* filter) = 0;       // 16
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;                                             // 17
    // Not immediate: the status can pass through watcherStopping before it reaches watcherStopped.
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                              // 18
    virtual HRESULT STDMETHODCALLTYPE add_Received(ReceivedHandler* handler, RegistrationToken* token) = 0;  // 19
    // Ends the registration but is no proof that a call already running on another thread has
    // returned; waiting for that is the work of CallGuard::close().
    virtual HRESULT STDMETHODCALLTYPE remove_Received(RegistrationToken token) = 0;                   // 20
};

// Windows.Devices.Bluetooth.BluetoothDeviceId
struct IBluetoothDeviceId : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Id(HSTRING* id) = 0;  // 6
};

// Windows.Devices.Bluetooth.GenericAttributeProfile
struct IGattSession : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_DeviceId(IBluetoothDeviceId** id) = 0;           // 6
    virtual HRESULT STDMETHODCALLTYPE get_CanMaintainConnection(WinrtBool* can) = 0;       // 7
    // Here the setter precedes the getter, unlike the ScanningMode pair of the watcher. Swapping
    // the two would pass a byte where the system expects a pointer. While this is set, the system
    // tries to keep the device connected and to reconnect it.
    virtual HRESULT STDMETHODCALLTYPE put_MaintainConnection(WinrtBool maintain) = 0;      // 8
    virtual HRESULT STDMETHODCALLTYPE get_MaintainConnection(WinrtBool* maintain) = 0;     // 9
};

struct IGattSessionStatics : IInspectable {
    // Wants the id object, not the string from IBluetoothLEDevice::get_DeviceId. To get it, query
    // the device for IBluetoothLEDevice4 and call get_BluetoothDeviceId.
    virtual HRESULT STDMETHODCALLTYPE FromDeviceIdAsync(IBluetoothDeviceId* deviceId,
                                                        IAsyncOperation<IGattSession*>** operation) = 0;  // 6
};

struct IGattValueChangedEventArgs : IInspectable {
    // The bytes of one notification or indication. Read them by querying the buffer for
    // IBufferByteAccess.
    virtual HRESULT STDMETHODCALLTYPE get_CharacteristicValue(IBuffer** value) = 0;  // 6
};

struct IGattCharacteristic;
using CharacteristicValueHandler = ITypedEventHandler<IGattCharacteristic, IGattValueChangedEventArgs>;

struct IGattCharacteristic : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE GetDescriptors(GUID uuid, IInspectable** descriptors) = 0;            // 6
    // A set of bits as in the Bluetooth specification: 0x04 write without response, 0x08 write,
    // 0x10 notify, 0x20 indicate. A value of 0x14 thus allows writing without response and
    // notifying, but not a write with response.
    virtual HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(UINT32* properties) = 0;                 // 7
    virtual HRESULT STDMETHODCALLTYPE get_ProtectionLevel(INT32* level) = 0;                                // 8
    virtual HRESULT STDMETHODCALLTYPE put_ProtectionLevel(INT32 level) = 0;                                 // 9
    virtual HRESULT STDMETHODCALLTYPE get_UserDescription(HSTRING* description) = 0;                        // 10
    virtual HRESULT STDMETHODCALLTYPE get_Uuid(GUID* uuid) = 0;                                             // 11
    virtual HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16* handle) = 0;                              // 12
    virtual HRESULT STDMETHODCALLTYPE get_PresentationFormats(IInspectable** formats) = 0;                  // 13
    virtual HRESULT STDMETHODCALLTYPE ReadValueAsync(IInspectable** operation) = 0;                         // 14
    virtual HRESULT STDMETHODCALLTYPE ReadValueWithCacheModeAsync(INT32 mode, IInspectable** operation) = 0;  // 15
    // Success has three layers: the HRESULT says the operation started, the AsyncStatus that it
    // ran to its end, and the INT32 result is a GattCommunicationStatus, where 0 is success. An
    // unreachable device may show only in the last.
    virtual HRESULT STDMETHODCALLTYPE WriteValueAsync(IBuffer* value, IAsyncOperation<INT32>** operation) = 0;  // 16
    // The characteristic's properties must allow the chosen kind of write. With
    // writeWithoutResponse the device confirms nothing, so a successful result does not prove that
    // it took the value.
    virtual HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(IBuffer* value, INT32 option,
                                                                IAsyncOperation<INT32>** operation) = 0;  // 17
    virtual HRESULT STDMETHODCALLTYPE ReadClientCharacteristicConfigurationDescriptorAsync(
        IInspectable** operation) = 0;  // 18
    // Asks the device to start or stop sending value changes. Pick configurationNotify or
    // configurationIndicate according to the properties; configurationNone turns both off.
    virtual HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
        INT32 value, IAsyncOperation<INT32>** operation) = 0;                                              // 19
    // Registering before the descriptor is written keeps the first notification from arriving with
    // no handler in place.
    virtual HRESULT STDMETHODCALLTYPE add_ValueChanged(CharacteristicValueHandler* handler, RegistrationToken* token) = 0;  // 20
    virtual HRESULT STDMETHODCALLTYPE remove_ValueChanged(RegistrationToken token) = 0;                           // 21
};

struct IGattCharacteristicsResult : IInspectable {
    // A GattCommunicationStatus, to be checked before the list is used, because the operation can
    // complete normally although the device was not reached.
    virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* status) = 0;                                          // 6
    // Null unless the device itself answered with a protocol error.
    virtual HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** error) = 0;                            // 7
    virtual HRESULT STDMETHODCALLTYPE get_Characteristics(IVectorView<IGattCharacteristic*>** items) = 0;     // 8
};

struct IGattDeviceService : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE GetCharacteristics(GUID uuid, IInspectable** characteristics) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE GetIncludedServices(GUID uuid, IInspectable** services) = 0;        // 7
    virtual HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* id) = 0;                                      // 8
    virtual HRESULT STDMETHODCALLTYPE get_Uuid(GUID* uuid) = 0;                                           // 9
};

using CharacteristicsOperation = IAsyncOperation<IGattCharacteristicsResult*>;

struct IGattDeviceService3 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable** information) = 0;                  // 6
    virtual HRESULT STDMETHODCALLTYPE get_Session(IGattSession** session) = 0;                                      // 7
    virtual HRESULT STDMETHODCALLTYPE get_SharingMode(INT32* mode) = 0;                                             // 8
    virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable** operation) = 0;                             // 9
    virtual HRESULT STDMETHODCALLTYPE OpenAsync(INT32 sharingMode, IInspectable** operation) = 0;                   // 10
    virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsAsync(CharacteristicsOperation** operation) = 0;            // 11
    // The distinct name matters: MSVC lays overloads of one virtual name out in reverse order, so
    // giving slots 11 and 12 the same name would swap them.
    virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsWithCacheModeAsync(INT32 mode,
                                                                           CharacteristicsOperation** operation) = 0;  // 12
    virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidAsync(GUID uuid, CharacteristicsOperation** operation) = 0;  // 13
    // cacheCached may be answered from what the system remembers, while cacheUncached asks the
    // device. The result is a list even for one UUID, since a service may hold several
    // characteristics with it or none.
    virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidWithCacheModeAsync(
        GUID uuid, INT32 mode, CharacteristicsOperation** operation) = 0;  // 14
};

// Laid out like IGattCharacteristicsResult, with the same rule that the status comes before the
// list.
struct IGattDeviceServicesResult : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* status) = 0;                                     // 6
    virtual HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** error) = 0;                       // 7
    virtual HRESULT STDMETHODCALLTYPE get_Services(IVectorView<IGattDeviceService*>** items) = 0;        // 8
};

// Windows.Devices.Bluetooth.BluetoothLEDevice
struct IBluetoothLEDevice;
using DeviceEventHandler = ITypedEventHandler<IBluetoothLEDevice, IInspectable>;

struct IBluetoothLEDevice : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* id) = 0;                                           // 6
    virtual HRESULT STDMETHODCALLTYPE get_Name(HSTRING* name) = 0;                                             // 7
    virtual HRESULT STDMETHODCALLTYPE get_GattServices(IVectorView<IGattDeviceService*>** services) = 0;       // 8
    virtual HRESULT STDMETHODCALLTYPE get_ConnectionStatus(INT32* status) = 0;                                 // 9
    virtual HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* address) = 0;                               // 10
    virtual HRESULT STDMETHODCALLTYPE GetGattService(GUID uuid, IGattDeviceService** service) = 0;             // 11
    virtual HRESULT STDMETHODCALLTYPE add_NameChanged(DeviceEventHandler* handler, RegistrationToken* token) = 0;  // 12
    virtual HRESULT STDMETHODCALLTYPE remove_NameChanged(RegistrationToken token) = 0;                                // 13
    // After this event, service and characteristic objects fetched earlier may no longer be valid
    // and need to be fetched again.
    virtual HRESULT STDMETHODCALLTYPE add_GattServicesChanged(DeviceEventHandler* handler,
                                                              RegistrationToken* token) = 0;                          // 14
    virtual HRESULT STDMETHODCALLTYPE remove_GattServicesChanged(RegistrationToken token) = 0;                        // 15
    // The event's args say nothing of the new state, so a handler reads get_ConnectionStatus from
    // the sender.
    virtual HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(DeviceEventHandler* handler,
                                                                  RegistrationToken* token) = 0;                      // 16
    virtual HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(RegistrationToken token) = 0;                    // 17
};

using ServicesOperation = IAsyncOperation<IGattDeviceServicesResult*>;

struct IBluetoothLEDevice3 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable** information) = 0;              // 6
    virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable** operation) = 0;                         // 7
    virtual HRESULT STDMETHODCALLTYPE GetGattServicesAsync(ServicesOperation** operation) = 0;                  // 8
    virtual HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(INT32 mode, ServicesOperation** operation) = 0;  // 9
    virtual HRESULT STDMETHODCALLTYPE GetGattServicesForUuidAsync(GUID uuid, ServicesOperation** operation) = 0;  // 10
    virtual HRESULT STDMETHODCALLTYPE GetGattServicesForUuidWithCacheModeAsync(GUID uuid, INT32 mode,
                                                                               ServicesOperation** operation) = 0;  // 11
};

struct IBluetoothLEDevice4 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_BluetoothDeviceId(IBluetoothDeviceId** id) = 0;  // 6
};

struct IBluetoothLEDeviceStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING id, IAsyncOperation<IBluetoothLEDevice*>** operation) = 0;  // 6
    // Leads from a scan result to a device object, which can be null if the system does not find
    // the device. Obtaining the object does not by itself connect.
    virtual HRESULT STDMETHODCALLTYPE FromBluetoothAddressAsync(UINT64 address,
                                                                IAsyncOperation<IBluetoothLEDevice*>** operation) = 0;  // 7
};

}  // namespace winrtAbi
