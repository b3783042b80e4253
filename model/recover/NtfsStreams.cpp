#include "model/recover/NtfsStreams.h"

#include <atomic>

namespace {
std::atomic<NtfsStreamReader> g_copyResidentData{nullptr};
std::atomic<NtfsStreamReader> g_readLoggedUtilityStream{nullptr};

BOOL Call(const std::atomic<NtfsStreamReader>& reader, CFileNode* node, IStorageDevice* device,
          uint64_t* size, void* buffer, uint32_t bufferSize) {
  const NtfsStreamReader fn = reader.load(std::memory_order_acquire);
  if (fn == nullptr || size == nullptr || buffer == nullptr) return 0;
  *size = 0;
  return fn(node, device, size, buffer, bufferSize);
}
}  // namespace

void RegisterNtfsStreamReaders(NtfsStreamReader copyResidentData,
                               NtfsStreamReader readLoggedUtilityStream) {
  g_copyResidentData.store(copyResidentData, std::memory_order_release);
  g_readLoggedUtilityStream.store(readLoggedUtilityStream, std::memory_order_release);
}

BOOL ReadResidentDataOf(CFileNode* node, IStorageDevice* device, uint64_t* size, void* buffer,
                        uint32_t bufferSize) {
  return Call(g_copyResidentData, node, device, size, buffer, bufferSize);
}

BOOL ReadEfsStreamOf(CFileNode* node, IStorageDevice* device, uint64_t* size, void* buffer,
                     uint32_t bufferSize) {
  return Call(g_readLoggedUtilityStream, node, device, size, buffer, bufferSize);
}
