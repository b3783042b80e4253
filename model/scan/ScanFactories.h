// Where the scan controllers get their parts: the tree builder, the searchers and the carved-file
// tree. The defaults are the registered scanners' services (model/scan/ScannerRecord.h); a test
// installs its own table to run the controllers over recording searchers.
#pragma once

#include <functional>

#include "model/scan/SearchInterfaces.h"
#include "model/scan/TreeBuilder.h"

class CRawResultStore;

struct ScanFactories {
  std::function<IDirecotryTreeBuilder*()> createBuilder;
  // Complete searchers, in the order the complete scan makes them.
  std::function<ICompleteFileSystemSearchController*()> createNtfs;
  std::function<ICompleteFileSystemSearchController*()> createFat;
  std::function<ICompleteFileSystemSearchController*()> createExt2;
  std::function<ICompleteFileSystemSearchController*()> createExFat;
  std::function<ICompleteFileSystemSearchController*()> createRaw;
  // Quick searches of the deleted-file scan.
  std::function<IQuickFileSystemSearchController*()> createFatQuick;
  std::function<IQuickFileSystemSearchController*()> createNtfsQuick;
  std::function<IQuickFileSystemSearchController*()> createExt2Quick;
  std::function<IQuickFileSystemSearchController*()> createExFatQuick;
  // The tree of every carved hit, made when a complete scan accepted no partition.
  std::function<BOOL(IStorageDevice*, CRawResultStore*, IDirecotryTreeBuilder*)> buildRawTree;

  // The registered scanners' services.
  static ScanFactories Defaults();
};

// The table the controllers copy when they are made.
ScanFactories GetScanFactories();
// Installs a table (null restores the defaults). Controllers made earlier keep theirs.
void SetScanFactories(const ScanFactories* pFactories);
