#include "model/scan/ScanOptions.h"

#include "platform/Ini.h"
#include "platform/ProgramDir.h"
#include "storage/StorageDevice.h"

#include <atomic>

CScanOptions::CScanOptions() {
  vecCarvedTypeIds.reserve(73);
  for (uint32_t id = 1; id <= 73; ++id) vecCarvedTypeIds.push_back(id);
}

std::string CScanOptions::GetConfigPath() { return GetModuleDir() + "Config.dat"; }

void CScanOptions::ReloadScanRaw() {
  const int32_t value = GetPrivateProfileIntA("register", "ScanRaw", 1, GetConfigPath().c_str());
  bScanRaw.store(static_cast<uint32_t>(value), std::memory_order_relaxed);
}

namespace {

// The devices sit below the model; they learn the skip switch through this source.
bool SkipSwitchFromScanOptions() {
  return std::atomic_ref<uint32_t>(GetScanOptions()->bSkipUnreadableSectors)
             .load(std::memory_order_relaxed) != 0;
}

}  // namespace

CScanOptions* GetScanOptions() {
  static CScanOptions options;
  return &options;
}

namespace nvk::model {

void InstallScanOptionSources() {
  nvk::storage::SetSkipUnreadableSectorsSource(&SkipSwitchFromScanOptions);
}

// Installed before main, so that every device read follows the scan options.
[[maybe_unused]] const bool g_sourcesInstalled = (InstallScanOptionSources(), true);

}  // namespace nvk::model
