/*
 * Builds the scan options, listing type ids 1 to 73, on the first call of GetScanOptions and
 * shares that one object afterwards.
 */
#include "model/ScanOptions.h"

#include "platform/Ini.h"
#include "platform/ProgramDir.h"

CScanOptions::CScanOptions() {
  vecCarvedTypeIds.reserve(73);
  for (uint32_t id = 1; id <= 73; ++id) vecCarvedTypeIds.push_back(id);
}

std::string CScanOptions::GetConfigPath() { return GetModuleDir() + "Config.dat"; }

void CScanOptions::ReloadScanRaw() {
  // Without the entry the value is 1.
  const int32_t value = GetPrivateProfileIntA("register", "ScanRaw", 1, GetConfigPath().c_str());
  bScanRaw.store(static_cast<uint32_t>(value), std::memory_order_relaxed);
}

CScanOptions* GetScanOptions() {
  static CScanOptions options;
  return &options;
}
