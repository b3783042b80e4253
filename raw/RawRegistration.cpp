// What this folder lends the layers below it, registered before main runs.
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/CarvedHeaderTest.h"
#include "model/scan/RawFileInfo.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/ScannerRecord.h"
#include "raw/AnalyserRegistry.h"
#include "raw/RAWFileProperties.h"
#include "raw/RawAnalyser.h"
#include "raw/RawFileTreeBuilder.h"
#include "raw/RawSearchController.h"

namespace {

IFileProperties* MakeRawFolder(const char* pszName) {
  return MakeFolderProperties<CRAWFileProperties>(CreateRAWFileProperties(), pszName);
}

BOOL BuildCarvedTree(IStorageDevice* pDevice, CRawResultStore* pStore,
                     IDirecotryTreeBuilder* pBuilder, CSearchedPartitionInfo* pPartition,
                     IIsClusterUsed* pClusterTest) {
  CRawFileTreeBuilder raw;
  return raw.Build(pDevice, pStore->GetIterator(), pBuilder, pPartition, pClusterTest);
}

// Borrows the list's analysers as they are when made; the list keeps them until the next
// complete scan rebuilds it, which never happens while a FAT walk holds this test.
class CListHeaderTest : public ICarvedHeaderTest {
 public:
  CListHeaderTest() {
    for (IRawFileAnalyser* a : GetRawAnalyserList()->GetList()) analysers.push_back(a);
  }
  bool Matches(const uint8_t* data, size_t bytes) override {
    if (data == nullptr || bytes < 512) return false;
    for (IRawFileAnalyser* a : analysers) {
      CRawFileInfo scratch;
      try {
        if (a->MatchHeader(data, &scratch) != 0) return true;
      } catch (...) {
      }
    }
    return false;
  }
  size_t Count() const override { return analysers.size(); }

 private:
  std::vector<IRawFileAnalyser*> analysers;
};

ICarvedHeaderTest* MakeListHeaderTest() { return new CListHeaderTest(); }

[[maybe_unused]] const bool registered = [] {
  RegisterScanner({.slot = SearcherSlot::kRaw,
                   .makeCompleteSearch = CreateRAWSearchController,
                   .propertiesKind = kPropertiesRAW,
                   .makeProperties = CreateRAWFileProperties,
                   .folderTypes = {kFsRAW},
                   .folderTypeCount = 1,
                   .makeFolderProperties = MakeRawFolder,
                   .buildCarvedTree = BuildCarvedTree,
                   .makeCarvedHeaderTest = MakeListHeaderTest});
  // The analysers are the carver's own registry, not a service of the model.
  nvk::raw::RegisterRawAnalysers();
  return true;
}();

}  // namespace
