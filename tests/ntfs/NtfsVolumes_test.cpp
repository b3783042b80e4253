// Every structure of the kit's NTFS volumes read back and compared with what ntfs-3g's tools and
// the kit's manifest say.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include "model/nodes/DataRun.h"
#include "ntfs/BootSector.h"
#include "ntfs/FileRecord.h"
#include "ntfs/IndexRecord.h"
#include "ntfs/NTFSFileProperties.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Manifest.h"
#include "tests/fixtures/NtfsKit.h"
#include "tests/ntfs/KitVolume.h"
#include "tests/ntfs/NtfsOracle.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::ntfs;

// The tests hold what the NTFS reader makes of a kit volume against independent witnesses:
// ntfsinfo, ntfsls and the manifest. ParseRecord joins a record with its extension records and
// builds file properties from them; RunsOf and ContentOf then turn those properties into cluster
// runs and file bytes that can be compared. The NtfsVolume suite runs over every kit case, while
// the NtfsVolumeCases tests take one fixed volume for a situation that only its layout is sure to
// give. All of them read the volume that GetVolume returns and damage nothing in it, working on
// copies where a parser wants a writable buffer.
uint64_t ToFileTime(int64_t seconds, uint32_t ns) {
  // FILETIME counts 100 ns ticks from 1601, Unix time counts seconds from 1970, and 11644473600
  // seconds lie between. The sum is made while still signed, so a time before 1970 works too.
  // Second 0 with 250 ns gives 116444736000000000 + 2; the odd 50 ns are dropped.
  return static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ull + ns / 100;
}

// The label as the reader must give it: at most 80 bytes, cut before a character that does not fit.
std::string CutLabel(const std::string& label) {
  if (label.size() <= kNTFSLabelBytes) return label;
  // label[n] is the first byte that would be dropped, and it exists because the label is longer
  // than n. As long as it is a UTF-8 continuation byte (10xxxxxx) the cut would split a character,
  // so n steps back to the character's first byte. With the limit at 80 and a three-byte character
  // in bytes 79 to 81, n goes from 80 to 79.
  size_t n = kNTFSLabelBytes;
  while (n > 0 && (static_cast<uint8_t>(label[n]) & 0xC0) == 0x80) --n;
  return label.substr(0, n);
}

// Properties of record n, through the record set and its extension records.
struct Parsed {
  std::vector<uint8_t> record;
  // Counted in 512-byte units whatever the volume's sector size; a resident file's run must start
  // here.
  uint64_t sector = 0;
  // One reference, given back by the destructor; a copied Parsed would give it back twice, so it
  // travels by unique_ptr. Null when the set or the properties could not be made.
  CNTFSFileProperties* props = nullptr;
  int64_t parent = -1;
  ~Parsed() {
    if (props) props->Release();
  }
};

// The result itself is never null. Failure shows as null props, which a caller must check before
// it uses anything else.
std::unique_ptr<Parsed> ParseRecord(Volume& v, uint64_t n) {
  auto p = std::make_unique<Parsed>();
  auto set = MakeSet(v, n, &p->record, &p->sector);
  if (set) p->props = CreateNTFSFilePropertiesFromRecord(p->sector, set.get(), v.mft.clusterBytes, &p->parent);
  return p;
}

// The run list gives start and length but no VCN, so the VCN is summed up from the lengths: runs
// of 4, 2 and 8 clusters get VCN 0, 4 and 6. This holds only if the list covers the stream from
// its beginning, holes included. A missing or resident list gives an empty vector, the same as a
// file without runs.
std::vector<OracleRun> RunsOf(IFileProperties* props) {
  std::vector<OracleRun> runs;
  std::unique_ptr<IDataRunList> list(props->GetDataRunList());
  if (!list || list->IsResident()) return runs;
  int64_t vcn = 0;
  for (CDataRun* r = list->GetFirstRun(); r; r = list->GetNextRun()) {
    runs.push_back(OracleRun{vcn, r->start, r->length});
    vcn += r->length;
  }
  return runs;
}

// The file's bytes as its properties locate them: resident value or clusters, holes as zeros.
std::string ContentOf(Volume& v, IFileProperties* props) {
  std::unique_ptr<IDataRunList> list(props->GetDataRunList());
  const uint64_t size = props->GetSize();
  std::string out;
  if (!list) return out;
  if (list->IsResident()) {
    CDataRun* run = list->GetFirstRun();
    // For a resident file the first run's start is the sector of the file record, and
    // GetResidentSize serves as the byte offset of the value inside that record, not as its
    // length; the length is the file size.
    const uint64_t at = static_cast<uint64_t>(run->start) * 512 + list->GetResidentSize();
    // The marker is returned in place of content, so the caller's hash comparison fails instead of
    // the test reading past the image.
    if (at + size > v.bytes.size()) return "<outside>";
    // The record on disk keeps update-sequence numbers at its stride ends: fix a copy up.
    std::vector<uint8_t> rec(v.bytes.begin() + run->start * 512, v.bytes.begin() + run->start * 512 + v.mft.recordSize);
    ApplyFixups(rec.data(), v.mft.recordSize);
    return std::string(reinterpret_cast<const char*>(rec.data()) + list->GetResidentSize(), size);
  }
  for (CDataRun* r = list->GetFirstRun(); r && out.size() < size; r = list->GetNextRun()) {
    const uint64_t bytes = static_cast<uint64_t>(r->length) * v.mft.clusterBytes;
    // A negative start marks a hole, which has a length but no clusters to read.
    if (r->start < 0) {
      out.append(bytes, '\0');
    } else {
      const uint64_t at = static_cast<uint64_t>(r->start) * v.mft.clusterBytes;
      if (at + bytes > v.bytes.size()) return "<outside>";
      out.append(reinterpret_cast<const char*>(v.bytes.data()) + at, bytes);
    }
  }
  // Runs are whole clusters, so the tail of the last one is cut off: 5000 bytes in two 4096-byte
  // clusters are gathered as 8192 and cut to 5000. Output that came out too short is left short
  // and not padded, so that its hash shows the missing runs.
  if (out.size() > size) out.resize(size);
  return out;
}

class NtfsVolume : public ::testing::TestWithParam<NtfsKitCase> {};

TEST_P(NtfsVolume, BootSectorsAndRecordSize) {
  Volume& v = GetVolume(GetParam());
  const uint32_t bps = v.options.sectorSize;
  EXPECT_TRUE(IsValidNTFSDBR(v.bytes.data()));
  // The total in the boot sector does not count the backup boot sector, which lies directly after
  // the last counted sector. Multiplying the total by the sector size therefore gives the backup's
  // own offset.
  const uint64_t backup = static_cast<uint64_t>(v.mft.boot.GetTotalSectors()) * bps;
  ASSERT_LE(backup + 512, v.bytes.size());
  EXPECT_TRUE(IsValidNTFSDBR(v.bytes.data() + backup, 512));
  EXPECT_EQ(v.mft.boot.GetBytesPerSector(), bps);
  EXPECT_EQ(v.mft.clusterBytes, v.options.clusterSize);
  EXPECT_EQ(v.mft.recordSize, bps == 4096 ? 4096u : 1024u);
  // Byte 0x40 holds the record size as a count of clusters when it is positive. A record smaller
  // than a cluster cannot be counted that way and is stored as a negative power of two, so the
  // plain count is checked only for the volumes below.
  if (v.options.clusterSize == 512) {
    EXPECT_EQ(v.bytes[0x40], 2);  // counted in clusters: 2 x 512 x 1
  }
  if (bps == 4096) {
    EXPECT_EQ(v.bytes[0x40], 1);  // 1 x 4096 x 1
  }
}

TEST_P(NtfsVolume, LabelsThroughDevicesOfBothSectorSizes) {
  Volume& v = GetVolume(GetParam());
  const std::string expected = CutLabel(v.options.label);
  for (uint32_t sectorSize : {512u, 4096u}) {
    // 1 MiB is a whole number of sectors in both sizes, 2048 of 512 bytes or 256 of 4096, so the
    // division for the start sector leaves no remainder.
    for (uint64_t startBytes : {uint64_t{0}, uint64_t{1} << 20}) {
      SCOPED_TRACE("device sectors " + std::to_string(sectorSize) + ", volume at " + std::to_string(startBytes));
      std::vector<uint8_t> disk(startBytes, 0xEE);
      disk.insert(disk.end(), v.bytes.begin(), v.bytes.end());
      CMemoryStorageDevice device(std::move(disk), sectorSize);
      CNTFSVolumeReader reader(&device);
      char label[100] = {};
      // A cluster must be a whole number of device sectors to be read. Clusters of 512 bytes on a
      // 4096-byte device leave 512 % 4096 = 512, so the reader has to refuse and leave the zeroed
      // label buffer empty.
      const bool readable = v.mft.clusterBytes % sectorSize == 0;
      EXPECT_EQ(reader.ReadVolumeLabel(static_cast<int64_t>(startBytes / sectorSize), &v.mft.boot, label), readable);
      EXPECT_EQ(std::string(label), readable ? expected : "");
    }
    // The image file itself, through the disk device in either sector size.
    CDiskDevice image(v.kit.path, sectorSize);
    ASSERT_TRUE(image.IsOpen());
    ASSERT_EQ(image.GetSectorSize(), sectorSize);
    CNTFSVolumeReader reader(&image);
    char label[100] = {};
    const bool readable = v.mft.clusterBytes % sectorSize == 0;
    EXPECT_EQ(reader.ReadVolumeLabel(0, &v.mft.boot, label), readable);
    EXPECT_EQ(std::string(label), readable ? expected : "");
  }
}

TEST_P(NtfsVolume, EveryRecordParsesAndStaysAsRead) {
  Volume& v = GetVolume(GetParam());
  const uint32_t size = v.mft.recordSize;
  const std::map<uint64_t, ListedEntry> listed = ListVolume(v.kit.path);
  size_t files = 0;
  size_t inUse = 0;
  for (uint64_t n = 0; n < v.mft.records; ++n) {
    SCOPED_TRACE("record " + std::to_string(n));
    int64_t at = -1;
    const std::vector<uint8_t> raw = v.mft.Record(n, &at);
    ASSERT_FALSE(raw.empty());
    // Slots without the signature hold no record to parse; they are passed over and not counted.
    if (std::memcmp(raw.data(), "FILE", 4) != 0) continue;
    ++files;
    // An exact heap copy, so that any read past the record is seen.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::memcpy(exact.get(), raw.data(), size);
    ASSERT_TRUE(IsValidFileRecord(exact.get(), size));
    // The validity check gets a writable buffer but must not leave its fixups applied, or later
    // readers of the same buffer would undo the update sequence a second time.
    ASSERT_EQ(std::memcmp(exact.get(), raw.data(), size), 0);
    CNTFSFileRecord view(exact.get(), static_cast<int32_t>(size), false);
    ASSERT_TRUE(view.IsValid());
    if (!view.IsInUse()) continue;
    EXPECT_EQ(view.GetRecordNumber(), n);
    // An extension record carries attributes of another, base record and has no identity of its
    // own to compare; the base record's set brings it in.
    if (view.IsExtensionRecord()) continue;
    ++inUse;
    CCommonFileRecordInfo info;
    ASSERT_EQ(info.Init(view, static_cast<uint64_t>(at) / 512), 1);
    EXPECT_EQ(info.GetRecordNumber(), static_cast<int64_t>(n));
    EXPECT_TRUE(info.IsInUse());
    EXPECT_EQ(info.GetSequenceNumber(), GetSequenceNumber(raw.data(), size));
    const auto it = listed.find(n);
    // The first 16 records belong to the file system itself. Those, and records that ntfsls does
    // not list, have only the checks above.
    if (it == listed.end() || n < 16) continue;
    auto parsed = ParseRecord(v, n);
    ASSERT_NE(parsed->props, nullptr);
    EXPECT_EQ(parsed->props->GetName(), it->second.name);
    EXPECT_EQ(parsed->parent, static_cast<int64_t>(it->second.parent));
    // The summary reads this record alone; names kept in extension records are the set's.
    if (!view.FindAttribute(kNtfsAttrAttributeList, 0)) {
      EXPECT_EQ(info.GetParentReference(), static_cast<int64_t>(it->second.parent));
    }
    const bool directory = parsed->props->GetAttributes() & kAttrDirectory;
    EXPECT_EQ(directory, info.IsDirectory() != 0);
    if (!directory) {
      EXPECT_EQ(parsed->props->GetSize(), it->second.size);
    }
  }
  // Guards against a loop that passes because it skipped nearly everything.
  EXPECT_GT(inUse, 30u);
  EXPECT_GE(files, inUse);
}

TEST_P(NtfsVolume, PropertiesMatchTheManifest) {
  Volume& v = GetVolume(GetParam());
  // Filled completely before the comparison, so that an entry may stand in the manifest ahead of
  // its folder. The root is entered by hand as record 5. A folder missing here would be looked up
  // as record 0 and fail the parent check.
  std::map<std::string, uint64_t> folderRecords = {{"/", 5}};
  for (const ManifestEntry& e : v.kit.manifest.entries) {
    if (e.directory) folderRecords[e.path] = e.record;
  }
  ASSERT_FALSE(v.kit.manifest.entries.empty());
  for (const ManifestEntry& e : v.kit.manifest.entries) {
    SCOPED_TRACE(e.path + " record " + std::to_string(e.record));
    auto parsed = ParseRecord(v, e.record);
    IFileProperties* p = parsed->props;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->GetName()), e.Name());
    EXPECT_EQ(parsed->parent, static_cast<int64_t>(folderRecords[e.Parent()]));
    EXPECT_EQ((p->GetAttributes() & kAttrDirectory) != 0, e.directory);
    // Comparing the masked state with 1 works because the deleted flag is the lowest bit.
    EXPECT_EQ(p->GetState() & kStateDeleted, e.deleted ? 1 : 0);
    FILETIME written = 0;
    p->GetWriteTime(&written);
    // A deleted folder was emptied, and so changed, after the manifest took it.
    if (!(e.deleted && e.directory)) {
      EXPECT_EQ(written, ToFileTime(e.mtime, e.mtimeNs));
    }
    if (e.directory) continue;
    EXPECT_EQ(p->GetSize(), e.size);
    EXPECT_EQ((p->GetAttributes() & kAttrCompressed) != 0, e.Is("compressed"));
    std::unique_ptr<IDataRunList> runs(p->GetDataRunList());
    if (e.Is("resident")) {
      ASSERT_TRUE(runs && runs->IsResident());
      // The single run of a resident file points at the file record that holds the value, one
      // sector long, and not at any cluster.
      EXPECT_EQ(runs->GetFirstRun()->start, static_cast<int64_t>(parsed->sector));
      EXPECT_EQ(runs->GetFirstRun()->length, 1);
    }
    // Deleted files keep their clusters unless a later write took them (the attribute-list volume
    // refills the holes it makes).
    const bool clustersKept = !e.deleted || GetParam() != NtfsKitCase::AttributeList;
    // ContentOf joins the clusters as they are stored and does not decompress, so a compressed
    // file's bytes could not match the hash of its content.
    if (!e.Is("compressed") && clustersKept) {
      EXPECT_EQ(Sha256Hex(ContentOf(v, p)), e.sha256);
    }
    // ntfsinfo once per file of a kind that has runs worth comparing.
    const bool interesting = e.Is("nonresident") || e.Is("fragmented") || e.Is("sparse") || e.Is("compressed") ||
                             e.Is("attrlist");
    if (!e.deleted && interesting && runs && !runs->IsResident()) {
      const OracleRecord oracle = OracleRecordOf(v.kit.path, e.record);
      EXPECT_EQ(RunsOf(p), oracle.runs);
      // The attribute word: $STANDARD_INFORMATION's bits and the compressed bit of the $DATA.
      EXPECT_EQ(p->GetAttributes() & 0x27, oracle.siAttributes & 0x27);
      EXPECT_EQ(p->GetAttributes() & kAttrCompressed, oracle.siAttributes & kAttrCompressed);
      EXPECT_EQ(p->GetAttributes() & kAttrSparse, oracle.siAttributes & kAttrSparse);
      EXPECT_EQ(GetSequenceNumber(parsed->record.data(), v.mft.recordSize), oracle.sequence);
    }
  }
}

TEST_P(NtfsVolume, IndexRecordsNameTheirFolder) {
  Volume& v = GetVolume(GetParam());
  // The folder with several index records: the long names, or the attribute-list volume's 2000 files.
  const ManifestEntry* many = v.kit.manifest.Find("/many");
  if (!many) many = v.kit.manifest.Find("/al");
  ASSERT_NE(many, nullptr);
  std::vector<uint8_t> rec;
  uint64_t sector = 0;
  // So many long names give the folder an $ATTRIBUTE_LIST: its index root may sit in an extension.
  auto set = MakeSet(v, many->record, &rec, &sector);
  ASSERT_TRUE(set && set->IsValid());
  EXPECT_TRUE(IsDirectoryRecord(set->GetRecord(), set->GetRecordSize()));
  const uint8_t* root = set->FindAttribute(kNtfsAttrIndexRoot, 0, nullptr, nullptr);
  ASSERT_NE(root, nullptr);
  uint32_t rootLength = 0;
  // The value's fixed header is 16 bytes long and keeps the index block size in bytes 8 to 11, so
  // the length must be checked before the copy.
  const uint8_t* rootValue = GetResidentValue(root, &rootLength);
  ASSERT_GE(rootLength, 16u);
  uint32_t blockSize = 0;
  std::memcpy(&blockSize, rootValue + 8, 4);
  const uint8_t* alloc = set->FindAttribute(kNtfsAttrIndexAllocation, 0, nullptr, nullptr);
  ASSERT_NE(alloc, nullptr);
  CNTFSExtentList runs;
  ASSERT_TRUE(LoadAttributeExtents(alloc, &runs));
  const uint64_t blocks = static_cast<uint64_t>(GetDataSize(alloc)) / blockSize;
  EXPECT_GE(blocks, 3u);
  const uint32_t cluster = v.mft.clusterBytes;
  for (uint64_t i = 0; i < blocks; ++i) {
    SCOPED_TRACE("index block " + std::to_string(i));
    const uint64_t streamByte = i * blockSize;
    const int64_t lcn = runs.GetLCNOfVCN(streamByte / cluster);
    ASSERT_GE(lcn, 0);
    // The VCN is mapped to its cluster and the rest of the offset added. blockSize bytes are then
    // taken from there on, which relies on the clusters of one block lying side by side.
    const uint64_t at = static_cast<uint64_t>(lcn) * cluster + streamByte % cluster;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[blockSize]);
    std::memcpy(exact.get(), v.bytes.data() + at, blockSize);
    const std::vector<uint8_t> before(exact.get(), exact.get() + blockSize);
    EXPECT_TRUE(IsValidIndexRecord(exact.get(), blockSize));
    EXPECT_EQ(std::memcmp(exact.get(), before.data(), blockSize), 0);
    EXPECT_EQ(GetIndexRecordParentReference(exact.get(), blockSize), many->record);
    // Index blocks smaller than a cluster are numbered in 512-byte units, as stored.
    const uint64_t unit = blockSize >= cluster ? cluster : 512;
    // A 4096-byte block number 3 is stored as 24 on 512-byte clusters, which are 8 to a block, as
    // 3 on 4096-byte clusters, and as 24 again on 65536-byte clusters, where the 512-byte unit
    // applies.
    EXPECT_EQ(GetIndexRecordVCN(exact.get(), blockSize), static_cast<int64_t>(i * blockSize / unit));
  }
  const ManifestEntry* names = v.kit.manifest.Find("/names");
  if (!names) return;
  std::vector<uint8_t> namesRec = v.mft.Record(names->record);
  CNTFSFileRecord namesView(namesRec.data(), static_cast<int32_t>(v.mft.recordSize), false);
  const uint8_t* namesRoot = namesView.FindAttribute(kNtfsAttrIndexRoot, 0);
  ASSERT_NE(namesRoot, nullptr);
  // The root is asked for its folder only while the whole index fits into it. Once there are index
  // blocks, the file entries may have moved out of the root.
  if (!namesView.FindAttribute(kNtfsAttrIndexAllocation, 0)) {
    EXPECT_EQ(GetIndexRootParentReference(namesRoot), names->record);
  }
}

TEST_P(NtfsVolume, MftRecordEntryFromRecordZero) {
  Volume& v = GetVolume(GetParam());
  std::vector<uint8_t> zero = v.mft.Record(0);
  // The boot sector counts clusters, the entry wants 512-byte sectors: cluster 4 of 4096 bytes is
  // sector 32.
  const uint64_t sector = static_cast<uint64_t>(v.mft.boot.GetMFTCluster()) * v.mft.clusterBytes / 512;
  CNTFSFileRecord view(zero.data(), static_cast<int32_t>(v.mft.recordSize), false);
  std::unique_ptr<CMFTRecordEntry> entry(CMFTRecordEntry::Create(view, sector));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetRecordSector(), static_cast<int64_t>(sector));
  EXPECT_EQ(entry->GetFirstLCN(), v.mft.boot.GetMFTCluster());
  std::vector<OracleRun> mine;
  for (uint32_t i = 0; i < entry->GetExtents()->GetCount(); ++i) {
    const NTFSExtent* e = entry->GetExtents()->GetAt(i);
    mine.push_back(OracleRun{e->virtualStart, e->physicalStart, e->length});
  }
  EXPECT_EQ(mine, OracleRunsOf(v.kit.path, 0));
  // Create is given no boot sector, only the record and its sector, so the cluster size has to be
  // worked out from these. That is expected to succeed for such volumes; a 4096-byte cluster must
  // give 8.
  if (v.options.clusterSize >= 4096 && v.options.sectorSize == 512) {
    EXPECT_EQ(entry->GetSectorsPerCluster(), v.options.clusterSize / 512);
  }
}

TEST(NtfsVolumeCases, AttributeListFileJoinsItsExtensionRecords) {
  Volume& v = GetVolume(NtfsKitCase::AttributeList);
  const ManifestEntry& big = v.kit.manifest.Get("/big900.bin");
  std::vector<uint8_t> base = v.mft.Record(big.record);
  {
    CNTFSFileRecord view(base.data(), static_cast<int32_t>(v.mft.recordSize), false);
    // Proves that the file really needs its extension records; without this the rest could pass on
    // a base record alone.
    ASSERT_NE(view.FindAttribute(kNtfsAttrAttributeList, 0), nullptr);
  }
  auto parsed = ParseRecord(v, big.record);
  ASSERT_NE(parsed->props, nullptr);
  EXPECT_EQ(std::string(parsed->props->GetName()), "big900.bin");
  EXPECT_EQ(parsed->props->GetSize(), big.size);
  const std::vector<OracleRun> runs = RunsOf(parsed->props);
  // Keeps the comparison meaningful: the file must be heavily fragmented, not merely equal to a
  // short list.
  EXPECT_GT(runs.size(), 100u);
  EXPECT_EQ(runs, OracleRunsOf(v.kit.path, big.record));
  EXPECT_EQ(Sha256Hex(ContentOf(v, parsed->props)), big.sha256);
}

TEST(NtfsVolumeCases, ResidentFileOfAFourKilobyteRecordReadsBackWhole) {
  Volume& v = GetVolume(NtfsKitCase::Sector4096);
  const ManifestEntry& e = v.kit.manifest.Get("/resident3000.bin");
  auto parsed = ParseRecord(v, e.record);
  ASSERT_NE(parsed->props, nullptr);
  EXPECT_EQ(GetBytesAllocated(parsed->record.data(), 4096), 4096u);
  EXPECT_EQ(parsed->record[6] | (parsed->record[7] << 8), 9);  // eight strides and the USN
  std::unique_ptr<IDataRunList> runs(parsed->props->GetDataRunList());
  ASSERT_TRUE(runs && runs->IsResident());
  EXPECT_EQ(Sha256Hex(ContentOf(v, parsed->props)), e.sha256);
}

// The kit case's name becomes the end of each test's name, so it must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kit, NtfsVolume, ::testing::ValuesIn(AllNtfsKitCases()),
                         [](const auto& info) { return std::string(NtfsKitCaseName(info.param)); });

}  // namespace
