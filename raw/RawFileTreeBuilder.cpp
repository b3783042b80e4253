#include "raw/RawFileTreeBuilder.h"

#include <cstdio>
#include <exception>

#include "fat_ext/ClusterUse.h"
#include "model/nodes/FileNode.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/TreeBuilder.h"
#include "model/filter/FileTypes.h"
#include "raw/RAWFileProperties.h"
#include "raw/RawAnalyser.h"
#include "storage/StorageDevice.h"

namespace {

constexpr uint16_t kFolderAttributes = 0x10;
constexpr uint16_t kFileAttributes = 0x20;
constexpr uint8_t kFolderState = 16;
constexpr uint32_t kJpegAnalyserId = 33;

CRAWFileProperties* FolderProperties() {
  auto* props = static_cast<CRAWFileProperties*>(CreateRAWFileProperties());
  if (props == nullptr) return nullptr;
  CRawFileInfo empty;
  empty.SetStart(~uint64_t{0});
  props->SetFromHit(&empty);
  props->SetAttributes(kFolderAttributes);
  props->SetState(kFolderState);
  return props;
}

CFileNode* MakeFolderNode(int64_t parentId, int64_t id, const char* name) {
  CFileNode* node = CreateFileNode();
  if (node == nullptr) return nullptr;
  if (CRAWFileProperties* props = FolderProperties()) {
    props->SetRawFileName(name);
    node->SetProperties(props);
  }
  node->SetParentId(parentId);
  node->SetId(id);
  return node;
}

std::string FormatFileName(uint32_t typeId, uint32_t counter, const std::string& prefix) {
  char buffer[260];
  const char* extension = GetFileTypeExtension(typeId);
  if (prefix.empty()) {
    std::snprintf(buffer, sizeof(buffer), "FILE%03u.%s", counter, extension);
  } else {
    std::snprintf(buffer, sizeof(buffer), "%s%03u.%s", prefix.c_str(), counter, extension);
  }
  return buffer;
}

}  // namespace

CRawFileTreeBuilder::CRawFileTreeBuilder() : counters(kFileTypeTableSize, 0) {}

CRawFileTreeBuilder::~CRawFileTreeBuilder() = default;

BOOL CRawFileTreeBuilder::MakeRootNode(IDirecotryTreeBuilder* pBuilder,
                                       CSearchedPartitionInfo* pPartition) {
  CFileSystemNode* root = CreateFileSystemNode();
  if (root == nullptr) return 0;
  if (CRAWFileProperties* props = FolderProperties()) {
    props->SetRawFileName("Raw Files");
    root->SetProperties(props);
  }
  root->SetFileSystemInfo(0, 1);
  root->SetFileSystemType(kFsRAW);
  root->SetId(0);
  root->SetParentId(-1);
  return pBuilder->AddRawNode(root, pPartition);
}

BOOL CRawFileTreeBuilder::AddFile(const CRawFileInfo& record, IDirecotryTreeBuilder* pBuilder,
                                  CSearchedPartitionInfo* pPartition) {
  const uint32_t type = record.GetTypeId();
  // The folder map and the counters are keyed by the 16-bit type id.
  const uint16_t key = static_cast<uint16_t>(type);
  BOOL ok = 1;
  if (folders.find(key) == folders.end()) {
    const char* description = GetFileTypeDescription(type);
    const char* name = description[0] != '\0' ? description : GetFileTypeExtension(type);
    CFileNode* folder = MakeFolderNode(0, type, name);
    if (folder != nullptr) ok = pBuilder->AddRawNode(folder, pPartition);
    folders[key] = folder;
  }
  if (!ok) return 0;
  const uint32_t id = nextNodeId++;
  uint32_t& counter = counters[key % counters.size()];
  CFileNode* file = CreateFileNode();
  if (file != nullptr) {
    if (auto* props = static_cast<CRAWFileProperties*>(CreateRAWFileProperties())) {
      props->SetFromHit(&record);
      props->SetAttributes(kFileAttributes);
      props->SetRawFileName(FormatFileName(type, counter, record.GetNamePrefix()).c_str());
      props->SetMetadataText(record.GetMetadataText());
      file->SetProperties(props);
    }
    file->SetParentId(type);
    file->SetId(id);
    ok = pBuilder->AddRawNode(file, pPartition);
  }
  ++counter;
  return ok;
}

BOOL CRawFileTreeBuilder::Build(IStorageDevice* pDevice, ListIterator<CRawFileInfo*>* pHits,
                                IDirecotryTreeBuilder* pBuilder,
                                CSearchedPartitionInfo* pPartition, IIsClusterUsed* pClusterTest) {
  CScanOptions* options = GetScanOptions();
  if (options->bScanRaw.load(std::memory_order_relaxed) == 0) return 0;
  if (pBuilder == nullptr || pHits == nullptr) return 0;
  const uint64_t sizeLimit = options->u64MaxCarvedFileSize;
  if (!MakeRootNode(pBuilder, pPartition)) return 0;

  IStorageDevice* device = pDevice;
  uint64_t ratio = 1;
  if (device != nullptr && device->GetParentDevice() != nullptr) {
    IStorageDevice* parent = device->GetParentDevice();
    const uint32_t own = device->GetSectorSize();
    if (own != 0) ratio = parent->GetSectorSize() / own;
    if (ratio == 0) ratio = 1;
    device = parent;
  }
  const uint64_t sectorSize = device != nullptr && device->GetSectorSize() != 0 ? device->GetSectorSize() : 512;

  CRawAnalyserList* analysers = GetRawAnalyserList();
  uint64_t jpegStart = 0;
  uint64_t jpegSize = 0;
  for (pHits->First(); !pHits->IsDone(); pHits->Next()) {
    CRawFileInfo* hit = pHits->CurrentItem();
    if (hit == nullptr) continue;
    if (pClusterTest != nullptr && pClusterTest->IsClusterUsed(hit->GetStart() * ratio)) continue;
    CRawFileInfo record;
    if (hit->GetSize() == 0) {
      const uint32_t analyserId = hit->GetAnalyserId();
      if (analyserId == 0xFFFFFFFFu) continue;
      IRawFileAnalyser* found = nullptr;
      for (IRawFileAnalyser* a : analysers->GetList()) {
        if (static_cast<uint16_t>(a->GetTypeId()) == static_cast<uint16_t>(analyserId)) {
          found = a;
          break;
        }
      }
      if (found == nullptr) continue;
      try {
        found->FindEnd(hit, device);
        record.SetNamePrefix(found->GetNamePrefix());
        record.SetMetadataText(found->GetMetadataText());
        record.SetSize(hit->GetSize() > sizeLimit ? sizeLimit : hit->GetSize());
        hit->SetSize(0);  // the next Build over the same hits asks the analyser again
      } catch (...) {
        record.SetSize(0);
        hit->SetSize(0);
      }
    } else {
      record.SetNamePrefix(hit->GetNamePrefix());
      record.SetMetadataText(hit->GetMetadataText());
      record.SetSize(hit->GetSize());
    }
    if (record.GetSize() == 0) continue;
    record.SetStart(hit->GetStart());
    record.SetTypeId(hit->GetTypeId());
    record.SetAnalyser(hit->GetAnalyser());
    record.SetAnalyserId(hit->GetAnalyserId());

    if (hit->GetAnalyserId() == kJpegAnalyserId) {
      // A JPEG inside the last kept one is a thumbnail unless its size is between a tenth and
      // nine tenths of that one.
      const uint64_t end = record.GetStart() + (record.GetSize() + sectorSize - 1) / sectorSize;
      const uint64_t keptEnd = jpegStart + (jpegSize + sectorSize - 1) / sectorSize;
      if (jpegSize != 0 && jpegStart < record.GetStart() && end <= keptEnd) {
        const uint64_t tenth = jpegSize / 10;
        if (record.GetSize() < tenth || record.GetSize() > tenth * 9) continue;
      }
      jpegStart = record.GetStart();
      jpegSize = record.GetSize();
    }
    if (!AddFile(record, pBuilder, pPartition)) return 0;
  }
  return 1;
}
