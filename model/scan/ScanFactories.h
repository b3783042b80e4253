// Where the scan controllers get their parts: the tree builder, the searchers and the carved-file
// tree. The defaults are the registered scanners' services (model/scan/ScannerRecord.h); a test
// installs its own table, or overrides one slot of the defaults, to run the controllers over
// recording searchers.
#pragma once

#include <functional>

#include "model/scan/ScannerRecord.h"
#include "model/scan/SearchInterfaces.h"
#include "model/scan/TreeBuilder.h"

class CRawResultStore;

struct ScanFactories {
  using CompleteMaker = std::function<ICompleteFileSystemSearchController*()>;
  using QuickMaker = std::function<IQuickFileSystemSearchController*()>;

  std::function<IDirecotryTreeBuilder*()> createBuilder;
  // The searchers by their scanner record's slot: the complete searchers, which the complete scan
  // makes in slot order, and the quick searches of the deleted-file scan. A test overrides one
  // slot (f.Complete(SearcherSlot::kFat) = ...).
  CompleteMaker complete[kSearcherSlots];
  QuickMaker quick[kSearcherSlots];
  // The tree of every carved hit, made when a complete scan accepted no partition.
  std::function<BOOL(IStorageDevice*, CRawResultStore*, IDirecotryTreeBuilder*)> buildRawTree;

  CompleteMaker& Complete(SearcherSlot slot) { return complete[static_cast<int>(slot)]; }
  const CompleteMaker& Complete(SearcherSlot slot) const {
    return complete[static_cast<int>(slot)];
  }
  QuickMaker& Quick(SearcherSlot slot) { return quick[static_cast<int>(slot)]; }
  const QuickMaker& Quick(SearcherSlot slot) const { return quick[static_cast<int>(slot)]; }

  // The registered scanners' services.
  static ScanFactories Defaults();
};

// The table the controllers copy when they are made.
ScanFactories GetScanFactories();
// Installs a table (null restores the defaults). Controllers made earlier keep theirs.
void SetScanFactories(const ScanFactories* pFactories);
