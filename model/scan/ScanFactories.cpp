#include "model/scan/ScanFactories.h"

#include <mutex>

#include "model/scan/RawResultStore.h"
#include "model/scan/SearcherFactories.h"
#include "raw/RawFileTreeBuilder.h"

namespace {

std::mutex g_lock;
ScanFactories* g_override = nullptr;

BOOL BuildCarvedTree(IStorageDevice* pDevice, CRawResultStore* pStore,
                     IDirecotryTreeBuilder* pBuilder) {
  if (pStore == nullptr || pBuilder == nullptr) return 0;
  CRawFileTreeBuilder raw;
  return raw.Build(pDevice, pStore->GetIterator(), pBuilder, nullptr, nullptr);
}

}  // namespace

ScanFactories ScanFactories::Defaults() {
  ScanFactories f;
  f.createBuilder = CreateDirectoryTreeBuilder;
  f.createNtfs = CreateNTFSSearchController;
  f.createFat = CreateFatCompleteSearch;
  f.createExt2 = CreateExt2SearchController;
  f.createExFat = CreateExFatCompleteSearch;
  f.createRaw = CreateRAWSearchController;
  f.createFatQuick = CreateFATQuickSearch;
  f.createNtfsQuick = CreateNTFSQuickSearch;
  f.createExt2Quick = CreateExt2QuickSearch;
  f.createExFatQuick = CreateExFatQuickSearch;
  f.buildRawTree = BuildCarvedTree;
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
