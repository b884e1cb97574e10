#pragma once
// The fake runtime classes, as far as other files of the fake create them.
// Each function returns a new object with one reference for the caller.
#include <cstdint>
#include <vector>

#include "object.h"

namespace fakewinrt {

// Runtime class names (also the report's class names).
extern const char* const adapterClass;
extern const char* const watcherClass;
extern const char* const deviceClass;
extern const char* const sessionClass;
extern const char* const dataWriterClass;

// The activation factory of a runtime class; CLASS_E_CLASSNOTAVAILABLE for
// a class the fake does not serve.
HRESULT activationFactory(HSTRING classId, void** factory);

// Objects the factories hand out (default interfaces through `find`).
Object* newAdapter();
Object* newWatcher();
Object* newDevice(UINT64 address);
Object* newSession();
Object* newDataWriter();
Object* newBuffer(const std::vector<uint8_t>& bytes);

// The bytes of any IBuffer (through IBufferByteAccess).
std::vector<uint8_t> bufferBytes(ByteBuffer* buffer);
// The text id of the strap's device.
const wchar_t* strapDeviceId();

// Events the strap raises on every live, open object concerned; each
// returns the number of objects whose handlers were called.
int raiseConnectionStatusChanged();
int raiseValueChanged(const GUID& characteristic, const std::vector<uint8_t>& value);

}  // namespace fakewinrt
