/*
 * Holds the tables through which the model reaches the scanners, and spreads each scanner's record
 * over them. RegisterScanner stores the search makers, the carved-tree build and the NTFS stream
 * readers here and hands the other services to their own registries; the create and build
 * functions later look up an entry and call it. An unfilled entry gives null or 0, so registration
 * has to come first.
 */
#include "model/scan/ScannerRecord.h"

#include <atomic>

#include "model/scan/RawResultStore.h"

namespace {

// Filled by static initialisers of other translation units: constructed on first use.
std::atomic<CompleteSearchMaker>* CompleteMakers() {
  // Static storage starts out zeroed, so a slot that no scanner filled reads as null.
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

// Constant-initialised, ahead of every dynamic initialiser, so a reader registered before main is
// not reset to null afterwards.
std::atomic<NtfsStreamReader> g_copyResidentData{nullptr};
std::atomic<NtfsStreamReader> g_readLoggedUtilityStream{nullptr};

// Keeps the maker arrays from being indexed out of bounds: kRaw gives 4, while a value of 5 gives
// -1.
int SlotIndex(SearcherSlot slot) {
  const int i = static_cast<int>(slot);
  return i >= 0 && i < kSearcherSlots ? i : -1;
}

}  // namespace

void RegisterScanner(const ScannerRecord& record) {
  // A slot out of range costs the record its searchers alone; the services below are still
  // registered.
  if (const int i = SlotIndex(record.slot); i >= 0) {
    if (record.makeCompleteSearch != nullptr) CompleteMakers()[i] = record.makeCompleteSearch;
    if (record.makeQuickSearch != nullptr) QuickMakers()[i] = record.makeQuickSearch;
  }
  if (record.makeProperties != nullptr)
    RegisterPropertiesKind(record.propertiesKind, record.makeProperties);
  if (record.makeFolderProperties != nullptr) {
    // The bound of 4 is the size of folderTypes: a count of 6 registers the first four.
    for (int t = 0; t < record.folderTypeCount && t < 4; ++t) {
      RegisterFolderProperties(record.folderTypes[t], record.makeFolderProperties);
    }
  }
  if (record.hasVolumeProbe) {
    if (record.probeVolume != nullptr)
      nvk::storage::RegisterVolumeProbe(record.probeSlot, record.probeVolume);
    if (record.bootSectorType != nullptr) {
      nvk::storage::RegisterBootSectorType(record.probeSlot, record.bootSectorType);
    }
    if (record.readVolumeLabel != nullptr) {
      nvk::storage::RegisterVolumeLabelReader(record.probeSlot, record.readVolumeLabel);
    }
  }
  if (record.buildCarvedTree != nullptr) CarvedBuild() = record.buildCarvedTree;
  if (record.makeCarvedHeaderTest != nullptr) RegisterCarvedHeaderTest(record.makeCarvedHeaderTest);
  // Both readers are stored together, so a record giving one of them sets the other to null.
  if (record.readResidentData != nullptr || record.readEfsStream != nullptr) {
    RegisterNtfsStreamReaders(record.readResidentData, record.readEfsStream);
  }
}

void RegisterNtfsStreamReaders(NtfsStreamReader copyResidentData,
                               NtfsStreamReader readLoggedUtilityStream) {
  g_copyResidentData.store(copyResidentData, std::memory_order_release);
  g_readLoggedUtilityStream.store(readLoggedUtilityStream, std::memory_order_release);
}

NtfsStreamReader RegisteredResidentDataReader() {
  return g_copyResidentData.load(std::memory_order_acquire);
}

NtfsStreamReader RegisteredEfsStreamReader() {
  return g_readLoggedUtilityStream.load(std::memory_order_acquire);
}

ICompleteFileSystemSearchController* CreateRegisteredCompleteSearch(SearcherSlot slot) {
  const int i = SlotIndex(slot);
  if (i < 0) return nullptr;
  // Loaded once into a local, so that the pointer tested is the pointer called.
  const CompleteSearchMaker make = CompleteMakers()[i];
  return make != nullptr ? make() : nullptr;
}

IQuickFileSystemSearchController* CreateRegisteredQuickSearch(SearcherSlot slot) {
  const int i = SlotIndex(slot);
  if (i < 0) return nullptr;
  const QuickSearchMaker make = QuickMakers()[i];
  return make != nullptr ? make() : nullptr;
}

BOOL BuildRegisteredCarvedTree(IStorageDevice* pDevice, CRawResultStore* pStore,
                               IDirecotryTreeBuilder* pBuilder, CSearchedPartitionInfo* pPartition,
                               IIsClusterUsed* pClusterTest) {
  if (pStore == nullptr || pBuilder == nullptr) return 0;
  const CarvedTreeBuild build = CarvedBuild();
  return build != nullptr ? build(pDevice, pStore, pBuilder, pPartition, pClusterTest) : 0;
}

BOOL PlaceCarvedFiles(ICompleteFileSystemSearchController* pSearch,
                      CSearchedPartitionInfo* pPartition, CRawResultStore* pStore,
                      IDirecotryTreeBuilder* pBuilder) {
  if (pSearch == nullptr || pPartition == nullptr) return 0;
  // Owns the cluster test and perhaps the view of the device, and must live until the build
  // returns, which gets bare pointers to them.
  const CPartitionClusterUse use = pSearch->GetClusterUse(pPartition);
  if (!use.usedClusters) return 0;
  return BuildRegisteredCarvedTree(use.device, pStore, pBuilder, pPartition,
                                   use.usedClusters.get());
}
