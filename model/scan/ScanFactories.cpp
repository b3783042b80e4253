/*
 * Hands out the table of scan part makers: a copy of the installed override, or freshly built
 * defaults when there is none. One mutex guards the override, which this code owns as a heap copy.
 */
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
  for (int i = 0; i < kSearcherSlots; ++i) {
    const SearcherSlot slot = static_cast<SearcherSlot>(i);
    // Captures the slot by value, since the maker runs long after this loop variable is gone.
    f.complete[i] = [slot] { return CreateRegisteredCompleteSearch(slot); };
    f.quick[i] = [slot] { return CreateRegisteredQuickSearch(slot); };
  }
  f.buildRawTree = [](IStorageDevice* pDevice, CRawResultStore* pStore,
                      IDirecotryTreeBuilder* pBuilder) {
    return BuildRegisteredCarvedTree(pDevice, pStore, pBuilder, nullptr, nullptr);
  };
  return f;
}

ScanFactories GetScanFactories() {
  std::lock_guard<std::mutex> guard(g_lock);
  // The copy is made before the guard unlocks, so SetScanFactories cannot delete the table midway.
  if (g_override != nullptr) return *g_override;
  return ScanFactories::Defaults();
}

void SetScanFactories(const ScanFactories* pFactories) {
  std::lock_guard<std::mutex> guard(g_lock);
  delete g_override;
  g_override = pFactories != nullptr ? new ScanFactories(*pFactories) : nullptr;
}
