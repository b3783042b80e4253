#include "model/scan/ScanFactories.h"

#include <mutex>

#include "model/scan/ScannerRecord.h"

namespace {

std::mutex g_lock;
ScanFactories* g_override = nullptr;

}  // namespace

ScanFactories ScanFactories::Defaults() {
  ScanFactories f;
  f.createBuilder = CreateDirectoryTreeBuilder;
  f.createNtfs = [] { return CreateRegisteredCompleteSearch(SearcherSlot::kNtfs); };
  f.createFat = [] { return CreateRegisteredCompleteSearch(SearcherSlot::kFat); };
  f.createExt2 = [] { return CreateRegisteredCompleteSearch(SearcherSlot::kExt2); };
  f.createExFat = [] { return CreateRegisteredCompleteSearch(SearcherSlot::kExFat); };
  f.createRaw = [] { return CreateRegisteredCompleteSearch(SearcherSlot::kRaw); };
  f.createFatQuick = [] { return CreateRegisteredQuickSearch(SearcherSlot::kFat); };
  f.createNtfsQuick = [] { return CreateRegisteredQuickSearch(SearcherSlot::kNtfs); };
  f.createExt2Quick = [] { return CreateRegisteredQuickSearch(SearcherSlot::kExt2); };
  f.createExFatQuick = [] { return CreateRegisteredQuickSearch(SearcherSlot::kExFat); };
  f.buildRawTree = [](IStorageDevice* pDevice, CRawResultStore* pStore,
                      IDirecotryTreeBuilder* pBuilder) {
    return BuildRegisteredCarvedTree(pDevice, pStore, pBuilder, nullptr, nullptr);
  };
  return f;
}

ScanFactories GetScanFactories() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_override != nullptr) return *g_override;
  return ScanFactories::Defaults();
}

void SetScanFactories(const ScanFactories* pFactories) {
  std::lock_guard<std::mutex> guard(g_lock);
  delete g_override;
  g_override = pFactories != nullptr ? new ScanFactories(*pFactories) : nullptr;
}
