// What one scanner lends the layers below it, in one record: its searchers, the properties of
// the nodes it makes, the volume probe of its file system and the few services only it can give
// (the carved-hit tree, the NTFS stream readers). Each scanner folder
// fills its record in its *Registration.cpp and registers it once before main; the model reaches
// a scanner only through these records. A field left null is a service the scanner lacks.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "model/nodes/FileProperties.h"
#include "model/scan/CarvedHeaderTest.h"
#include "model/scan/SearchInterfaces.h"
#include "storage/VolumeProbe.h"

class IDirecotryTreeBuilder;
class IIsClusterUsed;

enum class SearcherSlot : int { kNtfs = 0, kFat = 1, kExt2 = 2, kExFat = 3, kRaw = 4 };
inline constexpr int kSearcherSlots = 5;
using CompleteSearchMaker = ICompleteFileSystemSearchController* (*)();
using QuickSearchMaker = IQuickFileSystemSearchController* (*)();
// The carver's tree of carved hits: filed into a partition's tree, hits in the clusters the test
// marks used left out, or, with a null partition and test, a tree of their own (made when a
// complete scan accepted no partition).
using CarvedTreeBuild = BOOL (*)(IStorageDevice* pDevice, CRawResultStore* pStore,
                                 IDirecotryTreeBuilder* pBuilder,
                                 CSearchedPartitionInfo* pPartition, IIsClusterUsed* pClusterTest);

// One of the NTFS record readers the recovery writer needs and cannot do itself
// (registered below, read through model/recover/NtfsStreams.h): fills buffer (bufferSize bytes)
// with the value and its length in *size; false when there is none or it does not fit.
using NtfsStreamReader = BOOL (*)(CFileNode* node, IStorageDevice* device, uint64_t* size,
                                  void* buffer, uint32_t bufferSize);

struct ScannerRecord {
  SearcherSlot slot = SearcherSlot::kNtfs;
  CompleteSearchMaker makeCompleteSearch = nullptr;
  QuickSearchMaker makeQuickSearch = nullptr;

  // The file-properties kind of the nodes the searchers make, and the folder properties of the
  // file-system types it reads (at most four types).
  uint32_t propertiesKind = 0;
  PropertiesMaker makeProperties = nullptr;
  uint32_t folderTypes[4] = {};
  int folderTypeCount = 0;
  FolderPropertiesMaker makeFolderProperties = nullptr;

  // The volume probe of a file system the partition tables name (none for the carver).
  bool hasVolumeProbe = false;
  nvk::storage::ProbeSlot probeSlot = nvk::storage::ProbeSlot::kNtfs;
  nvk::storage::VolumeProbeFn probeVolume = nullptr;
  nvk::storage::BootSectorTypeFn bootSectorType = nullptr;
  nvk::storage::VolumeLabelFn readVolumeLabel = nullptr;

  // Services of one scanner only.
  CarvedTreeBuild buildCarvedTree = nullptr;
  CarvedHeaderTestMaker makeCarvedHeaderTest = nullptr;
  NtfsStreamReader readResidentData = nullptr;
  NtfsStreamReader readEfsStream = nullptr;
};

// Registers every non-null service of the record. Called from static initialisers.
void RegisterScanner(const ScannerRecord& record);

// The registered scanner's searcher; null when none was registered or it could not be made.
ICompleteFileSystemSearchController* CreateRegisteredCompleteSearch(SearcherSlot slot);
IQuickFileSystemSearchController* CreateRegisteredQuickSearch(SearcherSlot slot);
// The registered carver's tree build; 0 when none is registered or the store or builder is null.
BOOL BuildRegisteredCarvedTree(IStorageDevice* pDevice, CRawResultStore* pStore,
                               IDirecotryTreeBuilder* pBuilder, CSearchedPartitionInfo* pPartition,
                               IIsClusterUsed* pClusterTest);
// Files the carved hits that lie in a partition's free clusters, as its search knows them, into
// the partition's tree through the registered carver; 0 when the search gives no cluster map.
BOOL PlaceCarvedFiles(ICompleteFileSystemSearchController* pSearch,
                      CSearchedPartitionInfo* pPartition, CRawResultStore* pStore,
                      IDirecotryTreeBuilder* pBuilder);

// The NTFS record readers (the record's readResidentData and readEfsStream); either may be null
// (not available). The recovery writer calls them through model/recover/NtfsStreams.h. May be
// called from any thread.
void RegisterNtfsStreamReaders(NtfsStreamReader copyResidentData,
                               NtfsStreamReader readLoggedUtilityStream);
NtfsStreamReader RegisteredResidentDataReader();
NtfsStreamReader RegisteredEfsStreamReader();
