// File properties: reference counting, the folder properties made from a type code, and the
// stored record of each kind (FAT, Ext2/3, RAW, exFAT) with its golden bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatFileProperties.h"
#include "fat_ext/ext2/Ext2FileProperties.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "raw/RAWFileProperties.h"
#include "model/scan/RawFileInfo.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/model/MemoryRSData.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Released {
  void operator()(IFileProperties* p) const {
    // The objects are counted, so the smart pointer must give back a reference instead of
    // deleting; a node may still hold another one.
    if (p != nullptr) p->Release();
  }
};
using PropsPtr = std::unique_ptr<IFileProperties, Released>;

// The smallest properties object that satisfies the interface. Its answers are fixed, and its one
// purpose is to report its own destruction through a counter that the test owns and that must
// outlive it.
class CountingProperties : public IFileProperties {
 public:
  explicit CountingProperties(int* destroyed) : destroyed(destroyed) {}
  uint32_t GetNameLength() override { return 0; }
  void SetName(const char*) override {}
  const char* GetName() override { return nullptr; }
  uint64_t GetSize() override { return 0; }
  uint16_t GetAttributes() override { return 0; }
  void GetTypeText(std::string* pOut) override { pOut->clear(); }
  void GetCreationTime(FILETIME* pOut) override { *pOut = 0; }
  void GetWriteTime(FILETIME* pOut) override { *pOut = 0; }
  void GetAccessTime(FILETIME* pOut) override { *pOut = 0; }
  uint8_t GetState() override { return 0; }
  void SetState(uint8_t) override {}
  IDataRunList* GetDataRunList() override { return nullptr; }
  uint32_t GetValidFields() override { return 0; }
  uint8_t GetFlag() override { return 0; }
  uint8_t SetFlag(uint8_t) override { return 0; }
  BOOL Save(IRSData*) override { return 1; }
  uint32_t GetKind() override { return 99; }
  BOOL Load(IRSData*) override { return 1; }

 private:
  // Being private, the destructor cannot be reached by a plain delete in a test or by a local
  // object; destruction has to come through Release.
  ~CountingProperties() override { ++*destroyed; }
  int* destroyed;
};

TEST(FileProperties, AddRefThenTwoReleasesDestroyOnce) {
  int destroyed = 0;
  auto* p = new CountingProperties(&destroyed);
  // A new object already counts its creator, so one AddRef needs two calls of Release.
  EXPECT_EQ(p->GetRefCount(), 1u);
  p->AddRef();
  p->Release();
  EXPECT_EQ(destroyed, 0);
  p->Release();
  EXPECT_EQ(destroyed, 1);

  // Nodes share one object: each node releases its own reference.
  auto* shared = new CountingProperties(&destroyed);
  CFileNode* a = CreateFileNode();
  // SetProperties takes over the creating reference and Clone adds a second. The counter therefore
  // stays at 1, from the first object, until both nodes are deleted.
  a->SetProperties(shared);
  CFileNode* b = a->Clone();
  DeleteFileNode(a);
  EXPECT_EQ(destroyed, 1);
  DeleteFileNode(b);
  EXPECT_EQ(destroyed, 2);
}

TEST(FileProperties, FolderPropertiesByTypeCode) {
  struct Case {
    uint32_t code;
    uint32_t kind;  // ~0: none made
    bool named;
  };
  // Code 3 (NTFS) is made by the NTFS properties kind and checked with it.
  const Case cases[] = {
      {0, kPropertiesFAT, true},  {1, kPropertiesFAT, true},    {2, kPropertiesFAT, true},
      {4, kPropertiesExt2, true}, {5, kPropertiesExt2, true},   {6, kPropertiesRAW, false},
      {7, kPropertiesExFat, true}, {8, ~0u, false},            {9, ~0u, false},
      {0xFFFFFFFF, ~0u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    PropsPtr p(CreateFolderProperties(c.code, "Folder"));
    // Codes without a folder kind answer null, not an empty object, so callers must check before
    // using the result.
    if (c.kind == ~0u) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetKind(), c.kind);
    EXPECT_EQ(p->GetAttributes(), kAttrDirectory);
    EXPECT_EQ(p->GetRefCount(), 1u);
    if (c.named) {
      // The name is passed for each code, but carved properties ignore SetName and so have none.
      EXPECT_STREQ(p->GetName(), "Folder");
    } else {
      EXPECT_EQ(p->GetName(), nullptr);
    }
  }
}

// Filled objects of every kind, each with two runs.
PropsPtr MakeFilled(uint32_t kind, bool withRuns) {
  // Builds a new list on each call, because SetDataRuns takes ownership and one list must not be
  // handed to two objects.
  auto runs = [] {
    auto* list = new CFATDataRunList();
    list->AddRun(CDataRun{10, 2});
    list->AddRun(CDataRun{20, 1});
    return list;
  };
  switch (kind) {
    case kPropertiesFAT: {
      auto* p = static_cast<CFATFileProperties*>(CreateFATFileProperties());
      p->SetName("AB");
      p->SetSize(0x1234);
      p->SetAttributes(0x21);
      // FAT dates count years from 1980, so 45 means 2025. The packed value is 0x5ACF.
      const uint16_t date = (45 << 9) | (6 << 5) | 15;  // 2025-06-15
      // FAT stores seconds in steps of two, so the 5 stands for 10 seconds. The packed value is
      // 0x6BC5.
      const uint16_t time = (13 << 11) | (30 << 5) | 5;  // 13:30:10
      p->SetCreationTime(&date, &time);
      p->SetWriteTime(&date, &time);
      // The access stamp is given a date and no time, which is why its expected value is read
      // separately from the other two.
      p->SetAccessTime(&date);
      p->SetState(1);
      p->SetFirstCluster(0x11223344);
      p->SetParentCluster(0xFFFFFFFF);
      if (withRuns) p->SetDataRuns(runs());
      return PropsPtr(p);
    }
    case kPropertiesExt2: {
      auto* p = static_cast<CExt2FileProperties*>(CreateExt2FileProperties());
      p->SetName("AB");
      p->SetSize(0x1234);
      p->SetAttributes(0x200);
      p->SetCreationTime(1);
      p->SetWriteTime(2);
      p->SetAccessTime(3);
      p->SetState(1);
      // The golden Ext2 records hold neither the inode number nor the waiting child name; both
      // exist in memory only.
      p->SetInode(31);
      p->AddChildName(12, "child");
      if (withRuns) p->SetDataRuns(runs());
      return PropsPtr(p);
    }
    case kPropertiesRAW: {
      auto* p = static_cast<CRAWFileProperties*>(CreateRAWFileProperties());
      // The name has to go through SetRawFileName, since SetName changes nothing on this kind.
      p->SetRawFileName("AB");
      p->SetAttributes(0x20);
      p->SetState(0);
      CRawFileInfo hit;
      hit.SetStart(100);
      // 1025 bytes is one more than two 512-byte sectors, so the run must be rounded up to three.
      // A size of 0 stands for the variant without runs.
      hit.SetSize(withRuns ? 1025 : 0);
      p->SetFromHit(&hit);
      return PropsPtr(p);
    }
    // Any kind not listed above ends up here as exFAT. MakeEmpty falls back in the same way, and
    // the two must agree or a record would be loaded into the wrong class.
    default: {
      auto* p = static_cast<CExFatFileProperties*>(CreateExFatFileProperties());
      p->SetName("AB");
      p->SetSize(0x1234);
      p->SetAttributes(0x20);
      p->SetCreationTime(1);
      p->SetWriteTime(2);
      p->SetAccessTime(3);
      p->SetState(1);
      p->SetFirstCluster(5);
      p->SetMarkerWord(0xFFFFFFFF);
      if (withRuns) p->SetDataRuns(runs());
      return PropsPtr(p);
    }
  }
}

PropsPtr MakeEmpty(uint32_t kind) {
  switch (kind) {
    case kPropertiesFAT: return PropsPtr(CreateFATFileProperties());
    case kPropertiesExt2: return PropsPtr(CreateExt2FileProperties());
    case kPropertiesRAW: return PropsPtr(CreateRAWFileProperties());
    default: return PropsPtr(CreateExFatFileProperties());
  }
}

// Gives the low n bytes of v, lowest first: Le(0x1234, 2) is 34 12. Higher bytes are dropped
// without notice, so n must match the width of the field.
Bytes Le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Packed form of (10,2),(20,1): 11 02 0A / 11 01 0A / 00, then resident size 0.
const Bytes kPackedTwoRuns = {7, 0, 0, 0, 0x11, 0x02, 0x0A, 0x11, 0x01, 0x0A, 0x00, 0, 0};

TEST(FileProperties, StoredRecordsOfEveryKind) {
  uint64_t fatTime = 0;
  {
    PropsPtr fat = MakeFilled(kPropertiesFAT, false);
    // The expected times are read from an identical object, so this test checks how they are
    // stored, not how FAT dates are converted.
    fat->GetCreationTime(&fatTime);
    // A time of 0 would look the same as a field that was never filled in, and the golden
    // comparison would lose its point.
    ASSERT_NE(fatTime, 0u);
  }
  uint64_t fatAccess = 0;
  {
    PropsPtr fat = MakeFilled(kPropertiesFAT, false);
    fat->GetAccessTime(&fatAccess);
  }
  struct Case {
    const char* name;
    uint32_t kind;
    bool runs;
    Bytes golden;
  };
  // FAT, Ext2 and exFAT store a two-byte name length, name, size, attributes, three times and
  // state, then a four-byte 1 or 0 telling whether packed runs follow. RAW has a one-byte length
  // that counts the terminator, no times and no such word. In the packed runs the second 0A is the
  // distance from 10 to 20, not a start.
  const Case cases[] = {
      {"FAT with runs", kPropertiesFAT, true,
       Cat({Le(2, 2), {'A', 'B'}, Le(0x1234, 8), Le(0x21, 2), Le(fatTime, 8), Le(fatTime, 8),
            Le(fatAccess, 8), {1}, Le(0x11223344, 4), Le(0xFFFFFFFF, 4), Le(1, 4), kPackedTwoRuns})},
      {"FAT without runs", kPropertiesFAT, false,
       Cat({Le(2, 2), {'A', 'B'}, Le(0x1234, 8), Le(0x21, 2), Le(fatTime, 8), Le(fatTime, 8),
            Le(fatAccess, 8), {1}, Le(0x11223344, 4), Le(0xFFFFFFFF, 4), Le(0, 4)})},
      {"Ext2 with runs", kPropertiesExt2, true,
       Cat({Le(2, 2), {'A', 'B'}, Le(0x1234, 8), Le(0x200, 2), Le(1, 8), Le(2, 8), Le(3, 8), {1},
            Le(1, 4), kPackedTwoRuns})},
      {"Ext2 without runs", kPropertiesExt2, false,
       Cat({Le(2, 2), {'A', 'B'}, Le(0x1234, 8), Le(0x200, 2), Le(1, 8), Le(2, 8), Le(3, 8), {1},
            Le(0, 4)})},
      // Sector 100, 1025 bytes: three 512-byte sectors, packed as 11 03 64 00.
      {"RAW", kPropertiesRAW, true,
       Cat({{3, 'A', 'B', 0}, Le(1025, 8), Le(0x20, 2), {0}, Le(4, 4), {0x11, 0x03, 0x64, 0x00},
            Le(0, 2)})},
      {"exFAT with runs", kPropertiesExFat, true,
       Cat({Le(2, 2), {'A', 'B'}, Le(0x1234, 8), Le(0x20, 2), Le(1, 8), Le(2, 8), Le(3, 8), {1},
            Le(5, 4), Le(0xFFFFFFFF, 4), Le(1, 4), kPackedTwoRuns})},
      {"exFAT without runs", kPropertiesExFat, false,
       Cat({Le(2, 2), {'A', 'B'}, Le(0x1234, 8), Le(0x20, 2), Le(1, 8), Le(2, 8), Le(3, 8), {1},
            Le(5, 4), Le(0xFFFFFFFF, 4), Le(0, 4)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropsPtr original = MakeFilled(c.kind, c.runs);
    // The mark is set before saving so that the golden bytes and the GetFlag check after loading
    // would both show it if it were written.
    original->SetFlag(1);
    const Bytes saved = nvk::test::SavedBytes([&](IRSData* d) { EXPECT_EQ(original->Save(d), 1u); });
    EXPECT_EQ(saved, c.golden);

    PropsPtr loaded = MakeEmpty(c.kind);
    nvk::test::MemoryRSData in(saved);
    EXPECT_EQ(loaded->Load(&in), 1u);
    // The loader must use up exactly what Save wrote, or the next record in a result file would be
    // read from the wrong place.
    EXPECT_EQ(in.Remaining(), 0u);
    EXPECT_STREQ(loaded->GetName(), original->GetName());
    EXPECT_EQ(loaded->GetNameLength(), original->GetNameLength());
    EXPECT_EQ(loaded->GetSize(), original->GetSize());
    EXPECT_EQ(loaded->GetAttributes(), original->GetAttributes());
    EXPECT_EQ(loaded->GetState(), original->GetState());
    EXPECT_EQ(loaded->GetFlag(), 0);  // the mark is never saved
    for (auto get : {&IFileProperties::GetCreationTime, &IFileProperties::GetWriteTime,
                     &IFileProperties::GetAccessTime}) {
      // Different starting values make a getter that writes nothing fail the comparison instead of
      // passing by chance.
      FILETIME a = 1, b = 2;
      (original.get()->*get)(&a);
      (loaded.get()->*get)(&b);
      EXPECT_EQ(a, b);
    }
    // The list belongs to the caller, hence the unique_ptr. It is null when the record was stored
    // without runs.
    std::unique_ptr<IDataRunList> runs(loaded->GetDataRunList());
    EXPECT_EQ(runs != nullptr, c.runs);
    // Saving the loaded object gives the same bytes.
    EXPECT_EQ(nvk::test::SavedBytes([&](IRSData* d) { loaded->Save(d); }), saved);
  }
}

// A saved scan keeps every bit of the state byte: a deleted file whose clusters other files may
// have been written over is still reported partial once the scan is loaded again.
TEST(FileProperties, TheWholeStateByteSurvivesASavedScan) {
  for (uint32_t kind : {kPropertiesFAT, kPropertiesExFat, kPropertiesExt2}) {
    SCOPED_TRACE(kind);
    PropsPtr original = MakeFilled(kind, true);
    // Two bits are set together, so a save or load that reduced the state to a plain deleted flag
    // would lose one of them.
    original->SetState(kStateDeleted | kStateMayBeOverwritten);
    const Bytes saved =
        nvk::test::SavedBytes([&](IRSData* d) { EXPECT_EQ(original->Save(d), 1u); });
    PropsPtr loaded = MakeEmpty(kind);
    nvk::test::MemoryRSData in(saved);
    EXPECT_EQ(loaded->Load(&in), 1u);
    EXPECT_EQ(loaded->GetState(), kStateDeleted | kStateMayBeOverwritten);
  }
}

// Each kind's record cut at every length ends in the stream's exception, and the half-loaded
// object is still released cleanly (ASan checks the leaks and frees).
TEST(FileProperties, TruncatedRecordsOfEveryKind) {
  for (uint32_t kind : {kPropertiesFAT, kPropertiesExt2, kPropertiesRAW, kPropertiesExFat}) {
    SCOPED_TRACE(kind);
    PropsPtr original = MakeFilled(kind, true);
    const Bytes saved = nvk::test::SavedBytes([&](IRSData* d) { original->Save(d); });
    for (size_t cut = 0; cut < saved.size(); ++cut) {
      // Each cut gets a new object. It is released at the end of the round, after the exception,
      // with only some of its fields filled.
      PropsPtr loaded = MakeEmpty(kind);
      nvk::test::MemoryRSData in(Bytes(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(cut)));
      try {
        // A load that returns normally is accepted too. The list is then unpacked to check that
        // runs left incomplete by the cut can still be read.
        loaded->Load(&in);
        // Only the packed runs may be cut without passing the exception on.
        std::unique_ptr<IDataRunList>(loaded->GetDataRunList());
      } catch (IRSException& e) {
        EXPECT_EQ(e.GetCode(), static_cast<uint32_t>(RSE_DATA_ENDED));
      }
    }
  }
}

// Records from a damaged result file: flipped and random bytes load or end in the stream's
// exception; whatever loads can be read, unpacked and released.
TEST(FileProperties, DamagedRecordsOfEveryKind) {
  nvk::test::ByteFlipper flipper(0x5EED0004);
  const size_t rounds = nvk::test::FuzzCases(300);
  for (uint32_t kind : {kPropertiesFAT, kPropertiesExt2, kPropertiesRAW, kPropertiesExFat}) {
    SCOPED_TRACE(kind);
    PropsPtr original = MakeFilled(kind, true);
    const Bytes saved = nvk::test::SavedBytes([&](IRSData* d) { original->Save(d); });
    for (size_t i = 0; i < rounds; ++i) {
      Bytes damaged = saved;
      // A change of one to four leaves most of the record as it was, so the load gets past the
      // early fields. The odd rounds replace each byte and mostly try out absurd lengths.
      if (i % 2 == 0) {
        flipper.Flip(damaged, 1 + flipper.Below(4));
      } else {
        for (uint8_t& b : damaged) b = static_cast<uint8_t>(flipper.Below(256));
      }
      PropsPtr loaded = MakeEmpty(kind);
      nvk::test::MemoryRSData in(damaged);
      try {
        // Both outcomes are allowed. The checks below run after either, because a half-loaded
        // object must still answer its getters.
        loaded->Load(&in);
      } catch (IRSException&) {
      }
      const char* name = loaded->GetName();
      if (name != nullptr) {
        // The comparison is not for equality: carved names count their terminator, and a damaged
        // name may contain a zero byte before its stored length ends.
        EXPECT_LE(std::strlen(name), loaded->GetNameLength());
      }
      // Unpacks whatever runs were loaded, so damaged mapping pairs pass through the decoder, and
      // frees the list at once.
      std::unique_ptr<IDataRunList>(loaded->GetDataRunList());
    }
  }
}

TEST(FileProperties, BehavioursCommonToTheKinds) {
  for (uint32_t kind : {kPropertiesFAT, kPropertiesExt2, kPropertiesRAW, kPropertiesExFat}) {
    SCOPED_TRACE(kind);
    PropsPtr p = MakeFilled(kind, true);
    // The text starts as "x" so that the empty result proves the call cleared it.
    std::string text = "x";
    p->GetTypeText(&text);
    EXPECT_EQ(text, "");
    // The masks differ in both directions: 0x1CF lacks the bits 0x30 that 0xFF has, and adds
    // 0x100.
    EXPECT_EQ(p->GetValidFields(), kind == kPropertiesRAW ? 0x1CFu : 0xFFu);
    // Two calls give two independent lists.
    std::unique_ptr<IDataRunList> first(p->GetDataRunList());
    std::unique_ptr<IDataRunList> second(p->GetDataRunList());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    // Changing one list must reach neither the other list nor the packed runs inside the
    // properties. The third list, unpacked after the change, covers the second point.
    first->GetFirstRun()->start = 999;
    EXPECT_NE(second->GetFirstRun()->start, 999);
    std::unique_ptr<IDataRunList> third(p->GetDataRunList());
    EXPECT_NE(third->GetFirstRun()->start, 999);

    PropsPtr empty = MakeEmpty(kind);
    // An object without runs answers null instead of an empty list, so a caller must test the
    // pointer before asking for the first run.
    EXPECT_EQ(empty->GetDataRunList(), nullptr);
    EXPECT_EQ(empty->GetKind(), kind);
  }
}

// A list the caller keeps is packed as a list handed over is; null changes nothing.
TEST(FileProperties, CopiedRunsEqualTakenRuns) {
  // The list lives on the stack, so CopyDataRuns must only read it; taking ownership as
  // SetDataRuns does would delete a local object.
  CFATDataRunList kept;
  kept.AddRun(CDataRun{7, 3});
  kept.AddRun(CDataRun{40, 2});
  PropsPtr copied(new CFATFileProperties());
  auto* fat = static_cast<CFATFileProperties*>(copied.get());
  fat->CopyDataRuns(&kept);
  // Null must leave the runs just stored in place. Were it to clear them, the copy taken below
  // would be null.
  fat->CopyDataRuns(nullptr);
  EXPECT_EQ(kept.GetRunCount(), 2u);
  auto* handed = new CFATDataRunList();
  handed->AddRun(CDataRun{7, 3});
  handed->AddRun(CDataRun{40, 2});
  PropsPtr taken(new CFATFileProperties());
  static_cast<CFATFileProperties*>(taken.get())->SetDataRuns(handed);
  // CopyPackedRuns hands out separate copies owned by the caller, which stay valid whatever later
  // happens to the properties.
  const std::unique_ptr<CPackedDataRuns> a = fat->CopyPackedRuns();
  const std::unique_ptr<CPackedDataRuns> b =
      static_cast<CFATFileProperties*>(taken.get())->CopyPackedRuns();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Bytes(a->GetMappingPairs(), a->GetMappingPairs() + a->GetMappingPairsSize()),
            Bytes(b->GetMappingPairs(), b->GetMappingPairs() + b->GetMappingPairsSize()));
}

TEST(FileProperties, MarkAndNameRulesOfEachKind) {
  // The answer of SetFlag(1) on a fresh object, then what GetFlag says.
  struct Case {
    uint32_t kind;
    uint8_t setAnswer;
    uint8_t flagAfter;
  };
  const Case cases[] = {
      {kPropertiesFAT, 1, 0},   // FAT files keep no mark
      {kPropertiesExt2, 0, 1},  // the previous mark
      {kPropertiesRAW, 1, 1},
      {kPropertiesExFat, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    PropsPtr p = MakeEmpty(c.kind);
    // The answer is no proof that the mark was stored: FAT returns 1 and keeps nothing, while Ext2
    // returns 0, its earlier mark, and does keep the new one.
    EXPECT_EQ(p->SetFlag(1), c.setAnswer);
    EXPECT_EQ(p->GetFlag(), c.flagAfter);
  }
  PropsPtr ext2 = MakeEmpty(kPropertiesExt2);
  ext2->SetFlag(7);
  // The earlier call passed 7 but the previous mark comes back as 1, so Ext2 keeps only whether a
  // mark was set, not its value.
  EXPECT_EQ(ext2->SetFlag(0), 1);
  ext2->SetName(nullptr);
  // A null name is replaced by a fixed text, so GetName still gives a usable string.
  EXPECT_STREQ(ext2->GetName(), "Unknown");

  // Carved files: SetName changes nothing and every time is 0.
  PropsPtr raw = MakeFilled(kPropertiesRAW, true);
  raw->SetName("other");
  EXPECT_STREQ(raw->GetName(), "AB");
  EXPECT_EQ(raw->GetNameLength(), 3u);  // with its terminator
  for (auto get : {&IFileProperties::GetCreationTime, &IFileProperties::GetWriteTime,
                   &IFileProperties::GetAccessTime}) {
    // The 5 shows that the getters write 0 themselves and do not leave the output alone.
    FILETIME t = 5;
    (raw.get()->*get)(&t);
    EXPECT_EQ(t, 0u);
  }
  // A carved name longer than the one-byte length allows is cut on a character boundary.
  auto* longName = static_cast<CRAWFileProperties*>(CreateRAWFileProperties());
  // The one-byte length counts the terminator, which leaves 254 bytes of text. With 253 letters
  // first, byte 254 is the first half of a two-byte character, so the cut moves back to 253 and
  // the length becomes 254.
  std::string name(253, 'a');
  name += "\xC3\xA9\xC3\xA9";  // two 2-byte characters around the 254-byte limit
  longName->SetRawFileName(name.c_str());
  EXPECT_EQ(std::string(longName->GetName()), std::string(253, 'a'));
  EXPECT_EQ(longName->GetNameLength(), 254u);
  // This object is held by a plain pointer rather than a PropsPtr, so its reference has to be
  // given back by hand.
  longName->Release();

  // Ext2 child names wait for their inodes.
  auto* dir = static_cast<CExt2FileProperties*>(CreateExt2FileProperties());
  EXPECT_EQ(dir->TakeChildName(5), "");
  dir->AddChildName(5, "five");
  // A second name for the same inode replaces the first; they are not queued.
  dir->AddChildName(5, "FIVE");
  dir->AddChildName(6, "six");
  EXPECT_EQ(dir->TakeChildName(5), "FIVE");
  // Taking a name also removes it, so the second request for inode 5 gets the same empty string as
  // an inode that was never added.
  EXPECT_EQ(dir->TakeChildName(5), "");
  // The name waiting for inode 6 is untouched by what was added and taken for inode 5.
  EXPECT_EQ(dir->TakeChildName(6), "six");
  dir->Release();
}

}  // namespace
