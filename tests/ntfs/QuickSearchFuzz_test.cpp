// Kit volumes damaged by the seeded byte-flipper are scanned and their files read back: every
// scan ends with a result code or a partial listing (the sanitizer builds catch the rest). The
// whole road too: metadata damaged as a disk would hold it (FILE and index records with their
// update sequence redone, boot sectors) is scanned by the deleted-file scan and recovered, the
// source is never written and nothing lands outside the target.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "model/recover/NodeDataReader.h"
#include "ntfs/IndexRecord.h"
#include "ntfs/NtfsQuickSearch.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/ntfs/DeletedScanSupport.h"
#include "tests/ntfs/KitVolume.h"
#include "tests/ntfs/QuickSearchSupport.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::ntfs;

// Two seeded suites damage a private copy of a kit volume and run the reader over it.
// QuickSearchFuzz hits the raw bytes through Damage, scans them from memory and reads back each
// node found. DeletedRoadFuzz goes through RoadDamageVolume, which repairs the update sequences
// after the damage, then writes the image to a file, scans it and recovers into a temporary
// folder. In both, the places to hit come from the undamaged volume, and the seed is built from
// the case number, the damage kind and the kit, so a failing case comes back the same on the next
// run.
enum class Where { BootSector, RecordZero, Mirror, MftSectors, AttributeListRecords, Truncated };

const char* WhereName(Where w) {
  switch (w) {
    case Where::BootSector: return "boot";
    case Where::RecordZero: return "record0";
    case Where::Mirror: return "mirror";
    case Where::MftSectors: return "mft";
    case Where::AttributeListRecords: return "attrlist";
    case Where::Truncated: return "truncated";
  }
  return "";
}

// All offsets are taken from the intact volume's geometry, so a place is still found when the
// copy's boot sector or record 0 is already damaged.
void Damage(Volume& v, std::vector<uint8_t>& bytes, Where where, ByteFlipper& flipper) {
  const size_t record = v.mft.recordSize;
  auto flipAt = [&](int64_t at, size_t length, size_t count) {
    // ByteOf gives -1 for an unmapped byte; such a target, or one that runs past the end, is
    // skipped and the case goes on with less damage.
    if (at < 0 || static_cast<size_t>(at) + length > bytes.size()) return;
    std::span<uint8_t> span(bytes.data() + at, length);
    // About one hit in three plants an edge value, and count then plays no part.
    if (flipper.Below(3) == 0) {
      flipper.PlantEdgeValue(span);
    } else {
      flipper.Flip(span, count);
    }
  };
  switch (where) {
    case Where::BootSector: flipAt(0, 512, 1 + flipper.Below(4)); break;
    case Where::RecordZero: flipAt(v.mft.ByteOf(0), record, 1 + flipper.Below(6)); break;
    case Where::Mirror:
      // Both copies of record 0 are hit, since an intact one could stand in for the other.
      flipAt(v.mft.ByteOf(0), record, 4);
      flipAt(v.mft.boot.GetMFTMirrCluster() * v.mft.clusterBytes, record, 1 + flipper.Below(6));
      break;
    case Where::MftSectors:
      for (int i = 0; i < 8; ++i) {
        const uint64_t n = flipper.Below(v.mft.records);
        // Each hit stays within one 512-byte sector of the record, for a 1024-byte record sector 0
        // or 1. The update sequence is not redone here, so a hit on a sector's last two bytes also
        // breaks that check.
        flipAt(v.mft.ByteOf(n * record) + static_cast<int64_t>(flipper.Below(record / 512)) * 512, 512,
               1 + flipper.Below(12));
      }
      break;
    case Where::AttributeListRecords:
      for (const ManifestEntry* e : v.kit.manifest.WithKind("attrlist")) {
        flipAt(v.mft.ByteOf(e->record * record), record, 1 + flipper.Below(10));
      }
      break;
    case Where::Truncated: {
      const int64_t end = v.mft.ByteOf(flipper.Below(v.mft.records) * record) + static_cast<int64_t>(flipper.Below(record));
      // The cut falls inside a random record and is rounded down to a whole sector: an end at 5000
      // leaves 4608 bytes.
      if (end > 0) bytes.resize(static_cast<size_t>(end) & ~size_t{511});
      break;
    }
  }
}

struct FuzzCase {
  NtfsKitCase kit;
  Where where;
};

class QuickSearchFuzz : public ::testing::TestWithParam<FuzzCase> {};

TEST_P(QuickSearchFuzz, DamagedVolumeScansAndReadsBack) {
  const FuzzCase fc = GetParam();
  Volume& v = GetVolume(fc.kit);
  const size_t cases = FuzzCases(6);
  for (size_t i = 0; i < cases; ++i) {
    ByteFlipper flipper(0x5EED0000 + i * 31 + static_cast<uint64_t>(fc.where) * 1000 + static_cast<uint64_t>(fc.kit));
    std::vector<uint8_t> bytes = v.bytes;
    Damage(v, bytes, fc.where, flipper);
    // The cut may leave less than one sector, and then there is no boot sector to scan.
    if (bytes.size() < 512) continue;
    CMemoryStorageDevice device(bytes, 512);
    auto run = RunQuickSearch(&device);
    const uint32_t r = run->result;
    // Damage may or may not be noticed, so success is as good as either of the two refusals; any
    // other code is a failure.
    EXPECT_TRUE(r == 0 || r == kNtfsQuickNoBootSector || r == kNtfsQuickNoMFTRecord) << std::hex << r;
    if (run->builder->root == nullptr) continue;
    // Every reported file can be read back from the damaged device without harm.
    std::vector<uint8_t> piece(65536);
    for (CFileNode* node : run->builder->nodes) {
      // Each node hangs under the root only while it is read and is taken off before the next, so
      // the tree ends as it began. An early exit added to this loop must still remove the node.
      run->builder->root->AddChild(node);
      CNodeDataReader reader;
      if (reader.Open(&device, node)) {
        uint32_t got = 0;
        reader.Read(0, piece.data(), static_cast<uint32_t>(piece.size()), &got);
        // Read may fail or stop short on damaged runs; the one thing required is that it never
        // reports more than the buffer holds.
        EXPECT_LE(got, piece.size());
      }
      uint64_t size = 0;
      CopyResidentData(node, &device, &size, piece.data(), 4096);
      ReadLoggedUtilityStream(node, &device, &size, piece.data(), 4096);
      run->builder->root->RemoveChild(node);
    }
  }
}

std::vector<FuzzCase> AllCases() {
  std::vector<FuzzCase> out;
  for (NtfsKitCase k : {NtfsKitCase::Cluster512, NtfsKitCase::Cluster4096, NtfsKitCase::Sector4096,
                        NtfsKitCase::AttributeList}) {
    for (Where w : {Where::BootSector, Where::RecordZero, Where::Mirror, Where::MftSectors, Where::Truncated}) {
      out.push_back({k, w});
    }
  }
  // Four kits with five kinds each make 20 cases, and this one makes 21. It stands apart because
  // it aims at files marked attrlist in the manifest.
  out.push_back({NtfsKitCase::AttributeList, Where::AttributeListRecords});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kit, QuickSearchFuzz, ::testing::ValuesIn(AllCases()), [](const auto& info) {
  return std::string(NtfsKitCaseName(info.param.kit)) + "_" + WhereName(info.param.where);
});

// ---- the whole road over damaged metadata ----

enum class RoadDamage { FileRecords, IndexRecords, BootSector };

const char* RoadDamageName(RoadDamage d) {
  switch (d) {
    case RoadDamage::FileRecords: return "records";
    case RoadDamage::IndexRecords: return "index";
    case RoadDamage::BootSector: return "boot";
  }
  return "";
}

// Byte positions of a structure that may be split over clusters (a record on 512-byte clusters).
std::vector<int64_t> RoadPieces(const Volume& v, uint64_t mftByte, uint32_t size) {
  std::vector<int64_t> at;
  const uint32_t piece = std::min(v.mft.clusterBytes, size);
  // A 1024-byte record gives two offsets on 512-byte clusters and one on 4096-byte clusters. An
  // unmapped piece stays in the list as -1, so the caller must check each before using it.
  for (uint32_t k = 0; k < size; k += piece) at.push_back(v.mft.ByteOf(mftByte + k));
  return at;
}

// The volume's INDX records: their image byte offsets, 4096 bytes each when contiguous.
std::vector<int64_t> RoadIndexRecords(Volume& v) {
  std::vector<int64_t> out;
  for (const char* folder : {"/many", "/al"}) {
    const ManifestEntry* e = v.kit.manifest.Find(folder);
    if (e == nullptr) continue;
    std::vector<uint8_t> rec;
    uint64_t sector = 0;
    auto set = MakeSet(v, e->record, &rec, &sector);
    // A folder whose set cannot be built, or whose index fits in the root, has no index blocks and
    // adds nothing.
    const uint8_t* alloc = set ? set->FindAttribute(kNtfsAttrIndexAllocation, 0, nullptr, nullptr) : nullptr;
    CNTFSExtentList runs;
    if (alloc == nullptr || !LoadAttributeExtents(alloc, &runs)) continue;
    for (uint64_t at = 0; at + 4096 <= static_cast<uint64_t>(GetDataSize(alloc)); at += 4096) {
      const int64_t first = runs.GetLCNOfVCN(at / v.mft.clusterBytes);
      const int64_t last = runs.GetLCNOfVCN((at + 4095) / v.mft.clusterBytes);
      // The first and last byte of a block must lie as many clusters apart on disk as in the
      // stream: 7 for 512-byte clusters, 0 from 4096 bytes up. Scattered blocks are left out
      // because the damage is done in place on 4096 bytes in a row. An unmapped last cluster fails
      // the same test.
      if (first < 0 || last - first != static_cast<int64_t>(4095 / v.mft.clusterBytes)) continue;
      out.push_back(first * v.mft.clusterBytes + static_cast<int64_t>(at % v.mft.clusterBytes));
    }
  }
  return out;
}

void RoadFlip(ByteFlipper& f, std::span<uint8_t> span) {
  switch (f.Below(3)) {
    case 0: f.PlantEdgeValue(span); break;
    case 1: f.FlipBits(span, 1 + f.Below(6)); break;
    default: f.Flip(span, 1 + f.Below(6)); break;
  }
}

void RoadDamageVolume(Volume& v, std::vector<uint8_t>& bytes, RoadDamage where, ByteFlipper& f,
                      const std::vector<int64_t>& indexRecords) {
  const uint32_t size = v.mft.recordSize;
  switch (where) {
    case RoadDamage::FileRecords:
      // Records as a driver would have written them: damaged inside, the update sequence redone,
      // so that the damage passes the stride check and reaches the parsers.
      for (int i = 0; i < 6; ++i) {
        // Half of them the records of deleted files: those are what the scan lists and recovers.
        const std::vector<const ManifestEntry*> deleted = v.kit.manifest.Deleted();
        // Records 0 to 15 are spared, since they describe the volume itself: with 64 records the
        // choice runs from 16 to 63. The fallback of 1 keeps the range from being empty on a very
        // small $MFT.
        uint64_t n = 16 + f.Below(v.mft.records > 16 ? v.mft.records - 16 : 1);
        if (!deleted.empty() && f.Below(2) == 0) n = deleted[f.Below(deleted.size())]->record;
        const std::vector<int64_t> at = RoadPieces(v, n * size, size);
        std::vector<uint8_t> r;
        for (size_t k = 0; k < at.size(); ++k) {
          // An unmapped piece ends the damage for this case; records already rewritten stay
          // damaged.
          if (at[k] < 0) return;
          const size_t piece = size / at.size();
          r.insert(r.end(), bytes.begin() + at[k], bytes.begin() + at[k] + static_cast<int64_t>(piece));
        }
        const bool fixed = ApplyFixups(r.data(), size);
        // The first 16 bytes are spared because they hold the signature and the place and length
        // of the update sequence, which UndoFixups needs to put the record back into its on-disk
        // form.
        RoadFlip(f, std::span<uint8_t>(r.data() + 0x10, size - 0x10));
        // Only a record whose fixups were applied has them put back; one that failed the check was
        // never converted.
        if (fixed) UndoFixups(r.data(), size);
        for (size_t k = 0; k < at.size(); ++k) {
          const size_t piece = size / at.size();
          std::copy(r.begin() + static_cast<int64_t>(k * piece), r.begin() + static_cast<int64_t>((k + 1) * piece),
                    bytes.begin() + at[k]);
        }
      }
      break;
    case RoadDamage::IndexRecords:
      for (int i = 0; i < 3 && !indexRecords.empty(); ++i) {
        // The pointer goes straight into the image copy. The same block may be drawn twice, which
        // works because its on-disk form is restored after each round.
        uint8_t* r = bytes.data() + indexRecords[f.Below(indexRecords.size())];
        // Bytes 0 to 0x17, with the signature, the place of the update sequence and the block's
        // VCN, stay untouched. The damage can start at 0x18 with the node header, so its offsets
        // and sizes are hit as well as the entries.
        const bool fixed = ApplyIndexFixups(r, 4096);
        // The entries, after the node header.
        RoadFlip(f, std::span<uint8_t>(r + 0x18, 4096 - 0x18));
        if (fixed) UndoIndexFixups(r, 4096);
      }
      break;
    case RoadDamage::BootSector: RoadFlip(f, std::span<uint8_t>(bytes.data(), 512)); break;
  }
}

// Every entry below dir: its path relative to dir, with a trailing '/' for folders; a link is
// reported as such.
std::set<std::string> RoadListTree(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The error-code forms do not report failures by exception: a folder that cannot be opened gives
  // an empty set, and an error on the way ends the walk with what was gathered so far.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Asks about the entry itself without following it, so that a link to a folder is reported as
    // a link and not as a folder.
    const auto status = it->symlink_status();
    std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (std::filesystem::is_symlink(status)) rel += " (link)";
    if (std::filesystem::is_directory(status)) rel += "/";
    out.insert(rel);
  }
  return out;
}

struct RoadFuzzCase {
  NtfsKitCase kit;
  RoadDamage where;
};

class DeletedRoadFuzz : public ::testing::TestWithParam<RoadFuzzCase> {};

TEST_P(DeletedRoadFuzz, DamagedMetadataRecoversInsideTheTargetAndLeavesTheSource) {
  const RoadFuzzCase fc = GetParam();
  Volume& v = GetVolume(fc.kit);
  const std::vector<int64_t> indexRecords = RoadIndexRecords(v);
  if (fc.where == RoadDamage::IndexRecords) {
    // Without blocks to hit, this kind of damage would change nothing and the test would pass
    // idly. A kit added to RoadFuzzCases therefore needs one of the two folders that
    // RoadIndexRecords looks in.
    ASSERT_FALSE(indexRecords.empty());
  }
  const size_t cases = FuzzCases(4);
  for (size_t i = 0; i < cases; ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    ByteFlipper flipper(0xD0AD0000 + i * 131 + static_cast<uint64_t>(fc.where) * 7 + static_cast<uint64_t>(fc.kit) * 1009);
    std::vector<uint8_t> bytes = v.bytes;
    RoadDamageVolume(v, bytes, fc.where, flipper, indexRecords);

    TempDir source;
    const std::string image = source / "damaged.img";
    {
      FILE* out = std::fopen(image.c_str(), "wb");
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
      // Buffered bytes may be written only at the close, so its result counts as much as that of
      // fwrite.
      ASSERT_EQ(std::fclose(out), 0);
    }
    // Taken after the damage and before the scan, so that any later difference comes from the scan
    // or the recovery.
    const std::string before = Sha256File(image);
    TempDir parent;
    const std::string target = parent / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    // Lies beside the target, where a recovered path that climbed one level up could overwrite it.
    const std::string sentinel = parent / "sentinel";
    {
      FILE* out = std::fopen(sentinel.c_str(), "wb");
      ASSERT_NE(out, nullptr);
      std::fputs("outside the target", out);
      std::fclose(out);
    }
    {
      // The inner scope closes the disk and drops the scan and the job before the image is hashed
      // again.
      CDiskDevice disk(image);
      ASSERT_TRUE(disk.IsOpen());
      DeletedScan scan;
      RunDeletedScan(&disk, &scan);
      // A fatal assertion inside a helper leaves only that helper, so the test has to stop here by
      // itself.
      if (HasFatalFailure()) return;
      // Damage may leave nothing to list; the checks on source, sentinel and folder below still
      // apply.
      if (scan.tree.root != nullptr) {
        CRecoverJob job;
        const int32_t result = RecoverDeletedScan(&disk, &scan, target, &job);
        EXPECT_TRUE(result == 0 || result == 1) << result;
        for (const RecoveredFileReport& r : job.report) {
          if (!r.path.empty()) {
            // The slash belongs to the prefix: without it a sibling such as "target2/x" would
            // count as inside.
            EXPECT_EQ(r.path.rfind(target + "/", 0), 0u) << r.path;
          }
        }
      }
    }
    EXPECT_EQ(Sha256File(image), before);
    EXPECT_EQ(ReadAll(sentinel), "outside the target");
    std::set<std::string> top = RoadListTree(parent.path());
    for (const std::string& e : top) {
      const bool inside = e == "sentinel" || e == "target/" || e.rfind("target/", 0) == 0;
      EXPECT_TRUE(inside) << e;
      EXPECT_EQ(e.find("(link)"), std::string::npos) << e;
    }
    // Stops at the first bad case, so that the trace points at the one seed to repeat.
    if (HasFailure()) return;
  }
}

// Three kits with three kinds of damage, nine cases in all.
std::vector<RoadFuzzCase> RoadFuzzCases() {
  std::vector<RoadFuzzCase> out;
  for (NtfsKitCase k : {NtfsKitCase::Cluster512, NtfsKitCase::Cluster4096, NtfsKitCase::AttributeList}) {
    for (RoadDamage d : {RoadDamage::FileRecords, RoadDamage::IndexRecords, RoadDamage::BootSector}) {
      out.push_back({k, d});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kit, DeletedRoadFuzz, ::testing::ValuesIn(RoadFuzzCases()), [](const auto& info) {
  return std::string(NtfsKitCaseName(info.param.kit)) + "_" + RoadDamageName(info.param.where);
});

}  // namespace
