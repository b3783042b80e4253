// Record access for recovery: a found file's FILE record read again through the position kept in
// its properties, for values that live inside the record.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "ntfs/BootSector.h"
#include "base/ByteReader.h"
#include "ntfs/FileRecord.h"
#include "ntfs/NTFSFileProperties.h"
#include "ntfs/NtfsQuickSearch.h"
#include "storage/StorageDevice.h"

namespace {

constexpr uint32_t kNtfsAttrLoggedUtilityStream = 0x100;
// $DATA attributes looked at for the unnamed one; a record holds far fewer.
constexpr uint32_t kMaxDataAttributes = 256;

const uint8_t* FirstUnnamedData(CNTFSFileRecordSet* pSet) {
  for (uint32_t i = 0; i < kMaxDataAttributes; ++i) {
    uint32_t offset = 0;
    uint64_t sector = 0;
    const uint8_t* attr = pSet->FindAttribute(kNtfsAttrData, i, &offset, &sector);
    if (attr == nullptr) return nullptr;
    if (!IsNamedAttribute(attr)) return attr;
  }
  return nullptr;
}

// The clusters of the volume whose boot sector lies at the sector; 0 when it cannot be read.
uint64_t VolumeClustersAt(IStorageDevice* pDevice, int64_t nStart, uint64_t nClusterBytes) {
  if (nClusterBytes == 0) return 0;
  std::vector<uint8_t> sector(std::max<uint32_t>(pDevice->GetSectorSize(), 4096), 0);
  if (pDevice->ReadSectors(sector.data(), nStart, 1) == 0) return 0;
  CNTFSDBR dbr;
  if (!dbr.LoadFromSector(sector.data())) return 0;
  const int64_t total = dbr.GetTotalSectors();
  if (total <= 0) return 0;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(total) * dbr.GetBytesPerSector();
  // The sector after the last holds the backup boot sector: a partial last cluster counts.
  return static_cast<uint64_t>(std::min<unsigned __int128>(bytes / nClusterBytes + 1, UINT64_MAX));
}

bool CopyResidentValue(const uint8_t* pAttr, void* pBuf, uint32_t nBufLen, uint64_t* pu64Size) {
  uint32_t length = 0;
  const uint8_t* value = GetResidentValue(pAttr, &length);
  if (value == nullptr && length != 0) return false;
  if (length > nBufLen) return false;
  if (length > 0) std::memcpy(pBuf, value, length);
  if (pu64Size != nullptr) *pu64Size = length;
  return true;
}

}  // namespace

CNTFSFileRecordSet* ReadFileRecordOfNode(CFileNode* pNode, IStorageDevice* pDevice) {
  if (pNode == nullptr || pDevice == nullptr || pNode->IsFileSystemNode()) return nullptr;
  IFileProperties* p = pNode->GetProperties();
  if (p == nullptr || (p->GetAttributes() & kAttrDirectory) != 0) return nullptr;
  auto* properties = dynamic_cast<CNTFSFileProperties*>(p);
  if (properties == nullptr) return nullptr;
  const uint32_t sectorSize = pDevice->GetSectorSize();
  if (sectorSize == 0) return nullptr;
  const uint64_t position = properties->GetRecordPosition();
  const uint64_t total = pDevice->GetTotalSectors();
  if (position >= total) return nullptr;
  // One record at most: the largest record size, cut at the device's end.
  const unsigned __int128 room = static_cast<unsigned __int128>(total - position) * sectorSize;
  const uint32_t bytes = static_cast<uint32_t>(std::min<unsigned __int128>(room, kNTFSMaxRecordSize));
  if (bytes < kNTFSMinRecordSize) return nullptr;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bytes]);
  if (!buffer) return nullptr;
  std::memset(buffer.get(), 0, bytes);
  if (!ReadDeviceBytes(pDevice, position * sectorSize, buffer.get(), bytes)) return nullptr;
  std::vector<ExtensionRecordRef> refs;
  if (const NTFSExtensionRecordList* list = properties->GetExtensionRecords()) {
    for (const NTFSExtensionRecordEntry& e : *list) {
      if (e.sector <= static_cast<uint64_t>(INT64_MAX)) {
        refs.push_back(ExtensionRecordRef{static_cast<int64_t>(e.sector), e.recordNumber});
      }
    }
  }
  auto* set = new (std::nothrow) CNTFSFileRecordSet(buffer.get(), bytes, position, pDevice, &refs);
  if (set == nullptr) return nullptr;
  // Several records share one device sector when the device's sectors are larger than the
  // records: a record that names another number is some other file's, never this one's.
  const bool otherRecord = pNode->GetId() >= 0 && set->IsValid() &&
                           HasRecordNumber(set->GetRecord(), set->GetRecordSize()) &&
                           set->GetBaseNumber() != pNode->GetId();
  if (!set->IsValid() || otherRecord) {
    delete set;
    return nullptr;
  }
  return set;
}

BOOL CopyResidentData(CFileNode* pNode, IStorageDevice* pDevice, uint64_t* pu64Size, void* pBuf, uint32_t nBufLen) {
  if (pBuf == nullptr) return 0;
  std::unique_ptr<CNTFSFileRecordSet> set(ReadFileRecordOfNode(pNode, pDevice));
  if (!set) return 0;
  const uint8_t* data = FirstUnnamedData(set.get());
  if (data == nullptr || !IsResidentAttribute(data)) return 0;
  return CopyResidentValue(data, pBuf, nBufLen, pu64Size) ? 1 : 0;
}

BOOL ReadLoggedUtilityStream(CFileNode* pNode, IStorageDevice* pDevice, uint64_t* pu64Size, void* pBuf,
                             uint32_t nBufLen) {
  if (pBuf == nullptr) return 0;
  std::unique_ptr<CNTFSFileRecordSet> set(ReadFileRecordOfNode(pNode, pDevice));
  if (!set) return 0;
  uint32_t offset = 0;
  uint64_t recordSector = 0;
  const uint8_t* attr = set->FindAttribute(kNtfsAttrLoggedUtilityStream, 0, &offset, &recordSector);
  if (attr == nullptr) return 0;
  int64_t start = 0;
  uint32_t spc = 0;
  if (pNode->GetFileSystemInfo(&start, &spc) == 0 || spc == 0 || start < 0) return 0;

  uint64_t delivered = 0;
  uint64_t stated = 0;
  auto* out = static_cast<uint8_t*>(pBuf);
  if (IsResidentAttribute(attr)) {
    if (!CopyResidentValue(attr, pBuf, nBufLen, &delivered)) return 0;
    stated = GetResidentValueLength(attr);
  } else {
    const uint8_t* pairs = GetMappingPairs(attr);
    const uint32_t pairsLength = GetMappingPairsLength(attr);
    if (pairs == nullptr || !ValidateMappingPairs(pairs, pairsLength)) return 0;
    CNTFSExtentList runs;
    DecodeMappingPairs(pairs, pairsLength, &runs);
    const uint32_t sectorSize = pDevice->GetSectorSize();
    const uint64_t clusterBytes = static_cast<uint64_t>(spc) * sectorSize;
    // A stale or damaged run must not read another partition's bytes behind the volume.
    const uint64_t volumeClusters = VolumeClustersAt(pDevice, start, clusterBytes);
    uint64_t at = 0;
    for (uint32_t i = 0; i < runs.GetCount(); ++i) {
      const NTFSExtent* run = runs.GetAt(i);
      const unsigned __int128 runBytes = static_cast<unsigned __int128>(run->length) * clusterBytes;
      // A run that does not fit ends the stream; the self-description below decides.
      if (at + runBytes > nBufLen) break;
      const uint32_t n = static_cast<uint32_t>(runBytes);
      std::memset(out + at, 0, n);  // sparse, outside the volume or unreadable: zeros
      if (run->physicalStart >= 0) {
        const uint64_t lcn = static_cast<uint64_t>(run->physicalStart);
        uint64_t inside = static_cast<uint64_t>(run->length);
        if (volumeClusters != 0) inside = lcn < volumeClusters ? std::min(inside, volumeClusters - lcn) : 0;
        const uint32_t readBytes = static_cast<uint32_t>(inside * clusterBytes);  // at most n
        const unsigned __int128 first = static_cast<unsigned __int128>(lcn) * spc + start;
        if (first > static_cast<unsigned __int128>(INT64_MAX) / sectorSize) break;
        if (readBytes > 0 && !ReadDeviceBytes(pDevice, static_cast<uint64_t>(first) * sectorSize, out + at, readBytes)) {
          std::memset(out + at, 0, readBytes);
        }
      }
      at += n;
    }
    const int64_t initialized = GetInitializedSize(attr);
    delivered = initialized < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(initialized), nBufLen);
    const int64_t dataSize = GetDataSize(attr);
    stated = dataSize < 0 ? UINT64_MAX : static_cast<uint64_t>(dataSize);
  }
  // The stream states its own length in its first eight bytes; a stream read wrongly does not.
  if (nBufLen < 8) return 0;
  uint64_t head = 0;
  for (int b = 7; b >= 0; --b) head = (head << 8) | out[b];
  if (head != stated) return 0;
  if (pu64Size != nullptr) *pu64Size = delivered;
  return 1;
}
