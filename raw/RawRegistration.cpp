// What this folder lends the layers below it, registered before main runs.
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/SearcherFactories.h"
#include "raw/AnalyserRegistry.h"
#include "raw/RAWFileProperties.h"
#include "raw/RawFileTreeBuilder.h"

namespace {

IFileProperties* MakeRawFolder(const char* pszName) {
  return MakeFolderProperties<CRAWFileProperties>(CreateRAWFileProperties(), pszName);
}

BOOL BuildCarvedTree(IStorageDevice* pDevice, CRawResultStore* pStore, IDirecotryTreeBuilder* pBuilder) {
  CRawFileTreeBuilder raw;
  return raw.Build(pDevice, pStore->GetIterator(), pBuilder, nullptr, nullptr);
}

[[maybe_unused]] const bool registered = [] {
  RegisterPropertiesKind(kPropertiesRAW, CreateRAWFileProperties);
  RegisterFolderProperties(kFsRAW, MakeRawFolder);
  RegisterCompleteSearch(SearcherSlot::kRaw, CreateRAWSearchController);
  RegisterCarvedTreeBuild(BuildCarvedTree);
  nvk::raw::RegisterRawAnalysers();
  return true;
}();

}  // namespace
