// The scan-result file's keys and partition blocks: golden bytes computed apart from the code,
// a round trip through the store, matching against live records, and damaged blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/core/ScanResultRecord.h"
#include "model/store/RSFile.h"
#include "storage/DiskDevice.h"
#include "storage/SurveyVolumeRecord.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace {

using namespace nvk::app;
using namespace nvk::test;

// Two lower-case digits for each byte, high half first, so 0xC3 gives "c3". This is the form of
// Python's hex(), with which the golden test compares it as text.
std::string RecordHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The partition starts at sector 2048 and has 8192 sectors, which is exactly the 4 MiB volume.
// Tests use these two numbers as the extent of the record.
KitImage RecordDisk() {
  FatOptions fo;
  fo.sizeBytes = 4 * kMiB;
  const KitImage fat = MakeFat(fo, Content().File("/a.txt", "record"));
  DiskOptions d;
  d.sizeBytes = 8 * kMiB;
  d.sfdiskScript = "label: dos\nstart=2048, size=8192, type=6\n";
  d.volumes = {{2048, fat.path}};
  return MakeDisk(d);
}

// Each extent goes into the fixed array and into allExtents, so both views of the record agree.
// The list must fit the array, as the index is not checked. The label stays empty unless the
// caller sets it.
SurveyVolumeRecord RecordOf(CDiskDevice* disk, std::vector<std::pair<uint64_t, uint64_t>> extents) {
  SurveyVolumeRecord r;
  r.fileSystemType = 3;
  r.isUsb = 1;
  for (size_t i = 0; i < extents.size(); ++i) {
    r.extents[i] = {extents[i].first, extents[i].second, disk};
    r.allExtents.push_back(r.extents[i]);
  }
  return r;
}

// The expected record and fingerprint, built by python3 from the facts and the disk's sector 0.
const char* kRecordGoldenScript = R"PY(
import struct, sys
img, label, disktext, ident = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode(), bytes.fromhex(sys.argv[4])
rec = bytearray(1277)
struct.pack_into('<IIII', rec, 0, 0, 0, 0, 3)
lab = label[:99]
while len(lab) and len(label) > 99 and (label[len(lab)] & 0xC0) == 0x80: lab = lab[:-1]
rec[17:17+len(lab)] = lab
struct.pack_into('<II', rec, 117, 0, 1)
for i, (first, count) in enumerate([(2048, 8192), (20000, 16)]):
    struct.pack_into('<QQI', rec, 125 + 20*i, first, count, 1)
rec[765:765+len(disktext)] = disktext
fp = bytearray(5400)
fp[0:1304] = ident
with open(img, 'rb') as f: s0 = bytearray(f.read(512))
s0[446:510] = bytes(64)
fp[1304:1304+512] = s0
sys.stdout.write(rec.hex() + '\n' + fp.hex() + '\n')
)PY";

// The expected bytes come from the script and not from the packing code, so a change in layout
// cannot pass by being made on both sides. The record has 1277 bytes with extents from offset 125,
// 20 bytes each, and the fingerprint has 5400.
TEST(ScanResultRecord, GoldenRecordAndFingerprintBytes) {
  const KitImage disk = RecordDisk();
  CDiskDevice device(disk.path, 512);
  ASSERT_TRUE(device.IsOpen());
  SurveyVolumeRecord r = RecordOf(&device, {{2048, 8192}, {20000, 16}});
  // A label that fills the field and ends inside a two-byte character loses that character.
  std::string label = std::string(98, 'a') + "\xC3\xA9";
  // Copies 100 bytes and no terminator. The stored text may use 99, which would end on 0xC3, the
  // first half of the last character, so 98 letters remain.
  std::memcpy(r.label, label.data(), 100);
  // A live pointer means nothing in a file. The expected record is zero wherever no fact is
  // written, so any trace of this value would show up.
  r.device = reinterpret_cast<IStorageDevice*>(uintptr_t{0x12345678});
  const std::string diskText = "Kit  Disk  File";
  std::memcpy(r.diskText, diskText.data(), diskText.size());
  const StoredRecordBytes bytes = PackPartitionRecord(r);
  // Image files report what they can of an identity; whatever it is goes into the fingerprint.
  DiskInfo info{};
  // The identity fills the first 1304 bytes of the fingerprint. Sector 0 follows it, with bytes
  // 446 to 509 set to zero, so the partition table does not count.
  device.GetDiskInfo(&info);
  const Fingerprint fp = BuildDiskFingerprint(&device);
  const std::string out = ToolOutput({"python3", "-c", kRecordGoldenScript, disk.path, label, diskText,
                                      RecordHex(reinterpret_cast<const uint8_t*>(&info), sizeof info)});
  const size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(RecordHex(bytes.data(), bytes.size()), out.substr(0, nl));
  // The script ends with a newline of its own; the length leaves out that one as well as the first
  // line and its break.
  EXPECT_EQ(RecordHex(fp.data(), fp.size()), out.substr(nl + 1, out.size() - nl - 2));
  EXPECT_EQ(StoredExtentCount(bytes.data()), 2u);
}

// A semicolon ends a key and does not merely separate two, so text after the last one is dropped:
// "a;b;tail" gives a and b, and "a" gives none. A lone semicolon gives no key, while two give two
// empty ones.
TEST(ScanResultRecord, KeysSplitAndJoin) {
  EXPECT_EQ(JoinSelectionKeys({"/home/u/Desktop", "/found.000"}), "/home/u/Desktop;/found.000;");
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {{"", {}},
               {";", {}},
               {"a", {}},
               {"a;b;", {"a", "b"}},
               {"a;b;tail", {"a", "b"}},
               {";;", {"", ""}}};
  for (const Case& c : cases) EXPECT_EQ(SplitSelectionKeys(c.text), c.want) << c.text;
}

// A store file with the given raw payloads for the keys and partition blocks (empty: no block).
std::string WriteRecordStore(const std::string& path, const std::vector<std::pair<GUID, std::string>>& blocks) {
  CRSDataEx store(CRSData::kModeWrite);
  EXPECT_TRUE(store.Open(path.c_str(), true));
  RSFileHeader h;
  h.headerValue = 1;
  store.WriteHeader(&h);
  for (const auto& [tag, data] : blocks) {
    store.BeginBlock(&tag);
    if (!data.empty()) store.Write(data.data(), static_cast<uint32_t>(data.size()));
    store.EndBlock();
  }
  store.Close();
  // Returned so that a call can be handed straight to ReadRecordStore.
  return path;
}

// A block can fail in two ways, with a false result or with an exception, and both are kept: the
// flag stays false, and the exception's code goes into thrown.
struct RecordReadOutcome {
  bool keysOk = false;
  std::vector<std::string> keys;
  bool partitionOk = false;
  StoredPartition partition;
  std::vector<uint32_t> thrown;
};

RecordReadOutcome ReadRecordStore(const std::string& path) {
  RecordReadOutcome o;
  CRSDataEx store(CRSData::kModeRead);
  if (!store.Open(path.c_str(), false)) return o;
  RSFileHeader h;
  store.ReadHeader(&h);
  // Each block has a try of its own, so a missing or damaged keys block does not keep the
  // partition block from being read.
  try {
    o.keysOk = ReadSelectionKeysBlock(store, &o.keys);
  } catch (IRSException& e) {
    o.thrown.push_back(e.GetCode());
  }
  try {
    o.partitionOk = ReadPartitionBlock(store, &o.partition);
  } catch (IRSException& e) {
    o.thrown.push_back(e.GetCode());
  }
  store.Close();
  return o;
}

// Gives the bytes in the order of the machine, which suits the file's little-endian numbers on a
// little-endian host.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(ScanResultRecord, RoundTripAndMatching) {
  const KitImage disk = RecordDisk();
  TempDir tmp;
  CDiskDevice device(disk.path, 512);
  ASSERT_TRUE(device.IsOpen());
  SurveyVolumeRecord r = RecordOf(&device, {{2048, 8192}});
  std::strcpy(r.label, "VOL");
  const FingerprintSource fpOf = [](const void* d) {
    return BuildDiskFingerprint(const_cast<CDiskDevice*>(static_cast<const CDiskDevice*>(d)));
  };
  const std::string path = tmp / "r.rsf";
  {
    CRSDataEx store(CRSData::kModeWrite);
    ASSERT_TRUE(store.Open(path.c_str(), true));
    RSFileHeader h;
    h.headerValue = 1;
    store.WriteHeader(&h);
    WriteSelectionKeysBlock(store, {"/home/u/Desktop", "/lost+found"});
    WritePartitionBlock(store, r, {}, fpOf);
    store.Close();
  }
  RecordReadOutcome o = ReadRecordStore(path);
  ASSERT_TRUE(o.keysOk);
  EXPECT_EQ(o.keys, (std::vector<std::string>{"/home/u/Desktop", "/lost+found"}));
  ASSERT_TRUE(o.partitionOk);
  EXPECT_EQ(o.partition.label, "VOL");
  ASSERT_EQ(o.partition.extents.size(), 1u);
  EXPECT_TRUE(MatchesStoredPartition(o.partition, r, fpOf));

  // Changed extents, words or a different disk do not match; a changed partition table alone does.
  SurveyVolumeRecord moved = RecordOf(&device, {{2049, 8192}});
  EXPECT_FALSE(MatchesStoredPartition(o.partition, moved, fpOf));
  // Copied from r, so the changed word is the only difference and the refusal can come from
  // nothing else. The same holds for the next copy.
  SurveyVolumeRecord otherType = r;
  otherType.fileSystemType = 4;
  EXPECT_FALSE(MatchesStoredPartition(o.partition, otherType, fpOf));
  SurveyVolumeRecord kind2 = r;
  kind2.reserved = 2;
  EXPECT_FALSE(MatchesStoredPartition(o.partition, kind2, fpOf));

  const std::string tableChanged = WritableCopy(disk, tmp / "table.img");
  // Byte 454 lies in the first entry of the partition table, within the range 446 to 509 that the
  // fingerprint blanks, so the disk still counts as the same.
  PatchFile(tableChanged, 446 + 8, std::string("\x01\x02\x03\x04", 4));
  CDiskDevice tableDevice(tableChanged, 512);
  SurveyVolumeRecord sameExtents = RecordOf(&tableDevice, {{2048, 8192}});
  std::strcpy(sameExtents.label, "VOL");
  EXPECT_TRUE(MatchesStoredPartition(o.partition, sameExtents, fpOf));
  const std::string bootChanged = WritableCopy(disk, tmp / "boot.img");
  // Byte 100 lies before the partition table, in the part of sector 0 that the fingerprint keeps.
  PatchFile(bootChanged, 100, "X");
  CDiskDevice bootDevice(bootChanged, 512);
  SurveyVolumeRecord otherDisk = RecordOf(&bootDevice, {{2048, 8192}});
  EXPECT_FALSE(MatchesStoredPartition(o.partition, otherDisk, fpOf));

  // A complete-scan result: n = 0 reads back as no keys.
  const std::string empty = tmp / "empty.rsf";
  {
    CRSDataEx store(CRSData::kModeWrite);
    ASSERT_TRUE(store.Open(empty.c_str(), true));
    RSFileHeader h;
    h.headerValue = 1;
    store.WriteHeader(&h);
    WriteSelectionKeysBlock(store, {});
    store.Close();
  }
  RecordReadOutcome e = ReadRecordStore(empty);
  EXPECT_TRUE(e.keysOk);
  EXPECT_TRUE(e.keys.empty());
  EXPECT_FALSE(e.partitionOk);
}

TEST(ScanResultRecord, DamagedBlocksAreRefused) {
  TempDir tmp;
  std::string record(kStoredRecordBytes, '\0');
  // Works on a copy and returns it, so the base record stays zero for the next case. Slot i starts
  // at 125 + 20 * i with first sector, count and a disk word: slot 1 is at 145.
  auto withExtent = [](std::string rec, size_t i, uint32_t disk) {
    uint64_t first = 2048 + i, count = 10;
    std::memcpy(&rec[125 + 20 * i], &first, 8);
    std::memcpy(&rec[125 + 20 * i + 8], &count, 8);
    std::memcpy(&rec[125 + 20 * i + 16], &disk, 4);
    return rec;
  };
  std::string oneExtent = withExtent(record, 0, 1);
  std::string allExtents = record;
  // All 32 slots are in use, from 125 up to 765 where the disk text begins, so no empty slot ends
  // the list. Such a record is accepted but counts as having no extents, and therefore needs no
  // fingerprint.
  for (size_t i = 0; i < 32; ++i) allExtents = withExtent(allExtents, i, 0xDEADBEEF);
  std::string image = record;
  uint32_t kind = 1;
  std::memcpy(&image[0], &kind, 4);
  std::string imageUnterminated = image;
  // Fills the path up to the last byte of the record, so no zero ends it and the block is refused.
  std::memset(&imageUnterminated[280], 'p', kStoredRecordBytes - 280);
  std::string imageGood = image;
  // Exactly the 11 characters of the path; the zeros already in the record end it.
  std::memcpy(&imageGood[280], "/x/disk.img", 11);
  std::string labelUnterminated = oneExtent;
  // Unlike the path, a label or disk text without an end is no reason to refuse the block. The
  // checks below ask only that the decoded texts stay within 100 and 50 bytes.
  std::memset(&labelUnterminated[17], 'L', 100);
  std::memset(&labelUnterminated[765], 'D', 512);
  std::string pointers = oneExtent;
  std::memset(&pointers[4], 0xFF, 4);
  const GUID keys = kSelectionKeysBlock, part = kPartitionBlock;
  const std::string fp(kFingerprintBytes, '\x11');
  // The length n counts the bytes after it: 4 before the three bytes "ab;" is one too many and
  // refused. A fingerprint of 5399 bytes is refused as well, one short of the full size. Where a
  // tag is repeated the first block counts, so "a;" gives one key although an empty block follows.
  struct Case {
    const char* what;
    std::vector<std::pair<GUID, std::string>> blocks;
    bool keysOk;
    size_t keyCount;
    bool partOk;
  } cases[] = {
      {"huge n", {{keys, U32(0xFFFFFFF9) + "ab;"}, {part, oneExtent + fp}}, false, 0, true},
      {"n beyond block", {{keys, U32(4) + "ab;"}, {part, oneExtent + fp}}, false, 0, true},
      {"n of one", {{keys, U32(1) + ";"}}, true, 0, false},
      {"no length", {{keys, "ab"}}, false, 0, false},
      {"n at the limit plus one", {{keys, U32((1u << 20) + 1) + std::string(100, ';')}}, false, 0, false},
      {"short record", {{keys, U32(0)}, {part, oneExtent.substr(0, 1000)}}, true, 0, false},
      {"short fingerprint", {{keys, U32(0)}, {part, oneExtent + fp.substr(0, 5399)}}, true, 0, false},
      {"32 extents count none", {{part, allExtents}}, false, 0, true},
      {"image path unterminated", {{part, imageUnterminated}}, false, 0, false},
      {"image path", {{part, imageGood}}, false, 0, true},
      {"label and text unterminated", {{part, labelUnterminated + fp}}, false, 0, true},
      {"garbage pointers", {{part, pointers + fp}}, false, 0, true},
      {"blocks reordered and repeated", {{part, oneExtent + fp}, {keys, U32(2) + "a;"}, {keys, U32(0)}}, true, 1, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordReadOutcome o = ReadRecordStore(WriteRecordStore(tmp / ("c" + std::to_string(index++)), c.blocks));
    // An exception is accepted only for a block that is absent. Damage inside a block that is
    // there has to come back as false.
    for (uint32_t code : o.thrown) EXPECT_EQ(code, uint32_t{RSE_BLOCK_NOT_FOUND});
    EXPECT_EQ(o.keysOk, c.keysOk);
    EXPECT_EQ(o.keys.size(), c.keyCount);
    EXPECT_EQ(o.partitionOk, c.partOk);
    if (o.partitionOk && o.partition.kind == 0) {
      // Matching needs a fingerprint for each extent, so the two lists must have the same length.
      EXPECT_EQ(o.partition.fingerprints.size(), o.partition.extents.size());
      EXPECT_LE(o.partition.label.size(), 100u);
      EXPECT_LE(o.partition.diskText.size(), 50u);
    }
    if (o.partitionOk && o.partition.kind != 0) {
      // Of the image cases only the one with a terminated path gets this far.
      EXPECT_EQ(o.partition.imagePath, "/x/disk.img");
    }
  }
  // Kinds: 0 and others decode; only 0 carries extents.
  for (uint32_t k : {0u, 1u, 2u, 0xFFFFFFFFu}) {
    std::string rec = withExtent(record, 0, 1);
    std::memcpy(&rec[0], &k, 4);
    // The path at 280 lies in the middle of the extent slots. Kind 0 still finds one extent, as
    // slot 1 is empty and ends the list before the path's bytes are reached.
    std::memcpy(&rec[280], "/img\0", 5);
    StoredPartition p;
    ASSERT_TRUE(UnpackPartitionRecord(reinterpret_cast<const uint8_t*>(rec.data()), &p)) << k;
    EXPECT_EQ(p.extents.size(), k == 0 ? 1u : 0u);
  }
}

// Whatever the damage, reading has to return; it may refuse the file, but it must not crash or let
// another kind of exception out. The content after damage is mostly left open.
TEST(ScanResultRecord, SeededFlipsAndTruncationsOfASavedFile) {
  TempDir tmp;
  const std::string path = tmp / "base.rsf";
  std::string rec(kStoredRecordBytes, '\0');
  uint64_t first = 63, count = 1000;
  uint32_t disk = 1;
  // The fields of slot 0: first sector at 125, count at 133 and the disk word at 141, which must
  // not be zero for the slot to count.
  std::memcpy(&rec[125], &first, 8);
  std::memcpy(&rec[133], &count, 8);
  std::memcpy(&rec[141], &disk, 4);
  WriteRecordStore(path, {{kSelectionKeysBlock, U32(6) + "a;b;c;"},
                          {kPartitionBlock, rec + std::string(kFingerprintBytes, '\x22')}});
  const std::string base = ReadAll(path);
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 rng(43);
  // Starts with an empty file and grows by 97 bytes, so the cuts fall at varying places in the
  // header, the keys, the record and the fingerprint.
  for (size_t cut = 0; cut < base.size(); cut += 97) {
    const std::string p = tmp / "cut.rsf";
    { std::ofstream(p, std::ios::binary) << base.substr(0, cut); }
    (void)ReadRecordStore(p);
  }
  for (int round = 0; round < 300; ++round) {
    std::string bytes = base;
    // One to eight flips, depending on the round: round 0 makes one and round 7 makes eight. Two
    // may hit the same bit and cancel out, so a round can also leave the file as it was.
    for (int f = 0; f < 1 + round % 8; ++f) bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
    const std::string p = tmp / "flip.rsf";
    { std::ofstream(p, std::ios::binary) << bytes; }
    RecordReadOutcome o = ReadRecordStore(p);
    // A flip in the record can change the number of extents, and then the fingerprints must still
    // agree with it or the block must be refused.
    if (o.partitionOk && o.partition.kind == 0) {
      EXPECT_EQ(o.partition.fingerprints.size(), o.partition.extents.size());
    }
  }
}

}  // namespace
