#include "raw/RawFileTreeBuilder.h"

#include <cstdio>
#include <exception>
#include <mutex>

#include "fat_ext/ClusterUse.h"
#include "model/nodes/FileNode.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/TreeBuilder.h"
#include "model/filter/FileTypes.h"
#include "platform/Log.h"
#include "raw/RAWFileProperties.h"
#include "raw/RawAnalyser.h"
#include "storage/StorageDevice.h"
#include "storage/AllocMemory.h"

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

// Decodes one UTF-8 character at p (n bytes left); its length, or 0 when it is not valid.
size_t Utf8Length(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  size_t len = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

void TrimBlanksAndDots(std::string& s) {
  auto trimmed = [](char c) { return c == ' ' || c == '.' || c == '\t'; };
  size_t b = 0;
  while (b < s.size() && trimmed(s[b])) ++b;
  size_t e = s.size();
  while (e > b && trimmed(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

std::string FormatFileName(uint32_t typeId, uint32_t counter, const std::string& prefix) {
  char tail[32];
  std::snprintf(tail, sizeof(tail), "%03u.", counter);
  std::string suffix = tail;
  suffix += GetFileTypeExtension(typeId);
  std::string clean = nvk::raw::CleanNamePrefix(prefix, suffix.size());
  if (clean.empty()) clean = "FILE";
  return clean + suffix;
}

std::mutex& TotalLock() {
  static std::mutex lock;
  return lock;
}

CRawBuildCounts& Total() {
  static CRawBuildCounts total;
  return total;
}

}  // namespace

namespace nvk::raw {

std::string CleanNamePrefix(const std::string& prefix, size_t suffixBytes) {
  constexpr size_t kMaxName = 254;
  std::string out;
  out.reserve(prefix.size());
  const auto* p = reinterpret_cast<const unsigned char*>(prefix.data());
  const size_t n = prefix.size();
  for (size_t i = 0; i < n;) {
    const size_t len = Utf8Length(p + i, n - i);
    if (len == 0) {
      out += '_';
      ++i;
      continue;
    }
    if (len == 1) {
      const unsigned char c = p[i];
      out += (c < 0x20 || c == 0x7F || c == '/' || c == '\\') ? '_' : static_cast<char>(c);
    } else {
      out.append(prefix, i, len);
    }
    i += len;
  }
  TrimBlanksAndDots(out);
  const size_t room = suffixBytes >= kMaxName ? 0 : kMaxName - suffixBytes;
  if (out.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    TrimBlanksAndDots(out);
  }
  return out;
}

CRawBuildCounts GetBuildCountsTotal() {
  std::lock_guard<std::mutex> guard(TotalLock());
  return Total();
}

void ResetBuildCountsTotal() {
  std::lock_guard<std::mutex> guard(TotalLock());
  Total() = CRawBuildCounts();
}

}  // namespace nvk::raw

void CRawBuildCounts::Add(const CRawBuildCounts& o) {
  hits += o.hits;
  kept += o.kept;
  usedLeftOut += o.usedLeftOut;
  noEnd += o.noEnd;
  for (const auto& [type, n] : o.noEndByType) noEndByType[type] += n;
  thumbnailsDropped += o.thumbnailsDropped;
  cutAtLimit += o.cutAtLimit;
  cutAtDeviceEnd += o.cutAtDeviceEnd;
}

std::string CRawBuildCounts::Format() const {
  std::string types;
  for (const auto& [type, n] : noEndByType) {
    types += (types.empty() ? "" : " ") + std::to_string(type) + ":" + std::to_string(n);
  }
  char line[256];
  std::snprintf(line, sizeof(line), "hits=%llu kept=%llu used=%llu noend=%llu (%s) thumbs=%llu cutlimit=%llu cutend=%llu",
                static_cast<unsigned long long>(hits), static_cast<unsigned long long>(kept),
                static_cast<unsigned long long>(usedLeftOut), static_cast<unsigned long long>(noEnd), types.c_str(),
                static_cast<unsigned long long>(thumbnailsDropped), static_cast<unsigned long long>(cutAtLimit),
                static_cast<unsigned long long>(cutAtDeviceEnd));
  return line;
}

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
      props->SetFromHit(&record, runSectorBytes);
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
  counts = CRawBuildCounts();
  const BOOL rc = Walk(pDevice, pHits, pBuilder, pPartition, pClusterTest);
  if (rc != 0 || counts.hits != 0) {
    LogInfo("Carved files: %s", counts.Format().c_str());
    std::lock_guard<std::mutex> guard(TotalLock());
    Total().Add(counts);
  }
  return rc;
}

BOOL CRawFileTreeBuilder::Walk(IStorageDevice* pDevice, ListIterator<CRawFileInfo*>* pHits,
                               IDirecotryTreeBuilder* pBuilder, CSearchedPartitionInfo* pPartition,
                               IIsClusterUsed* pClusterTest) {
  CScanOptions* options = GetScanOptions();
  if (options->bScanRaw.load(std::memory_order_relaxed) == 0) return 0;
  if (pBuilder == nullptr || pHits == nullptr) return 0;
  const uint64_t sizeLimit = options->u64MaxCarvedFileSize;
  if (!MakeRootNode(pBuilder, pPartition)) return 0;

  // The hits count sectors of the scanned device; so do their runs, and the device's end caps
  // their sizes.
  uint64_t hitSectorBytes = 512;
  uint64_t hitDeviceSectors = 0;
  if (pDevice != nullptr) {
    if (pDevice->GetSectorSize() != 0) hitSectorBytes = pDevice->GetSectorSize();
    hitDeviceSectors = pDevice->GetTotalSectors();
  }
  runSectorBytes = static_cast<uint32_t>(hitSectorBytes);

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
    ++counts.hits;
    if (pClusterTest != nullptr && pClusterTest->IsClusterUsed(hit->GetStart() * ratio)) {
      ++counts.usedLeftOut;
      continue;
    }
    CRawFileInfo record;
    if (hit->GetSize() == 0) {
      const uint32_t analyserId = hit->GetAnalyserId();
      if (analyserId == 0xFFFFFFFFu) continue;
      // The analyser that recognised the hit finishes it: two classes may share an own id (the
      // ASCII and the UTF-16 HTML analysers), and only the finder knows its encoding.
      IRawFileAnalyser* found = hit->GetAnalyser();
      if (found == nullptr) {
        for (IRawFileAnalyser* a : analysers->GetList()) {
          if (static_cast<uint16_t>(a->GetTypeId()) == static_cast<uint16_t>(analyserId)) {
            found = a;
            break;
          }
        }
      }
      if (found == nullptr) {
        ++counts.noEnd;
        ++counts.noEndByType[hit->GetTypeId()];
        continue;
      }
      try {
        found->FindEnd(hit, device);
        record.SetNamePrefix(found->GetNamePrefix());
        record.SetMetadataText(found->GetMetadataText());
        if (hit->GetSize() > sizeLimit) {
          record.SetSize(sizeLimit);
          ++counts.cutAtLimit;
        } else {
          record.SetSize(hit->GetSize());
        }
        hit->SetSize(0);  // the next Build over the same hits asks the analyser again
      } catch (const AllocFailedException&) {
        // An analyser's failure counts as no match; running out of memory is not one and goes
        // on to the crash handler (which restarts the program when carving).
        throw;
      } catch (...) {
        record.SetSize(0);
        hit->SetSize(0);
      }
      if (record.GetSize() == 0) {
        ++counts.noEnd;
        ++counts.noEndByType[hit->GetTypeId()];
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
    // No carved file reaches past the device's last sector.
    if (hitDeviceSectors != 0) {
      const uint64_t room = hit->GetStart() < hitDeviceSectors ? hitDeviceSectors - hit->GetStart() : 0;
      const uint64_t roomBytes = room > UINT64_MAX / hitSectorBytes ? UINT64_MAX : room * hitSectorBytes;
      if (record.GetSize() > roomBytes) {
        ++counts.cutAtDeviceEnd;
        if (roomBytes == 0) continue;
        record.SetSize(roomBytes);
      }
    }

    if (hit->GetAnalyserId() == kJpegAnalyserId) {
      // A JPEG inside the last kept one is a thumbnail unless its size is between a tenth and
      // nine tenths of that one.
      const uint64_t end = record.GetStart() + (record.GetSize() + sectorSize - 1) / sectorSize;
      const uint64_t keptEnd = jpegStart + (jpegSize + sectorSize - 1) / sectorSize;
      if (jpegSize != 0 && jpegStart < record.GetStart() && end <= keptEnd) {
        const uint64_t tenth = jpegSize / 10;
        if (record.GetSize() < tenth || record.GetSize() > tenth * 9) {
          ++counts.thumbnailsDropped;
          continue;
        }
      }
      jpegStart = record.GetStart();
      jpegSize = record.GetSize();
    }
    if (!AddFile(record, pBuilder, pPartition)) return 0;
    ++counts.kept;
  }
  return 1;
}
