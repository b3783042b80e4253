// Kit volumes damaged by the seeded byte-flipper are scanned and their files read back: every
// scan ends with a result code or a partial listing (the sanitizer builds catch the rest).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ntfs/NTFSFileDataReader.h"
#include "ntfs/NtfsQuickSearch.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/ntfs/KitVolume.h"
#include "tests/ntfs/QuickSearchSupport.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::ntfs;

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

void Damage(Volume& v, std::vector<uint8_t>& bytes, Where where, ByteFlipper& flipper) {
  const size_t record = v.mft.recordSize;
  auto flipAt = [&](int64_t at, size_t length, size_t count) {
    if (at < 0 || static_cast<size_t>(at) + length > bytes.size()) return;
    std::span<uint8_t> span(bytes.data() + at, length);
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
      flipAt(v.mft.ByteOf(0), record, 4);
      flipAt(v.mft.boot.GetMFTMirrCluster() * v.mft.clusterBytes, record, 1 + flipper.Below(6));
      break;
    case Where::MftSectors:
      for (int i = 0; i < 8; ++i) {
        const uint64_t n = flipper.Below(v.mft.records);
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
    if (bytes.size() < 512) continue;
    CMemoryStorageDevice device(bytes, 512);
    auto run = RunQuickSearch(&device);
    const uint32_t r = run->result;
    EXPECT_TRUE(r == 0 || r == kNtfsQuickNoBootSector || r == kNtfsQuickNoMFTRecord) << std::hex << r;
    if (run->builder->root == nullptr) continue;
    // Every reported file can be read back from the damaged device without harm.
    std::vector<uint8_t> piece(65536);
    for (CFileNode* node : run->builder->nodes) {
      run->builder->root->AddChild(node);
      CNTFSFileDataReader reader;
      if (reader.Open(&device, node)) {
        uint32_t got = 0;
        reader.Read(0, piece.data(), static_cast<uint32_t>(piece.size()), &got);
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
  out.push_back({NtfsKitCase::AttributeList, Where::AttributeListRecords});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kit, QuickSearchFuzz, ::testing::ValuesIn(AllCases()), [](const auto& info) {
  return std::string(NtfsKitCaseName(info.param.kit)) + "_" + WhereName(info.param.where);
});

}  // namespace
