#include "model/scan/ScanFactories.h"

#include <atomic>
#include <mutex>

#include "model/scan/RawResultStore.h"
#include "model/scan/SearcherFactories.h"

namespace {

std::mutex g_lock;
ScanFactories* g_override = nullptr;

// Filled by static initialisers of other translation units: constructed on first use.
std::atomic<CompleteSearchMaker>* CompleteMakers() {
  static std::atomic<CompleteSearchMaker> makers[kSearcherSlots];
  return makers;
}

std::atomic<QuickSearchMaker>* QuickMakers() {
  static std::atomic<QuickSearchMaker> makers[kSearcherSlots];
  return makers;
}

std::atomic<CarvedTreeBuild>& CarvedBuild() {
  static std::atomic<CarvedTreeBuild> build{nullptr};
  return build;
}

BOOL BuildCarvedTree(IStorageDevice* pDevice, CRawResultStore* pStore,
                     IDirecotryTreeBuilder* pBuilder) {
  if (pStore == nullptr || pBuilder == nullptr) return 0;
  const CarvedTreeBuild build = CarvedBuild();
  return build != nullptr ? build(pDevice, pStore, pBuilder) : 0;
}

}  // namespace

void RegisterCompleteSearch(SearcherSlot slot, CompleteSearchMaker make) {
  const int i = static_cast<int>(slot);
  if (i >= 0 && i < kSearcherSlots) CompleteMakers()[i] = make;
}

void RegisterQuickSearch(SearcherSlot slot, QuickSearchMaker make) {
  const int i = static_cast<int>(slot);
  if (i >= 0 && i < kSearcherSlots) QuickMakers()[i] = make;
}

ICompleteFileSystemSearchController* CreateRegisteredCompleteSearch(SearcherSlot slot) {
  const int i = static_cast<int>(slot);
  if (i < 0 || i >= kSearcherSlots) return nullptr;
  const CompleteSearchMaker make = CompleteMakers()[i];
  return make != nullptr ? make() : nullptr;
}

IQuickFileSystemSearchController* CreateRegisteredQuickSearch(SearcherSlot slot) {
  const int i = static_cast<int>(slot);
  if (i < 0 || i >= kSearcherSlots) return nullptr;
  const QuickSearchMaker make = QuickMakers()[i];
  return make != nullptr ? make() : nullptr;
}

void RegisterCarvedTreeBuild(CarvedTreeBuild build) { CarvedBuild() = build; }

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
