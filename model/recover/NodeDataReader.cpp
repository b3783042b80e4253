/*
 * Reads a file's bytes at any offset from a storage device by walking the data runs of its node,
 * and uses that to give a recycled file its old name back. Open must succeed before Read: it keeps
 * the device, the node and the cluster geometry that Read needs to turn an offset into sectors.
 * Both work through one shared buffer, so a reader serves one read at a time. The renaming step
 * opens a reader on the index node, takes the stored path and sets its last component on the data
 * node.
 */
#include "model/recover/NodeDataReader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "base/charset/Utf.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/NtfsStreams.h"
#include "storage/StorageDevice.h"

namespace {

// Run data pass through the buffer one cluster at a time; the full size matters only for resident
// data, 32768 bytes with 4096-byte clusters.
constexpr uint32_t kBufferClusters = 8;
// Clusters above this would make the 8-cluster buffer absurd; no file system uses them.
constexpr uint64_t kMaxClusterBytes = 1u << 24;

}  // namespace

// Drops the earlier file first and sets the fields only after the last check, so a failed call
// leaves the reader closed. The device and node are kept as plain pointers and must outlive the
// reads.
bool CNodeDataReader::Open(IStorageDevice* pDevice, CFileNode* pNode) {
  Close();
  if (pDevice == nullptr || pNode == nullptr) return false;
  int64_t start = 0;
  uint32_t spc = 0;
  if (pNode->GetFileSystemInfo(&start, &spc) == 0 || start < 0) return false;
  // The cluster in the reading device's own sectors: the partition record carries sectors per
  // cluster in that unit.
  const uint64_t bytes = static_cast<uint64_t>(pDevice->GetSectorSize()) * spc;
  if (bytes == 0 || bytes > kMaxClusterBytes) return false;
  IFileProperties* properties = pNode->GetProperties();
  if (properties == nullptr || properties->GetSize() == 0) return false;
  // Fetched only to make sure the node has a run list; Read asks for its own each time.
  std::unique_ptr<IDataRunList> runs(properties->GetDataRunList());
  if (!runs) return false;
  buffer.reset(new (std::nothrow) uint8_t[bytes * kBufferClusters]);
  if (!buffer) return false;
  device = pDevice;
  node = pNode;
  clusterSize = static_cast<uint32_t>(bytes);
  sectorsPerCluster = spc;
  fileSize = properties->GetSize();
  partitionStart = start;
  return true;
}

void CNodeDataReader::Close() {
  buffer.reset();
  device = nullptr;
  node = nullptr;
  clusterSize = 0;
  sectorsPerCluster = 0;
  fileSize = 0;
  partitionStart = 0;
}

// An offset at or past the end of the file fails, while a length that crosses the end is
// shortened. On failure pnRead still tells how many bytes were copied before it.
bool CNodeDataReader::Read(int64_t i64Offset, void* pBuf, uint32_t nLength, uint32_t* pnRead) {
  if (pnRead != nullptr) *pnRead = 0;
  if (device == nullptr || pBuf == nullptr || i64Offset < 0) return false;
  uint64_t offset = static_cast<uint64_t>(i64Offset);
  if (offset >= fileSize) return false;
  uint64_t remaining = std::min<uint64_t>(nLength, fileSize - offset);
  IFileProperties* properties = node->GetProperties();
  if (properties == nullptr) return false;
  std::unique_ptr<IDataRunList> runs(properties->GetDataRunList());
  if (!runs) return false;
  auto* out = static_cast<uint8_t*>(pBuf);
  uint32_t copied = 0;

  if (runs->IsResident()) {
    uint64_t size = 0;
    const uint32_t room = clusterSize * kBufferClusters;
    if (ReadResidentDataOf(node, device, &size, buffer.get(), room) == 0 || size <= offset) {
      return false;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(remaining, size - offset));
    std::memcpy(out, buffer.get() + offset, n);
    if (pnRead != nullptr) *pnRead = n;
    return true;
  }

  // Runs without a place on the disk are holes: Ext2/3 marks them with start 0, NTFS with -1.
  const bool zeroStartIsHole = runs->GetKind() == kRunListExt2;
  uint64_t base = 0;
  for (CDataRun* run = runs->GetFirstRun(); run != nullptr && remaining > 0; run = runs->GetNextRun()) {
    if (run->length <= 0) continue;
    const uint64_t length = static_cast<uint64_t>(run->length);
    // The offset moves on with each copy, so this is the next cluster still wanted, counted from
    // the start of the file; base is the first such cluster of the current run.
    const uint64_t vcnFirst = offset / clusterSize;
    if (vcnFirst >= base + length) {
      base += length;
      continue;
    }
    if (vcnFirst < base) break;  // cannot happen with ascending runs; guards a wrap-around
    for (uint64_t vcn = vcnFirst; vcn < base + length && remaining > 0; ++vcn) {
      const bool hole = run->start < 0 || (zeroStartIsHole && run->start == 0);
      if (hole) {
        std::memset(buffer.get(), 0, clusterSize);
      } else {
        // Start 100, base 4, cluster 6, 8 sectors per cluster and a partition at 2048 give (100 +
        // 2) * 8 + 2048 = 2864. The 128-bit type keeps a damaged start from wrapping round to a
        // plausible sector.
        const unsigned __int128 sector = (static_cast<unsigned __int128>(run->start) + (vcn - base)) * sectorsPerCluster +
                                         static_cast<uint64_t>(partitionStart);
        if (sector > static_cast<unsigned __int128>(INT64_MAX)) {
          if (pnRead != nullptr) *pnRead = copied;
          return false;
        }
        if (device->ReadSectors(buffer.get(), static_cast<int64_t>(sector), sectorsPerCluster) == 0) {
          if (pnRead != nullptr) *pnRead = copied;
          return false;
        }
      }
      // Nonzero only for the first cluster copied: offset 5000 with 4096-byte clusters skips 904
      // bytes and takes at most 3192, which brings the offset to 8192.
      const uint32_t inside = static_cast<uint32_t>(offset % clusterSize);
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(clusterSize - inside, remaining));
      std::memcpy(out + copied, buffer.get() + inside, n);
      copied += n;
      offset += n;
      remaining -= n;
      if (pnRead != nullptr) *pnRead = copied;
    }
    base += length;
  }
  // Also reached when the runs end before the request is filled, so the caller must look at pnRead
  // for the length.
  return true;
}

void RestoreRecycledFileName(IStorageDevice* pDevice, CFileNode* pDataNode, CFileNode* pIndexNode) {
  if (pDevice == nullptr || pDataNode == nullptr || pIndexNode == nullptr) return;
  IFileProperties* data = pDataNode->GetProperties();
  if (data == nullptr) return;
  CNodeDataReader reader;
  if (!reader.Open(pDevice, pIndexNode)) return;
  constexpr uint32_t kUnits = 512;
  uint8_t bytes[kUnits * 2] = {};
  uint32_t got = 0;
  if (!reader.Read(0, bytes, sizeof bytes, &got) || got == 0) return;
  char16_t units[kUnits];
  // Units are joined low byte first; whatever the read did not fill is still zero and ends the
  // path.
  for (uint32_t i = 0; i < kUnits; ++i) units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  int last = -1;
  for (int i = static_cast<int>(kUnits) - 1; i >= 0; --i) {
    if (units[i] == u'\\') {
      last = i;
      break;
    }
  }
  if (last < 0) return;
  // The stored path is a full one: a drive letter's colon right before a backslash.
  bool drive = false;
  for (int i = 0; i + 1 <= last; ++i) {
    if (units[i] == u':' && units[i + 1] == u'\\') {
      drive = true;
      break;
    }
  }
  if (!drive) return;
  size_t end = static_cast<size_t>(last) + 1;
  while (end < kUnits && units[end] != 0) ++end;
  const std::u16string name(units + last + 1, units + end);
  const std::string text = nvk::utf::Utf16ToUtf8(name);
  // The name becomes a file name when the file is written out: no path may hide in it.
  if (text == "." || text == ".." || text.find('/') != std::string::npos) return;
  if (!text.empty()) data->SetName(text.c_str());
}
