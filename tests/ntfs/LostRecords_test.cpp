// Deleted NTFS records that the deleted-file scan must neither lose nor trust: a file whose names
// went with an extension record that its deletion emptied, and run lists that leave the volume.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ntfs/FileRecord.h"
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

// A deleted file's run list patched (update sequence redone) to leave the volume into the bytes
// that follow it on the device, as a stale record or a damaged run would: nothing of those bytes
// is taken for the file's, and the file is reported partial.
TEST(NtfsLostRecords, RunsLeavingTheVolumeAreNotRead) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  const ManifestEntry& gone = v.kit.manifest.Get("/gone.bin");
  const uint64_t clusters = v.bytes.size() / v.mft.clusterBytes;
  const int64_t fileClusters = static_cast<int64_t>((gone.size + v.mft.clusterBytes - 1) / v.mft.clusterBytes);
  ASSERT_LT(fileClusters, 128);
  struct Case {
    const char* what;
    uint64_t firstCluster;
  };
  const Case cases[] = {{"past the end", clusters + 8}, {"crossing the end", clusters - 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The volume, then 1 MiB of another partition's bytes.
    std::vector<uint8_t> bytes = v.bytes;
    bytes.resize(bytes.size() + (1u << 20), 0xA5);
    int64_t at = -1;
    std::vector<uint8_t> record = v.mft.Record(gone.record, &at);
    ASSERT_FALSE(record.empty());
    const uint32_t size = v.mft.recordSize;
    ASSERT_TRUE(ApplyFixups(record.data(), size));
    uint8_t* data = const_cast<uint8_t*>(FindAttribute(record.data(), size, kNtfsAttrData, 0));
    ASSERT_NE(data, nullptr);
    ASSERT_GE(GetMappingPairsLength(data), 6u);
    uint8_t* pairs = const_cast<uint8_t*>(GetMappingPairs(data));
    const uint8_t patched[] = {0x31, static_cast<uint8_t>(fileClusters), static_cast<uint8_t>(c.firstCluster),
                               static_cast<uint8_t>(c.firstCluster >> 8), static_cast<uint8_t>(c.firstCluster >> 16), 0};
    std::memcpy(pairs, patched, sizeof patched);
    ASSERT_TRUE(UndoFixups(record.data(), size));
    ASSERT_TRUE(IsValidFileRecord(record.data(), size));
    std::memcpy(bytes.data() + at, record.data(), size);
    CMemoryStorageDevice device(bytes, 512);

    DeletedScan scan;
    RunDeletedScan(&device, &scan);
    ASSERT_EQ(scan.result, 0u);
    ASSERT_TRUE(scan.paths.count("/gone.bin"));
    TempDir out;
    CRecoverJob job;
    ASSERT_EQ(RecoverDeletedScan(&device, &scan, out.path(), &job), 0);
    const RecoveredFileReport* entry = ReportOf(job, "gone.bin");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->state, RecoveredState::kPartial);
    // Inside the volume the clusters are read; outside, zeros counted missing.
    const uint64_t inside = c.firstCluster < clusters ? clusters - c.firstCluster : 0;
    std::string expected(static_cast<size_t>(gone.size), '\0');
    const size_t readBytes = static_cast<size_t>(std::min<uint64_t>(inside * v.mft.clusterBytes, gone.size));
    std::memcpy(expected.data(), v.bytes.data() + c.firstCluster * v.mft.clusterBytes, readBytes);
    EXPECT_EQ(entry->missingBytes, gone.size - readBytes);
    EXPECT_TRUE(ReadWhole(entry->path) == expected);
  }
}

}  // namespace nvk::test::ntfs
