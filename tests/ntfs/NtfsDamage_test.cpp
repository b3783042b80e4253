// Every parser of this folder over damaged copies of the kit volumes' structures: each copy sits in
// a heap buffer of exactly its size, so the sanitizers see any read past it. Each call must answer
// a refusal, an empty result or a value.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ntfs/BootSector.h"
#include "ntfs/FileRecord.h"
#include "ntfs/IndexRecord.h"
#include "ntfs/LogPage.h"
#include "ntfs/NTFSFileProperties.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/model/MemoryRSData.h"
#include "tests/ntfs/KitVolume.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::ntfs;

// Holds copies, not pointers into the volume, so a case can damage its own copy while the volume
// stays intact for all others.
struct Samples {
  std::vector<std::vector<uint8_t>> records;
  std::vector<std::vector<uint8_t>> indexRecords;
  std::vector<std::vector<uint8_t>> bootSectors;
  std::vector<std::vector<uint8_t>> pairs;
  uint32_t recordSize = 1024;
};

// Takes its samples from a volume: the first 512 bytes, each record with a FILE signature, the
// mapping pairs of its non-resident $DATA attributes, and the index records of the folder /many.
// If that folder or its index allocation is not found, indexRecords stays empty, which the test
// loop allows for.
Samples Collect(Volume& v) {
  Samples s;
  s.recordSize = v.mft.recordSize;
  s.bootSectors.emplace_back(v.bytes.begin(), v.bytes.begin() + 512);
  for (uint64_t n = 0; n < v.mft.records; ++n) {
    std::vector<uint8_t> r = v.mft.Record(n);
    if (r.size() < 4 || std::memcmp(r.data(), "FILE", 4) != 0) continue;
    // Counts through the $DATA attributes, named ones too, until none is left. The pairs are
    // copied while r is still in place, since the attribute pointer refers to its bytes; r is
    // moved away only after the loop.
    for (uint32_t k = 0;; ++k) {
      CNTFSFileRecord view(r.data(), static_cast<int32_t>(r.size()), true);
      const uint8_t* a = view.FindAttribute(kNtfsAttrData, k);
      if (!a) break;
      if (!IsResidentAttribute(a)) s.pairs.emplace_back(GetMappingPairs(a), GetMappingPairs(a) + GetMappingPairsLength(a));
    }
    s.records.push_back(std::move(r));
  }
  if (const ManifestEntry* many = v.kit.manifest.Find("/many")) {
    std::vector<uint8_t> rec;
    uint64_t sector = 0;
    auto set = MakeSet(v, many->record, &rec, &sector);
    const uint8_t* alloc = set ? set->FindAttribute(kNtfsAttrIndexAllocation, 0, nullptr, nullptr) : nullptr;
    CNTFSExtentList runs;
    if (alloc && LoadAttributeExtents(alloc, &runs)) {
      // Walks the index in steps of 4096 bytes and takes whole records only. With 512-byte
      // clusters offset 4096 is VCN 8; with 4096-byte clusters it is VCN 1. The remainder matters
      // when a cluster holds more than one index record. A negative cluster number has no place on
      // the volume and is skipped.
      for (uint64_t at = 0; at + 4096 <= static_cast<uint64_t>(GetDataSize(alloc)); at += 4096) {
        const int64_t lcn = runs.GetLCNOfVCN(at / v.mft.clusterBytes);
        if (lcn < 0) continue;
        const uint64_t b = static_cast<uint64_t>(lcn) * v.mft.clusterBytes + at % v.mft.clusterBytes;
        s.indexRecords.emplace_back(v.bytes.begin() + b, v.bytes.begin() + b + 4096);
      }
    }
  }
  return s;
}

// Changes up to four bytes, up to eight bits or a planted edge value, and in one of four cases
// also shortens the buffer. The cut comes last, so the damage may fall in the part that is cut
// off.
void DamageBytes(ByteFlipper& f, std::vector<uint8_t>& b) {
  switch (f.Below(4)) {
    case 0: f.Flip(b, 1 + f.Below(4)); break;
    case 1: f.FlipBits(b, 1 + f.Below(8)); break;
    case 2: f.PlantEdgeValue(b); break;
    default: f.PlantEdgeValue(b); f.Flip(b, 1); break;
  }
  if (f.Below(4) == 0) b.resize(f.TruncatedLength(b.size()));
}

// An empty input still gets one byte, so the pointer can be used, and memcpy is not called with
// the possibly null data() of an empty vector. Callers pass the real length, 0, separately.
std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& b) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[b.empty() ? 1 : b.size()]);
  if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
  return p;
}

// Calls the accessors without regard to the attribute's type, so the $FILE_NAME and
// $STANDARD_INFORMATION ones also run on data or index attributes and have to cope with that. The
// results are dropped; only reads outside the buffer matter here.
void ExerciseAttribute(const uint8_t* a) {
  (void)GetAttributeType(a);
  (void)IsNamedAttribute(a);
  (void)IsCompressedAttribute(a);
  (void)GetAttributeId(a);
  (void)GetAttributeNameOffset(a);
  uint32_t length = 0;
  (void)GetResidentValue(a, &length);
  (void)HasFullStandardInformation(a, GetAttributeLength(a));
  (void)GetSIFileAttributes(a);
  (void)GetSIWriteTime(a);
  (void)GetParentReference(a);
  (void)GetFNDataSize(a);
  (void)IsFNDirectory(a);
  (void)GetFileNameNamespace(a);
  (void)GetFileNameText(a);
  (void)IsFileNameEqual(a, u"$MFT");
  (void)IsValidFileNameAttribute(a, GetAttributeLength(a));
  (void)IsValidIndexRootAttribute(a);
  (void)GetIndexRootParentReference(a);
  // These accessors read header fields that only a non-resident attribute has, so the flag is
  // checked first.
  if (!IsResidentAttribute(a)) {
    (void)GetStartingVCN(a);
    (void)GetLastVCN(a);
    (void)GetAllocatedSize(a);
    (void)GetInitializedSize(a);
    (void)GetCompressionUnit(a);
    (void)GetAttributeClusterCount(a);
    (void)EstimateSectorsPerClusterOfAttribute(a);
    CNTFSExtentList list;
    (void)LoadAttributeExtents(a, &list);
    uint64_t size = 0, vcn = 0;
    AppendAttributeExtents(a, &size, &vcn, &list);
  }
}

void ExerciseRecord(Volume& v, const std::vector<uint8_t>& bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  auto p = Exact(bytes);
  uint8_t* r = p.get();
  (void)IsValidFileRecordHeader(r, n);
  (void)CheckFixups(r, n);
  (void)GetRecordExtent(r, n);
  (void)HasRecordNumber(r, n);
  (void)GetBaseRecordReference(r, n);
  // The validity answer is kept because the view below must come to the same verdict on the same
  // bytes.
  const bool valid = IsValidFileRecord(r, n);
  ASSERT_EQ(std::memcmp(r, bytes.data(), n), 0) << "validation changed the record";
  {
    // The view may alter the bytes while it lives. The inner block ends its life before the next
    // comparison, which checks that its destructor put everything back. Lookups run on invalid
    // records too: 16 types, up to three attributes of each.
    CNTFSFileRecord view(r, static_cast<int32_t>(n), false);
    ASSERT_EQ(view.IsValid(), valid);
    for (uint32_t type = 0x10; type <= 0x100; type += 0x10) {
      for (uint32_t k = 0; k < 3; ++k) {
        if (const uint8_t* a = view.FindAttribute(type, k)) ExerciseAttribute(a);
      }
    }
    CNTFSExtentList list;
    uint64_t size = 0;
    (void)GetDataExtents(view, &list, true, &size);
    (void)GetDataExtents(view, &list, false, &size);
    uint8_t spc = 0;
    (void)GetSectorsPerClusterOfRecord(view, &spc);
    (void)GetSystemFileNumber(view);
    (void)IsHiddenSystemFile(view);
    CCommonFileRecordInfo info;
    (void)info.Init(view, 1);
    std::unique_ptr<CMFTRecordEntry> entry(CMFTRecordEntry::Create(view, 1));
  }
  ASSERT_EQ(std::memcmp(r, bytes.data(), n), 0) << "the view did not restore the record";
  (void)IsVolumeRecord(r, n);
  (void)IsFolderWithIndexAllocation(r, n);
  (void)IsHiddenSystemFileRecord(r, n);
  // Zeroed so that strlen finds an end even if no label is written.
  char label[100] = {};
  GetVolumeLabelFromRecord(r, label, static_cast<int>(n));
  ASSERT_LE(std::strlen(label), kNTFSLabelBytes);

  std::vector<ExtensionRecordRef> refs =
      GetExtensionRecordLocations(r, n, 0, v.mft.clusterBytes / 512, 0, v.device.get(), &v.mft.extents,
                                  v.mft.recordSize / 512);
  ASSERT_EQ(std::memcmp(r, bytes.data(), n), 0);
  CNTFSFileRecordSet set(r, n, 0, v.device.get(), &refs, 70);
  int64_t parent = -1;
  // Null is an accepted answer here, a refusal. The run list belongs to the caller and is deleted
  // at once. The size is repaired before saving, so the loaded copy is compared with the repaired
  // value.
  if (CNTFSFileProperties* props = CreateNTFSFilePropertiesFromRecord(0, &set, v.mft.clusterBytes, &parent)) {
    delete props->GetDataRunList();
    RepairNegativeSize(props, v.mft.clusterBytes);
    MemoryRSData out;
    props->Save(&out);
    MemoryRSData in = out.Reader();
    CNTFSFileProperties* back = CreateNTFSFilePropertiesFromStream(&in);
    EXPECT_EQ(back->GetSize(), props->GetSize());
    EXPECT_EQ(back->GetNameLength(), props->GetNameLength());
    back->Release();
    props->Release();
  }
}

// The checks take a writable pointer but must leave the bytes as they were, which the first
// comparison verifies. Undo runs only after a successful apply, so the second comparison also
// demands that a failed apply changes nothing.
void ExerciseIndexRecord(const std::vector<uint8_t>& bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  auto p = Exact(bytes);
  (void)HasINDXMagic(p.get(), n);
  (void)IsValidIndexRecordHeader(p.get(), n);
  (void)CheckIndexFixups(p.get(), n);
  (void)CheckIndexEntries(p.get(), n);
  (void)IsValidIndexRecord(p.get(), n);
  ASSERT_EQ(std::memcmp(p.get(), bytes.data(), n), 0);
  (void)GetIndexRecordVCN(p.get(), n);
  (void)GetIndexRecordLSN(p.get(), n);
  (void)GetIndexRecordParentReference(p.get(), n);
  (void)IsValidRCRDPage(p.get(), n);
  if (ApplyIndexFixups(p.get(), n)) UndoIndexFixups(p.get(), n);
  ASSERT_EQ(std::memcmp(p.get(), bytes.data(), n), 0);
}

void ExerciseBootSector(Volume& v, const std::vector<uint8_t>& bytes) {
  auto p = Exact(bytes);
  const bool valid = IsValidNTFSDBR(p.get(), bytes.size());
  // The calls below take a pointer without a length, so a cut sector may not reach them. The
  // length-aware check above has already seen the short buffer.
  if (bytes.size() < 512) return;
  (void)HasNTFSOEMID(p.get());
  CNTFSDBR dbr;
  ASSERT_EQ(dbr.LoadFromSector(p.get()), valid);
  const int32_t size = dbr.GetFileRecordSize();
  ASSERT_TRUE(size == 0 || size == 1024 || size == 2048 || size == 4096);
  // The label is read from the intact device, but with the geometry of the damaged sector, which
  // may point anywhere.
  if (valid) {
    CNTFSVolumeReader reader(v.device.get());
    char label[100] = {};
    (void)reader.ReadVolumeLabel(0, &dbr, label);
  }
}

// Validation, cluster count and Decode have to agree on whether the pairs are valid.
// DecodeMappingPairs is run on invalid pairs as well, with no demand on its result.
void ExercisePairs(const std::vector<uint8_t>& bytes) {
  auto p = Exact(bytes);
  const bool valid = ValidateMappingPairs(p.get(), bytes.size());
  (void)ValidateMappingPairs(p.get(), bytes.size(), 4096);
  CNTFSExtentList list;
  DecodeMappingPairs(p.get(), bytes.size(), &list);
  EXPECT_EQ(GetMappingPairsClusterCount(p.get(), bytes.size()) >= 0, valid);
  CNTFSExtentList decoded;
  EXPECT_EQ(decoded.Decode(p.get(), bytes.size()), valid);
}

class NtfsDamage : public ::testing::TestWithParam<NtfsKitCase> {};

TEST_P(NtfsDamage, DamagedStructuresAreRefusedOrRead) {
  Volume& v = GetVolume(GetParam());
  const Samples s = Collect(v);
  ASSERT_FALSE(s.records.empty());
  ASSERT_FALSE(s.pairs.empty());
  // The seed depends only on the parameter, so each volume gets its own sequence and a failing
  // case number can be repeated.
  ByteFlipper f(static_cast<uint64_t>(GetParam()) * 7919 + 1);
  // Undamaged first: every sample is read as the volume holds it.
  for (const auto& r : s.records) ExerciseRecord(v, r);
  for (const auto& r : s.indexRecords) {
    // The check wants writable bytes and the samples are const, hence the copy.
    std::vector<uint8_t> copy = r;
    EXPECT_TRUE(IsValidIndexRecord(copy.data(), static_cast<uint32_t>(copy.size())));
  }
  const size_t cases = FuzzCases(3000);
  for (size_t i = 0; i < cases; ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const uint64_t kind = f.Below(8);
    // Of eight equally likely kinds, 0 to 3 damage a file record, 4 an index record, 5 the boot
    // sector, and 6 and 7 mapping pairs. Kind 4 also goes to the pairs when the volume gave no
    // index records.
    if (kind < 4) {
      std::vector<uint8_t> b = s.records[f.Below(s.records.size())];
      DamageBytes(f, b);
      ExerciseRecord(v, b);
    } else if (kind == 4 && !s.indexRecords.empty()) {
      std::vector<uint8_t> b = s.indexRecords[f.Below(s.indexRecords.size())];
      DamageBytes(f, b);
      ExerciseIndexRecord(b);
    } else if (kind == 5) {
      std::vector<uint8_t> b = s.bootSectors[0];
      DamageBytes(f, b);
      ExerciseBootSector(v, b);
    } else {
      std::vector<uint8_t> b = s.pairs[f.Below(s.pairs.size())];
      DamageBytes(f, b);
      ExercisePairs(b);
    }
    // An ASSERT inside a helper leaves only that helper, so the loop has to stop itself to keep
    // the first failing case the last one reported.
    if (HasFatalFailure()) return;
  }
}

// Runs the same test once for each kit volume. The generator puts the volume's name in the test
// name in place of an index.
INSTANTIATE_TEST_SUITE_P(Kit, NtfsDamage,
                         ::testing::Values(NtfsKitCase::Cluster512, NtfsKitCase::Cluster4096, NtfsKitCase::Sector4096,
                                           NtfsKitCase::AttributeList),
                         [](const auto& info) { return std::string(NtfsKitCaseName(info.param)); });

}  // namespace
