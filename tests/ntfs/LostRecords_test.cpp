// Deleted NTFS records that the deleted-file scan must neither lose nor trust: a file whose names
// went with an extension record that its deletion emptied, and run lists that leave the volume.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/ByteReader.h"
#include "ntfs/FileRecord.h"
#include "model/scan/DirectoryTreeBuilder.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/ntfs/DeletedScanSupport.h"
#include "tests/ntfs/KitVolume.h"
#include "tests/ntfs/NtfsOracle.h"

namespace nvk::test::ntfs {
namespace lost_records {

std::string ReadWhole(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "(missing)";
  return ReadFileBytes(path, 0, static_cast<uint64_t>(st.st_size));
}

// The attribute-list volume after /big900.bin was deleted through ntfs-3g: its $FILE_NAME lived in
// an extension record that the deletion emptied.
KitImage AttrListFileDeleted() {
  const KitImage base = NtfsKitImage(NtfsKitCase::AttributeList);
  return CachedImage("big900 deleted through ntfs-3g of " + base.path, [&base](const std::string& out, Manifest& m) {
    WritableCopy(base, out);
    TempDir dir;
    NtfsMount mount(out, dir / "mnt");
    if (std::remove((mount / "/big900.bin").c_str()) != 0) throw KitError("cannot delete /big900.bin");
    mount.Unmount();
    m = base.manifest;
  });
}

}  // namespace lost_records

using namespace lost_records;
using nvk::PutLE;

TEST(NtfsLostRecords, AttributeListFileDeletedThroughNtfs3gIsAmongTheLostFiles) {
  const KitImage kit = AttrListFileDeleted();
  const ManifestEntry& big = kit.manifest.Get("/big900.bin");
  const std::string name = "Record_" + std::to_string(big.record);
  CDiskDevice disk(kit.path);
  ASSERT_TRUE(disk.IsOpen());
  DeletedScan scan;
  RunDeletedScan(&disk, &scan);
  ASSERT_EQ(scan.result, 0u);
  ASSERT_TRUE(scan.paths.count("/LostFiles/" + name));
  EXPECT_EQ(scan.paths["/LostFiles/" + name]->GetProperties()->GetSize(), big.size);

  TempDir out;
  CRecoverJob job;
  ASSERT_EQ(RecoverDeletedScan(&disk, &scan, out.path(), &job), 0);
  const RecoveredFileReport* entry = ReportOf(job, name);
  ASSERT_NE(entry, nullptr);
  // The run list's end lay in an extension record the deletion emptied too: what the base record
  // still names comes back exact, the rest is reported missing.
  EXPECT_EQ(entry->state, RecoveredState::kPartial);
  ASSERT_GT(entry->missingBytes, 0u);
  ASSERT_LT(entry->missingBytes, big.size);
  EXPECT_EQ(entry->unreadableBytes, 0u);
  const std::string original = SeededBytes(5000, 900 * 4096);
  ASSERT_EQ(Sha256Hex(original), big.sha256);
  const std::string got = ReadWhole(entry->path);
  const size_t named = static_cast<size_t>(big.size - entry->missingBytes);
  ASSERT_EQ(got.size(), named);
  EXPECT_TRUE(got == original.substr(0, named));
}

// A deleted file's record patched as a stale or damaged record would read (update sequence
// redone), scanned and recovered: the file is listed, what its runs hold inside the volume comes
// back, and what they cannot name is zeros reported missing. The volume is followed on the device
// by another partition's bytes (0xA5), which no file may take for its own.
namespace lost_records {

struct Patched {
  const char* what;
  // Changes the fixed-up record of /gone.bin; clusters is the volume's cluster count.
  void (*patch)(uint8_t* record, uint32_t size, uint64_t clusters, int64_t fileClusters);
  const char* name;         // the listed name
  uint64_t firstCluster;    // where the patched runs start, as an offset from the volume's end
  bool runsPatched;         // the runs were moved to firstCluster
  int64_t vcnShift;         // the first piece starts at this VCN
  bool partial;
};

uint8_t* DataAttr(uint8_t* record, uint32_t size) {
  return const_cast<uint8_t*>(FindAttribute(record, size, kNtfsAttrData, 0));
}

void MoveRuns(uint8_t* record, uint32_t size, uint64_t first, int64_t fileClusters) {
  uint8_t* data = DataAttr(record, size);
  ASSERT_NE(data, nullptr);
  ASSERT_GE(GetMappingPairsLength(data), 6u);
  const uint8_t pairs[] = {0x31, static_cast<uint8_t>(fileClusters), static_cast<uint8_t>(first),
                           static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first >> 16), 0};
  std::memcpy(const_cast<uint8_t*>(GetMappingPairs(data)), pairs, sizeof pairs);
}

const Patched kPatched[] = {
    {"runs past the end",
     [](uint8_t* r, uint32_t n, uint64_t clusters, int64_t fc) { MoveRuns(r, n, clusters + 8, fc); }, "gone.bin", 8,
     true, 0, true},
    {"runs crossing the end",
     [](uint8_t* r, uint32_t n, uint64_t clusters, int64_t fc) { MoveRuns(r, n, clusters - 5, fc); }, "gone.bin",
     static_cast<uint64_t>(-5), true, 0, true},
    {"data size 2^40",
     [](uint8_t* r, uint32_t n, uint64_t, int64_t) {
       uint8_t* data = DataAttr(r, n);
       PutLE(data + 0x28, uint64_t{1} << 40, 8);  // allocated
       PutLE(data + 0x30, uint64_t{1} << 40, 8);  // data size
     },
     "gone.bin", 0, false, 0, true},
    {"a slash in the name",
     [](uint8_t* r, uint32_t n, uint64_t, int64_t) {
       for (uint32_t k = 0;; ++k) {
         uint8_t* name = const_cast<uint8_t*>(FindAttribute(r, n, kNtfsAttrFileName, k));
         if (name == nullptr) break;
         name[24 + 66 + 4] = '/';  // gone.bin -> go/e.bin ... the third unit
       }
     },
     "go_e.bin", 0, false, 0, false},
    {"first piece at VCN 1",
     [](uint8_t* r, uint32_t n, uint64_t, int64_t) {
       uint8_t* data = DataAttr(r, n);
       PutLE(data + 0x10, GetStartingVCN(data) + 1, 8);
       PutLE(data + 0x18, GetLastVCN(data) + 1, 8);
     },
     "gone.bin", 0, false, 1, true},
};

// The volume followed by 1 MiB of another partition's bytes, /gone.bin's record changed by patch
// (on its fixed-up form; the update sequence is redone). Empty when the record cannot be patched.
template <typename Patch>
std::vector<uint8_t> WithGonePatched(Volume& v, Patch patch) {
  int64_t at = -1;
  std::vector<uint8_t> record = v.mft.Record(v.kit.manifest.Get("/gone.bin").record, &at);
  const uint32_t size = v.mft.recordSize;
  if (record.empty() || !ApplyFixups(record.data(), size)) return {};
  patch(record.data(), size);
  if (!UndoFixups(record.data(), size) || !IsValidFileRecord(record.data(), size)) return {};
  std::vector<uint8_t> bytes = v.bytes;
  bytes.resize(bytes.size() + (1u << 20), 0xA5);
  std::memcpy(bytes.data() + at, record.data(), size);
  return bytes;
}

// Whether the volume's $Bitmap (record 6) marks cluster lcn used.
bool ClusterUsed(Volume& v, uint64_t lcn) {
  std::vector<uint8_t> record = v.mft.Record(6);
  const uint32_t size = v.mft.recordSize;
  if (record.empty() || !ApplyFixups(record.data(), size)) return false;
  CNTFSExtentList runs;
  if (!LoadAttributeExtents(FindAttribute(record.data(), size, kNtfsAttrData, 0), &runs))
    return false;
  const uint64_t byte = lcn / 8;
  const int64_t at = runs.GetLCNOfVCN(byte / v.mft.clusterBytes);
  if (at < 0) return false;
  return (v.bytes[static_cast<size_t>(at) * v.mft.clusterBytes + byte % v.mft.clusterBytes] >>
          (lcn % 8)) &
         1;
}

}  // namespace lost_records

TEST(NtfsLostRecords, PatchedDeletedRecordsListedAndNeverReadPastTheVolume) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  const ManifestEntry& gone = v.kit.manifest.Get("/gone.bin");
  const uint32_t cluster = v.mft.clusterBytes;
  const uint64_t clusters = v.bytes.size() / cluster;
  const int64_t fileClusters = static_cast<int64_t>((gone.size + cluster - 1) / cluster);
  ASSERT_LT(fileClusters, 128);
  // Where the file's one run lies on the kit volume.
  std::vector<uint8_t> fixed = v.mft.Record(gone.record);
  ASSERT_FALSE(fixed.empty());
  const uint32_t size = v.mft.recordSize;
  ASSERT_TRUE(ApplyFixups(fixed.data(), size));
  CNTFSExtentList runs;
  ASSERT_TRUE(LoadAttributeExtents(FindAttribute(fixed.data(), size, kNtfsAttrData, 0), &runs));
  ASSERT_EQ(runs.GetCount(), 1u);
  const uint64_t trueFirst = static_cast<uint64_t>(runs.GetAt(0)->physicalStart);

  for (const Patched& c : kPatched) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes =
        WithGonePatched(v, [&](uint8_t* r, uint32_t n) { c.patch(r, n, clusters, fileClusters); });
    if (HasFatalFailure()) return;
    ASSERT_FALSE(bytes.empty());
    CMemoryStorageDevice device(bytes, 512);

    DeletedScan scan;
    RunDeletedScan(&device, &scan);
    ASSERT_EQ(scan.result, 0u);
    ASSERT_TRUE(scan.paths.count(std::string("/") + c.name));
    const uint64_t listed = scan.paths[std::string("/") + c.name]->GetProperties()->GetSize();
    TempDir out;
    CRecoverJob job;
    ASSERT_EQ(RecoverDeletedScan(&device, &scan, out.path(), &job), 0);
    const RecoveredFileReport* entry = ReportOf(job, c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->state, c.partial ? RecoveredState::kPartial : RecoveredState::kDone);
    EXPECT_EQ(entry->unreadableBytes, 0u);

    // The file as its runs lay it out: a piece that no record names is zeros; what lies inside
    // the volume is read, but for the clusters its $Bitmap gives to other files.
    const uint64_t first = c.runsPatched ? clusters + c.firstCluster : trueFirst;
    std::string laid(static_cast<size_t>(c.vcnShift * cluster), '\0');
    for (int64_t k = 0; k < fileClusters; ++k) {
      const uint64_t lcn = first + static_cast<uint64_t>(k);
      if (lcn < clusters && !ClusterUsed(v, lcn)) {
        laid.append(reinterpret_cast<const char*>(v.bytes.data() + lcn * cluster), cluster);
      } else {
        laid.append(cluster, '\0');
      }
    }
    const std::string got = ReadWhole(entry->path);
    ASSERT_LE(got.size(), laid.size());
    EXPECT_TRUE(got == laid.substr(0, got.size()));
    // The 0xA5 of the next partition never appears where the volume's clusters were not read.
    if (c.runsPatched) {
      EXPECT_EQ(got.find(std::string(64, '\xA5')), std::string::npos);
    }
    if (!c.partial) {
      EXPECT_EQ(Sha256Hex(got), gone.sha256);
    } else {
      EXPECT_GT(entry->missingBytes, 0u);
      EXPECT_LT(listed, v.bytes.size());
    }
  }
}

// A sparse file larger than the device is a true NTFS file, but no file of this device can be
// listed that large: the tree builder leaves it out, counted and logged, not silently.
TEST(NtfsLostRecords, SparseFileLargerThanTheDeviceIsCountedWhenLeftOut) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  const std::vector<uint8_t> bytes = WithGonePatched(v, [](uint8_t* r, uint32_t n) {
    uint8_t* data = DataAttr(r, n);
    if (data == nullptr || GetMappingPairsLength(data) < 6) return;  // then nothing is counted
    const uint8_t holes[] = {0x04, 0x00, 0x00, 0x00, 0x10, 0};  // 2^28 clusters of holes
    std::memcpy(const_cast<uint8_t*>(GetMappingPairs(data)), holes, sizeof holes);
    PutLE(data + 0x18, (uint64_t{1} << 28) - 1, 8);  // last VCN
    PutLE(data + 0x28, uint64_t{1} << 40, 8);        // allocated
    PutLE(data + 0x30, uint64_t{1} << 40, 8);        // data size
  });
  ASSERT_FALSE(bytes.empty());
  CMemoryStorageDevice device(bytes, 512);
  DeletedScan scan;
  RunDeletedScan(&device, &scan);
  ASSERT_EQ(scan.result, 0u);
  EXPECT_FALSE(scan.paths.count("/gone.bin"));
  auto* controller = dynamic_cast<CDeletedRecoveryController*>(scan.controller);
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(GetTreeBuilderCapReport(controller->GetTreeBuilder()).largerThanDevice, 1u);
}

}  // namespace nvk::test::ntfs
