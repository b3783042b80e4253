// Factories of the searchers, defined by each scanner; null when the searcher cannot be created
// (the controllers treat that as "could not be created"). The model reaches them only through
// what the scanners register at start-up (their *Registration.cpp).
#pragma once

#include "model/scan/SearchInterfaces.h"

class IProgress;

ICompleteFileSystemSearchController* CreateFatCompleteSearch();
ICompleteFileSystemSearchController* CreateExt2SearchController();
ICompleteFileSystemSearchController* CreateExFatCompleteSearch();
ICompleteFileSystemSearchController* CreateRAWSearchController();
ICompleteFileSystemSearchController* CreateNTFSSearchController();

IQuickFileSystemSearchController* CreateFATQuickSearch();
IQuickFileSystemSearchController* CreateExt2QuickSearch();
IQuickFileSystemSearchController* CreateExFatQuickSearch();
IQuickFileSystemSearchController* CreateNTFSQuickSearch();

enum class SearcherSlot : int { kNtfs = 0, kFat = 1, kExt2 = 2, kExFat = 3, kRaw = 4 };
inline constexpr int kSearcherSlots = 5;
using CompleteSearchMaker = ICompleteFileSystemSearchController* (*)();
using QuickSearchMaker = IQuickFileSystemSearchController* (*)();
void RegisterCompleteSearch(SearcherSlot slot, CompleteSearchMaker make);
void RegisterQuickSearch(SearcherSlot slot, QuickSearchMaker make);
// The registered factory's searcher; null when none was registered.
ICompleteFileSystemSearchController* CreateRegisteredCompleteSearch(SearcherSlot slot);
IQuickFileSystemSearchController* CreateRegisteredQuickSearch(SearcherSlot slot);

// What the complete-scan controller asks of the Ext2/3 complete searcher beyond the common
// interface; the searcher made by CreateExt2SearchController derives from this.
class CEXT2SearchController : public ICompleteFileSystemSearchController {
 public:
  // The sink the searcher hands to the tree builds of confirmed partitions.
  virtual void SetProgress(IProgress* pProgress) = 0;
  // The Ext2/3 candidate the search assigned that node to; null when none.
  virtual CSearchedPartitionInfo* GetNodePartition(CFileNode* pNode) = 0;
};
