/*
 * Fetches the registered reader anew on every call and runs it through one shared guard, which
 * answers false while none is registered.
 */
#include "model/recover/NtfsStreams.h"

namespace {
BOOL Call(NtfsStreamReader fn, CFileNode* node, IStorageDevice* device, uint64_t* size,
          void* buffer, uint32_t bufferSize) {
  // A call refused here leaves *size untouched; node and device are passed on unchecked.
  if (fn == nullptr || size == nullptr || buffer == nullptr) return 0;
  *size = 0;
  // With *size already zeroed, a reader that fails before setting it leaves 0, not a stale length.
  return fn(node, device, size, buffer, bufferSize);
}
}  // namespace

BOOL ReadResidentDataOf(CFileNode* node, IStorageDevice* device, uint64_t* size, void* buffer,
                        uint32_t bufferSize) {
  return Call(RegisteredResidentDataReader(), node, device, size, buffer, bufferSize);
}

BOOL ReadEfsStreamOf(CFileNode* node, IStorageDevice* device, uint64_t* size, void* buffer,
                     uint32_t bufferSize) {
  return Call(RegisteredEfsStreamReader(), node, device, size, buffer, bufferSize);
}
