// Values read back through a found file's FILE record (resident data, the logged utility stream)
// and the file data reader, over hand-built records and over the kit's volumes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/recover/NodeDataReader.h"
#include "ntfs/FileRecord.h"
#include "ntfs/NTFSFileProperties.h"
#include "ntfs/NtfsQuickSearch.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/TreeTestSupport.h"
#include "tests/ntfs/KitVolume.h"
#include "tests/ntfs/QuickSearchSupport.h"
#include "tests/ntfs/RecordBuilder.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::ntfs;

// The record's place in the image and in the node's properties. A 1024-byte record fills sectors 8
// and 9, so the runs in these tests start at cluster 10 or later and do not overlap it.
constexpr int64_t kRecordSector = 8;

// The i >> 8 term changes the sequence from one 256-byte block to the next. With seed 3, b[0] is 3
// and b[256] is 4, so a read that is 256 bytes off does not match.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// A volume of 512-byte sectors and clusters with one hand-built record at sector 8, and a tree
// (root + one file node) that names it.
struct HandVolume {
  std::unique_ptr<CMemoryStorageDevice> device;
  CFileSystemNode* root = CFileSystemNode::Create();
  CFileNode* node = CFileNode::Create();

  // Builds image, tree and properties in one go. The record is copied as given, so it must already
  // be in its on-disk form, as Build() returns it.
  HandVolume(const Bytes& record, uint64_t size, uint16_t attributes = 0, IDataRunList* runs = nullptr) {
    // 128 zeroed sectors. Sector 0 stays zero, so a volume made here has no boot sector unless a
    // test writes one.
    Bytes image(128 * 512, 0);
    std::memcpy(image.data() + kRecordSector * 512, record.data(), record.size());
    device = std::make_unique<CMemoryStorageDevice>(image, 512);
    // Start 0 and one sector per cluster make cluster numbers equal sector numbers: a run at
    // cluster 20 is byte 20 * 512 of the image.
    root->SetFileSystemInfo(0, 1);
    root->SetFileSystemType(kFsNTFS);
    auto* p = new CNTFSFileProperties();
    CNTFSFileInfo info;
    info.size = size;
    info.attributes = attributes;
    info.recordPosition = kRecordSector;
    // Without a run list packedRuns stays unset, and the reader is expected to refuse to open such
    // a node.
    if (runs != nullptr) info.packedRuns.reset(CPackedDataRuns::Pack(runs));
    p->CopyFileInfo(&info);
    p->SetName("file.bin");
    node->SetProperties(p);
    root->AddChild(node);
  }
  // The node is taken out of the tree first and then both are deleted one by one. A test that
  // detaches the node itself must attach it again before the volume goes out of scope.
  ~HandVolume() {
    root->RemoveChild(node);
    CFileNode::DeleteNode(node);
    CFileNode::DeleteNode(root);
  }
  // Copies straight into the device's memory without a bounds check: sector * 512 + bytes.size()
  // must stay within the 128 sectors.
  void Write(int64_t sector, const Bytes& bytes) {
    std::memcpy(device->Bytes().data() + sector * 512, bytes.data(), bytes.size());
  }
};

// Replaces the first eight bytes with the stated size, low byte first, so 40 becomes 28 00 00 00
// 00 00 00 00. The value's length stays the same if it has at least eight bytes, which lets a case
// state a size that disagrees with it.
Bytes WithSize(Bytes value, uint64_t stated) {
  Put(value, 0, stated, 8);
  return value;
}

// In the plain record the value starts at byte 176 and runs to 876, across the stride end at 510.
// Build() puts the update-sequence number there, so value bytes 334 and 335 compare equal only if
// the fix-ups are undone before the copy.
TEST(CopyResidentData, ValueAgainstBufferSizesAndNamedStreams) {
  const Bytes value = Pattern(700, 3);
  struct Case {
    const char* name;
    Bytes record;
    uint32_t bufLen;
    bool ok;
  };
  const Bytes plain = RecordBuilder().Add(StandardInfoAttr(0x20)).Add(ResidentAttr(0x80, value)).Build();
  const Bytes namedOnly =
      RecordBuilder().Add(StandardInfoAttr(0x20)).Add(ResidentAttr(0x80, value, u"stream")).Build();
  const Bytes namedThenUnnamed = RecordBuilder()
                                     .Add(StandardInfoAttr(0x20))
                                     .Add(ResidentAttr(0x80, Pattern(40, 9), u"ads"))
                                     .Add(ResidentAttr(0x80, value))
                                     .Build();
  // A 700-byte buffer is just enough, while 512 bytes give a refusal and not a cut copy. A named
  // stream does not stand in for the file's data: alone it yields 0, and placed first it must be
  // passed over for the unnamed attribute behind it.
  const Case cases[] = {
      {"fits", plain, 1024, true},
      {"exact", plain, 700, true},
      {"too_small", plain, 512, false},
      {"named_only", namedOnly, 1024, false},
      {"named_first", namedThenUnnamed, 1024, true},
  };
  for (const Case& c : cases) {
    HandVolume v(c.record, 700);
    Bytes out(c.bufLen, 0xEE);
    uint64_t size = 0;
    EXPECT_EQ(CopyResidentData(v.node, v.device.get(), &size, out.data(), c.bufLen), c.ok ? 1u : 0u) << c.name;
    // Size and bytes are compared on success only; the test sets no rule for what a refused call
    // leaves in them.
    if (c.ok) {
      EXPECT_EQ(size, 700u) << c.name;
      EXPECT_EQ(0, std::memcmp(out.data(), value.data(), 700)) << c.name;
    }
  }
}

TEST(ReadFileRecordOfNode, RefusesDirectoriesOtherKindsAndBadRecords) {
  const Bytes record = RecordBuilder().Add(StandardInfoAttr(0x20)).Add(ResidentAttr(0x80, Pattern(10, 1))).Build();
  {
    HandVolume v(record, 10);
    // The returned set belongs to the caller, hence the unique_ptr. The calls expected to give
    // null have nothing to free.
    std::unique_ptr<CNTFSFileRecordSet> set(ReadFileRecordOfNode(v.node, v.device.get()));
    EXPECT_TRUE(set && set->IsValid());
    EXPECT_EQ(ReadFileRecordOfNode(v.root, v.device.get()), nullptr);
    EXPECT_EQ(ReadFileRecordOfNode(nullptr, v.device.get()), nullptr);
    EXPECT_EQ(ReadFileRecordOfNode(v.node, nullptr), nullptr);
  }
  {
    // The record is the same one that was accepted above; only the attribute in the node's
    // properties differs, so the refusal comes from the node and not from the disk.
    HandVolume v(record, 10, kAttrDirectory);
    EXPECT_EQ(ReadFileRecordOfNode(v.node, v.device.get()), nullptr);
  }
  {
    HandVolume v(record, 10);
    // Another file system's properties.
    auto* fat = new nvk::test::FakeProperties();
    fat->kind = kPropertiesFAT;
    // The old properties must be released before SetProperties, because afterwards the node no
    // longer leads to them.
    v.node->GetProperties()->Release();
    v.node->SetProperties(fat);
    EXPECT_EQ(ReadFileRecordOfNode(v.node, v.device.get()), nullptr);
  }
  {
    // A node whose id names another record than the one at its position.
    HandVolume v(record, 10);
    // RecordBuilder numbers its records 64 by default, so id 64 agrees with the record on disk and
    // id 65 does not.
    v.node->SetId(64);
    std::unique_ptr<CNTFSFileRecordSet> same(ReadFileRecordOfNode(v.node, v.device.get()));
    EXPECT_NE(same, nullptr);
    v.node->SetId(65);
    EXPECT_EQ(ReadFileRecordOfNode(v.node, v.device.get()), nullptr);
  }
  {
    Bytes broken = record;
    // Spoils only the first byte of the FILE signature; the fix-ups and attributes stay intact.
    broken[0] = 'X';
    HandVolume v(broken, 10);
    EXPECT_EQ(ReadFileRecordOfNode(v.node, v.device.get()), nullptr);
  }
}

TEST(ReadLoggedUtilityStream, ResidentNonResidentSparseAndSelfDescription) {
  // Three runs of 2, 2 and 4 clusters (one sector each) at clusters 20, 30 and 40.
  const Bytes threeRuns = {0x11, 2, 20, 0x11, 2, 10, 0x11, 4, 10, 0};
  // The same with a sparse middle run.
  const Bytes sparseMiddle = {0x11, 2, 20, 0x01, 2, 0x11, 4, 20, 0};
  struct Case {
    const char* name;
    Bytes attr;
    uint64_t firstWord;  // written at the stream's start (cluster 20) for non-resident cases
    uint32_t bufLen;
    bool ok;
    uint64_t size;
  };
  NonResidentSpec nr;
  nr.type = 0x100;
  nr.name = u"$EFS";
  nr.pairs = threeRuns;
  // The last cluster number is inclusive: 2 + 2 + 4 = 8 clusters end at 7, and 8 * 512 = 4096
  // bytes is the size the stream's first word has to state.
  nr.lastVcn = 7;
  nr.allocated = nr.dataSize = nr.initialized = 8 * 512;
  NonResidentSpec sparse = nr;
  sparse.pairs = sparseMiddle;
  // A resident stream must state its own length (40 passes, 41 fails) and fit the buffer whole. A
  // non-resident one may be cut: 2048 bytes hold the first two runs exactly (4 clusters of 512),
  // and the call succeeds with size 2048. A first word of 9999 against a data size of 4096 is
  // refused.
  const Case cases[] = {
      {"resident", ResidentAttr(0x100, WithSize(Pattern(40, 5), 40), u"$EFS"), 0, 1024, true, 40},
      {"resident_wrong_word", ResidentAttr(0x100, WithSize(Pattern(40, 5), 41), u"$EFS"), 0, 1024, false, 0},
      {"resident_too_big", ResidentAttr(0x100, WithSize(Pattern(40, 5), 40), u"$EFS"), 0, 32, false, 0},
      {"all_runs", NonResidentAttr(nr), 4096, 8192, true, 4096},
      {"third_run_cut", NonResidentAttr(nr), 4096, 2048, true, 2048},
      {"word_disagrees", NonResidentAttr(nr), 9999, 8192, false, 0},
      {"sparse_middle", NonResidentAttr(sparse), 4096, 8192, true, 4096},
  };
  for (const Case& c : cases) {
    const Bytes record = RecordBuilder().Add(StandardInfoAttr(0x4020)).Add(ResidentAttr(0x80, {})).Add(c.attr).Build();
    HandVolume v(record, 0);
    // Every cluster the runs name is filled; the stream starts with its stated size.
    for (int64_t s = 20; s < 64; ++s) v.Write(s, Pattern(512, static_cast<uint8_t>(s)));
    Bytes head(8);
    Put(head, 0, c.firstWord, 8);
    // Must follow the fill loop, which would otherwise overwrite the size word in sector 20.
    v.Write(20, head);
    // The 64 extra bytes of 0xEE behind bufLen are a guard zone that shows a write past the length
    // passed in.
    Bytes out(c.bufLen + 64, 0xEE);
    uint64_t size = 0;
    EXPECT_EQ(ReadLoggedUtilityStream(v.node, v.device.get(), &size, out.data(), c.bufLen), c.ok ? 1u : 0u) << c.name;
    // Never a byte past the caller's length.
    for (uint32_t i = c.bufLen; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << c.name << " at " << i;
    if (c.ok) {
      EXPECT_EQ(size, c.size) << c.name;
    }
    // The hole takes output bytes 1024 to 2047. The buffer held 0xEE before, so zeros there prove
    // that the hole was written and not just skipped; the run at cluster 40 must then follow at
    // 2048.
    if (std::string(c.name) == "sparse_middle") {
      for (uint32_t i = 1024; i < 2048; ++i) ASSERT_EQ(out[i], 0) << i;
      EXPECT_EQ(0, std::memcmp(out.data() + 2048, v.device->Bytes().data() + 40 * 512, 2048));
    }
  }
}

// A run of the stream that lies behind the volume's end (as its boot sector gives it) reads as
// zeros, not as the bytes of whatever follows the volume on the device.
TEST(ReadLoggedUtilityStream, RunsBehindTheVolumeReadAsZeros) {
  NonResidentSpec nr;
  nr.type = 0x100;
  nr.name = u"$EFS";
  nr.pairs = {0x11, 2, 20, 0x11, 2, 10, 0x11, 4, 10, 0};  // clusters 20-21, 30-31, 40-43
  nr.lastVcn = 7;
  nr.allocated = nr.dataSize = nr.initialized = 8 * 512;
  const Bytes record =
      RecordBuilder().Add(StandardInfoAttr(0x4020)).Add(ResidentAttr(0x80, {})).Add(NonResidentAttr(nr)).Build();
  const std::vector<uint8_t>& kit = GetVolume(NtfsKitCase::Cluster512).bytes;
  // The same record and data are read twice. Only the boot sector differs, so a changed third run
  // can come from the volume's stated end alone.
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "volume of 39 sectors" : "no boot sector");
    HandVolume v(record, 0);
    for (int64_t s = 20; s < 64; ++s) v.Write(s, Pattern(512, static_cast<uint8_t>(s)));
    Bytes head(8);
    Put(head, 0, 4096, 8);
    v.Write(20, head);
    if (bounded) {
      // A real boot sector of 512-byte clusters, its volume cut to 39 sectors: clusters 0..39.
      Bytes boot(kit.begin(), kit.begin() + 512);
      // Offset 0x28 holds the total sector count. With 39, the runs at 20 and 30 lie inside the
      // volume and the one at 40 to 43 lies behind it, though still on the 128-sector device.
      Put(boot, 0x28, 39, 8);
      v.Write(0, boot);
    }
    Bytes out(4096, 0xEE);
    uint64_t size = 0;
    // Both passes must succeed: a run behind the volume's end does not make the call fail.
    ASSERT_EQ(ReadLoggedUtilityStream(v.node, v.device.get(), &size, out.data(), 4096), 1u);
    // The comparison starts after the eight-byte size word; the rest of the first run is sectors
    // 20 and 21.
    EXPECT_EQ(0, std::memcmp(out.data() + 8, v.device->Bytes().data() + 20 * 512 + 8, 1024 - 8));
    EXPECT_EQ(0, std::memcmp(out.data() + 1024, v.device->Bytes().data() + 30 * 512, 1024));
    const Bytes behind(v.device->Bytes().begin() + 40 * 512, v.device->Bytes().begin() + 44 * 512);
    EXPECT_EQ(Bytes(out.begin() + 2048, out.end()), bounded ? Bytes(2048, 0) : behind);
  }
}

// ---- the data reader ----

// A file of 5000 bytes in runs of clusters 10-11 (sparse 2) 30-31, read in every way.
TEST(FileDataReader, OffsetsAcrossClustersHolesAndTheEnd) {
  // A start of -1 marks a hole. The runs make up file bytes 0-1023, 1024-2047 (zeros) and
  // 2048-3071.
  CNoneResidentNTFSDataRunList runs;
  runs.AddRun({10, 2});
  runs.AddRun({-1, 2});
  runs.AddRun({30, 2});
  // The record has no attributes at all, so the bytes read can only come from the runs in the
  // node's properties.
  const Bytes record = RecordBuilder().Build();
  HandVolume v(record, 5000, 0, &runs);
  for (int64_t s = 10; s < 12; ++s) v.Write(s, Pattern(512, static_cast<uint8_t>(s)));
  for (int64_t s = 30; s < 32; ++s) v.Write(s, Pattern(512, static_cast<uint8_t>(s)));
  // The expected content of the 3072 bytes that the runs cover, with the hole written out as
  // zeros.
  Bytes whole;
  for (int64_t s : {10, 11}) {
    Bytes p = Pattern(512, static_cast<uint8_t>(s));
    whole.insert(whole.end(), p.begin(), p.end());
  }
  whole.insert(whole.end(), 1024, 0);
  for (int64_t s : {30, 31}) {
    Bytes p = Pattern(512, static_cast<uint8_t>(s));
    whole.insert(whole.end(), p.begin(), p.end());
  }
  // Runs cover 3072 bytes of the 5000.
  CNodeDataReader reader;
  ASSERT_TRUE(reader.Open(v.device.get(), v.node));
  struct Case {
    int64_t offset;
    uint32_t length;
    bool ok;
    uint32_t read;
  };
  // 511 with 2 bytes crosses a cluster border, and 1000 with 100 passes from data into the hole.
  // 2500 with 600 stops at the end of the runs: 3072 - 2500 = 572. From there up to the file size
  // a read succeeds with 0 bytes; at 5000 and beyond, or below zero, it fails.
  const Case cases[] = {
      {0, 100, true, 100},        {300, 512, true, 512},     {511, 2, true, 2},  {1000, 100, true, 100},
      {0, 8000, true, 3072},      {2500, 600, true, 572},    {3072, 10, true, 0}, {4990, 100, true, 0},
      {5000, 1, false, 0},        {6000, 1, false, 0},       {-1, 1, false, 0},
  };
  for (const Case& c : cases) {
    Bytes out(c.length + 16, 0xEE);
    // Starts at 99 so that the refused reads show they set the count to 0.
    uint32_t got = 99;
    EXPECT_EQ(reader.Read(c.offset, out.data(), c.length, &got), c.ok) << c.offset;
    EXPECT_EQ(got, c.read) << c.offset;
    if (c.read > 0) {
      EXPECT_EQ(0, std::memcmp(out.data(), whole.data() + c.offset, c.read)) << c.offset;
    }
    // Finds the first byte the reader may not touch: the requested length or the bytes left up to
    // the file size, whichever is less. For offset 4990 and length 100 that is 10. Bytes between
    // the count read and this limit are not checked, and offset 5000 allows no byte at all.
    for (size_t i = std::min<size_t>(c.length, 5000 - std::min<int64_t>(std::max<int64_t>(c.offset, 0), 5000));
         i < out.size(); ++i) {
      ASSERT_EQ(out[i], 0xEE) << c.offset << " " << i;
    }
  }
}

TEST(FileDataReader, ResidentZeroSizeAndMissingRuns) {
  // 544 bytes from record offset 176 run across the stride end at 510, so this read too matches
  // only with the fix-ups undone.
  const Bytes value = Pattern(544, 1);
  const Bytes record = RecordBuilder().Add(StandardInfoAttr(0x20)).Add(ResidentAttr(0x80, value)).Build();
  CResidentNTFSDataRunList resident;
  resident.SetRun(kRecordSector, 1, 544);
  {
    HandVolume v(record, 544, 0, &resident);
    CNodeDataReader reader;
    ASSERT_TRUE(reader.Open(v.device.get(), v.node));
    Bytes out(1024, 0);
    uint32_t got = 0;
    EXPECT_TRUE(reader.Read(0, out.data(), 1024, &got));
    EXPECT_EQ(got, 544u);
    EXPECT_EQ(0, std::memcmp(out.data(), value.data(), 544));
    // Ten bytes remain after 534, so the request for 100 is shortened and still succeeds; a read
    // starting exactly at 544 fails.
    EXPECT_TRUE(reader.Read(534, out.data(), 100, &got));
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(0, std::memcmp(out.data(), value.data() + 534, 10));
    EXPECT_FALSE(reader.Read(544, out.data(), 1, &got));
  }
  {
    // Same record and runs as above with a node size of 0: the size alone makes Open refuse.
    HandVolume v(record, 0, 0, &resident);
    CNodeDataReader reader;
    EXPECT_FALSE(reader.Open(v.device.get(), v.node));
  }
  {
    HandVolume v(record, 10);  // no runs
    CNodeDataReader reader;
    EXPECT_FALSE(reader.Open(v.device.get(), v.node));
  }
  {
    HandVolume v(record, 10, 0, &resident);
    v.root->RemoveChild(v.node);  // no partition position
    CNodeDataReader reader;
    EXPECT_FALSE(reader.Open(v.device.get(), v.node));
    // Puts the node back because the volume's destructor removes it from the root again.
    v.root->AddChild(v.node);
  }
}

// Every file of every kit volume read back through the reader in odd-sized pieces equals the
// manifest's content (compressed files give their stored bytes, so only their length is known).
class DataReaderKit : public ::testing::TestWithParam<NtfsKitCase> {};

TEST_P(DataReaderKit, FilesReadBackEqualTheManifest) {
  Volume& v = GetVolume(GetParam());
  auto run = RunQuickSearch(v.device.get());
  ASSERT_EQ(run->result, 0u);
  size_t checked = 0;
  for (const ManifestEntry& e : v.kit.manifest.entries) {
    // Deleted files whose clusters a later file took no longer hold their content.
    if (e.directory || e.Is("overwritten")) continue;
    CFileNode* node = run->builder->Node(static_cast<int64_t>(e.record));
    if (node == nullptr) continue;  // a record taken again by a later file
    // The record may since hold another file, so a node whose name differs from the manifest's is
    // skipped; its content would be compared with the wrong hash.
    if (std::string(node->GetProperties()->GetName()) != e.Name()) continue;
    // The reader takes the partition position from the tree and does not open a detached node. The
    // node is therefore attached for the read and removed again before the next entry.
    run->builder->root->AddChild(node);
    CNodeDataReader reader;
    if (e.size == 0) {
      EXPECT_FALSE(reader.Open(v.device.get(), node)) << e.path;
      run->builder->root->RemoveChild(node);
      continue;
    }
    ASSERT_TRUE(reader.Open(v.device.get(), node)) << e.path;
    std::string content;
    // 7777 is no multiple of 512: the second read starts at 15 * 512 + 97, so later pieces begin
    // inside a sector.
    std::vector<uint8_t> piece(7777);
    for (int64_t at = 0;;) {
      uint32_t got = 0;
      // Two ways to end: false at the file size, and a successful read of 0 bytes where the runs
      // stop short of it. Without the second test the loop would spin at the same offset.
      if (!reader.Read(at, piece.data(), static_cast<uint32_t>(piece.size()), &got) || got == 0) break;
      content.append(reinterpret_cast<const char*>(piece.data()), got);
      at += got;
    }
    if (e.Is("compressed")) {
      EXPECT_LE(content.size(), e.size) << e.path;
    } else {
      EXPECT_EQ(content.size(), e.size) << e.path;
      EXPECT_EQ(Sha256Hex(content), e.sha256) << e.path;
    }
    run->builder->root->RemoveChild(node);
    ++checked;
  }
  // Guards against a pass in which the skips above left almost nothing to compare.
  EXPECT_GT(checked, 5u);
}

INSTANTIATE_TEST_SUITE_P(Kit, DataReaderKit, ::testing::ValuesIn(AllNtfsKitCases()),
                         [](const auto& info) { return std::string(NtfsKitCaseName(info.param)); });

// The reader needs only the partition position, size and runs: a hand-made node with the
// clusters mshowfat lists over an mkfs.vfat image reads what mcopy gives.
TEST(FileDataReader, FatFileFromItsClusterList) {
  FatOptions options;
  options.fatBits = 16;
  options.sectorsPerCluster = 4;
  Content c;
  // The deletion and the late append let a.bin lie in more than one cluster range: 30000 bytes
  // fill 15 clusters of 2048, and 5000 more need three further ones after c.bin has been written.
  c.File("/a.bin", SeededBytes(11, 30000)).File("/b.txt", TextBytes(12, 700)).Delete("/b.txt");
  c.File("/c.bin", SeededBytes(13, 9000)).Append("/a.bin", SeededBytes(14, 5000));
  const KitImage kit = MakeFat(options, c);
  std::vector<uint8_t> bytes = LoadImage(kit);
  const uint32_t bps = bytes[0x0B] | (bytes[0x0C] << 8);
  const uint32_t spc = bytes[0x0D];
  const uint32_t reserved = bytes[0x0E] | (bytes[0x0F] << 8);
  const uint32_t fats = bytes[0x10];
  const uint32_t rootEntries = bytes[0x11] | (bytes[0x12] << 8);
  const uint32_t fatSectors = bytes[0x16] | (bytes[0x17] << 8);
  ASSERT_EQ(bps, 512u);
  // The data area follows the reserved sectors, the FAT copies and the root directory, whose
  // 32-byte entries are rounded up to whole sectors. For example, 512 entries take 16384 / 512 =
  // 32 sectors.
  const int64_t dataStart = reserved + fats * fatSectors + (rootEntries * 32 + bps - 1) / bps;
  CMemoryStorageDevice device(bytes, 512);
  for (const std::string name : {"a.bin", "c.bin"}) {
    const std::string expected = ToolOutput({"mcopy", "-n", "-i", kit.path, "::/" + name, "-"});
    const std::string clusters = ToolOutput({"mshowfat", "-i", kit.path, "::/" + name});
    CNoneResidentNTFSDataRunList runs;
    // Ranges print as <first-last> or <single>.
    for (size_t at = clusters.find('<'); at != std::string::npos; at = clusters.find('<', at + 1)) {
      const size_t close = clusters.find('>', at);
      if (close == std::string::npos) break;
      const std::string text = clusters.substr(at + 1, close - at - 1);
      const size_t dash = text.find('-');
      const int64_t first = std::stoll(text.substr(0, dash));
      // A single number is a range of one cluster. A range such as <2-16> becomes start 0 and
      // count 15.
      const int64_t last = dash == std::string::npos ? first : std::stoll(text.substr(dash + 1));
      runs.AddRun({first - 2, last - first + 1});  // runs count from cluster 2, where the data area starts
    }
    ASSERT_GT(runs.GetRunCount(), 0u) << clusters;
    CFileSystemNode* root = CFileSystemNode::Create();
    // With the data area as the start, run cluster n begins at sector dataStart + n * spc, which
    // is why 2 was taken off the listed numbers.
    root->SetFileSystemInfo(dataStart, spc);
    root->SetFileSystemType(kFsFAT16);
    CFileNode* node = CFileNode::Create();
    auto* p = new CNTFSFileProperties();
    CNTFSFileInfo info;
    // The size comes from mcopy's output, so the unused tail of the last cluster is not read as
    // content.
    info.size = expected.size();
    info.packedRuns.reset(CPackedDataRuns::Pack(&runs));
    p->CopyFileInfo(&info);
    node->SetProperties(p);
    root->AddChild(node);
    CNodeDataReader reader;
    ASSERT_TRUE(reader.Open(&device, node));
    std::string content(expected.size(), '\0');
    uint32_t got = 0;
    EXPECT_TRUE(reader.Read(0, content.data(), static_cast<uint32_t>(content.size()), &got));
    EXPECT_EQ(got, expected.size());
    EXPECT_TRUE(content == expected) << name << " " << clusters;
    // Closed before the node and the root it was opened on are deleted.
    reader.Close();
    root->RemoveChild(node);
    CFileNode::DeleteNode(node);
    CFileNode::DeleteNode(root);
  }
}

}  // namespace
