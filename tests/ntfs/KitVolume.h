// The kit's NTFS volumes loaded once per test program, with their $MFT mapped, for the record
// tests and the damage tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "ntfs/FileRecord.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/NtfsKit.h"
#include "tests/ntfs/NtfsOracle.h"

namespace nvk::test::ntfs {

struct Volume {
  NtfsKitCase kitCase;
  NtfsOptions options;
  KitImage kit;
  std::vector<uint8_t> bytes;
  MftReader mft;
  std::unique_ptr<CMemoryStorageDevice> device;  // 512-byte sectors
};

inline Volume& GetVolume(NtfsKitCase c) {
  static std::map<NtfsKitCase, std::unique_ptr<Volume>> volumes;
  auto& slot = volumes[c];
  if (!slot) {
    auto v = std::make_unique<Volume>();
    v->kitCase = c;
    v->options = NtfsKitOptions(c);
    v->kit = NtfsKitImage(c);
    v->bytes = LoadImage(v->kit);
    v->mft.image = &v->bytes;
    EXPECT_TRUE(v->mft.boot.LoadFromSector(v->bytes.data()));
    v->mft.clusterBytes = v->mft.boot.GetClusterBytes();
    v->mft.recordSize = static_cast<uint32_t>(v->mft.boot.GetFileRecordSize());
    // Record 0 lies at the $MFT's first cluster; its own $DATA maps the rest.
    v->mft.extents.Append(NTFSExtent{v->mft.boot.GetMFTCluster(), 0, 16});
    std::vector<uint8_t> zero = v->mft.Record(0);
    CNTFSExtentList extents;
    uint64_t dataSize = 0;
    EXPECT_TRUE(GetDataExtents(zero.data(), v->mft.recordSize, &extents, false, &dataSize));
    v->mft.extents.Clear();
    extents.CopyTo(&v->mft.extents);
    v->mft.records = dataSize / v->mft.recordSize;
    v->device = std::make_unique<CMemoryStorageDevice>(v->bytes, 512);
    slot = std::move(v);
  }
  return *slot;
}

// Record n with the extension records its $ATTRIBUTE_LIST names.
inline std::unique_ptr<CNTFSFileRecordSet> MakeSet(Volume& v, uint64_t n, std::vector<uint8_t>* pRecord, uint64_t* pSector) {
  int64_t firstByte = -1;
  *pRecord = v.mft.Record(n, &firstByte);
  if (pRecord->empty() || firstByte < 0) return nullptr;
  *pSector = static_cast<uint64_t>(firstByte) / 512;
  const uint32_t size = v.mft.recordSize;
  std::vector<ExtensionRecordRef> refs = GetExtensionRecordLocations(
      pRecord->data(), size, *pSector, v.mft.clusterBytes / 512, 0, v.device.get(), &v.mft.extents, size / 512);
  return std::make_unique<CNTFSFileRecordSet>(pRecord->data(), size, *pSector, v.device.get(), &refs,
                                              static_cast<int64_t>(n));
}

}  // namespace nvk::test::ntfs
