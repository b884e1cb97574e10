/*
 * Gives the Bluetooth layer its compile-time table of interface identifiers. A constant goes
 * through iidOf, which turns it into a system GUID, and from there into QueryInterface, activation
 * or the identity of a delegate object. Two record types keep fixed and derived identifiers apart,
 * and two pointer arrays at the end of each group let code walk all the entries. Nothing here
 * changes at run time or needs an order of calls. The compiler cannot notice a wrong digit; it
 * would show only as an interface not being found.
 */
#pragma once
// The interface identifiers the Windows Runtime Bluetooth layer uses. Plain
// interfaces have fixed identifiers; a parameterized interface (an
// IAsyncOperation<T>, its completion handler, a TypedEventHandler<S, A>, an
// IVectorView<T>) has one derived from its signature text: the first 16
// bytes of SHA-1 over the bytes of 11f47ad5-7b73-42c0-abae-878b1e16adee
// followed by the UTF-8 signature, with the version nibble set to 5 and the
// variant bits to 10. Each signature is kept beside its identifier so that a
// test can derive them again. No system header: the table is checked on
// every system.
#include "ble/winrt_guid.h"

namespace winrtIid {

// A type of its own, so that ComPtr::query, ComPtr::as and the activation helpers accept fixed
// identifiers only; passing them a parameterized one does not compile.
struct PlainIid {
    // Goes into error messages, such as the "QueryInterface ..." text of ComPtr::as; the lookup
    // itself uses only iid.
    const char* name;
    Guid iid;
};

// Identifies one instantiation of a generic interface. The same type serves operations, handlers
// and views, so the compiler does not notice when one kind is passed where another is needed.
struct ParameterizedIid {
    const char* name;
    // Hashed byte by byte, so a changed space, letter case or brace gives a different identifier.
    // The GUIDs inside it are written in lower case, unlike the output of textFromGuid.
    const char* signature;
    // Has to change together with the signature, as it is stored rather than computed here.
    Guid iid;
};

// The namespace of parameterized identifiers, in the order of its text.
inline constexpr uint8_t parameterizedNamespace[16] = {0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0,
                                                       0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee};

// The last two groups of the text form are stored as raw bytes: C000-000000000046 becomes c0 00 00
// 00 00 00 00 46. Delegate answers this identifier besides its own.
inline constexpr PlainIid IUnknown{"IUnknown", {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}};
inline constexpr PlainIid IInspectable{"IInspectable", {0xaf86e2e0, 0xb12d, 0x4c6a, {0x9c, 0x5a, 0xd7, 0xaa, 0x65, 0x10, 0x1e, 0x90}}};
inline constexpr PlainIid IActivationFactory{"IActivationFactory", {0x00000035, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}};
// A marker without methods of its own. Delegate answers it with its ordinary interface pointer,
// which tells the system that calls may come on any thread.
inline constexpr PlainIid IAgileObject{"IAgileObject", {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}}};
// Queried from a running operation to cancel it, close it or read its error code.
inline constexpr PlainIid IAsyncInfo{"IAsyncInfo", {0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}};
inline constexpr PlainIid IClosable{"IClosable", {0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}}};
inline constexpr PlainIid IBuffer{"IBuffer", {0x905a0fe0, 0xbc53, 0x11df, {0x8c, 0x49, 0x00, 0x1e, 0x4f, 0xc6, 0x86, 0xda}}};
// Differs from IBuffer only in the last digit of the first group, 0x905a0fef against 0x905a0fe0,
// so the two are easily mixed up. bytesOf asks a buffer for this one to reach its memory.
inline constexpr PlainIid IBufferByteAccess{"IBufferByteAccess", {0x905a0fef, 0xbc53, 0x11df, {0x8c, 0x49, 0x00, 0x1e, 0x4f, 0xc6, 0x86, 0xda}}};
// This and the next three name the generic interfaces themselves. They serve as the first GUID
// inside the signatures below; an actual object answers to the derived identifier of its
// instantiation instead.
inline constexpr PlainIid IAsyncOperation{"IAsyncOperation", {0x9fc2b0bb, 0xe446, 0x44e2, {0xaa, 0x61, 0x9c, 0xab, 0x8f, 0x63, 0x6a, 0xf2}}};
// Opens the signature of each completedHandler entry below.
inline constexpr PlainIid AsyncOperationCompletedHandler{"AsyncOperationCompletedHandler", {0xfcdcf02c, 0xe5d8, 0x4478, {0x91, 0x5a, 0x4d, 0x90, 0xb7, 0x4b, 0x83, 0xa5}}};
// Opens the signatures of the three event handlers: receivedHandler,
// connectionStatusChangedHandler and valueChangedHandler.
inline constexpr PlainIid TypedEventHandler{"TypedEventHandler", {0x9de1c534, 0x6ae1, 0x11e0, {0x84, 0xe1, 0x18, 0xa9, 0x05, 0xbc, 0xc5, 0x3f}}};
inline constexpr PlainIid IVectorView{"IVectorView", {0xbbe1fa4c, 0xb0e3, 0x4583, {0xba, 0xef, 0x1f, 0x1b, 0x2e, 0x48, 0x3e, 0x56}}};
inline constexpr PlainIid IBluetoothAdapterStatics{"IBluetoothAdapterStatics", {0x8b02fb6a, 0xac4c, 0x4741, {0x86, 0x61, 0x8e, 0xab, 0x7d, 0x17, 0xea, 0x9f}}};
// Repeated as text in both adapter signatures, since a runtime class is described there by its
// name and its default interface.
inline constexpr PlainIid IBluetoothAdapter{"IBluetoothAdapter", {0x7974f04c, 0x5f7a, 0x4a34, {0x92, 0x25, 0xa8, 0x55, 0xf8, 0x4b, 0x1a, 0x8b}}};
inline constexpr PlainIid IBluetoothLEAdvertisementWatcher{"IBluetoothLEAdvertisementWatcher", {0xa6ac336f, 0xf3d3, 0x4297, {0x8d, 0x6c, 0xc8, 0x1e, 0xa6, 0x62, 0x3f, 0x40}}};
inline constexpr PlainIid IBluetoothLEAdvertisementReceivedEventArgs{"IBluetoothLEAdvertisementReceivedEventArgs", {0x27987ddf, 0xe596, 0x41be, {0x8d, 0x43, 0x9e, 0x67, 0x31, 0xd4, 0xa9, 0x13}}};
inline constexpr PlainIid IBluetoothLEAdvertisement{"IBluetoothLEAdvertisement", {0x066fb2b7, 0x33d1, 0x4e7d, {0x83, 0x67, 0xcf, 0x81, 0xd0, 0xf7, 0x96, 0x53}}};
inline constexpr PlainIid IBluetoothLEDeviceStatics{"IBluetoothLEDeviceStatics", {0xc8cf1a19, 0xf0b6, 0x4bf0, {0x86, 0x89, 0x41, 0x30, 0x3d, 0xe2, 0xd9, 0xf4}}};
// The default interface of the device class, and therefore the one in its signatures; the numbered
// interfaces below are further ones and do not appear there.
inline constexpr PlainIid IBluetoothLEDevice{"IBluetoothLEDevice", {0xb5ee2f7b, 0x4ad8, 0x4642, {0xac, 0x48, 0x80, 0xa0, 0xb5, 0x00, 0xe8, 0x87}}};
inline constexpr PlainIid IBluetoothLEDevice3{"IBluetoothLEDevice3", {0xaee9e493, 0x44ac, 0x40dc, {0xaf, 0x33, 0xb2, 0xc1, 0x3c, 0x01, 0xca, 0x46}}};
inline constexpr PlainIid IBluetoothLEDevice4{"IBluetoothLEDevice4", {0x2b605031, 0x2248, 0x4b2f, {0xac, 0xf0, 0x7c, 0xee, 0x36, 0xfc, 0x58, 0x70}}};
inline constexpr PlainIid IBluetoothDeviceId{"IBluetoothDeviceId", {0xc17949af, 0x57c1, 0x4642, {0xbc, 0xce, 0xe6, 0xc0, 0x6b, 0x20, 0xae, 0x76}}};
inline constexpr PlainIid IGattSessionStatics{"IGattSessionStatics", {0x2e65b95c, 0x539f, 0x4db7, {0x82, 0xa8, 0x73, 0xbd, 0xbb, 0xf7, 0x3e, 0xbf}}};
inline constexpr PlainIid IGattSession{"IGattSession", {0xd23b5143, 0xe04e, 0x4c24, {0x99, 0x9c, 0x9c, 0x25, 0x6f, 0x98, 0x56, 0xb1}}};
inline constexpr PlainIid IGattDeviceServicesResult{"IGattDeviceServicesResult", {0x171dd3ee, 0x016d, 0x419d, {0x83, 0x8a, 0x57, 0x6c, 0xf4, 0x75, 0xa3, 0xd8}}};
inline constexpr PlainIid IGattCharacteristicsResult{"IGattCharacteristicsResult", {0x1194945c, 0xb257, 0x4f3e, {0x9d, 0xb7, 0xf6, 0x8b, 0xc9, 0xa9, 0xae, 0xf2}}};
inline constexpr PlainIid IGattDeviceService{"IGattDeviceService", {0xac7b7c05, 0xb33c, 0x47cf, {0x99, 0x0f, 0x6b, 0x8f, 0x55, 0x77, 0xdf, 0x71}}};
// Reached by a query on an IGattDeviceService. The vectorViewService signature keeps the
// unnumbered interface.
inline constexpr PlainIid IGattDeviceService3{"IGattDeviceService3", {0xb293a950, 0x0c53, 0x437c, {0xa9, 0xb3, 0x5c, 0x32, 0x10, 0xc6, 0xe5, 0x69}}};
inline constexpr PlainIid IGattCharacteristic{"IGattCharacteristic", {0x59cb50c1, 0x5934, 0x4f68, {0xa1, 0x98, 0xeb, 0x86, 0x4f, 0xa4, 0x4e, 0x6b}}};
inline constexpr PlainIid IGattValueChangedEventArgs{"IGattValueChangedEventArgs", {0xd21bdb54, 0x06e3, 0x4ed8, {0xa2, 0x63, 0xac, 0xfa, 0xc8, 0xba, 0x73, 0x13}}};
inline constexpr PlainIid IDataWriter{"IDataWriter", {0x64b89265, 0xd341, 0x4922, {0xb3, 0x8a, 0xdd, 0x4a, 0xf8, 0x80, 0x8c, 0x4e}}};
// Kept by hand: a new PlainIid has to be added here too, or code that walks the list passes it
// over. The elements are pointers, so the entries are not copied.
inline constexpr const PlainIid* plainIids[] = {
    &IUnknown, &IInspectable, &IActivationFactory, &IAgileObject, &IAsyncInfo, &IClosable, &IBuffer, &IBufferByteAccess,
    &IAsyncOperation, &AsyncOperationCompletedHandler, &TypedEventHandler, &IVectorView,
    &IBluetoothAdapterStatics, &IBluetoothAdapter, &IBluetoothLEAdvertisementWatcher,
    &IBluetoothLEAdvertisementReceivedEventArgs, &IBluetoothLEAdvertisement, &IBluetoothLEDeviceStatics,
    &IBluetoothLEDevice, &IBluetoothLEDevice3, &IBluetoothLEDevice4, &IBluetoothDeviceId,
    &IGattSessionStatics, &IGattSession, &IGattDeviceServicesResult, &IGattCharacteristicsResult,
    &IGattDeviceService, &IGattDeviceService3, &IGattCharacteristic, &IGattValueChangedEventArgs,
    &IDataWriter};

// The signature reads pinterface({generic};argument), with the argument as rc(class name;{default
// interface}). The derived form shows in the result: the third group 0x5a3a starts with version 5,
// and 0xb7 is 10110111 in binary, so its top bits are 10.
inline constexpr ParameterizedIid asyncOperationAdapter{
    "IAsyncOperation<BluetoothAdapter>",
    "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Devices.Bluetooth.BluetoothAdapter;{7974f04c-5f7a-4a34-9225-a855f84b1a8b}))",
    {0x46fce70c, 0x6c07, 0x5a3a, {0xb7, 0x75, 0x26, 0xf9, 0x94, 0x02, 0x55, 0x3f}}};
// Same argument as the entry above but another generic GUID, which is enough to give an unrelated
// identifier. In each such pair, await needs the completedHandler entry, because it names the
// object we implement and not the operation.
inline constexpr ParameterizedIid completedHandlerAdapter{
    "AsyncOperationCompletedHandler<BluetoothAdapter>",
    "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Devices.Bluetooth.BluetoothAdapter;{7974f04c-5f7a-4a34-9225-a855f84b1a8b}))",
    {0x10a10a88, 0x90e0, 0x511a, {0x9a, 0x08, 0xd7, 0x5f, 0xeb, 0x52, 0xa1, 0x9f}}};
inline constexpr ParameterizedIid asyncOperationLeDevice{
    "IAsyncOperation<BluetoothLEDevice>",
    "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Devices.Bluetooth.BluetoothLEDevice;{b5ee2f7b-4ad8-4642-ac48-80a0b500e887}))",
    {0x375f9d67, 0x74a2, 0x5f91, {0xa1, 0x1d, 0x16, 0x90, 0x93, 0x71, 0x8d, 0x41}}};
inline constexpr ParameterizedIid completedHandlerLeDevice{
    "AsyncOperationCompletedHandler<BluetoothLEDevice>",
    "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Devices.Bluetooth.BluetoothLEDevice;{b5ee2f7b-4ad8-4642-ac48-80a0b500e887}))",
    {0x9156b79f, 0xc54a, 0x5277, {0x8f, 0x8b, 0xd2, 0xcc, 0x43, 0xc7, 0xe0, 0x04}}};
inline constexpr ParameterizedIid asyncOperationGattSession{
    "IAsyncOperation<GattSession>",
    "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession;{d23b5143-e04e-4c24-999c-9c256f9856b1}))",
    {0x6d40b467, 0x46b9, 0x516f, {0x82, 0x08, 0xdb, 0x23, 0xb7, 0x86, 0xea, 0x48}}};
inline constexpr ParameterizedIid completedHandlerGattSession{
    "AsyncOperationCompletedHandler<GattSession>",
    "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession;{d23b5143-e04e-4c24-999c-9c256f9856b1}))",
    {0xcae01a28, 0xfd33, 0x542e, {0xa5, 0xad, 0x3d, 0x87, 0x8f, 0x73, 0xdb, 0x90}}};
inline constexpr ParameterizedIid asyncOperationServicesResult{
    "IAsyncOperation<GattDeviceServicesResult>",
    "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceServicesResult;{171dd3ee-016d-419d-838a-576cf475a3d8}))",
    {0xe7c667f6, 0xe874, 0x500f, {0x86, 0xff, 0x76, 0x0c, 0xa6, 0xf0, 0x7a, 0x58}}};
inline constexpr ParameterizedIid completedHandlerServicesResult{
    "AsyncOperationCompletedHandler<GattDeviceServicesResult>",
    "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceServicesResult;{171dd3ee-016d-419d-838a-576cf475a3d8}))",
    {0x74ab0892, 0xa631, 0x5d6c, {0xb1, 0xb4, 0xbd, 0x2e, 0x1a, 0x74, 0x1a, 0x9b}}};
// The first group has a leading zero, which textFromGuid keeps by writing a fixed eight digits:
// 0972194A.
inline constexpr ParameterizedIid asyncOperationCharacteristicsResult{
    "IAsyncOperation<GattCharacteristicsResult>",
    "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristicsResult;{1194945c-b257-4f3e-9db7-f68bc9a9aef2}))",
    {0x0972194a, 0xac1c, 0x5536, {0x98, 0x86, 0x27, 0xe5, 0x8a, 0x18, 0xf2, 0x73}}};
// Handed to await by characteristicsForUuid, so the CompletionHandler made there answers to it.
inline constexpr ParameterizedIid completedHandlerCharacteristicsResult{
    "AsyncOperationCompletedHandler<GattCharacteristicsResult>",
    "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristicsResult;{1194945c-b257-4f3e-9db7-f68bc9a9aef2}))",
    {0xd6a15475, 0x1e72, 0x5c56, {0x98, 0xe8, 0x88, 0xf4, 0xbc, 0x3e, 0x03, 0x13}}};
// An enum has no interface, so its argument is the type name and its underlying type; i4 is a
// signed 32-bit integer, which matches the INT32 used as T in communicationStatus.
inline constexpr ParameterizedIid asyncOperationCommunicationStatus{
    "IAsyncOperation<GattCommunicationStatus>",
    "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};enum(Windows.Devices.Bluetooth.GenericAttributeProfile.GattCommunicationStatus;i4))",
    {0x3ff69516, 0x1bfb, 0x52e9, {0x9e, 0xe6, 0xe5, 0xcd, 0xb7, 0x8e, 0x16, 0x83}}};
inline constexpr ParameterizedIid completedHandlerCommunicationStatus{
    "AsyncOperationCompletedHandler<GattCommunicationStatus>",
    "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};enum(Windows.Devices.Bluetooth.GenericAttributeProfile.GattCommunicationStatus;i4))",
    {0x2154117a, 0x978d, 0x59db, {0x99, 0xcf, 0x6b, 0x69, 0x0c, 0xb3, 0x38, 0x9b}}};
// Sender and event arguments follow the generic GUID in that order, separated by a semicolon;
// swapping them would give another identifier.
inline constexpr ParameterizedIid receivedHandler{
    "TypedEventHandler<BluetoothLEAdvertisementWatcher, BluetoothLEAdvertisementReceivedEventArgs>",
    "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};rc(Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher;{a6ac336f-f3d3-4297-8d6c-c81ea6623f40});rc(Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementReceivedEventArgs;{27987ddf-e596-41be-8d43-9e6731d4a913}))",
    {0x90eb4eca, 0xd465, 0x5ea0, {0xa6, 0x1c, 0x03, 0x3c, 0x8c, 0x5e, 0xce, 0xf2}}};
// The second argument is a plain object and not a runtime class, so it is written
// cinterface(IInspectable), without a GUID.
inline constexpr ParameterizedIid connectionStatusChangedHandler{
    "TypedEventHandler<BluetoothLEDevice, IInspectable>",
    "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};rc(Windows.Devices.Bluetooth.BluetoothLEDevice;{b5ee2f7b-4ad8-4642-ac48-80a0b500e887});cinterface(IInspectable))",
    {0xa90661e2, 0x372e, 0x5d1e, {0xbb, 0xbb, 0xb8, 0xa2, 0xce, 0x0e, 0x7c, 0x4d}}};
// addValueChanged gives this to its EventDelegate. With a different identifier, the delegate would
// answer E_NOINTERFACE when asked for the handler interface.
inline constexpr ParameterizedIid valueChangedHandler{
    "TypedEventHandler<GattCharacteristic, GattValueChangedEventArgs>",
    "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};rc(Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristic;{59cb50c1-5934-4f68-a198-eb864fa44e6b});rc(Windows.Devices.Bluetooth.GenericAttributeProfile.GattValueChangedEventArgs;{d21bdb54-06e3-4ed8-a263-acfac8ba7313}))",
    {0xc1f420f6, 0x6292, 0x5760, {0xa2, 0xc9, 0x9d, 0xdf, 0x98, 0x68, 0x3c, 0xfc}}};
// itemsOf gets its view from a typed getter of the result and so does not query by this
// identifier.
inline constexpr ParameterizedIid vectorViewService{
    "IVectorView<GattDeviceService>",
    "pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};rc(Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceService;{ac7b7c05-b33c-47cf-990f-6b8f5577df71}))",
    {0x7c8e7fdd, 0xa1a1, 0x528a, {0x81, 0xd1, 0x29, 0x67, 0x69, 0x22, 0x7a, 0x08}}};
inline constexpr ParameterizedIid vectorViewCharacteristic{
    "IVectorView<GattCharacteristic>",
    "pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};rc(Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristic;{59cb50c1-5934-4f68-a198-eb864fa44e6b}))",
    {0xcb3ab3ae, 0xb561, 0x504f, {0xa8, 0x08, 0x59, 0x9d, 0xec, 0xeb, 0x2d, 0xf4}}};
// Holds operations, handlers and views alike. As with plainIids, a new entry has to be listed by
// hand to be reached by a walk over the table.
inline constexpr const ParameterizedIid* parameterizedIids[] = {
    &asyncOperationAdapter, &completedHandlerAdapter, &asyncOperationLeDevice, &completedHandlerLeDevice,
    &asyncOperationGattSession, &completedHandlerGattSession, &asyncOperationServicesResult,
    &completedHandlerServicesResult, &asyncOperationCharacteristicsResult,
    &completedHandlerCharacteristicsResult, &asyncOperationCommunicationStatus,
    &completedHandlerCommunicationStatus, &receivedHandler, &connectionStatusChangedHandler,
    &valueChangedHandler, &vectorViewService, &vectorViewCharacteristic};

}  // namespace winrtIid
