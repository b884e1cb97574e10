/*
 * Declares, as pure virtual C++ interfaces, interface ids and enum values, the binary surface
 * through which a caller and the fake Bluetooth objects meet. An implementing class overrides the
 * methods and answers QueryInterface by comparing the requested id with the constants here. Work
 * that takes time hands back an operation through a void** parameter; the caller gives that
 * operation a CompletedHandler and fetches the outcome with GetResults. Events come in pairs,
 * where add_ yields a Token that the matching remove_ takes back. A caller goes through the
 * virtual tables alone, so method order and parameter sizes are the whole contract.
 */
#pragma once
// The Windows Runtime interfaces the fake Bluetooth classes implement, written
// for the fake from the platform's published layout: every interface derives
// from IInspectable (slots 0-5) or, for delegates and IBufferByteAccess, from
// IUnknown (slots 0-2), and lists its methods in the platform's slot order.
// Methods the program never calls are declared all the same, so that the
// slots after them line up. Rules that the layout depends on:
// - `boolean` is one byte (Bool8), never the 4-byte BOOL;
// - GUIDs and event tokens are passed by value;
// - enums are 32-bit integers;
// - an object of a runtime class is passed as its default interface.
// Kept apart from the program's own declarations on purpose: two independent
// transcriptions of the layout check each other when the program runs
// against the fake.
#include <windows.h>
#include <winstring.h>

#include <cstdint>

namespace fakewinrt {

using Bool8 = unsigned char;

// Wrapping the number in a struct gives it the shape of the platform's event token and stops a
// plain integer from being passed as one by accident.
struct Token {
    INT64 value;
};

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" to a GUID at compile time.
consteval unsigned hexDigit(char c) {
    // Whatever is neither 0-9 nor a-f is taken as an uppercase digit, so the input must be
    // hexadecimal: 'C' gives 67 - 65 + 10 = 12.
    return c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10) : unsigned(c - 'A' + 10);
}
// Reads the most significant digit first, making room for four bits each time: "c0" gives 12, then
// 12 << 4 | 0 = 192. At most sixteen digits fit the result.
consteval unsigned long long hexField(const char* text, int from, int digits) {
    unsigned long long v = 0;
    for (int i = 0; i < digits; ++i) v = v << 4 | hexDigit(text[from + i]);
    return v;
}
// The parameter accepts exactly 36 characters plus the terminating zero, so a literal of another
// length does not compile. The positions of the dashes are not checked; the fixed offsets below
// simply step over them.
consteval GUID guid(const char (&t)[37]) {
    GUID g{};
    // The first three groups become whole numbers, which a little-endian machine stores with their
    // bytes reversed, while the last two groups are kept as single bytes in text order. Copying
    // the text into memory byte by byte would therefore give a different GUID.
    g.Data1 = static_cast<unsigned long>(hexField(t, 0, 8));
    g.Data2 = static_cast<unsigned short>(hexField(t, 9, 4));
    g.Data3 = static_cast<unsigned short>(hexField(t, 14, 4));
    // The fourth group is split into two bytes: "c000" becomes 0xc0 and 0x00.
    g.Data4[0] = static_cast<unsigned char>(hexField(t, 19, 2));
    g.Data4[1] = static_cast<unsigned char>(hexField(t, 21, 2));
    // Two characters make one byte, starting after the last dash at index 23. The final round, i =
    // 5, reads characters 34 and 35, the last before the terminator.
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<unsigned char>(hexField(t, 24 + 2 * i, 2));
    return g;
}

// Plain interfaces.
constexpr GUID iidUnknown = guid("00000000-0000-0000-c000-000000000046");
// Constants at namespace scope have internal linkage, so several source files can include this
// header without duplicate definitions.
constexpr GUID iidInspectable = guid("af86e2e0-b12d-4c6a-9c5a-d7aa65101e90");
constexpr GUID iidActivationFactory = guid("00000035-0000-0000-c000-000000000046");
// A marker without methods of its own, hence no struct below. An object that answers to it
// declares that it may be called from any apartment without marshaling; AsyncOp answers with its
// AsyncOperation pointer.
constexpr GUID iidAgileObject = guid("94ea2b94-e9cc-49e0-c0ff-ee64ca8f5b90");
constexpr GUID iidAsyncInfo = guid("00000036-0000-0000-c000-000000000046");
constexpr GUID iidClosable = guid("30d5a829-7fa4-4026-83bb-d75bae4ea99e");
constexpr GUID iidBuffer = guid("905a0fe0-bc53-11df-8c49-001e4fc686da");
// Differs from iidBuffer only in the last digit of the first group, 0fef against 0fe0. The two
// must not be swapped, because the interfaces have different bases and so different slot numbers.
constexpr GUID iidBufferByteAccess = guid("905a0fef-bc53-11df-8c49-001e4fc686da");
constexpr GUID iidAdapterStatics = guid("8b02fb6a-ac4c-4741-8661-8eab7d17ea9f");
constexpr GUID iidAdapter = guid("7974f04c-5f7a-4a34-9225-a855f84b1a8b");
constexpr GUID iidWatcher = guid("a6ac336f-f3d3-4297-8d6c-c81ea6623f40");
constexpr GUID iidReceivedArgs = guid("27987ddf-e596-41be-8d43-9e6731d4a913");
constexpr GUID iidStoppedArgs = guid("dd40f84d-e7b9-43e3-9c04-0685d085fd8c");
constexpr GUID iidAdvertisement = guid("066fb2b7-33d1-4e7d-8367-cf81d0f79653");
constexpr GUID iidDeviceStatics = guid("c8cf1a19-f0b6-4bf0-8689-41303de2d9f4");
constexpr GUID iidDevice = guid("b5ee2f7b-4ad8-4642-ac48-80a0b500e887");
constexpr GUID iidDevice3 = guid("aee9e493-44ac-40dc-af33-b2c13c01ca46");
constexpr GUID iidDevice4 = guid("2b605031-2248-4b2f-acf0-7cee36fc5870");
constexpr GUID iidDeviceId = guid("c17949af-57c1-4642-bcce-e6c06b20ae76");
constexpr GUID iidDeviceIdStatics = guid("a7884e67-3efb-4f31-bbc2-810e09977404");
constexpr GUID iidSessionStatics = guid("2e65b95c-539f-4db7-82a8-73bdbbf73ebf");
constexpr GUID iidSession = guid("d23b5143-e04e-4c24-999c-9c256f9856b1");
constexpr GUID iidServicesResult = guid("171dd3ee-016d-419d-838a-576cf475a3d8");
constexpr GUID iidCharacteristicsResult = guid("1194945c-b257-4f3e-9db7-f68bc9a9aef2");
constexpr GUID iidService = guid("ac7b7c05-b33c-47cf-990f-6b8f5577df71");
constexpr GUID iidService3 = guid("b293a950-0c53-437c-a9b3-5c3210c6e569");
constexpr GUID iidCharacteristic = guid("59cb50c1-5934-4f68-a198-eb864fa44e6b");
constexpr GUID iidValueChangedArgs = guid("d21bdb54-06e3-4ed8-a263-acfac8ba7313");
constexpr GUID iidDataWriter = guid("64b89265-d341-4922-b38a-dd4af8808c4e");

// Parameterized interfaces (the platform's SHA-1 rule over their signatures).
constexpr GUID iidAsyncAdapter = guid("46fce70c-6c07-5a3a-b775-26f99402553f");
// An AsyncOp is given one of the async ids when it is built and answers to no other of them, so
// the id passed to startOperation has to fit the type of the result.
constexpr GUID iidAsyncDevice = guid("375f9d67-74a2-5f91-a11d-169093718d41");
constexpr GUID iidAsyncSession = guid("6d40b467-46b9-516f-8208-db23b786ea48");
constexpr GUID iidAsyncServicesResult = guid("e7c667f6-e874-500f-86ff-760ca6f07a58");
constexpr GUID iidAsyncCharacteristicsResult = guid("0972194a-ac1c-5536-9886-27e58a18f273");
constexpr GUID iidAsyncCommunicationStatus = guid("3ff69516-1bfb-52e9-9ee6-e5cdb78e1683");
// The four handler ids belong to delegates of one shape, EventHandler. Only the id tells which
// sender and argument types a handler expects.
constexpr GUID iidReceivedHandler = guid("90eb4eca-d465-5ea0-a61c-033c8c5ecef2");
constexpr GUID iidStoppedHandler = guid("9936a4db-dc99-55c3-9e9b-bf4854bd9eab");
constexpr GUID iidDeviceInspectableHandler = guid("a90661e2-372e-5d1e-bbbb-b8a2ce0e7c4d");
constexpr GUID iidValueChangedHandler = guid("c1f420f6-6292-5760-a2c9-9ddf98683cfc");
// Both vector ids go with the one VectorView struct, whose items are untyped pointers; the id
// alone names the element type.
constexpr GUID iidServiceVector = guid("7c8e7fdd-a1a1-528a-81d1-296769227a08");
constexpr GUID iidCharacteristicVector = guid("cb3ab3ae-b561-504f-a808-599deceb2df4");

// The calling convention is part of the contract: on 32-bit x86 the called method removes its
// arguments from the stack, so a method declared without it would leave the stack unbalanced.
#define FAKE_M virtual HRESULT STDMETHODCALLTYPE

// Slots 3-5.
struct Inspectable : IUnknown {
    // By the platform's convention the array is allocated with CoTaskMemAlloc and the caller frees
    // it. IUnknown and IInspectable are left out of the list, as AsyncOp::iids does.
    FAKE_M GetIids(ULONG* count, IID** iids) = 0;
    // The caller owns the returned string and must give it up with WindowsDeleteString. The same
    // holds for the other HSTRING* getters below.
    FAKE_M GetRuntimeClassName(HSTRING* name) = 0;
    FAKE_M GetTrustLevel(INT32* level) = 0;
};

// The object that activation hands out for a class name. The Statics interfaces below are reached
// from it with QueryInterface, not through ActivateInstance.
struct ActivationFactory : Inspectable {
    FAKE_M ActivateInstance(Inspectable** instance) = 0;  // 6
};

// Delegates: Invoke is slot 3.
struct CompletedHandler : IUnknown {
    // The status is an AsyncStatus value. AsyncOp passes its AsyncOperation pointer as the
    // operation, so the handler can call GetResults on it directly, but must take its own
    // reference to keep it after returning.
    FAKE_M Invoke(void* operation, INT32 status) = 0;
};
// One struct serves every typed event, so sender and args are untyped and the receiver has to cast
// them to the right interface. It differs from CompletedHandler in its second parameter, a pointer
// instead of a 32-bit status.
struct EventHandler : IUnknown {
    FAKE_M Invoke(void* sender, void* args) = 0;
};

// Not a base of AsyncOperation but a second interface of the same object, so a caller has to get
// it with QueryInterface; a cast would call into the wrong table.
struct AsyncInfo : Inspectable {
    FAKE_M get_Id(UINT32* id) = 0;           // 6
    FAKE_M get_Status(INT32* status) = 0;    // 7
    FAKE_M get_ErrorCode(HRESULT* code) = 0; // 8
    // Only a request: AsyncOp returns S_OK at once, and the Canceled status reaches the handler
    // later on another thread.
    FAKE_M Cancel() = 0;                     // 9
    // AsyncOp refuses this with illegalStateChange while the operation runs, and after it
    // GetResults answers illegalMethodCall.
    FAKE_M Close() = 0;                      // 10
};

// IAsyncOperation<T>: GetResults writes the default interface of a class T
// (AddRef'd, may be null) or the INT32 of an enum T.
struct AsyncOperation : Inspectable {
    // Can be set once; AsyncOp answers a second attempt with illegalDelegateAssignment, even after
    // the first handler has run.
    FAKE_M put_Completed(CompletedHandler* handler) = 0;   // 6
    FAKE_M get_Completed(CompletedHandler** handler) = 0;  // 7
    // The caller must offer room for the right kind of result. An object result writes a whole
    // pointer, eight bytes in a 64-bit process, which would run past a variable meant for an
    // INT32.
    FAKE_M GetResults(void* result) = 0;                   // 8
};

struct VectorView : Inspectable {
    FAKE_M GetAt(UINT32 index, void** item) = 0;                                  // 6
    FAKE_M get_Size(UINT32* size) = 0;                                            // 7
    FAKE_M IndexOf(void* item, UINT32* index, Bool8* found) = 0;                  // 8
    // The capacity is the room in items, counted in elements, and actual receives how many were
    // written, which is fewer when the view ends first.
    FAKE_M GetMany(UINT32 start, UINT32 capacity, void** items, UINT32* actual) = 0;  // 9
};

struct Closable : Inspectable {
    FAKE_M Close() = 0;  // 6
};

// Describes the buffer but gives no access to its contents; the bytes are reached by asking the
// same object for BufferByteAccess. The length is the used part and may not exceed the capacity.
struct ByteBuffer : Inspectable {
    FAKE_M get_Capacity(UINT32* value) = 0;  // 6
    FAKE_M get_Length(UINT32* value) = 0;    // 7
    FAKE_M put_Length(UINT32 value) = 0;     // 8
};
struct BufferByteAccess : IUnknown {
    // Yields a pointer into the buffer itself, not a copy, so it is valid only while the buffer
    // object is kept alive.
    FAKE_M Buffer(BYTE** bytes) = 0;  // 3
};

struct AdapterStatics : Inspectable {
    FAKE_M GetDeviceSelector(HSTRING* selector) = 0;        // 6
    FAKE_M FromIdAsync(HSTRING id, void** operation) = 0;   // 7
    FAKE_M GetDefaultAsync(void** operation) = 0;           // 8
};

// The Bool8 getters write a single byte. A caller that passes the address of a wider variable
// keeps whatever its other bytes held before.
struct Adapter : Inspectable {
    FAKE_M get_DeviceId(HSTRING* value) = 0;                   // 6
    FAKE_M get_BluetoothAddress(UINT64* value) = 0;            // 7
    FAKE_M get_IsClassicSupported(Bool8* value) = 0;           // 8
    FAKE_M get_IsLowEnergySupported(Bool8* value) = 0;         // 9
    FAKE_M get_IsPeripheralRoleSupported(Bool8* value) = 0;    // 10
    FAKE_M get_IsCentralRoleSupported(Bool8* value) = 0;       // 11
    FAKE_M get_IsAdvertisementOffloadSupported(Bool8* value) = 0;  // 12
    FAKE_M GetRadioAsync(void** operation) = 0;                // 13
};

struct Watcher : Inspectable {
    // Time spans are counted in ticks of 100 nanoseconds, so one second is 10000000.
    FAKE_M get_MinSamplingInterval(INT64* value) = 0;     // 6
    FAKE_M get_MaxSamplingInterval(INT64* value) = 0;     // 7
    FAKE_M get_MinOutOfRangeTimeout(INT64* value) = 0;    // 8
    FAKE_M get_MaxOutOfRangeTimeout(INT64* value) = 0;    // 9
    FAKE_M get_Status(INT32* value) = 0;                  // 10
    FAKE_M get_ScanningMode(INT32* value) = 0;            // 11
    FAKE_M put_ScanningMode(INT32 value) = 0;             // 12
    FAKE_M get_SignalStrengthFilter(void** value) = 0;    // 13
    FAKE_M put_SignalStrengthFilter(void* value) = 0;     // 14
    FAKE_M get_AdvertisementFilter(void** value) = 0;     // 15
    FAKE_M put_AdvertisementFilter(void* value) = 0;      // 16
    FAKE_M Start() = 0;                                   // 17
    FAKE_M Stop() = 0;                                    // 18
    // The platform raises events on its own threads, so a handler must be ready to run beside the
    // thread that added it.
    FAKE_M add_Received(EventHandler* handler, Token* token) = 0;  // 19
    FAKE_M remove_Received(Token token) = 0;                       // 20
    FAKE_M add_Stopped(EventHandler* handler, Token* token) = 0;   // 21
    FAKE_M remove_Stopped(Token token) = 0;                        // 22
};

struct ReceivedArgs : Inspectable {
    // Signed, since received power in dBm is normally negative: -60 read as unsigned would appear
    // as 65476.
    FAKE_M get_RawSignalStrengthInDBm(INT16* value) = 0;  // 6
    // A Bluetooth address has 48 bits and sits in the low part of the number; the top 16 bits stay
    // zero.
    FAKE_M get_BluetoothAddress(UINT64* value) = 0;       // 7
    FAKE_M get_AdvertisementType(INT32* value) = 0;       // 8
    FAKE_M get_Timestamp(INT64* value) = 0;               // 9
    FAKE_M get_Advertisement(void** value) = 0;           // 10
};

struct StoppedArgs : Inspectable {
    FAKE_M get_Error(INT32* value) = 0;  // 6
};

struct Advertisement : Inspectable {
    // Yields a nullable reference object rather than the flags themselves, because an
    // advertisement need not carry any.
    FAKE_M get_Flags(void** value) = 0;                                  // 6
    FAKE_M put_Flags(void* value) = 0;                                   // 7
    // A null HSTRING is the platform's empty string, so a null handle here means an empty name and
    // not a failure.
    FAKE_M get_LocalName(HSTRING* value) = 0;                            // 8
    FAKE_M put_LocalName(HSTRING value) = 0;                             // 9
    FAKE_M get_ServiceUuids(void** value) = 0;                           // 10
    FAKE_M get_ManufacturerData(void** value) = 0;                       // 11
    FAKE_M get_DataSections(void** value) = 0;                           // 12
    FAKE_M GetManufacturerDataByCompanyId(UINT16 company, void** value) = 0;  // 13
    FAKE_M GetSectionsByType(BYTE type, void** value) = 0;               // 14
};

// The order differs from AdapterStatics: GetDeviceSelector is slot 8 here and slot 6 there, so
// neither declaration can be copied from the other.
struct DeviceStatics : Inspectable {
    FAKE_M FromIdAsync(HSTRING id, void** operation) = 0;                     // 6
    FAKE_M FromBluetoothAddressAsync(UINT64 address, void** operation) = 0;   // 7
    FAKE_M GetDeviceSelector(HSTRING* selector) = 0;                          // 8
};

struct Device : Inspectable {
    FAKE_M get_DeviceId(HSTRING* value) = 0;                                  // 6
    FAKE_M get_Name(HSTRING* value) = 0;                                      // 7
    FAKE_M get_GattServices(void** value) = 0;                                // 8
    FAKE_M get_ConnectionStatus(INT32* value) = 0;                            // 9
    FAKE_M get_BluetoothAddress(UINT64* value) = 0;                           // 10
    // Passing the GUID by value matters on 32-bit x86, where its sixteen bytes go on the stack; a
    // reference parameter would put only a pointer there and shift what follows.
    FAKE_M GetGattService(GUID uuid, void** service) = 0;                     // 11
    FAKE_M add_NameChanged(EventHandler* handler, Token* token) = 0;          // 12
    FAKE_M remove_NameChanged(Token token) = 0;                               // 13
    FAKE_M add_GattServicesChanged(EventHandler* handler, Token* token) = 0;  // 14
    FAKE_M remove_GattServicesChanged(Token token) = 0;                       // 15
    FAKE_M add_ConnectionStatusChanged(EventHandler* handler, Token* token) = 0;  // 16
    FAKE_M remove_ConnectionStatusChanged(Token token) = 0;                       // 17
};

// Stands beside Device instead of extending it, so it has to be queried for. Calling through a
// cast Device pointer would land elsewhere: slot 8 is get_GattServices there and
// GetGattServicesAsync here.
struct Device3 : Inspectable {
    FAKE_M get_DeviceAccessInformation(void** value) = 0;                           // 6
    FAKE_M RequestAccessAsync(void** operation) = 0;                                // 7
    FAKE_M GetGattServicesAsync(void** operation) = 0;                              // 8
    FAKE_M GetGattServicesWithCacheModeAsync(INT32 cacheMode, void** operation) = 0;  // 9
    FAKE_M GetGattServicesForUuidAsync(GUID uuid, void** operation) = 0;            // 10
    FAKE_M GetGattServicesForUuidWithCacheModeAsync(GUID uuid, INT32 cacheMode, void** operation) = 0;  // 11
};

// Leads from a device to its session: the object returned here is what
// SessionStatics::FromDeviceIdAsync takes, unlike the string from Device::get_DeviceId.
struct Device4 : Inspectable {
    FAKE_M get_BluetoothDeviceId(void** value) = 0;  // 6
};

struct DeviceId : Inspectable {
    FAKE_M get_Id(HSTRING* value) = 0;               // 6
    FAKE_M get_IsClassicDevice(Bool8* value) = 0;    // 7
    FAKE_M get_IsLowEnergyDevice(Bool8* value) = 0;  // 8
};

struct SessionStatics : Inspectable {
    FAKE_M FromDeviceIdAsync(void* deviceId, void** operation) = 0;  // 6
};

struct Session : Inspectable {
    FAKE_M get_DeviceId(void** value) = 0;                                   // 6
    FAKE_M get_CanMaintainConnection(Bool8* value) = 0;                      // 7
    FAKE_M put_MaintainConnection(Bool8 value) = 0;                          // 8
    FAKE_M get_MaintainConnection(Bool8* value) = 0;                         // 9
    // Counts the whole ATT packet. A notification spends three bytes on opcode and handle, so a
    // size of 247 leaves 244 bytes for the value.
    FAKE_M get_MaxPduSize(UINT16* value) = 0;                                // 10
    FAKE_M get_SessionStatus(INT32* value) = 0;                              // 11
    FAKE_M add_MaxPduSizeChanged(EventHandler* handler, Token* token) = 0;   // 12
    FAKE_M remove_MaxPduSizeChanged(Token token) = 0;                        // 13
    FAKE_M add_SessionStatusChanged(EventHandler* handler, Token* token) = 0;  // 14
    FAKE_M remove_SessionStatusChanged(Token token) = 0;                       // 15
};

// IGattDeviceServicesResult and IGattCharacteristicsResult share one layout.
struct GattResult : Inspectable {
    // Holds a GattStatus. It has to be checked even when the operation itself ended as Completed,
    // because an unreachable device is reported here and not as an AsyncStatus error.
    FAKE_M get_Status(INT32* value) = 0;         // 6
    FAKE_M get_ProtocolError(void** value) = 0;  // 7
    FAKE_M get_Items(void** value) = 0;          // 8: Services / Characteristics
};

struct Service : Inspectable {
    FAKE_M GetCharacteristics(GUID uuid, void** value) = 0;    // 6
    FAKE_M GetIncludedServices(GUID uuid, void** value) = 0;   // 7
    FAKE_M get_DeviceId(HSTRING* value) = 0;                   // 8
    FAKE_M get_Uuid(GUID* value) = 0;                          // 9
    FAKE_M get_AttributeHandle(UINT16* value) = 0;             // 10
};

// Slots 11-14 and 15-18 follow one pattern: plain, with cache mode, by UUID, and by UUID with
// cache mode. A method for included services is thus four slots after its counterpart for
// characteristics.
struct Service3 : Inspectable {
    FAKE_M get_DeviceAccessInformation(void** value) = 0;                               // 6
    FAKE_M get_Session(void** value) = 0;                                               // 7
    FAKE_M get_SharingMode(INT32* value) = 0;                                           // 8
    FAKE_M RequestAccessAsync(void** operation) = 0;                                    // 9
    FAKE_M OpenAsync(INT32 sharingMode, void** operation) = 0;                          // 10
    FAKE_M GetCharacteristicsAsync(void** operation) = 0;                               // 11
    FAKE_M GetCharacteristicsWithCacheModeAsync(INT32 cacheMode, void** operation) = 0; // 12
    FAKE_M GetCharacteristicsForUuidAsync(GUID uuid, void** operation) = 0;             // 13
    FAKE_M GetCharacteristicsForUuidWithCacheModeAsync(GUID uuid, INT32 cacheMode, void** operation) = 0;  // 14
    FAKE_M GetIncludedServicesAsync(void** operation) = 0;                              // 15
    FAKE_M GetIncludedServicesWithCacheModeAsync(INT32 cacheMode, void** operation) = 0;  // 16
    FAKE_M GetIncludedServicesForUuidAsync(GUID uuid, void** operation) = 0;            // 17
    FAKE_M GetIncludedServicesForUuidWithCacheModeAsync(GUID uuid, INT32 cacheMode, void** operation) = 0;  // 18
};

struct Characteristic : Inspectable {
    FAKE_M GetDescriptors(GUID uuid, void** value) = 0;                      // 6
    // A set of bit flags, unsigned unlike the plain enums. Whether the notify or the indicate bit
    // is set decides which CccdValue the characteristic accepts.
    FAKE_M get_CharacteristicProperties(UINT32* value) = 0;                  // 7
    FAKE_M get_ProtectionLevel(INT32* value) = 0;                            // 8
    FAKE_M put_ProtectionLevel(INT32 value) = 0;                             // 9
    FAKE_M get_UserDescription(HSTRING* value) = 0;                          // 10
    FAKE_M get_Uuid(GUID* value) = 0;                                        // 11
    FAKE_M get_AttributeHandle(UINT16* value) = 0;                           // 12
    FAKE_M get_PresentationFormats(void** value) = 0;                        // 13
    FAKE_M ReadValueAsync(void** operation) = 0;                             // 14
    FAKE_M ReadValueWithCacheModeAsync(INT32 cacheMode, void** operation) = 0;  // 15
    FAKE_M WriteValueAsync(ByteBuffer* value, void** operation) = 0;             // 16
    FAKE_M WriteValueWithOptionAsync(ByteBuffer* value, INT32 option, void** operation) = 0;  // 17
    FAKE_M ReadClientCharacteristicConfigurationDescriptorAsync(void** operation) = 0;    // 18
    FAKE_M WriteClientCharacteristicConfigurationDescriptorAsync(INT32 value, void** operation) = 0;  // 19
    // Registers the handler on this side only. The peer starts sending values after the
    // configuration descriptor has been written with cccdNotify or cccdIndicate.
    FAKE_M add_ValueChanged(EventHandler* handler, Token* token) = 0;        // 20
    FAKE_M remove_ValueChanged(Token token) = 0;                             // 21
};

struct ValueChangedArgs : Inspectable {
    FAKE_M get_CharacteristicValue(ByteBuffer** value) = 0;  // 6
    FAKE_M get_Timestamp(INT64* value) = 0;              // 7
};

// Collects bytes through the Write methods and gives them up as one ByteBuffer through
// DetachBuffer, ready for a characteristic write.
struct DataWriter : Inspectable {
    FAKE_M get_UnstoredBufferLength(UINT32* value) = 0;              // 6
    FAKE_M get_UnicodeEncoding(INT32* value) = 0;                    // 7
    FAKE_M put_UnicodeEncoding(INT32 value) = 0;                     // 8
    FAKE_M get_ByteOrder(INT32* value) = 0;                          // 9
    // Applies to the multi-byte numbers written afterwards: WriteUInt16 of 0x0102 appends 01 02 in
    // big-endian order and 02 01 in little-endian order. The platform starts with big-endian.
    FAKE_M put_ByteOrder(INT32 value) = 0;                           // 10
    FAKE_M WriteByte(BYTE value) = 0;                                // 11
    // An array crosses the interface as two parameters, the element count first and then the
    // pointer.
    FAKE_M WriteBytes(UINT32 count, BYTE* bytes) = 0;                // 12
    FAKE_M WriteBuffer(ByteBuffer* buffer) = 0;                          // 13
    FAKE_M WriteBufferRange(ByteBuffer* buffer, UINT32 start, UINT32 count) = 0;  // 14
    FAKE_M WriteBoolean(Bool8 value) = 0;                            // 15
    FAKE_M WriteGuid(GUID value) = 0;                                // 16
    FAKE_M WriteInt16(INT16 value) = 0;                              // 17
    FAKE_M WriteInt32(INT32 value) = 0;                              // 18
    FAKE_M WriteInt64(INT64 value) = 0;                              // 19
    FAKE_M WriteUInt16(UINT16 value) = 0;                            // 20
    FAKE_M WriteUInt32(UINT32 value) = 0;                            // 21
    FAKE_M WriteUInt64(UINT64 value) = 0;                            // 22
    FAKE_M WriteSingle(FLOAT value) = 0;                             // 23
    FAKE_M WriteDouble(DOUBLE value) = 0;                            // 24
    FAKE_M WriteDateTime(INT64 value) = 0;                           // 25
    FAKE_M WriteTimeSpan(INT64 value) = 0;                           // 26
    FAKE_M WriteString(HSTRING value, UINT32* length) = 0;           // 27
    FAKE_M MeasureString(HSTRING value, UINT32* length) = 0;         // 28
    FAKE_M StoreAsync(void** operation) = 0;                         // 29
    FAKE_M FlushAsync(void** operation) = 0;                         // 30
    FAKE_M DetachBuffer(ByteBuffer** buffer) = 0;                        // 31
    FAKE_M DetachStream(void** stream) = 0;                          // 32
};

// Enum values.
enum AsyncStatus : INT32 { asyncStarted = 0, asyncCompleted = 1, asyncCanceled = 2, asyncError = 3 };
enum GattStatus : INT32 { gattSuccess = 0, gattUnreachable = 1, gattProtocolError = 2, gattAccessDenied = 3 };
// Stopping is a state of its own, so code that waits for the end of a scan has to wait for
// watcherStopped.
enum WatcherStatus : INT32 { watcherCreated = 0, watcherStarted = 1, watcherStopping = 2, watcherStopped = 3 };
enum CccdValue : INT32 { cccdNone = 0, cccdNotify = 1, cccdIndicate = 2 };

// The literal does not fit a signed 32-bit number, so the cast is needed. It gives a negative
// value, which is what the FAILED macro tests for.
constexpr HRESULT illegalMethodCall = static_cast<HRESULT>(0x8000000E);
constexpr HRESULT illegalStateChange = static_cast<HRESULT>(0x8000000D);
constexpr HRESULT illegalDelegateAssignment = static_cast<HRESULT>(0x80000018);
// AsyncOp returns this from GetResults and get_ErrorCode once an operation has been canceled.
constexpr HRESULT operationCanceled = static_cast<HRESULT>(0x800704C7);
constexpr HRESULT objectClosed = static_cast<HRESULT>(0x80000013);

}  // namespace fakewinrt
