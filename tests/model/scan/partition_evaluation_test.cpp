#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/scan/PartitionEvaluation.h"
#include "model/scan/SearchInterfaces.h"
#include "tests/model/ScanFakes.h"

namespace {

constexpr uint64_t kDevice = 1000000;
constexpr uint64_t kTolerance = 0x1000000 / 512;  // whole-device tolerance in sectors

struct Spec {
  const char* name;
  uint64_t points;
  uint64_t confirmations;
  uint64_t rawMatches;
  uint64_t start;
  uint64_t sectors;
  uint32_t evidence = kExtentUnknown;  // what the extent rests on
  uint64_t origin = 0;                 // cluster origin (where its data area begins)
  uint32_t type = 8;                   // file-system type code
  uint32_t sectorSize = 512;
};

// Candidates made from specs, owned by the test (the evaluation never frees them).
class Candidates {
 public:
  explicit Candidates(const std::vector<Spec>& specs) {
    for (const Spec& s : specs) {
      auto c = std::make_unique<CSearchedPartitionInfo>(s.sectorSize);
      c->dwFileSystemType = s.type;
      c->u64Points = s.points;
      c->u64Confirmations = s.confirmations;
      c->u64RawMatches = s.rawMatches;
      c->u64AreaStart = s.start;
      c->u64TotalSectors = s.sectors;
      c->dwExtentEvidence = s.evidence;
      c->u64StartSector = s.origin;
      names_.push_back(s.name);
      owned_.push_back(std::move(c));
    }
  }
  void AddTo(CEvaluation& e) {
    for (auto& c : owned_) e.AddCandidate(c.get());
  }
  std::string NameOf(const CSearchedPartitionInfo* p) const {
    for (size_t i = 0; i < owned_.size(); ++i) {
      if (owned_[i].get() == p) return names_[i];
    }
    return "?";
  }
  std::string Names(const std::vector<CSearchedPartitionInfo*>& v) const {
    std::string out;
    for (auto* p : v) out += NameOf(p);
    return out;
  }
  std::string Ranking(const CEvaluation& e) const {
    std::string out;
    for (auto* p : e.GetRanking()) out += NameOf(p);
    return out;
  }
  CSearchedPartitionInfo* operator[](size_t i) { return owned_[i].get(); }

 private:
  std::vector<std::unique_ptr<CSearchedPartitionInfo>> owned_;
  std::vector<std::string> names_;
};

}  // namespace

// The selection as a table: candidates (name, points, confirmations, raw matches, extent), the
// multi-partition switch, and what is returned, in order.
TEST(PartitionEvaluation, SelectionCases) {
  const struct {
    const char* what;
    std::vector<Spec> specs;
    bool multi;
    const char* selected;
    const char* accepted;  // every candidate with bAccepted, in the order added
  } cases[] = {
      {"no candidate", {}, false, "", ""},
      {"one candidate of raw 1", {{"A", 1, 0, 0, 0, 100}}, false, "A", "A"},
      {"raw 0 is never accepted", {{"A", 0, 0, 0, 0, 100}}, true, "", ""},
      {"overlap drops the weaker", {{"A", 100, 0, 0, 0, 1000}, {"B", 40, 0, 0, 500, 1000}}, true, "A", "A"},
      {"disjoint, single", {{"A", 100, 0, 0, 0, 1000}, {"B", 40, 0, 0, 2000, 1000}}, false, "A", "AB"},
      {"disjoint, multi", {{"B", 40, 0, 0, 2000, 1000}, {"A", 100, 0, 0, 0, 1000}}, true, "AB", "BA"},
      {"confirmations weigh 50", {{"A", 100, 0, 0, 0, 1000}, {"B", 1, 2, 0, 500, 1000}}, true, "B", "B"},
      {"raw matches count once", {{"A", 100, 0, 0, 0, 1000}, {"B", 1, 0, 150, 500, 1000}}, true, "B", "B"},
      {"equal scores keep their order",
       {{"A", 10, 0, 0, 0, 1000}, {"B", 10, 0, 0, 10, 1000}, {"C", 10, 0, 0, 20, 1000}}, true, "A", "A"},
      {"whole device, not first",
       {{"A", 100, 0, 0, 0, 1000}, {"W", 50, 0, 0, 0, kDevice + 100}}, false, "AW", "AW"},
      {"whole device beyond the tolerance",
       {{"A", 100, 0, 0, 0, 1000}, {"W", 50, 0, 0, 0, kDevice + kTolerance + 1}}, false, "A", "A"},
      {"whole device at the tolerance, smaller",
       {{"A", 100, 0, 0, 0, 1000}, {"W", 50, 0, 0, 0, kDevice - kTolerance}}, false, "AW", "AW"},
      {"whole device ranked first", {{"W", 100, 0, 0, 0, kDevice}, {"A", 50, 0, 0, 0, 1000}}, false, "W", "W"},
      // A refused top candidate (its extent runs past the device) must not hide the accepted
      // ones: the best accepted comes first.
      {"refused top, single",
       {{"T", 1000, 0, 0, kDevice - 10, 100}, {"B", 100, 0, 0, 0, 1000}, {"C", 50, 0, 0, 5000, 1000}}, false,
       "B", "BC"},
      {"refused top, multi",
       {{"T", 1000, 0, 0, kDevice - 10, 100}, {"B", 100, 0, 0, 0, 1000}, {"C", 50, 0, 0, 5000, 1000},
        {"D", 20, 0, 0, 9000, 1000}},
       true, "BDC", "BCD"},
      {"refused top and nothing else fits", {{"T", 1000, 0, 0, kDevice, 1}, {"B", 0, 0, 0, 0, 10}}, true, "", ""},
      // Extents from damaged disks: near 2^63 and beyond fit nowhere and wrap nothing.
      {"extents near 2^63",
       {{"H", 1000, 0, 0, (uint64_t{1} << 63) - 10, 100}, {"N", 900, 0, 0, 5, uint64_t{1} << 63},
        {"M", 800, 0, 0, UINT64_MAX, UINT64_MAX}, {"A", 10, 0, 0, 0, 1000}},
       false, "A", "A"},
  };
  for (const auto& c : cases) {
    Candidates cands(c.specs);
    CEvaluation e;
    e.SetDiskInfo(kDevice, c.multi ? 1 : 0);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    std::string accepted;
    for (size_t i = 0; i < c.specs.size(); ++i) {
      if (cands[i]->bAccepted == 1) accepted += c.specs[i].name;
    }
    EXPECT_EQ(accepted, c.accepted) << c.what;
    // A second call answers the same without evaluating again.
    std::vector<CSearchedPartitionInfo*> again;
    e.GetSelected(&again);
    EXPECT_EQ(again, out) << c.what;
  }
}

// Evidence outranks guesses: candidates built from folder or index records alone (G) against
// volumes resting on their own structures (V from a boot sector, S from system structures such as
// $MFT), on a disk of several volumes. Extents after the evaluation, and what is returned.
TEST(PartitionEvaluation, EvidenceOutranksGuesses) {
  constexpr uint32_t kBoot = kExtentFromBoot, kStruct = kExtentFromStructures, kGuess = kExtentGuessed;
  const struct {
    const char* what;
    std::vector<Spec> specs;
    bool multi;
    const char* selected;
    std::vector<uint64_t> sectorsAfter;  // each candidate's length after the evaluation
  } cases[] = {
      {"a guessed extent to the device's end ends where the verified volume begins; it never spans "
       "the device",
       {{"G", 5000, 20, 0, 100, kDevice - 100, kGuess}, {"V", 100, 0, 0, 2048, 100000, kBoot}},
       false,
       "V",
       {1948, 100000}},
      {"the same with several partitions: the verified volume is returned first",
       {{"G", 5000, 20, 0, 100, kDevice - 100, kGuess}, {"V", 100, 0, 0, 2048, 100000, kBoot}},
       true,
       "VG",
       {1948, 100000}},
      {"a guessed candidate starting inside a verified volume is refused, whatever its score",
       {{"G", 5000, 20, 0, 4096, kDevice - 4096, kGuess}, {"V", 100, 0, 0, 2048, 100000, kBoot}},
       true,
       "V",
       {kDevice - 4096, 100000}},
      {"guessed extents end at volumes of unknown evidence too",
       {{"G", 5000, 20, 0, 0, kDevice, kGuess}, {"X", 10, 0, 0, 500000, 1000}},
       true,
       "XG",
       {500000, 1000}},
      {"four verified volumes keep the four tree places from a better guessed one in a gap",
       {{"G", 9000, 90, 0, 10, 1000, kGuess},
        {"A", 100, 0, 0, 2048, 100000, kBoot},
        {"B", 90, 0, 0, 200000, 100000, kBoot},
        {"C", 80, 0, 0, 400000, 100000, kStruct},
        {"D", 70, 0, 0, 600000, 100000, kBoot}},
       true,
       "DCBA",
       {1000, 100000, 100000, 100000, 100000}},
      {"a boot sector's length ends at the next volume with a boot sector",
       {{"E", 900, 5, 0, 2048, 400000, kBoot}, {"N", 100, 0, 0, 200000, 200000, kBoot}},
       true,
       "EN",
       {197952, 200000}},
      {"a length from system structures ends there too; a boot sector's is not cut by them",
       {{"S", 900, 5, 0, 2048, kDevice - 2048, kStruct},
        {"N", 100, 0, 0, 200000, 200000, kBoot},
        {"T", 800, 0, 0, 500000, 400000, kBoot},
        {"U", 50, 0, 0, 600000, 1000, kStruct}},
       true,
       "SNT",
       {197952, 200000, 400000, 1000}},
      {"a length from system structures ends at a volume found from its backup boot sector too",
       {{"S", 60, 0, 0, 256, 2735, kStruct, 263}, {"X", 90, 3, 0, 1536, 3840, kStruct, 1600}},
       true,
       "XS",
       {1280, 3840}},
      {"a candidate whose data area would begin inside the next volume is refused, not cut to a "
       "sliver",
       {{"X", 900, 5, 0, 100, kDevice - 100, kStruct, 300},
        {"V", 100, 0, 0, 200, 1000, kBoot, 232}},
       true,
       "V",
       {100, 1000}},
      // An ext volume counts its blocks from its first sector; its origin is where a superblock
      // copy was found, in 512-byte sectors.
      {"a cut ext volume found from a backup superblock past the cut keeps its place",
       {{"E", 900, 5, 0, 2048, 400000, kBoot, 2048 + 262146, kFsEXT2},
        {"N", 100, 0, 0, 200000, 200000, kBoot}},
       true,
       "EN",
       {197952, 200000}},
      {"a cut ext volume on 4096-byte sectors, found from its primary superblock, keeps its place",
       {{"E", 900, 5, 0, 2048, 50000, kBoot, 2048 * 8 + 2, kFsEXT3, 4096},
        {"N", 100, 0, 0, 10000, 20000, kBoot, 10010, 8, 4096}},
       true,
       "EN",
       {7952, 20000}},
      {"a cut ext volume left without its primary superblock is refused",
       {{"E", 900, 5, 0, 2048, 400000, kBoot, 2050, kFsEXT2},
        {"N", 100, 0, 0, 2050, 200000, kBoot}},
       true,
       "N",
       {2, 200000}},
      {"a candidate without evidence cuts nothing",
       {{"G", 5000, 20, 0, 100, kDevice - 100, kGuess}, {"Z", 0, 0, 0, 2048, 100000, kBoot}},
       true,
       "G",
       {kDevice - 100, 100000}},
      {"a guessed candidate never takes the whole-device rule",
       {{"V", 900, 0, 0, 0, 1000, kBoot},
        {"G", 100, 0, 0, 2000, kDevice - 2000, kGuess},
        {"W", 50, 0, 0, 1, kDevice, kGuess}},
       false,
       "V",
       {1000, kDevice - 2000, kDevice}},
  };
  for (const auto& c : cases) {
    Candidates cands(c.specs);
    CEvaluation e;
    e.SetDiskInfo(kDevice, c.multi ? 1 : 0);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    for (size_t i = 0; i < c.specs.size(); ++i) {
      EXPECT_EQ(cands[i]->u64TotalSectors, c.sectorsAfter[i]) << c.what << ": " << c.specs[i].name;
      if (c.specs[i].evidence == kExtentGuessed) {
        EXPECT_EQ(cands[i]->bSpansDevice, 0u) << c.what;
      }
      // Every candidate not returned says why; a returned one says nothing.
      const bool returned = std::find(out.begin(), out.end(), cands[i]) != out.end();
      EXPECT_EQ(cands[i]->refusal.empty(), returned) << c.what << ": " << c.specs[i].name << " " << cands[i]->refusal;
    }
  }
}

// A searcher that answers only from its volume's allocation map: whether the inner volume's first
// sector is in a used cluster, whether it uses sectors past the inner volume, and whether it uses
// sectors inside the inner volume.
class UsedSectorsSearcher : public nvk::test::NullSearcher {
 public:
  UsedSectorsSearcher(int atStart, int past, int within, uint64_t innerEnd, int sized = -1)
      : NullSearcherOf(kSearcherNTFS),
        atStart_(atStart),
        past_(past),
        within_(within),
        innerEnd_(innerEnd),
        sized_(sized) {}
  int SectorInUse(CSearchedPartitionInfo*, uint64_t sector) override {
    asked.push_back(sector);
    return atStart_;
  }
  int UsesSectorsIn(CSearchedPartitionInfo*, uint64_t first, uint64_t) override {
    return first >= innerEnd_ - 1 ? past_ : within_;
  }
  int ConfirmsExtent(CSearchedPartitionInfo*) override { return sized_; }
  std::vector<uint64_t> asked;

 private:
  int atStart_, past_, within_;
  uint64_t innerEnd_;
  int sized_;
};

// A volume beginning inside another's claim ends that claim (a volume formatted larger than its
// partition), unless the claiming volume's own allocation map says otherwise: the inner volume
// lies in used clusters and ends inside the claim (a volume image kept as a file), or in free
// clusters with the holder using sectors past it (an older layout, a deleted image). Then the
// holder is placed whole, ahead of it whatever their scores, and the inner volume is offered
// beside it, unless the holder has written into it.
TEST(PartitionEvaluation, AVolumeInsideAClaimItsHolderConfirmsEndsNothing) {
  const struct {
    const char* what;
    int atStart;             // the holder's map at the inner volume's first sector
    int past;                // ... past the inner volume (or at the claim's end)
    int within;              // ... inside the inner volume
    uint64_t innerSectors;   // the inner volume begins at 3000
    uint64_t holderSectors;  // the holder begins at 0
    const char* selected;
    uint64_t holderAfter;
    const char* innerRefusal;
    const char* cut;
    int sized = -1;  // whether the holder's FAT, bitmap or descriptors are sized for its claim
    uint64_t holderPoints = 50;
    uint64_t holderConfirmations = 0;
    uint64_t innerPoints = 100;
  } cases[] = {
      {"used, inside", 1, 0, 1, 1000, 10000, "HI", 10000, "", ""},
      {"free, holder used past it", 0, 1, 0, 1000, 10000, "HI", 10000, "", ""},
      {"free, holder used past it and inside it", 0, 1, 1, 1000, 10000, "H", 10000,
       "lies in the free clusters of the accepted partition of type 8 at 0 (10000 sectors), which "
       "has written into it "
       "since (an older layout)",
       ""},
      {"free, nothing past it", 0, 0, 0, 1000, 10000, "IH", 3000, "",
       "claim of 10000 sectors ended at 3000 by the partition of type 8 at 3000 (1000 sectors)"},
      {"free, past not known", 0, -1, 0, 1000, 10000, "IH", 3000, "",
       "claim of 10000 sectors ended at 3000 by the partition of type 8 at 3000 (1000 sectors)"},
      // The map cannot be read (a damaged run list of it): only the claim's end confirmed keeps it.
      {"not known, the holder's end confirmed", -1, 1, 0, 1000, 10000, "H", 10000,
       "lies inside the accepted partition of type 8 at 0 (10000 sectors), whose allocation map "
       "cannot say whether "
       "it has written into it since",
       ""},
      {"not known", -1, -1, -1, 1000, 10000, "IH", 3000, "",
       "claim of 10000 sectors ended at 3000 by the partition of type 8 at 3000 (1000 sectors)"},
      {"not known, reaching past the claim", -1, 1, 0, 8000, 10000, "IH", 3000, "",
       "claim of 10000 sectors ended at 3000 by the partition of type 8 at 3000 (8000 sectors)"},
      {"used, but reaching past the claim", 1, 1, 1, 8000, 10000, "IH", 3000, "",
       "claim of 10000 sectors ended at 3000 by the partition of type 8 at 3000 (8000 sectors)"},
      {"free, reaching past the claim, the holder's end confirmed", 0, 1, 0, 8000, 10000, "HI",
       10000, "", ""},
      // Its FAT, allocation bitmap or group descriptors sized for its whole claim keep a holder
      // whole around a volume lying wholly inside it, though nothing it uses lies past.
      {"free, nothing past it, the holder's structures sized for its claim", 0, 0, 0, 1000, 10000,
       "HI", 10000, "", "", 1, 150, 1},
      {"free, nothing past it, written into, the holder's structures sized for its claim", 0, 0, 1,
       1000, 10000, "H", 10000,
       "lies in the free clusters of the accepted partition of type 8 at 0 (10000 sectors), which "
       "has written into it since (an older layout)",
       "", 1, 150, 1},
      {"free, ending at the claim's end, the holder's structures sized for its claim", 0, 0, 0,
       7000, 10000, "HI", 10000, "", "", 1, 150, 1},
      // The next partition after a volume formatted larger than its own reaches past its claim.
      {"free, reaching past the claim, the holder's structures sized for its claim", 0, 0, 0, 8000,
       10000, "HI", 3000, "",
       "claim of 10000 sectors ended at 3000 by the partition of type 8 at 3000 (8000 sectors)", 1,
       150, 1},
      // An older layout's remnant around the current volume: resting on one structure, or with
      // far less evidence than the volume inside it.
      {"free, nothing past it, sized for its claim, no confirmation", 0, 0, 0, 1000, 10000, "HI",
       3000, "",
       "claim of 10000 sectors ended at 3000 by the partition of type 8 at 3000 (1000 sectors)", 1,
       150, 0},
      {"free, nothing past it, sized for its claim, far less evidence than the inner one", 0, 0, 0,
       1000, 10000, "IH", 3000, "",
       "claim of 10000 sectors ended at 3000 by the partition of type 8 at 3000 (1000 sectors)", 1,
       50, 1, 1000},
      {"free, nothing past it, the holder's structures sized for less", 0, 0, 0, 1000, 10000, "IH",
       3000, "",
       "claim of 10000 sectors ended at 3000 by the partition of type 8 at 3000 (1000 sectors)", 0},
      // A holder that cannot be placed is not waited for.
      {"used, holder past the device", 1, 0, 1, 1000, kDevice + kTolerance + 10, "I",
       kDevice + kTolerance + 10, "", ""},
  };
  for (const auto& c : cases) {
    Candidates cands(
        {{"H", c.holderPoints, c.holderConfirmations, 0, 0, c.holderSectors, kExtentFromBoot, 64},
         {"I", c.innerPoints, 0, 0, 3000, c.innerSectors, kExtentFromBoot, 3100}});
    UsedSectorsSearcher searcher(c.atStart, c.past, c.within,
                                 3000 + std::min(c.innerSectors, c.holderSectors - 3000), c.sized);
    cands[0]->SetSearchController(&searcher);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, c.holderAfter) << c.what;
    EXPECT_EQ(cands[1]->refusal, c.innerRefusal) << c.what;
    EXPECT_EQ(cands[0]->cut, c.cut) << c.what;
    EXPECT_EQ(searcher.asked, std::vector<uint64_t>(1, 3000)) << c.what;
  }
}

// Where the partition table lists a volume as a partition of its own, beginning where the holder's
// own listed partition has ended, that volume ends the holder's claim whatever the holder's
// structures say (a volume formatted larger than its partition, over the next partition). A volume
// the table does not list there (a deleted image, an older layout) is judged as before.
TEST(PartitionEvaluation, ThePartitionTableDecidesWhereTheNextListedPartitionBegins) {
  constexpr const char* kCut =
      "claim of 10000 sectors ended at 3000 by the partition of type 8 at 3000 (1000 sectors)";
  constexpr const char* kWrittenOver =
      "lies in the free clusters of the accepted partition of type 8 at 0 (10000 sectors), which "
      "has written into it since (an older layout)";
  constexpr const char* kOverlaps =
      "overlaps the accepted partition of type 8 at 0 (10000 sectors)";
  const struct {
    const char* what;
    std::vector<SectorExtent> listed;
    int within;              // the holder's map inside the inner volume
    uint32_t innerEvidence;  // what the inner volume's extent rests on
    const char* selected;
    const char* innerRefusal;
    const char* cut;
  } cases[] = {
      {"no table", {}, 0, kExtentFromBoot, "HI", "", ""},
      {"no table, written into", {}, 1, kExtentFromBoot, "H", kWrittenOver, ""},
      {"no table, no boot sector", {}, 0, kExtentFromStructures, "H", kOverlaps, ""},
      {"listed apart", {{0, 3000}, {3000, 1000}}, 0, kExtentFromBoot, "HI", "", kCut},
      {"listed apart, written into", {{0, 3000}, {3000, 1000}}, 1, kExtentFromBoot, "HI", "", kCut},
      {"listed apart, a gap", {{0, 2048}, {3000, 1000}}, 1, kExtentFromBoot, "HI", "", kCut},
      {"no boot sector", {{3000, 1000}, {0, 3000}}, 1, kExtentFromStructures, "HI", "", kCut},
      {"inner not listed", {{0, 3000}, {5000, 1000}}, 1, kExtentFromBoot, "H", kWrittenOver, ""},
      // The table lists the inner volume and not the holder: the holder is the older layout, its
      // map written before the table was, and its claim ends at the listed partition.
      {"holder not listed", {{3000, 1000}}, 1, kExtentFromBoot, "HI", "", kCut},
      {"holder's overlaps", {{0, 3001}, {3000, 1000}}, 1, kExtentFromBoot, "H", kWrittenOver, ""},
  };
  for (const auto& c : cases) {
    // The holder's bitmap sizes its whole claim and it uses nothing past the inner volume: the
    // next partition after it, or an image it deleted.
    Candidates cands({{"H", 150, 1, 0, 0, 10000, kExtentFromBoot, 64},
                      {"I", 100, 0, 0, 3000, 1000, c.innerEvidence, 3100}});
    UsedSectorsSearcher searcher(0, 0, c.within, 4000, 1);
    cands[0]->SetSearchController(&searcher);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    e.SetListedPartitions(c.listed);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, *c.cut != '\0' ? 3000u : 10000u) << c.what;
    EXPECT_EQ(cands[1]->refusal, c.innerRefusal) << c.what;
    EXPECT_EQ(cands[0]->cut, c.cut) << c.what;
  }
}

// Whether a volume inside a claim ends it is asked with that volume's own claim already ended: an
// old layout's volume that the next partition cuts lies wholly inside the holder, which its
// structures size for its claim, and the holder ends only at that next partition.
TEST(PartitionEvaluation, AVolumeInsideAClaimIsJudgedByItsOwnEndedClaim) {
  Candidates cands({{"H", 50, 1, 0, 0, 10000, kExtentFromBoot, 64},
                    {"O", 40, 0, 0, 3000, 8000, kExtentFromBoot, 3100},
                    {"N", 100, 0, 0, 9000, 5000, kExtentFromBoot, 9064}});
  UsedSectorsSearcher searcher(0, 0, 0, 9000, 1);
  cands[0]->SetSearchController(&searcher);
  CEvaluation e;
  e.SetDiskInfo(kDevice, 1);
  cands.AddTo(e);
  std::vector<CSearchedPartitionInfo*> out;
  e.GetSelected(&out);
  EXPECT_EQ(cands[1]->u64TotalSectors, 6000u);
  EXPECT_EQ(cands[0]->u64TotalSectors, 9000u);
  EXPECT_EQ(
      cands[0]->cut,
      "claim of 10000 sectors ended at 9000 by the partition of type 8 at 9000 (5000 sectors)");
  EXPECT_EQ(cands.Names(out), "HNO");
}

// A claim ended at a volume that then gets no place, because another accepted volume displaces it
// (an older layout's remnant reaching from inside the claim into the next partition), is given
// back up to the next accepted volume; one ended at a volume that is offered stays ended.
TEST(PartitionEvaluation, AClaimEndedAtAVolumeThatGotNoPlaceIsGivenBack) {
  const struct {
    const char* what;
    uint64_t remnantPoints;  // the volume at 3000, reaching past the claim into N
    uint64_t nextStart;      // N, placed on its structures
    const char* selected;
    uint64_t holderAfter;
    const char* cut;
    uint64_t claimed;  // the claim the holder keeps for the tree build (0: not cut)
    const char* cutBy;
  } cases[] = {
      {"the remnant displaced by the next partition", 40, 10000, "NH", 10000, "", 0, "?"},
      {"the remnant displaced, the next partition inside the claim", 40, 9000, "NH", 9000,
       "claim of 10000 sectors ended at 9000 by the partition of type 8 at 9000 (5000 sectors)",
       10000, "N"},
      {"the remnant outranks the next partition", 200, 10000, "OH", 3000,
       "claim of 10000 sectors ended at 3000 by the partition of type 8 at 3000 (8000 sectors)",
       10000, "O"},
  };
  for (const auto& c : cases) {
    Candidates cands(
        {{"H", 50, 0, 0, 0, 10000, kExtentFromBoot, 64},
         {"O", c.remnantPoints, 0, 0, 3000, 8000, kExtentFromBoot, 3100},
         {"N", 100, 0, 0, c.nextStart, 5000, kExtentFromStructures, c.nextStart + 64}});
    UsedSectorsSearcher searcher(0, 0, 0, 11000);
    cands[0]->SetSearchController(&searcher);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, c.holderAfter) << c.what;
    EXPECT_EQ(cands[0]->cut, c.cut) << c.what;
    EXPECT_EQ(cands[0]->u64ClaimedSectors, c.claimed) << c.what;
    EXPECT_EQ(cands.NameOf(cands[0]->pCutBy), c.cutBy) << c.what;
  }
}

namespace {

// The searcher of a volume whose allocation map marks the given sector ranges used, every sector
// asked about alike.
class RangesSearcher : public nvk::test::NullSearcher {
 public:
  explicit RangesSearcher(std::vector<std::pair<uint64_t, uint64_t>> used)
      : NullSearcher(kSearcherExt2), used_(std::move(used)) {}
  int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
    return UsesSectorsIn(p, sector, sector + 1);
  }
  int UsesSectorsIn(CSearchedPartitionInfo*, uint64_t first, uint64_t end) override {
    for (auto [a, b] : used_)
      if (a < end && first < b) return 1;
    return 0;
  }
  int ConfirmsExtent(CSearchedPartitionInfo*) override { return 1; }
  std::vector<uint64_t> CopiesSeen(CSearchedPartitionInfo*) override { return copies; }
  // Where copies of the volume's own structures were found intact.
  std::vector<uint64_t> copies;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> used_;
};

}  // namespace

// A volume I whose first sector lies in a used cluster of H and which ends inside H is an image
// H keeps as a file, read whole, as long as its own first superblock or boot sector is still at
// its start. Found only from a later copy of its superblock, its start lost, it was an image H
// deleted and gave to newer files since: it is read through H's map (its files partial where H
// uses their clusters), with or without the table listing H. A searcher that knows of no copies
// says nothing of the kind.
TEST(PartitionEvaluation, AnImageWhoseStartIsLostIsReadThroughItsHoldersMap) {
  const struct {
    const char* what;
    std::vector<uint64_t> copies;  // where I's searcher found its superblock intact
    bool readThrough;
  } cases[] = {
      {"its primary superblock at its start", {3002, 3600}, false},
      {"its boot sector at its first sector", {3000}, false},
      {"no copies known", {}, false},
      {"found only from a later copy", {3600}, true},
      {"found from later copies, one before its start", {2990, 3600}, true},
  };
  const std::vector<SectorExtent> tables[] = {{}, {{0, 10000}}};
  for (const auto& c : cases) {
    for (const auto& listed : tables) {
      Candidates cands({{"H", 150, 1, 0, 0, 10000, kExtentFromBoot, 64},
                        {"I", 100, 1, 0, 3000, 1000, kExtentFromBoot, 3002}});
      // H's files fill I's range and more.
      RangesSearcher holder({{2000, 9000}});
      RangesSearcher inner({{3000, 4000}});
      inner.copies = c.copies;
      cands[0]->SetSearchController(&holder);
      cands[1]->SetSearchController(&inner);
      CEvaluation e;
      e.SetDiskInfo(kDevice, 1);
      e.SetListedPartitions(listed);
      cands.AddTo(e);
      std::vector<CSearchedPartitionInfo*> out;
      e.GetSelected(&out);
      const std::string what = std::string(c.what) + (listed.empty() ? "" : ", listed");
      EXPECT_EQ(cands.Names(out), "HI") << what;
      EXPECT_EQ(cands[0]->u64TotalSectors, 10000u) << what;
      EXPECT_EQ(cands[1]->u64TotalSectors, 1000u) << what;
      EXPECT_EQ(cands[1]->refusal, "") << what;
      EXPECT_EQ(cands[1]->pLiesIn, c.readThrough ? cands[0] : nullptr) << what;
    }
  }
}

// An older layout's volume O whose superblock lies in the free blocks near the end of the current
// volume H and whose claim reaches past H's end over the next current volume N: O's used blocks
// keep N's first sector (its superblock, descriptors, inode table) intact, and N, confirmed by its
// own backup, ends in O's free blocks. So N was formatted over O, not kept in a file of O: O is
// the older layout. It ends no claim (H stays whole), holds nothing (N is placed on its own, and
// so is T past N, which O's claim reached over), and is offered nowhere H is. A volume N that O
// keeps whole in its used blocks (an image kept as a file), or without a confirmation of its own,
// proves nothing of the kind: O then ends H's claim, as a volume beginning in free blocks does,
// and holds N.
TEST(PartitionEvaluation, AnOlderLayoutAVolumeWasFormattedOverEndsNoClaim) {
  const struct {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> oldUsed;  // O's map
    uint64_t nextConfirmations;                          // N's
    const char* selected;                                // sorted
    uint64_t holderAfter;
    const char* oldRefusal;
  } cases[] = {
      {"N's first sector in O's used blocks, its end in O's free ones",
       {{9000, 9300}, {10000, 10600}},
       1,
       "HNT",
       10000,
       "lies in the accepted ext3 partition at 0 (10000 sectors), an older layout the ext2 "
       "partition at 10000 (4000 sectors) was formatted over"},
      {"N kept whole in O's used blocks", {{9000, 9300}, {10000, 14000}}, 1, "HNO", 9000, ""},
      {"N without a confirmation of its own", {{9000, 9300}, {10000, 10600}}, 0, "HNO", 9000, ""},
  };
  for (const auto& c : cases) {
    // O first: at equal scores it would be placed ahead of H.
    Candidates cands(
        {{"O", 100, 1, 0, 9000, 8000, kExtentFromBoot, 9002, kFsEXT2},
         {"H", 100, 1, 0, 0, 10000, kExtentFromBoot, 2, kFsEXT3},
         {"N", 100, c.nextConfirmations, 0, 10000, 4000, kExtentFromBoot, 10002, kFsEXT2},
         {"T", 60, 0, 0, 15000, 5000, kExtentFromStructures, 15000, kFsNTFS}});
    RangesSearcher holder({{0, 2000}}), old(c.oldUsed), next({{10000, 10300}}), last({});
    cands[0]->SetSearchController(&old);
    cands[1]->SetSearchController(&holder);
    cands[2]->SetSearchController(&next);
    cands[3]->SetSearchController(&last);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    std::string names = cands.Names(out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.selected) << c.what;
    EXPECT_EQ(cands[1]->u64TotalSectors, c.holderAfter) << c.what;
    EXPECT_EQ(cands[0]->refusal, c.oldRefusal) << c.what;
  }
}

// A volume I the table does not list begins inside H, its first sector in a cluster H's map uses
// and its end in H's free clusters. Without a table that shows I formatted over H (H the older
// layout, its claim ended at I). Inside the partition the table lists for H it shows nothing: H
// was formatted into its partition, and the cluster may be a small file's whose slack kept an
// older layout's superblock; H keeps its whole claim.
TEST(PartitionEvaluation, AListedVolumeIsNoOlderLayoutOfAVolumeInsideItsPartition) {
  const struct {
    const char* what;
    std::vector<SectorExtent> listed;
    uint64_t holderAfter;
  } cases[] = {
      {"no table", {}, 3000},
      {"H listed, I not", {{0, 10000}}, 10000},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 100, 1, 0, 0, 10000, kExtentFromBoot, 16, kFsEXFAT},
                      {"I", 100, 1, 0, 3000, 4000, kExtentFromBoot, 3000, kFsEXT2}});
    RangesSearcher holder({{0, 100}, {3000, 3008}}), inner({{3000, 3100}});
    cands[0]->SetSearchController(&holder);
    cands[1]->SetSearchController(&inner);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    e.SetListedPartitions(c.listed);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands[0]->u64TotalSectors, c.holderAfter) << c.what;
    EXPECT_EQ(cands[0]->bAccepted, 1) << c.what;
  }
}

// An older layout's volume O begins in the free blocks of the current volume H and reaches past
// H's end over the next current volume N, whose superblock lies in O's free clusters (O's copy of
// its boot sector, in its last sector, intact in N's free blocks). Where a copy of H's own
// superblock, found intact, lies in clusters O's map marks used, H was written after O was
// formatted: O is an older layout, ends no claim of H's and is refused for lying inside it, and N
// is placed. A copy in O's free clusters, or none found past O's start, tells nothing: O ends
// H's claim as the next partition after a volume formatted larger than its own would.
TEST(PartitionEvaluation, AClaimWhoseSuperblockCopyAVolumeInsideUsesIsNotEndedByIt) {
  const struct {
    const char* what;
    std::vector<uint64_t> holderCopies;
    const char* selected;  // sorted
    uint64_t holderAfter;
  } cases[] = {
      {"H's copy in O's used clusters", {2, 8000}, "HN", 10000},
      {"H's copy in O's free clusters", {2, 8400}, "HO", 6000},
      {"no copy of H's past O's start", {2}, "HO", 6000},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 100, 1, 0, 0, 10000, kExtentFromBoot, 2, kFsEXT3},
                      {"O", 70, 1, 0, 6000, 10000, kExtentFromBoot, 6000, kFsNTFS},
                      {"N", 100, 1, 0, 14000, 8000, kExtentFromBoot, 14002, kFsEXT2}});
    RangesSearcher holder({{0, 2000}, {8000, 8200}}),
        old({{6000, 6100}, {7900, 8100}, {15999, 16000}}), next({{14000, 14300}});
    holder.copies = c.holderCopies;
    cands[0]->SetSearchController(&holder);
    cands[1]->SetSearchController(&old);
    cands[2]->SetSearchController(&next);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    std::string names = cands.Names(out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.selected) << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, c.holderAfter) << c.what;
  }
}

namespace {

// The searcher of a volume that found one of its structures intact at `intact` (UINT64_MAX: none)
// and keeps structures of its own in the given sector ranges; its allocation map marks nothing
// used, as an older layout's map read from what a later volume wrote over it may.
class StructuresSearcher : public nvk::test::NullSearcher {
 public:
  StructuresSearcher(uint32_t kind, uint64_t intact, std::vector<std::pair<uint64_t, uint64_t>> own)
      : NullSearcher(kind), intact_(intact), own_(std::move(own)) {}
  int SectorInUse(CSearchedPartitionInfo*, uint64_t) override { return 0; }
  int UsesSectorsIn(CSearchedPartitionInfo*, uint64_t, uint64_t) override { return 0; }
  uint64_t IntactStructureSector(CSearchedPartitionInfo*) override { return intact_; }
  int KeepsStructureAt(CSearchedPartitionInfo*, uint64_t sector) override {
    for (auto [a, b] : own_)
      if (a <= sector && sector < b) return 1;
    return 0;
  }

 private:
  uint64_t intact_;
  std::vector<std::pair<uint64_t, uint64_t>> own_;
};

}  // namespace

// An NTFS volume N, its boot sector lost, found from its backup boot sector and its $MFT, formatted
// over an ext2 volume E at the same start whose primary superblock is gone: E, found from a backup
// superblock alone, outweighs N. N's $MFT, checked against its mirror, lies intact where E's
// descriptors place E's own structures, which E's making wrote: E was written over and is refused,
// whatever its map (read from N's bytes) says. Where E kept a confirmation, where N's $MFT lies
// elsewhere, or where N has no such structure, nothing tells which came last, and the weight
// decides as before.
TEST(PartitionEvaluation, AVolumeOfAnotherKindFormattedOverAtItsStartIsRefused) {
  const struct {
    const char* what;
    uint64_t intact;                                 // N's $MFT
    std::vector<std::pair<uint64_t, uint64_t>> own;  // E's structures
    uint64_t ext2Confirmations;
    const char* selected;
    const char* ext2Refusal;
  } cases[] = {
      {"N's $MFT where E's structures belong",
       260,
       {{256, 320}},
       0,
       "N",
       "lies in the accepted ntfs partition at 256 (6144 sectors), an older layout it was "
       "formatted over"},
      {"E confirmed by a copy of its own", 260, {{256, 320}}, 1, "E", ""},
      {"N's $MFT past E's structures", 400, {{256, 320}}, 0, "E", ""},
      {"N without an intact structure", UINT64_MAX, {{256, 320}}, 0, "E", ""},
  };
  for (const auto& c : cases) {
    Candidates cands({{"E", 45, c.ext2Confirmations, 0, 256, 4864, kExtentFromBoot, 256, kFsEXT2},
                      {"N", 40, 0, 0, 256, 6144, kExtentFromStructures, 256, kFsNTFS}});
    StructuresSearcher ext2(kSearcherExt2, UINT64_MAX, c.own), ntfs(kSearcherNTFS, c.intact, {});
    cands[0]->SetSearchController(&ext2);
    cands[1]->SetSearchController(&ntfs);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[0]->refusal, c.ext2Refusal) << c.what;
  }
}

// An empty FAT12 F formatted over an exFAT X at the same start: F's boot sector took X's first
// sector, and X is found from its backup boot sector alone. F's boot sector, read at the first
// sector they share, lies where X's formatting wrote X's own: F came after, and keeps its place
// however much X outweighs it. X's folders, intact and confirmed (F wrote none over them), are an
// older layout's: X is offered beside F, read through F's map, after every other volume (with
// three more volumes, no tree place is left for it). Unconfirmed, X is refused as written over.
// Where X was placed by a boot sector of its own there (confirmed or not: a superblock may share
// that sector with a boot sector it never wrote), where F's intact structure is no boot sector at
// that first sector, or where F has none, the weights decide.
TEST(PartitionEvaluation, AVolumeFoundFromItsBackupUnderAnotherKindsBootSectorIsAnOlderLayout) {
  const struct {
    const char* what;
    uint64_t intact;  // F's boot sector
    uint32_t exfatEvidence;
    uint64_t exfatConfirmations;
    bool crowded;  // three more volumes after them
    const char* selected;
    const char* exfatRefusal;
    bool readThroughF;
  } cases[] = {
      {"F's boot sector at X's first sector", 256, kExtentFromStructures, 2, false, "FX", "", true},
      {"F's boot sector at X's first sector, no tree place left", 256, kExtentFromStructures, 2,
       true, "FCBA", "accepted, but no tree place is left (4 at most)", true},
      {"X unconfirmed", 256, kExtentFromStructures, 0, false, "F",
       "lies in the accepted fat12 partition at 256 (1024 sectors), an older layout it was "
       "formatted over",
       false},
      {"X placed by its own boot sector", 256, kExtentFromBoot, 2, false, "X", "", false},
      // Lighter than F now, X loses by weight, not as an older layout.
      {"X placed by its own boot sector, unconfirmed", 256, kExtentFromBoot, 0, false, "F",
       "overlaps the accepted fat12 partition at 256 (1024 sectors)", false},
      {"F's intact structure past X's first sector", 257, kExtentFromStructures, 2, false, "X", "",
       false},
      {"F without an intact structure", UINT64_MAX, kExtentFromStructures, 2, false, "X", "",
       false},
  };
  for (const auto& c : cases) {
    std::vector<Spec> specs = {
        {"X", 90, c.exfatConfirmations, 0, 256, 4096, c.exfatEvidence, 768, kFsEXFAT},
        {"F", 100, 0, 0, 256, 1024, kExtentFromBoot, 263, kFsFAT12}};
    if (c.crowded) {
      for (const auto& [name, start] : {std::pair{"A", 8192}, {"B", 16384}, {"C", 24576}})
        specs.push_back({name, 100, 1, 0, static_cast<uint64_t>(start), 4096, kExtentFromBoot,
                         static_cast<uint64_t>(start) + 8, kFsFAT16});
    }
    Candidates cands(specs);
    StructuresSearcher exfat(kSearcherExFat, UINT64_MAX, {{256, 280}, {384, 386}}),
        fat(kSearcherFAT, c.intact, {});
    cands[0]->SetSearchController(&exfat);
    cands[1]->SetSearchController(&fat);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[0]->refusal, c.exfatRefusal) << c.what;
    EXPECT_EQ(cands[0]->pLiesIn, c.readThroughF ? cands[1] : nullptr) << c.what;
    EXPECT_EQ(cands[1]->bAccepted == 1, std::string(c.selected).find('F') != std::string::npos)
        << c.what;
  }
}

namespace {

// The searcher of a volume that keeps structures of its own in `own` (KeepsStructureAt), before
// its clusters in `head` (UsedRunsIn answers those with them), files in `files` (SectorInUse),
// an intact structure at `intact`, and copies of its structures found at `copies`.
class HeadSearcher : public nvk::test::NullSearcher {
 public:
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  HeadSearcher(uint32_t kind, uint64_t intact, Ranges own, Ranges head, Ranges files,
               std::vector<uint64_t> copies)
      : NullSearcher(kind),
        intact_(intact),
        own_(std::move(own)),
        head_(std::move(head)),
        files_(std::move(files)),
        copies_(std::move(copies)) {}
  int SectorInUse(CSearchedPartitionInfo*, uint64_t sector) override {
    if (In(head_, sector)) return -1;  // before its clusters
    return In(files_, sector) ? 1 : 0;
  }
  int UsesSectorsIn(CSearchedPartitionInfo*, uint64_t, uint64_t) override { return 0; }
  int UsedRunsIn(CSearchedPartitionInfo*, uint64_t first, uint64_t end, size_t,
                 std::vector<std::pair<uint64_t, uint64_t>>* runs) override {
    Ranges all = head_;
    all.insert(all.end(), files_.begin(), files_.end());
    std::sort(all.begin(), all.end());
    for (auto [a, b] : all)
      if (a < end && first < b) runs->emplace_back(std::max(a, first), std::min(b, end));
    return 1;
  }
  uint64_t IntactStructureSector(CSearchedPartitionInfo*) override { return intact_; }
  int KeepsStructureAt(CSearchedPartitionInfo*, uint64_t sector) override {
    return In(own_, sector) ? 1 : 0;
  }
  std::vector<uint64_t> CopiesSeen(CSearchedPartitionInfo*) override { return copies_; }

 private:
  static bool In(const Ranges& ranges, uint64_t sector) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const auto& r) { return r.first <= sector && sector < r.second; });
  }
  uint64_t intact_;
  Ranges own_, head_, files_;
  std::vector<uint64_t> copies_;
};

}  // namespace

// A FAT16 F formatted over an ext3 E of 1 KiB blocks at the same start, 512-byte sectors: F's
// boot sector takes E's boot block, and F's FATs right after it take E's superblock at byte 1024;
// E, found from a backup superblock alone, outweighs F and states a length of its own. E's first
// superblock gone from sectors F's own structures fill, with F's boot sector intact beside them,
// E was there first: formatted last, it would keep that superblock. E, confirmed by its folders,
// is offered beside F, read through F's map. Where E's first superblock was found, where F's
// structures stop short of it, or where F's cluster lies there (a file may have written it since
// E was made), nothing tells which came last, and the weights decide as before.
TEST(PartitionEvaluation, AVolumeWhoseFirstSuperblockLiesUnderAnotherKindsFatsIsAnOlderLayout) {
  using Ranges = HeadSearcher::Ranges;
  const struct {
    const char* what;
    std::vector<uint64_t> copies;  // E's superblocks found
    Ranges head;                   // F's boot sector and FATs
    Ranges files;                  // F's used clusters
    const char* selected;
    bool readThroughF;
  } cases[] = {
      {"E's first superblock under F's FATs", {16640}, {{256, 300}}, {}, "FE", true},
      {"E's first superblock found", {258, 16640}, {{256, 300}}, {}, "E", false},
      {"F's structures stop short of it", {16640}, {{256, 257}}, {}, "E", false},
      {"F's used cluster over it", {16640}, {{256, 257}}, {{257, 300}}, "E", false},
  };
  for (const auto& c : cases) {
    Candidates cands({{"E", 90, 2, 0, 256, 34816, kExtentFromBoot, 256, kFsEXT3},
                      {"F", 60, 1, 0, 256, 28160, kExtentFromBoot, 400, kFsFAT16}});
    // E's superblock and descriptors at byte 1024 on; its second group's copy at 16640.
    HeadSearcher ext3(kSearcherExt2, UINT64_MAX, {{258, 262}, {16640, 16644}}, {}, {}, c.copies),
        fat(kSearcherFAT, 256, {{256, 400}}, c.head, c.files, {});
    cands[0]->SetSearchController(&ext3);
    cands[1]->SetSearchController(&fat);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[0]->pLiesIn, c.readThroughF ? cands[1] : nullptr) << c.what;
  }
}

namespace {

// The searcher of a volume whose allocation map marks the given sector ranges used, and cannot
// tell from `unknownFrom` on; it counts the questions.
class MappedSearcher : public nvk::test::NullSearcher {
 public:
  MappedSearcher(std::vector<std::pair<uint64_t, uint64_t>> used, uint64_t unknownFrom)
      : NullSearcher(kSearcherFAT), used_(std::move(used)), unknownFrom_(unknownFrom) {}
  int UsesSectorsIn(CSearchedPartitionInfo*, uint64_t first, uint64_t end) override {
    ++questions;
    if (end > unknownFrom_) return -1;
    for (auto [a, b] : used_)
      if (a < end && first < b) return 1;
    return 0;
  }
  int UsedRunsIn(CSearchedPartitionInfo*, uint64_t first, uint64_t end, size_t maxRuns,
                 std::vector<std::pair<uint64_t, uint64_t>>* runs) override {
    if (end > unknownFrom_) return -1;
    std::vector<std::pair<uint64_t, uint64_t>> in;
    for (auto [a, b] : used_)
      if (a < end && first < b) in.emplace_back(std::max(a, first), std::min(b, end));
    std::sort(in.begin(), in.end());
    if (in.size() > maxRuns) return -1;
    runs->insert(runs->end(), in.begin(), in.end());
    return 1;
  }
  uint32_t questions = 0;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> used_;
  uint64_t unknownFrom_;
};

}  // namespace

// A volume formatted larger than its partition, cut where the next volume begins: its clusters
// past the cut are free where the next volume's map says so, inside that volume's cluster area;
// its boot structures, clusters it uses and sectors its searcher cannot tell about are not.
TEST(PartitionEvaluation, ClustersPastACutAreFreeWhereTheNextVolumeLeavesThem) {
  // H: 8 sectors a cluster, claiming 10000 sectors; N begins at 9000, its clusters at 9064.
  Candidates cands({{"H", 50, 1, 0, 0, 10000, kExtentFromBoot, 0},
                    {"N", 100, 1, 0, 9000, 5000, kExtentFromBoot, 9064}});
  cands[0]->dwSectorsPerCluster = 8;
  MappedSearcher next({{9200, 9201}, {9600, 9700}}, 9960);
  cands[1]->SetSearchController(&next);
  CEvaluation e;
  e.SetDiskInfo(kDevice, 1);
  cands.AddTo(e);
  std::vector<CSearchedPartitionInfo*> out;
  e.GetSelected(&out);
  ASSERT_EQ(cands[0]->u64TotalSectors, 9000u);
  ASSERT_EQ(cands.NameOf(cands[0]->pCutBy), "N");

  CPastCutClusters past(cands[0]);
  EXPECT_EQ(past.CutClusters(), 1125u);
  EXPECT_EQ(past.ClaimedClusters(), 1250u);
  std::vector<std::pair<uint64_t, bool>> pieces;
  past.Split(1125, 125, [&](uint64_t n, bool free) { pieces.emplace_back(n, free); });
  const std::vector<std::pair<uint64_t, bool>> want = {
      {8, false},   // 9000..9063: before N's clusters
      {17, true},   // 9064..9199
      {1, false},   // 9200: used
      {49, true},   // 9208..9599
      {13, false},  // 9600..9703: used
      {32, true},   // 9704..9959
      {5, false}};  // 9960..9999: N's searcher cannot tell
  EXPECT_EQ(pieces, want);
  EXPECT_LT(next.questions, 125u);

  // An accepted cutter only: one that got no place of its own tells nothing of what is in use.
  cands[1]->bAccepted = 0;
  EXPECT_EQ(CPastCutClusters(cands[1]).CutClusters(), 0u);
  EXPECT_EQ(CPastCutClusters(cands[0]).CutClusters(), 0u);
  EXPECT_EQ(CPastCutClusters(nullptr).CutClusters(), 0u);
}

// Clusters of a candidate that lie inside another accepted volume are free where that volume's
// map says so, inside its cluster area. That area begins at the cluster origin of a FAT-like
// volume, but an ext volume counts its blocks from its first sector (its u64StartSector is
// where its superblock was found): only its first 4 KiB hold nothing to ask about.
TEST(PartitionEvaluation, ClustersInsideAnotherVolumeAreFreeWhereItLeavesThem) {
  struct Case {
    const char* what;
    uint32_t type;        // of the volume the clusters lie in
    uint64_t foundAt;     // its u64StartSector
    uint64_t first, end;  // the candidate's clusters inside it
    std::vector<std::pair<uint64_t, bool>> want;
  };
  // V begins at 2000 and holds 4000 sectors, sectors 2400..2415 used; the candidate's cluster 0
  // lies at 2000, 8 sectors a cluster.
  const std::vector<Case> cases = {
      {"ext: blocks from its first sector",
       kFsEXT2,
       2000 * 8 + 2,
       0,
       100,
       {{1, false}, {49, true}, {2, false}, {48, true}}},
      {"FAT-like: clusters from its cluster origin",
       kFsFAT16,
       2096,
       0,
       100,
       {{12, false}, {38, true}, {2, false}, {48, true}}},
      {"past its end: nothing free", kFsEXT2, 2000, 490, 510, {{10, true}, {10, false}}},
  };
  for (const Case& c : cases) {
    Candidates cands({{"V", 100, 1, 0, 2000, 4000, kExtentFromBoot, c.foundAt}});
    cands[0]->dwFileSystemType = c.type;
    cands[0]->bAccepted = 1;
    MappedSearcher map({{2400, 2416}}, UINT64_MAX);
    cands[0]->SetSearchController(&map);
    CPastCutClusters inside(cands[0], 2000, 8, c.first, c.end);
    EXPECT_EQ(inside.CutClusters(), c.first) << c.what;
    EXPECT_EQ(inside.ClaimedClusters(), c.end) << c.what;
    std::vector<std::pair<uint64_t, bool>> pieces;
    inside.Split(c.first, c.end - c.first,
                 [&](uint64_t n, bool free) { pieces.emplace_back(n, free); });
    EXPECT_EQ(pieces, c.want) << c.what;
    // Only an accepted volume's map tells what is in use now.
    cands[0]->bAccepted = 0;
    EXPECT_EQ(CPastCutClusters(cands[0], 2000, 8, c.first, c.end).ClaimedClusters(), 0u) << c.what;
  }
}

// A file's runs past the cut: its clusters the next volume leaves free are read as past-cut runs,
// the others have no place, nor do those past the claim; runs below the cut stay as they are.
TEST(PartitionEvaluation, RunsPastACutAreLaidOutByTheNextVolumesMap) {
  // The volumes of the test above: H cut at cluster 1125, claiming 1250; of the clusters past the
  // cut, N leaves 1133..1149, 1151..1199 and 1213..1244 free.
  Candidates cands({{"H", 50, 1, 0, 0, 10000, kExtentFromBoot, 0},
                    {"N", 100, 1, 0, 9000, 5000, kExtentFromBoot, 9064}});
  cands[0]->dwSectorsPerCluster = 8;
  MappedSearcher next({{9200, 9201}, {9600, 9700}}, 9960);
  cands[1]->SetSearchController(&next);
  CEvaluation e;
  e.SetDiskInfo(kDevice, 1);
  cands.AddTo(e);
  std::vector<CSearchedPartitionInfo*> out;
  e.GetSelected(&out);
  ASSERT_EQ(cands.NameOf(cands[0]->pCutBy), "N");

  using Runs = std::vector<std::pair<int64_t, int64_t>>;
  constexpr int64_t U = kRunUnknownPlace;
  const auto P = [](int64_t cluster) { return PastCutRunStart(cluster); };
  const struct {
    const char* what;
    Runs in;
    Runs want;  // empty: the list is left as it is
  } cases[] = {
      {"below the cut", {{100, 10}, {1000, 125}}, {}},
      {"across the cut, into N's boot clusters and past them",
       {{1120, 20}},
       {{1120, 5}, {U, 8}, {P(1133), 7}}},
      {"over a cluster N uses", {{1140, 15}}, {{P(1140), 10}, {U, 1}, {P(1151), 4}}},
      {"past the claim", {{1240, 20}}, {{P(1240), 5}, {U, 5}, {U, 10}}},
      {"stretches without a place and runs below the cut kept",
       {{U, 3}, {1000, 2}, {1160, 2}, {5, 1}},
       {{U, 3}, {1000, 2}, {P(1160), 2}, {5, 1}}},
  };
  for (const auto& c : cases) {
    CPastCutClusters past(cands[0]);
    CFATDataRunList in;
    for (const auto& [start, length] : c.in) in.AddRun(CDataRun{start, length});
    const std::unique_ptr<CFATDataRunList> laid = past.PlaceRuns<CFATDataRunList>(&in);
    Runs got;
    if (laid)
      for (CDataRun* r = laid->GetFirstRun(); r != nullptr; r = laid->GetNextRun())
        got.emplace_back(r->start, r->length);
    EXPECT_EQ(got, c.want) << c.what;
  }
  EXPECT_EQ(CPastCutClusters(nullptr).PlaceRuns<CFATDataRunList>(nullptr), nullptr);
}

// An older layout's volume O begins in the free clusters of the current volume H and reaches past
// H's end over the next current volume N; O's own map has N in its free clusters with O's data
// past it, and H's structures size H for its whole claim. The searchers' answers alone cannot
// tell O from the next partition after a volume formatted larger than its own: O ends H's claim.
// A partition table listing H and N, not O, says which layout is current: O's claim ends at N,
// O then lies wholly inside H, and H is kept whole.
TEST(PartitionEvaluation, AnUnlistedVolumesClaimEndsAtAListedPartition) {
  const struct {
    const char* what;
    std::vector<SectorExtent> listed;
    uint64_t holderAfter;
    uint64_t remnantAfter;
    const char* selected;
  } cases[] = {
      {"no table", {}, 8000, 6000, "HON"},
      {"the table lists H and N", {{0, 10000}, {10000, 5000}}, 10000, 2000, "HNO"},
      // Where the table lists O, H is what it does not list: H's claim ends at O, O's at nothing
      // its own map keeps.
      {"the table lists O and N", {{8000, 6000}, {10000, 5000}}, 8000, 6000, "HON"},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 150, 1, 0, 0, 10000, kExtentFromBoot, 64},
                      {"O", 50, 0, 0, 8000, 6000, kExtentFromBoot, 8064},
                      {"N", 100, 1, 0, 10000, 5000, kExtentFromBoot, 10064}});
    // H: nothing used past O or inside it, sized for its claim; O: N in its free clusters, its
    // own data past N's start.
    UsedSectorsSearcher holder(0, 0, 0, 10000, 1);
    UsedSectorsSearcher remnant(0, 1, 0, 14000, 1);
    cands[0]->SetSearchController(&holder);
    cands[1]->SetSearchController(&remnant);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    e.SetListedPartitions(c.listed);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands[0]->u64TotalSectors, c.holderAfter) << c.what;
    EXPECT_EQ(cands[1]->u64TotalSectors, c.remnantAfter) << c.what;
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
  }
}

// An older layout's volume O beginning in the free clusters of the listed volume H, its claim
// ended at the next listed volume N: H may have written into O's range and freed it again, so O's
// clusters inside H are read only where H's map leaves them free, and count missing all the
// same; those H uses have no place. A volume image H kept or deleted ends inside H: its clusters
// stay its own. Where N rests on structures other than a boot sector (its boot sector lost), O's
// claim does not end at N by itself: offered beside H, it is ended there all the same, so that its
// clusters inside N are read through N's map and never as O's own.
TEST(PartitionEvaluation, AnOlderLayoutInsideAListedVolumeIsReadThroughItsMap) {
  const struct {
    const char* what;
    std::vector<SectorExtent> listed;
    uint64_t innerSectors;  // O begins at 8000
    uint32_t nextEvidence;
    const char* selected;
    bool readThrough;
    uint64_t innerAfter;
    const char* cutBy;
  } cases[] = {
      {"reaching past H, which the table lists",
       {{0, 10000}, {10000, 5000}},
       6000,
       kExtentFromBoot,
       "HNO",
       true,
       2000,
       "N"},
      {"reaching past H into N without its boot sector",
       {{0, 10000}, {10000, 5000}},
       6000,
       kExtentFromStructures,
       "HNO",
       true,
       2000,
       "N"},
      {"reaching past H, no table", {}, 6000, kExtentFromBoot, "HON", false, 6000, "?"},
      {"ending inside H",
       {{0, 10000}, {10000, 5000}},
       1000,
       kExtentFromBoot,
       "HNO",
       false,
       1000,
       "?"},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 150, 1, 0, 0, 10000, kExtentFromBoot, 64},
                      {"O", 50, 0, 0, 8000, c.innerSectors, kExtentFromBoot, 8064},
                      {"N", 100, 1, 0, 10000, 5000, c.nextEvidence, 10064}});
    cands[1]->dwSectorsPerCluster = 8;
    UsedSectorsSearcher holder(0, 0, 0, 10000, 1);
    UsedSectorsSearcher remnant(0, 1, 0, 14000, 1);
    cands[0]->SetSearchController(&holder);
    cands[1]->SetSearchController(&remnant);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    e.SetListedPartitions(c.listed);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[1]->pLiesIn, c.readThrough ? cands[0] : nullptr) << c.what;
    EXPECT_EQ(cands[1]->u64TotalSectors, c.innerAfter) << c.what;
    EXPECT_EQ(cands.NameOf(cands[1]->pCutBy), c.cutBy) << c.what;

    // H's map: O's clusters 4 and 5 (sectors 8096..8111) used. O's clusters 0..241 lie in H.
    MappedSearcher map({{8100, 8108}}, UINT64_MAX);
    cands[0]->SetSearchController(&map);
    CPastCutClusters past(cands[1]);
    EXPECT_EQ(past.FrontClusters(), c.readThrough ? 242u : 0u) << c.what;
    CFATDataRunList in;
    in.AddRun(CDataRun{2, 10});
    in.AddRun(CDataRun{kRunUnknownPlace, 1});
    in.AddRun(CDataRun{240, 4});
    using Runs = std::vector<std::pair<int64_t, int64_t>>;
    constexpr int64_t U = kRunUnknownPlace;
    const auto P = [](int64_t cluster) { return PastCutRunStart(cluster); };
    // Otherwise the list is left as it is (N, whose map is not known here, keeps nothing past
    // O's cut either).
    const Runs want =
        c.readThrough ? Runs{{P(2), 2}, {U, 2}, {P(6), 6}, {U, 1}, {P(240), 2}, {U, 2}} : Runs{};
    const std::unique_ptr<CFATDataRunList> laid = past.PlaceRuns<CFATDataRunList>(&in);
    Runs got;
    if (laid)
      for (CDataRun* r = laid->GetFirstRun(); r != nullptr; r = laid->GetNextRun())
        got.emplace_back(r->start, r->length);
    EXPECT_EQ(got, want) << c.what;
  }
}

// A volume S whose boot sector is lost (its FAT copies found it) begins inside the accepted claim
// of H and reaches past its end with clusters its own map uses: the next partition after a volume
// formatted larger than its own, or an older layout H was formatted over. It cannot end H's claim,
// and nothing tells which of the two it is: it is offered beside H, its sectors inside H read as
// its own where H's map leaves them all free, and through H's map where it does not. So is one
// whose map uses clusters only inside H, where H's map leaves them all free (its length past H
// only as far as its FAT could count). One whose map says nothing of its own, folder records
// alone, or a searcher that says nothing of the extent still lose to H.
TEST(PartitionEvaluation, AVolumeReachingPastAClaimItCannotEndIsOfferedBeside) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  const struct {
    const char* what;
    uint32_t evidence;
    Ranges holderUses;
    Ranges ownUses;
    const char* selected;
    bool beside;
    bool readThrough;
  } cases[] = {
      {"its FAT copies, H's map free where they meet",
       kExtentFromStructures,
       {{0, 2000}},
       {{9000, 9100}, {12000, 12100}},
       "HS",
       true,
       false},
      {"its FAT copies, H using a cluster where they meet",
       kExtentFromStructures,
       {{0, 2000}, {9500, 9508}},
       {{9000, 9100}, {12000, 12100}},
       "HS",
       true,
       true},
      {"its map using clusters only inside H's free ones",
       kExtentFromStructures,
       {{0, 2000}},
       {{9000, 9100}},
       "HS",
       true,
       false},
      {"its map using clusters only inside H, which uses one there",
       kExtentFromStructures,
       {{0, 2000}, {9500, 9508}},
       {{9000, 9100}},
       "H",
       false,
       false},
      {"its map using nothing", kExtentFromStructures, {{0, 2000}}, {}, "H", false, false},
      {"folder records alone", kExtentGuessed, {{0, 2000}}, {{12000, 12100}}, "H", false, false},
      {"nothing said", kExtentUnknown, {{0, 2000}}, {{12000, 12100}}, "H", false, false},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 150, 1, 0, 0, 10000, kExtentFromBoot, 64},
                      {"S", 60, 0, 0, 8000, 6000, c.evidence, 9000}});
    MappedSearcher map(c.holderUses, UINT64_MAX);
    MappedSearcher own(c.ownUses, UINT64_MAX);
    cands[0]->SetSearchController(&map);
    cands[1]->SetSearchController(&own);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, 10000u) << c.what;
    EXPECT_EQ(cands[1]->pLiesIn, c.readThrough ? cands[0] : nullptr) << c.what;
    EXPECT_EQ(cands[1]->refusal,
              c.beside ? "" : "overlaps the accepted partition of type 8 at 0 (10000 sectors)")
        << c.what;
  }
}

// A volume O found without its boot sector (its backup's copy, its FAT copies) inside the claim
// of H, which its boot sector states: O cannot end that claim, and scoring higher (more copies
// confirm it) it must not take H's place either. Beginning in a cluster H's map leaves free, H
// using sectors past it, it is an older layout in H's range whose first sector was written over
// since: H is placed whole, and O beside it, read through H's map (its files partial), though H
// uses sectors inside it too. Where H's map does not place O so, the other rules decide as they
// did: the score, or the table listing O where it does not list H.
TEST(PartitionEvaluation, AVolumeWithoutItsBootSectorInAFreeClusterOfAClaimIsReadThroughIt) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithSectors : public MappedSearcher {
   public:
    using MappedSearcher::MappedSearcher;
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
  };
  const struct {
    const char* what;
    Ranges holderUses;
    std::vector<SectorExtent> listed;
    uint64_t innerSectors;  // O begins at 3000
    const char* selected;
    bool readThrough;
  } cases[] = {
      {"free at its start, used past it", {{0, 2000}, {9000, 9100}}, {}, 2000, "HO", true},
      {"free at its start, used inside it and past it",
       {{0, 2000}, {4000, 4100}, {9000, 9100}},
       {},
       2000,
       "HO",
       true},
      {"the table lists H alone", {{0, 2000}, {9000, 9100}}, {{0, 10000}}, 2000, "HO", true},
      {"used at its start", {{0, 2000}, {3000, 3008}, {9000, 9100}}, {}, 2000, "O", false},
      {"nothing used past it", {{0, 2000}}, {}, 2000, "O", false},
      {"the table lists O and not H", {{0, 2000}, {9000, 9100}}, {{3000, 2000}}, 2000, "O", false},
      {"reaching past H's claim", {{0, 2000}, {9000, 9100}}, {}, 8000, "O", false},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 100, 1, 0, 0, 10000, kExtentFromBoot, 64},
                      {"O", 90, 2, 0, 3000, c.innerSectors, kExtentFromStructures, 3100}});
    cands[1]->dwSectorsPerCluster = 8;
    MapWithSectors map(c.holderUses, UINT64_MAX);
    cands[0]->SetSearchController(&map);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    e.SetListedPartitions(c.listed);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, 10000u) << c.what;
    EXPECT_EQ(cands[1]->pLiesIn, c.readThrough ? cands[0] : nullptr) << c.what;
    if (!c.readThrough) continue;
    // Every cluster of O lies in H: each is read only where H leaves it free, and counted missing.
    CPastCutClusters past(cands[1]);
    EXPECT_EQ(past.FrontClusters(), (10000u - 3100u + 7u) / 8u) << c.what;
  }
}

// A volume S, its boot sector intact, begins in a cluster H's map leaves free and reaches past
// H's end; its own claim was ended by the boot sector of N, at or past H's end. Were S the
// current layout, H and S would both be formatted larger than their partitions; taken for an
// older layout, H and N stand as their boot sectors say. With H using sectors past S's start
// (its data there now), or H's own structures sized for its whole claim, S is that older layout,
// whatever the scores: H is placed whole, and S beside it, read through H's map. Where S is the
// next partition after a shrunk H (nothing ended its claim, or no boot sector of a volume did),
// where nothing of H's holds its claim past S's start, where H's used clusters hold S's first
// sector, or where the table lists S and not H, S ends H's claim as before.
TEST(PartitionEvaluation, AnOlderVolumeStraddlingAClaimsEndAndTheNextVolumesStartEndsNothing) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithSectors : public MappedSearcher {
   public:
    MapWithSectors(Ranges used, int sized)
        : MappedSearcher(std::move(used), UINT64_MAX), sized_(sized) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    int ConfirmsExtent(CSearchedPartitionInfo*) override { return sized_; }

   private:
    int sized_;
  };
  constexpr const char* kCut =
      "claim of 10000 sectors ended at 8000 by the partition of type 8 at 8000 (";
  const struct {
    const char* what;
    Ranges holderUses;
    uint64_t nextStart;  // S claims 8000 .. 14000
    uint32_t nextEvidence;
    std::vector<SectorExtent> listed;
    const char* selected;
    bool whole;
    int sized = -1;  // whether H's FAT, bitmap or descriptors are sized for its claim
  } cases[] = {
      {"N at H's end", {{0, 2000}, {9000, 9100}}, 10000, kExtentFromBoot, {}, "HNS", true},
      {"N past H's end", {{0, 2000}, {9000, 9100}}, 11000, kExtentFromBoot, {}, "HNS", true},
      {"H using nothing past S's start", {{0, 2000}}, 10000, kExtentFromBoot, {}, "HNS", false},
      {"H using nothing past S's start, its structures sized for its claim",
       {{0, 2000}},
       11000,
       kExtentFromBoot,
       {},
       "HNS",
       true,
       1},
      {"H using nothing past S's start, its structures sized for less",
       {{0, 2000}},
       11000,
       kExtentFromBoot,
       {},
       "HNS",
       false,
       0},
      {"S's first sector in H's used clusters",
       {{0, 2000}, {7990, 8010}, {9000, 9100}},
       10000,
       kExtentFromBoot,
       {},
       "HNS",
       false},
      {"N beyond S's end: S the next partition",
       {{0, 2000}, {9000, 9100}},
       14000,
       kExtentFromBoot,
       {},
       "HNS",
       false},
      {"N without its boot sector",
       {{0, 2000}, {9000, 9100}},
       11000,
       kExtentFromStructures,
       {},
       "HS",
       false},
      {"the table lists S and not H",
       {{0, 2000}, {9000, 9100}},
       10000,
       kExtentFromBoot,
       {{8000, 2000}},
       "HNS",
       false},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 150, 1, 0, 0, 10000, kExtentFromBoot, 64},
                      {"S", 100, 2, 0, 8000, 6000, kExtentFromBoot, 8064},
                      {"N", 100, 1, 0, c.nextStart, 5000, c.nextEvidence, c.nextStart + 64}});
    cands[1]->dwSectorsPerCluster = 8;
    MapWithSectors map(c.holderUses, c.sized);
    cands[0]->SetSearchController(&map);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    e.SetListedPartitions(c.listed);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, c.whole ? 10000u : 8000u) << c.what;
    EXPECT_EQ(cands[0]->cut.rfind(kCut, 0) == 0, !c.whole) << c.what << ": " << cands[0]->cut;
    EXPECT_EQ(cands[1]->pLiesIn, c.whole ? cands[0] : nullptr) << c.what;
    if (!c.whole) continue;
    // S, ended at N, keeps N's clusters out; its sectors inside H are read where H leaves them
    // free.
    EXPECT_EQ(cands[1]->u64TotalSectors, c.nextStart - 8000) << c.what;
    CPastCutClusters past(cands[1]);
    EXPECT_EQ(past.FrontClusters(), (10000u - 8064u) / 8u) << c.what;
  }
}

// The same older volume S, its boot sector intact in a cluster H's map leaves free, but keeping
// the copy of its boot sector at its claim's end (an NTFS's) in N's free clusters: the copy holds
// S's claim across N's start, so N, reaching past S's end, was taken for an older layout inside
// S, S then cut H short and N lost its place. Where H's claim, stated by its boot sector, ends at
// N's start or short of it by less than the 1 MiB partitions are aligned to, H using sectors past
// S's start or sized for its whole claim, and S keeping nothing past N's start but that copy, S
// straddles both: N ends its claim, H is placed whole and S beside it, read through H's map.
// So it does where S keeps data past N's start in clusters N's map leaves free, N keeping all it
// uses inside S's claim in clusters S's map leaves free: read as the older layout, every volume
// is offered and loses nothing, where the other reading would lose N.
// Where S's data past N's start lies in N's used clusters, N uses sectors S marks used, either
// map cannot list what it uses, the copy lies in N's used clusters (written after N), H's claim
// ends further short of N, nothing of H's holds it across S's start, S's first sector lies in
// H's used clusters, the table lists S alone, or N rests on no boot sector of its own (and uses
// nothing S claims), S ends H's claim as before.
TEST(PartitionEvaluation, AnOlderVolumeClashingWithNothingPastTheNextVolumesStartEndsAtIt) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithSectors : public MappedSearcher {
   public:
    MapWithSectors(Ranges used, int sized, bool listsRuns = true)
        : MappedSearcher(std::move(used), UINT64_MAX), sized_(sized), listsRuns_(listsRuns) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    int ConfirmsExtent(CSearchedPartitionInfo*) override { return sized_; }
    int UsedRunsIn(CSearchedPartitionInfo* p, uint64_t first, uint64_t end, size_t maxRuns,
                   std::vector<std::pair<uint64_t, uint64_t>>* runs) override {
      return listsRuns_ ? MappedSearcher::UsedRunsIn(p, first, end, maxRuns, runs) : -1;
    }

   private:
    int sized_;
    bool listsRuns_;
  };
  // H begins at 0; S claims 6000 .. 14000, its boot sector's copy at 13999; N claims 20000
  // sectors. Each case says what differs from S straddling H's end and N's start.
  struct Case {
    const char* what;
    const char* selected;
    bool straddles;
    uint64_t holderSectors = 10000;
    Ranges holderUses = {{0, 2000}};
    int sized = 1;  // whether H's FAT, bitmap or descriptors are sized for its claim
    Ranges olderUses = {{6000, 6100}, {13999, 14000}};
    uint32_t nextEvidence = kExtentFromBoot;
    Ranges nextUses = {{10000, 10500}};
    std::vector<SectorExtent> listed = {};
    bool olderListsRuns = true;
    bool nextListsRuns = true;
  };
  // S's data past N's start (an NTFS's $MFTMirr, $LogFile and files in the middle of the volume).
  const Ranges olderKeepingData = {{6000, 6100}, {12000, 12100}, {13999, 14000}};
  const Case cases[] = {
      {.what = "H's claim ending at N's start", .selected = "HNS", .straddles = true},
      {.what = "H's claim ending short of N by less than 1 MiB",
       .selected = "HNS",
       .straddles = true,
       .holderSectors = 9000},
      {.what = "H using sectors past S's start, sized for less",
       .selected = "HNS",
       .straddles = true,
       .holderUses = {{0, 2000}, {8000, 8100}},
       .sized = 0},
      {.what = "S keeping data past N's start in N's free clusters",
       .selected = "HNS",
       .straddles = true,
       .olderUses = olderKeepingData},
      {.what = "S keeping data past N's start in N's free clusters, N using sectors around it",
       .selected = "HNS",
       .straddles = true,
       .olderUses = olderKeepingData,
       .nextUses = {{10000, 10500}, {11000, 12000}, {12100, 13000}}},
      {.what = "S's data past N's start in N's used clusters",
       .selected = "HS",
       .straddles = false,
       .olderUses = olderKeepingData,
       .nextUses = {{10000, 10500}, {12050, 12060}}},
      {.what = "N using sectors inside S's claim that S marks used",
       .selected = "HS",
       .straddles = false,
       .olderUses = {{6000, 6100}, {10400, 10600}, {12000, 12100}, {13999, 14000}}},
      {.what = "S's map not listing what it uses past N's start",
       .selected = "HS",
       .straddles = false,
       .olderUses = olderKeepingData,
       .olderListsRuns = false},
      {.what = "N's map not listing what it uses inside S's claim",
       .selected = "HS",
       .straddles = false,
       .olderUses = olderKeepingData,
       .nextListsRuns = false},
      {.what = "S's boot sector copy in N's used clusters",
       .selected = "HS",
       .straddles = false,
       .nextUses = {{10000, 10500}, {13990, 14010}}},
      {.what = "H's claim ending 1 MiB or more short of N",
       .selected = "HS",
       .straddles = false,
       .holderSectors = 7000},
      {.what = "nothing of H's past S's start, sized for less",
       .selected = "HS",
       .straddles = false,
       .sized = 0},
      {.what = "S's first sector in H's used clusters",
       .selected = "HS",
       .straddles = false,
       .holderUses = {{0, 2000}, {5990, 6010}}},
      {.what = "the table lists S alone",
       .selected = "HS",
       .straddles = false,
       .listed = {{6000, 8000}}},
      {.what = "N without its boot sector, using nothing S claims",
       .selected = "HS",
       .straddles = false,
       .nextEvidence = kExtentFromStructures,
       .nextUses = {}},
      // Rebuilt right at H's end and in use inside S's claim, N still shows S straddling both
      // (see the test after this one).
      {.what = "N without its boot sector, rebuilt at H's end, using sectors S claims",
       .selected = "HNS",
       .straddles = true,
       .nextEvidence = kExtentFromStructures},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 150, 1, 0, 0, c.holderSectors, kExtentFromBoot, 64},
                      {"S", 100, 1, 0, 6000, 8000, kExtentFromBoot, 6064},
                      {"N", 100, 1, 0, 10000, 20000, c.nextEvidence, 10064}});
    cands[1]->dwSectorsPerCluster = 8;
    MapWithSectors holder(c.holderUses, c.sized);
    MapWithSectors older(c.olderUses, 1, c.olderListsRuns);
    MapWithSectors next(c.nextUses, 1, c.nextListsRuns);
    cands[0]->SetSearchController(&holder);
    cands[1]->SetSearchController(&older);
    cands[2]->SetSearchController(&next);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    e.SetListedPartitions(c.listed);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, c.straddles ? c.holderSectors : 6000u) << c.what;
    EXPECT_EQ(cands[1]->pLiesIn, c.straddles ? cands[0] : nullptr) << c.what;
    if (!c.straddles) continue;
    // N is whole and ends S's claim; S's sectors inside H are read where H leaves them free.
    EXPECT_EQ(cands[2]->u64TotalSectors, 20000u) << c.what;
    EXPECT_TRUE(cands[2]->cut.empty()) << c.what << ": " << cands[2]->cut;
    EXPECT_EQ(cands[1]->u64TotalSectors, 4000u) << c.what;
    EXPECT_EQ(cands.NameOf(cands[1]->pCutBy), "N") << c.what;
    CPastCutClusters past(cands[1]);
    EXPECT_EQ(past.FrontClusters(), (c.holderSectors - 6064u) / 8u) << c.what;
  }
}

// The same older volume S, keeping data past N's start in clusters N's map marks used: the two
// maps clash, one volume wrote over the other, and nothing of S's or N's tells which. S begins
// where the claim of an ext3 W ends, as W's superblock states, and W was found written over at
// its start: a FAT F formatted there keeps its boot sector and FATs where W's first superblock
// belonged, W found from a backup alone. S, W's neighbour just as W's own structures state, is of
// W's layout, the older one: N wrote over it, and S straddles H's end and N's start. Where W's
// first superblock was found (nothing tells W written over), or where W's claim ends 1 MiB or
// more before S's start (no neighbour of S), S ends H's claim as before.
TEST(PartitionEvaluation,
     TheNeighbourOfAVolumeWrittenOverAtItsStartStraddlesTheVolumeItClashesWith) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithSectors : public MappedSearcher {
   public:
    explicit MapWithSectors(Ranges used) : MappedSearcher(std::move(used), UINT64_MAX) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    int ConfirmsExtent(CSearchedPartitionInfo*) override { return 1; }
  };
  const struct {
    const char* what;
    std::vector<uint64_t> copies;  // W's superblocks found
    uint64_t olderSectors;         // W's claim
    bool straddles;
  } cases[] = {
      {"W written over, ending at S's start", {3000}, 6000, true},
      {"W's first superblock found", {2, 3000}, 6000, false},
      {"W's claim ending 1 MiB or more before S", {3000}, 3000, false},
  };
  for (const auto& c : cases) {
    // F and W at 0, F's claim ending where H's begins; H at 1000 claims to N's start; S claims
    // 6000 .. 14000, its boot sector's copy at 13999; N at 10000.
    Candidates cands({{"F", 100, 1, 0, 0, 1000, kExtentFromBoot, 64, kFsFAT16},
                      {"W", 100, 0, 0, 0, c.olderSectors, kExtentFromBoot, 3000, kFsEXT3},
                      {"H", 150, 1, 0, 1000, 9000, kExtentFromBoot, 1064},
                      {"S", 100, 1, 0, 6000, 8000, kExtentFromBoot, 6064},
                      {"N", 100, 1, 0, 10000, 20000, kExtentFromBoot, 10064}});
    cands[3]->dwSectorsPerCluster = 8;
    HeadSearcher fat(kSearcherFAT, 0, {{0, 64}}, {{0, 64}}, {}, {}),
        ext3(kSearcherExt2, UINT64_MAX, {{2, 6}, {3000, 3004}}, {}, {}, c.copies);
    MapWithSectors holder({{1000, 3000}});
    MapWithSectors older({{6000, 6100}, {12000, 12100}, {13999, 14000}});
    MapWithSectors next({{10000, 10500}, {12050, 12060}});
    cands[0]->SetSearchController(&fat);
    cands[1]->SetSearchController(&ext3);
    cands[2]->SetSearchController(&holder);
    cands[3]->SetSearchController(&older);
    cands[4]->SetSearchController(&next);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands[2]->u64TotalSectors, c.straddles ? 9000u : 5000u) << c.what;
    EXPECT_EQ(cands[3]->pLiesIn, c.straddles ? cands[2] : nullptr) << c.what;
    // Held by S as an older layout in its free clusters, N is offered only where S straddles.
    EXPECT_EQ(cands[4]->bAccepted == 1, c.straddles) << c.what;
    if (!c.straddles) continue;
    EXPECT_EQ(cands[4]->u64TotalSectors, 20000u) << c.what;
    EXPECT_EQ(cands.NameOf(cands[3]->pCutBy), "N") << c.what;
  }
}

// The same older volume S, its boot sector intact in a cluster H's map leaves free, but keeping
// structures of its own past N's start besides its boot sector's copy (an NTFS's $MFTMirr and
// $LogFile in the middle of the volume), where N keeps a copy of its own structures intact (an
// ext volume's backup superblock and group descriptors) in clusters S's map marks used. Had N
// been there before S was formatted, S's structures would have written over that copy: N was
// formatted after S, and ends its claim; H is placed whole and S beside it, read through H's map.
// Where N's copies lie only in S's free clusters, or where S keeps a copy of its own in N's used
// clusters as well, S holds N as an older layout and ends H's claim as before; where nothing of H's
// holds its claim across S's start, N still ends S's claim, but S then ends H's.
TEST(PartitionEvaluation, AVolumeKeepingACopyInTheUsedClustersOfAnOlderOneEndsItsClaim) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithCopies : public MappedSearcher {
   public:
    MapWithCopies(Ranges used, int sized, std::vector<uint64_t> copies)
        : MappedSearcher(std::move(used), UINT64_MAX), sized_(sized), copies_(std::move(copies)) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    int ConfirmsExtent(CSearchedPartitionInfo*) override { return sized_; }
    std::vector<uint64_t> CopiesSeen(CSearchedPartitionInfo*) override { return copies_; }

   private:
    int sized_;
    std::vector<uint64_t> copies_;
  };
  // H claims 0 .. 10000; S claims 6000 .. 14000, using 11000 .. 11500 past N's start and its last
  // sector; N claims 10000 .. 30000. Each case says what differs from N formatted after S.
  struct Case {
    const char* what;
    const char* selected;
    bool holderWhole;
    bool nextEnds;  // whether N ends S's claim
    int sized = 1;  // whether H's FAT, bitmap or descriptors are sized for its claim
    std::vector<uint64_t> nextCopies = {10002, 11202};
    std::vector<uint64_t> olderCopies = {};
    uint32_t nextEvidence = kExtentFromBoot;
  };
  const Case cases[] = {
      {.what = "N's backup in S's used clusters",
       .selected = "HNS",
       .holderWhole = true,
       .nextEnds = true},
      {.what = "N's copies in S's free clusters alone",
       .selected = "HS",
       .holderWhole = false,
       .nextEnds = false,
       .nextCopies = {10002, 12002}},
      {.what = "S keeping a copy of its own in N's used clusters too",
       .selected = "HS",
       .holderWhole = false,
       .nextEnds = false,
       .olderCopies = {10510}},
      // Rebuilt right at H's end and in use inside S's claim, N shows S straddling both all the
      // same (see AnOlderVolumeStraddlingAClaimsEndAndARebuiltNextVolumeEndsNothing).
      {.what = "N without its boot sector, rebuilt at H's end",
       .selected = "HNS",
       .holderWhole = true,
       .nextEnds = true,
       .nextEvidence = kExtentFromStructures},
      {.what = "nothing of H's past S's start, sized for less",
       .selected = "HNS",
       .holderWhole = false,
       .nextEnds = true,
       .sized = 0},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 150, 1, 0, 0, 10000, kExtentFromBoot, 64},
                      {"S", 100, 1, 0, 6000, 8000, kExtentFromBoot, 6064},
                      {"N", 100, 1, 0, 10000, 20000, c.nextEvidence, 10064}});
    cands[1]->dwSectorsPerCluster = 8;
    MapWithCopies holder({{0, 2000}}, c.sized, {});
    MapWithCopies older({{6000, 6100}, {11000, 11500}, {13999, 14000}}, 1, c.olderCopies);
    MapWithCopies next({{10000, 10600}, {11200, 11300}}, 1, c.nextCopies);
    cands[0]->SetSearchController(&holder);
    cands[1]->SetSearchController(&older);
    cands[2]->SetSearchController(&next);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, c.holderWhole ? 10000u : 6000u) << c.what;
    EXPECT_EQ(cands[1]->pLiesIn, c.holderWhole ? cands[0] : nullptr) << c.what;
    EXPECT_EQ(cands[1]->pCutBy, c.nextEnds ? cands[2] : nullptr) << c.what;
    if (!c.nextEnds) continue;
    // N is whole and ends S's claim.
    EXPECT_EQ(cands[2]->u64TotalSectors, 20000u) << c.what;
    EXPECT_TRUE(cands[2]->cut.empty()) << c.what << ": " << cands[2]->cut;
  }
}

// A volume S, its boot sector in H's free clusters, reaches across H's end and holds X, which
// begins at the 1 MiB boundary after that end, in its own free clusters (its structures sized for
// its whole claim). Where X ends short of S's claim and S reaches on into N, which ends S's claim
// there, S lies over H's tail, X whole and N's head just as a volume formatted after all three
// would: no older layout straddling H's end and a neighbour's start, it ends H's claim, is read
// through no map but its own, and X is offered too. Where S reaches past X's end into nothing at
// all, or X ends with S's claim, H and X stand back to back and S straddles both, read through
// H's map: X's partition may run on past the volume formatted in it, and S's tail then lies in
// room no volume states, which tells nothing of which came first. So it is where H lost its boot
// sector (a FAT32 found from its backup) and its FAT is sized for its whole claim; where that FAT
// is only an upper bound, nothing holds H's claim across S's start and S ends it.
TEST(PartitionEvaluation, AVolumeReachingAcrossAVolumeItHoldsIntoAThirdStraddlesNone) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithSectors : public MappedSearcher {
   public:
    explicit MapWithSectors(Ranges used, int sized = 1)
        : MappedSearcher(std::move(used), UINT64_MAX), sized_(sized) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    int ConfirmsExtent(CSearchedPartitionInfo*) override { return sized_; }

   private:
    int sized_;
  };
  const struct {
    const char* what;
    uint64_t innerEnd;  // X begins at 10240, the 1 MiB boundary after H's end (10000)
    bool third;         // N at 18000, reaching past S's end (20000)
    bool current;       // S ends H's claim; else it straddles H's end and X's start
    uint32_t holderEvidence = kExtentFromBoot;
    int holderSized = 1;  // whether H's FAT is sized for its claim
  } cases[] = {
      {"X ends short of S, N past it", 17000, true, true},
      {"X ends short of S, nothing past it", 17000, false, false},
      {"X ends where S's claim ends", 20000, false, false},
      {"H rebuilt, its FAT sized for its claim, X ends where S's claim ends", 20000, false, false,
       kExtentFromStructures},
      {"H rebuilt, its FAT only an upper bound, X ends where S's claim ends", 20000, false, true,
       kExtentFromStructures, 0},
  };
  for (const auto& c : cases) {
    std::vector<Spec> specs = {{"H", 150, 1, 0, 0, 10000, c.holderEvidence, 64},
                               {"S", 150, 1, 0, 8000, 12000, kExtentFromBoot, 8064},
                               {"X", 100, 1, 0, 10240, c.innerEnd - 10240, kExtentFromBoot, 10304}};
    if (c.third) specs.push_back({"N", 100, 1, 0, 18000, 8000, kExtentFromBoot, 18064});
    Candidates cands(specs);
    MapWithSectors holder({{0, 2000}}, c.holderSized);
    MapWithSectors over({{8000, 8300}});
    MapWithSectors inner({{10240, 10300}});
    MapWithSectors third({{18000, 18100}});
    cands[0]->SetSearchController(&holder);
    cands[1]->SetSearchController(&over);
    cands[2]->SetSearchController(&inner);
    if (c.third) cands[3]->SetSearchController(&third);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(out.size(), c.third ? 4u : 3u) << c.what << ": " << cands.Names(out);
    EXPECT_EQ(cands[0]->u64TotalSectors, c.current ? 8000u : 10000u) << c.what;
    EXPECT_EQ(cands[1]->pLiesIn, c.current ? nullptr : cands[0]) << c.what;
    EXPECT_EQ(cands[1]->u64AreaStart + cands[1]->u64TotalSectors,
              c.current ? (c.third ? 18000u : 20000u) : 10240u)
        << c.what;
    EXPECT_NE(std::find(out.begin(), out.end(), cands[2]), out.end()) << c.what;
    EXPECT_EQ(cands[2]->u64TotalSectors, c.innerEnd - 10240) << c.what;
  }
}

// A volume I formatted over the middle of an older volume H and past its end (an exFAT over an
// NTFS), the copy of H's boot sector at H's end left in I's free clusters and I's first sector in
// a cluster H's map leaves free (H's files removed there). Folders of I's found intact where H's
// map marks clusters used, which H's files would have written over had H been formatted after I:
// I was formatted last and ends H's claim, both offered. With I's folders only in H's free
// clusters, or H keeping a copy or an intact structure of its own in I's used clusters (the two
// contradicting each other), or I ending inside H's claim (a deleted image H has written into
// since), H stays whole and I is refused as before; a folder of I's past H's end tells nothing of
// H's clusters. With I's folders in H's free clusters alone, H's own structures that its records
// place in its used clusters (an NTFS's folder index blocks) tell the same from the other side:
// gone where I's map marks clusters used and intact where it leaves them free, I's files wrote
// over them; one intact in I's used clusters, none intact anywhere to show they survive where
// nothing wrote, or blocks gone only where I's files may have been deleted since, settle nothing.
TEST(PartitionEvaluation, AVolumeKeepingFoldersInTheUsedClustersOfAnOlderOneEndsItsClaim) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithFolders : public MappedSearcher {
   public:
    MapWithFolders(Ranges used, std::vector<uint64_t> copies, std::vector<uint64_t> folders,
                   uint64_t intact = UINT64_MAX, std::vector<uint64_t> blocksIntact = {},
                   std::vector<uint64_t> blocksGone = {})
        : MappedSearcher(std::move(used), UINT64_MAX),
          copies_(std::move(copies)),
          folders_(std::move(folders)),
          blocksIntact_(std::move(blocksIntact)),
          blocksGone_(std::move(blocksGone)),
          intact_(intact) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    std::vector<uint64_t> CopiesSeen(CSearchedPartitionInfo*) override { return copies_; }
    uint64_t IntactStructureSector(CSearchedPartitionInfo*) override { return intact_; }
    std::vector<uint64_t> FoldersSeenIn(CSearchedPartitionInfo*, uint64_t first, uint64_t end,
                                        size_t max) override {
      std::vector<uint64_t> out;
      for (const uint64_t at : folders_)
        if (at >= first && at < end && out.size() < max) out.push_back(at);
      return out;
    }
    int OwnStructuresIn(CSearchedPartitionInfo*, uint64_t first, uint64_t end, size_t max,
                        std::vector<uint64_t>* intact, std::vector<uint64_t>* gone) override {
      size_t n = 0;
      for (const auto& [from, to] :
           {std::pair{&blocksIntact_, intact}, std::pair{&blocksGone_, gone}})
        for (const uint64_t at : *from)
          if (at >= first && at < end && n++ < max) to->push_back(at);
      return 1;
    }

   private:
    std::vector<uint64_t> copies_, folders_, blocksIntact_, blocksGone_;
    uint64_t intact_;
  };
  constexpr const char* kWrittenOver =
      "lies in the free clusters of the accepted partition of type 8 at 0 (10000 sectors), which "
      "has written into it since (an older layout)";
  // H claims 0 .. 10000, using its structures, files at 5000 .. 6000 and its boot sector's copy
  // in its last sector; I begins at 3000, using 3000 .. 3500 and 5000 .. 7000.
  struct Case {
    const char* what;
    std::vector<uint64_t> folders;  // I's folders found intact
    bool ends;                      // whether I ends H's claim
    uint64_t innerSectors = 8000;
    std::vector<uint64_t> holderCopies = {};
    uint64_t holderIntact = UINT64_MAX;  // H's first $MFT record, matching its mirror
    std::vector<uint64_t> blocksIntact = {}, blocksGone = {};  // H's index blocks
  };
  const Case cases[] = {
      {.what = "I's folder in H's used clusters", .folders = {3100, 5200}, .ends = true},
      {.what = "I's folders in H's free clusters alone", .folders = {3100, 4000}, .ends = false},
      {.what = "I's folders past H's end alone", .folders = {3100, 10500}, .ends = false},
      {.what = "no folder of I's known", .folders = {}, .ends = false},
      {.what = "H keeping a copy of its own in I's used clusters too",
       .folders = {3100, 5200},
       .ends = false,
       .holderCopies = {6500}},
      {.what = "H's first $MFT record intact in I's used clusters",
       .folders = {3100, 5200},
       .ends = false,
       .holderIntact = 6500},
      {.what = "H's first $MFT record intact in I's free clusters",
       .folders = {3100, 5200},
       .ends = true,
       .holderIntact = 4000},
      {.what = "I ending inside H's claim",
       .folders = {3100, 5200},
       .ends = false,
       .innerSectors = 5000},
      {.what = "H's index blocks gone in I's used clusters, intact in its free ones",
       .folders = {3100, 4000},
       .ends = true,
       .blocksIntact = {1000, 4000, 9000},
       .blocksGone = {5200}},
      {.what = "H's index blocks gone in I's used clusters, none intact in I's claim",
       .folders = {3100, 4000},
       .ends = false,
       .blocksIntact = {1000},
       .blocksGone = {5200, 6100}},
      {.what = "one of H's index blocks intact in I's used clusters",
       .folders = {3100, 4000},
       .ends = false,
       .blocksIntact = {4000, 5800},
       .blocksGone = {5200}},
      {.what = "H's index blocks gone in I's free clusters alone",
       .folders = {3100, 4000},
       .ends = false,
       .blocksIntact = {9000},
       .blocksGone = {1000, 4500}},
      {.what = "H's index blocks gone in I's used clusters, its first $MFT record intact there",
       .folders = {3100, 4000},
       .ends = false,
       .holderIntact = 6500,
       .blocksIntact = {4000},
       .blocksGone = {5200}},
      {.what = "H's index blocks gone in I's used clusters, I ending inside H's claim",
       .folders = {3100, 4000},
       .ends = false,
       .innerSectors = 5000,
       .blocksIntact = {4000},
       .blocksGone = {5200}},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 50, 1, 0, 0, 10000, kExtentFromBoot, 64},
                      {"I", 100, 1, 0, 3000, c.innerSectors, kExtentFromBoot, 3100}});
    MapWithFolders holder({{0, 2000}, {5000, 6000}, {9999, 10000}}, c.holderCopies, {},
                          c.holderIntact, c.blocksIntact, c.blocksGone);
    MapWithFolders inner({{3000, 3500}, {5000, 7000}}, {}, c.folders);
    cands[0]->SetSearchController(&holder);
    cands[1]->SetSearchController(&inner);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.ends ? "IH" : "H") << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, c.ends ? 3000u : 10000u) << c.what;
    EXPECT_EQ(cands[1]->u64TotalSectors, c.innerSectors) << c.what;
    EXPECT_EQ(cands[1]->refusal, c.ends ? "" : kWrittenOver) << c.what;
  }
}

// An older F (an NTFS) begins in H's free clusters and reaches past H's stated end across the
// start of N (an ext3), which begins right at that end and reaches past F's end. The maps clash:
// F keeps sectors past N's start in N's used blocks, N uses clusters F's map marks used (its
// journal, folders and files). N's folders found intact where F's map marks clusters used, which
// F's files would have written over had F been formatted after N, show N the later volume: N
// ends F's claim, and F, so ended at H's end, straddles both, offered beside H, which keeps its
// whole claim. With N's folders only in F's free clusters, or F keeping its intact first $MFT
// record or a copy of its structures in N's used clusters (the evidence contradicting itself),
// F ends H's claim and N is offered nowhere, as before.
TEST(PartitionEvaluation, ALaterVolumesFoldersInAnOlderStraddlersUsedClustersEndItsClaim) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithFolders : public MappedSearcher {
   public:
    MapWithFolders(Ranges used, std::vector<uint64_t> folders, std::vector<uint64_t> copies = {},
                   uint64_t intact = UINT64_MAX)
        : MappedSearcher(std::move(used), UINT64_MAX),
          folders_(std::move(folders)),
          copies_(std::move(copies)),
          intact_(intact) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    int ConfirmsExtent(CSearchedPartitionInfo*) override { return 1; }
    std::vector<uint64_t> CopiesSeen(CSearchedPartitionInfo*) override { return copies_; }
    uint64_t IntactStructureSector(CSearchedPartitionInfo*) override { return intact_; }
    std::vector<uint64_t> FoldersSeenIn(CSearchedPartitionInfo*, uint64_t first, uint64_t end,
                                        size_t max) override {
      std::vector<uint64_t> out;
      for (const uint64_t at : folders_)
        if (at >= first && at < end && out.size() < max) out.push_back(at);
      return out;
    }

   private:
    std::vector<uint64_t> folders_, copies_;
    uint64_t intact_;
  };
  // H claims 0 .. 10000; F 8000 .. 17000, using its structures, 12000 .. 13000 and its boot
  // sector's copy in its last sector; N 10000 .. 22000, using 10000 .. 10500 and 12000 .. 13000.
  struct Case {
    const char* what;
    std::vector<uint64_t> folders;  // N's folders found intact
    bool straddles;
    std::vector<uint64_t> olderCopies = {};
    uint64_t olderIntact = UINT64_MAX;  // F's first $MFT record, matching its mirror
  };
  const Case cases[] = {
      {.what = "N's folder in F's used clusters", .folders = {10100, 12500}, .straddles = true},
      {.what = "N's folders in F's free clusters alone",
       .folders = {10100, 11000},
       .straddles = false},
      {.what = "F's first $MFT record intact in N's used clusters",
       .folders = {10100, 12500},
       .straddles = false,
       .olderIntact = 12100},
      {.what = "F keeping a copy of its structures in N's used clusters",
       .folders = {10100, 12500},
       .straddles = false,
       .olderCopies = {12200}},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 150, 1, 0, 0, 10000, kExtentFromBoot, 64, kFsEXFAT},
                      {"F", 100, 1, 0, 8000, 9000, kExtentFromBoot, 8000, kFsNTFS},
                      {"N", 150, 1, 0, 10000, 12000, kExtentFromBoot, 10000, kFsEXT3}});
    MapWithFolders holder({{0, 2000}}, {});
    MapWithFolders older({{8000, 8100}, {12000, 13000}, {16999, 17000}}, {}, c.olderCopies,
                         c.olderIntact);
    MapWithFolders next({{10000, 10500}, {12000, 13000}}, c.folders);
    cands[0]->SetSearchController(&holder);
    cands[1]->SetSearchController(&older);
    cands[2]->SetSearchController(&next);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.straddles ? "HNF" : "HF") << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, c.straddles ? 10000u : 8000u) << c.what;
    EXPECT_EQ(cands[1]->pLiesIn, c.straddles ? cands[0] : nullptr) << c.what;
    EXPECT_EQ(cands[1]->pCutBy, c.straddles ? cands[2] : nullptr) << c.what;
    EXPECT_EQ(cands[2]->u64TotalSectors, 12000u) << c.what;
  }
}

// H, X and N stand back to back as their boot sectors state; S begins in H's free clusters,
// reaches across H's end, X whole and N's head, its claim ended by T, whose own claim E ends. No
// map clashes with another, so by the maps alone S may as well be a volume formatted over all
// three. W, a volume of another kind beginning where H does, unconfirmed where H is confirmed,
// was formatted over by H; where its stated claim ends right where S begins, S is W's neighbour,
// of the older layout: H, X and N are whole, S and T are read through H's and N's maps. W ending
// elsewhere, or confirmed itself, tells nothing, and S stays the volume over all three.
TEST(PartitionEvaluation, TheNeighbourOfAnOlderVolumeAtAHoldersStartStraddlesThatLayout) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithSectors : public MappedSearcher {
   public:
    explicit MapWithSectors(Ranges used) : MappedSearcher(std::move(used), UINT64_MAX) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    int ConfirmsExtent(CSearchedPartitionInfo*) override { return 1; }
  };
  const struct {
    const char* what;
    uint64_t olderEnd;       // where W's stated claim ends; 0: no W
    uint64_t confirmations;  // W's
    bool older;              // S is the older layout
  } cases[] = {
      {"no volume at H's start", 0, 0, false},
      {"W ends where S begins", 36864, 0, true},
      {"W ends far short of S", 20480, 0, false},
      {"W confirmed itself", 36864, 3, false},
  };
  for (const auto& c : cases) {
    std::vector<Spec> specs = {{"H", 400, 30, 0, 2048, 38912, kExtentFromBoot, 6144},
                               {"N", 300, 4, 0, 63488, 30720, kExtentFromBoot, 67584},
                               {"S", 250, 1, 0, 36864, 40000, kExtentFromBoot, 37183},
                               {"T", 250, 1, 0, 73728, 47104, kExtentFromBoot, 74127},
                               {"E", 250, 1, 0, 96256, 30720, kExtentFromBoot, 96258},
                               {"X", 200, 1, 0, 40960, 22520, kExtentFromBoot, 40960}};
    if (c.olderEnd != 0)
      specs.push_back(
          {"W", 100, c.confirmations, 0, 2048, c.olderEnd - 2048, kExtentFromBoot, 18434});
    Candidates cands(specs);
    MapWithSectors h({{2048, 30000}}), n({{63488, 70112}}), s({{36864, 40628}}),
        t({{73728, 77081}}), after({{96256, 96400}}), x({{40960, 41200}}), w({{2048, 2100}});
    MapWithSectors* maps[] = {&h, &n, &s, &t, &after, &x, &w};
    for (size_t i = 0; i < specs.size(); ++i) cands[i]->SetSearchController(maps[i]);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    const auto offered = [&](size_t i) {
      return std::find(out.begin(), out.end(), cands[i]) != out.end();
    };
    EXPECT_TRUE(offered(0)) << c.what << ": " << cands.Names(out);
    EXPECT_EQ(cands[0]->u64TotalSectors, c.older ? 38912u : 34816u) << c.what;
    EXPECT_EQ(cands[2]->pLiesIn, c.older ? cands[0] : nullptr) << c.what;
    if (c.older) {
      EXPECT_TRUE(offered(1) && offered(5)) << c.what << ": " << cands.Names(out);
      EXPECT_EQ(cands[1]->u64TotalSectors, 30720u) << c.what;
      EXPECT_EQ(cands[1]->pLiesIn, nullptr) << c.what;
      EXPECT_EQ(cands[5]->u64TotalSectors, 22520u) << c.what;
      EXPECT_EQ(cands[5]->pLiesIn, nullptr) << c.what;
      EXPECT_EQ(cands[3]->pLiesIn, cands[1]) << c.what;
    }
  }
}

// Two older volumes straddling the ends of a current one, S: an older O begins in P's free
// clusters, reaches across P's end and S's start, and its stated end is where an older F begins;
// F, in S's free clusters, reaches across S's end and the start of E, which ends where F does and
// lies in F's free clusters. S keeps nothing past F's start but its boot sector's copy. Read
// with S out of place, straddling O's end and F's start, O would cut P short, its boot-stated
// length wrong; read with P, S and E back to back as their boot sectors state, O and F are the
// older layouts, each straddling a current volume's end and the next one's start: P, S and E are
// placed whole, O beside P and F beside S.
TEST(PartitionEvaluation, AVolumeRightAfterAnothersStatedEndStraddlesNoOlderLayoutInItsClaim) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithSectors : public MappedSearcher {
   public:
    explicit MapWithSectors(Ranges used) : MappedSearcher(std::move(used), UINT64_MAX) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    int ConfirmsExtent(CSearchedPartitionInfo*) override { return 1; }
  };
  struct Case {
    const char* what;
    const char* selected;
    bool placedWhole;
    uint64_t holderStart = 10000;  // where S begins (P's stated end is 10000)
    Ranges firstUses = {{0, 2000}};
  };
  const Case cases[] = {
      {.what = "S right at P's end", .selected = "PESO", .placedWhole = true},
  };
  for (const auto& c : cases) {
    const uint64_t s = c.holderStart;
    Candidates cands(
        {{"P", 150, 1, 0, 0, 10000, kExtentFromBoot, 64},
         {"O", 100, 1, 0, 4000, 10000, kExtentFromBoot, 4064},
         {"S", 150, 1, 0, s, 10000, kExtentFromBoot, s + 64},
         {"F", 100, 1, 0, 14000, 16000, kExtentFromBoot, 14064},
         {"E", 150, 1, 0, s + 10000, 30000 - (s + 10000), kExtentFromBoot, s + 10064}});
    MapWithSectors first(c.firstUses);
    MapWithSectors older({{4000, 4100}, {13999, 14000}});
    MapWithSectors holder({{s, s + 2000}});
    MapWithSectors olderNext({{14000, 14100}});
    MapWithSectors last({{s + 10000, s + 10500}});
    cands[0]->SetSearchController(&first);
    cands[1]->SetSearchController(&older);
    cands[2]->SetSearchController(&holder);
    cands[3]->SetSearchController(&olderNext);
    cands[4]->SetSearchController(&last);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, c.placedWhole ? 10000u : 4000u) << c.what;
    EXPECT_EQ(cands[2]->u64TotalSectors, c.placedWhole ? 10000u : 4000u) << c.what;
    EXPECT_EQ(cands[1]->pLiesIn, c.placedWhole ? cands[0] : nullptr) << c.what;
    EXPECT_EQ(cands[3]->pLiesIn, c.placedWhole ? cands[2] : nullptr) << c.what;
    EXPECT_EQ(cands[4]->u64TotalSectors, 10000u) << c.what;
  }
}

// S begins in H's free clusters and reaches across the start of N, back to back with H as their
// boot sectors state, keeping data past N's start in N's free clusters (as in
// AnOlderVolumeClashingWithNothingPastTheNextVolumesStartEndsAtIt; H here resting on its boot
// sector alone, its structures sized for its claim), and a volume V begins in H's free clusters and
// ends right where S begins, as its boot sector states (an ext3 and an NTFS over an older pair of
// FAT16s). Taken for an older layout straddling H and N, S would not be the only volume out of
// place: V, wholly inside H's claim, would be one too, its stated end falling on S's start by
// chance. S and V stand back to back as their boot sectors state, and S is a current volume whose
// own structures (its boot sector's copy at its end) hold its claim across N: it keeps its whole
// claim, V ends H's, and N lies in S's free clusters. V ending short of S by less than the 1 MiB
// partitions are aligned to does the same; V ending further short, or beginning in H's used
// clusters, leaves S taken for the straddler, ended at N, as before.
TEST(PartitionEvaluation, AVolumeRightAfterAnotherInsideAClaimStraddlesNoOlderLayout) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithSectors : public MappedSearcher {
   public:
    explicit MapWithSectors(Ranges used) : MappedSearcher(std::move(used), UINT64_MAX) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    int ConfirmsExtent(CSearchedPartitionInfo*) override { return 1; }
  };
  // H claims 0 .. 10000, V 2500 .. (its end), S 6000 .. 14000, N 10000 .. 30000.
  const struct {
    const char* what;
    uint64_t neighbourEnd;
    Ranges holderUses;
    bool straddles;
    const char* selected;
  } cases[] = {
      {"V ending at S's start", 6000, {{0, 2000}}, false, "HVS"},
      {"V ending short of S by less than 1 MiB", 5000, {{0, 2000}}, false, "HVS"},
      // V, resting on its boot sector alone, still ends the claim of H, which rests on its own
      // alone; S, already ended at N, then stands on its own.
      {"V ending 1 MiB or more short of S", 3900, {{0, 2000}}, true, "HVNS"},
      // V is an image kept as a file in H: H keeps its claim and S is read beside it.
      {"V beginning in H's used clusters", 6000, {{0, 2000}, {2490, 2510}}, true, "HNSV"},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 150, 0, 0, 0, 10000, kExtentFromBoot, 64},
                      {"V", 100, 0, 0, 2500, c.neighbourEnd - 2500, kExtentFromBoot, 2500},
                      {"S", 100, 1, 0, 6000, 8000, kExtentFromBoot, 6064},
                      {"N", 100, 1, 0, 10000, 20000, kExtentFromBoot, 10064}});
    cands[2]->dwSectorsPerCluster = 8;
    MapWithSectors holder(c.holderUses);
    MapWithSectors neighbour({{2500, 2600}});
    MapWithSectors older({{6000, 6100}, {12000, 12100}, {13999, 14000}});
    MapWithSectors next({{10000, 10500}});
    cands[0]->SetSearchController(&holder);
    cands[1]->SetSearchController(&neighbour);
    cands[2]->SetSearchController(&older);
    cands[3]->SetSearchController(&next);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands[1]->u64TotalSectors, c.neighbourEnd - 2500) << c.what;
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    if (c.straddles) {
      // S is ended at N, which is whole.
      EXPECT_EQ(cands[2]->u64TotalSectors, 4000u) << c.what;
      EXPECT_EQ(cands.NameOf(cands[2]->pCutBy), "N") << c.what;
      EXPECT_EQ(cands[3]->u64TotalSectors, 20000u) << c.what;
      continue;
    }
    // S is whole and stands on its own, V ends H's claim, and N, in S's free clusters, finds no
    // place of its own.
    EXPECT_EQ(cands[2]->u64TotalSectors, 8000u) << c.what;
    EXPECT_TRUE(cands[2]->cut.empty()) << c.what << ": " << cands[2]->cut;
    EXPECT_EQ(cands[2]->pLiesIn, nullptr) << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, 2500u) << c.what;
    EXPECT_EQ(cands.NameOf(cands[0]->pCutBy), "V") << c.what;
  }
}

// An older F begins in H's free clusters, reaches past H's stated end and holds the whole of N,
// which begins right at that end and ends where F does. F uses sectors inside N (an ext volume's
// last group's bitmaps and inode table), so it reads N as an older layout it has written into
// since. Where those sectors lie in N's free clusters and N keeps all it uses in F's free ones,
// the maps do not clash: read with F current, H's stated length is wrong and N is offered
// nowhere; read with H and N back to back as their boot sectors state, nothing is lost, and F is
// offered beside H, ended at N. A clash, or a map that cannot tell, leaves F ending H's claim.
TEST(PartitionEvaluation, AnOlderVolumeHoldingTheNextWhereTheMapsKeepApartStraddlesBoth) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithSectors : public MappedSearcher {
   public:
    MapWithSectors(Ranges used, uint64_t unknownFrom = UINT64_MAX)
        : MappedSearcher(std::move(used), unknownFrom) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    int ConfirmsExtent(CSearchedPartitionInfo*) override { return 1; }
  };
  const struct {
    const char* what;
    Ranges olderUses;       // F's used sectors (F claims 8000..16000, N 10000..16000)
    uint64_t olderUnknown;  // where F's map stops telling
    bool straddles;
  } cases[] = {
      {"F using nothing inside N", {{8000, 8100}}, UINT64_MAX, true},
      {"F using N's free clusters", {{8000, 8100}, {12002, 12400}}, UINT64_MAX, true},
      {"F using N's used clusters", {{8000, 8100}, {10200, 10300}}, UINT64_MAX, false},
      {"F's map silent inside N", {{8000, 8100}, {12002, 12400}}, 12000, false},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 150, 1, 0, 0, 10000, kExtentFromBoot, 64, kFsFAT32},
                      {"F", 100, 1, 0, 8000, 8000, kExtentFromBoot, 8000, kFsEXT2},
                      {"N", 150, 1, 0, 10000, 6000, kExtentFromBoot, 10064, kFsFAT16}});
    MapWithSectors holder({{0, 2000}});
    MapWithSectors older(c.olderUses, c.olderUnknown);
    MapWithSectors next({{10000, 10500}});
    cands[0]->SetSearchController(&holder);
    cands[1]->SetSearchController(&older);
    cands[2]->SetSearchController(&next);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands.Names(out), c.straddles ? "HNF" : "HF") << c.what;
    EXPECT_EQ(cands[0]->u64TotalSectors, c.straddles ? 10000u : 8000u) << c.what;
    EXPECT_EQ(cands[1]->pLiesIn, c.straddles ? cands[0] : nullptr) << c.what;
    EXPECT_EQ(cands[2]->u64TotalSectors, 6000u) << c.what;
  }
}

// As above, where the volume N after H lost its boot sector: rebuilt from its FATs and folders
// (or from an exFAT's backup boot sector), its length an upper bound, it ends no claim S's boot
// sector states, so nothing ended S's. N beginning at H's end or at the 1 MiB boundary after it,
// inside S's claim, with clusters in use there, and H's own structures holding its claim across
// S's first sector, S is the older layout the two were formatted over: H is placed whole, N after
// it, and S beside H, read through H's map and ended at N. N elsewhere inside S's claim, N's map
// using nothing S claims, nothing of H's past S's start, or the table listing S and not H: S ends
// H's claim as before.
TEST(PartitionEvaluation, AnOlderVolumeStraddlingAClaimsEndAndARebuiltNextVolumeEndsNothing) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithSectors : public MappedSearcher {
   public:
    MapWithSectors(Ranges used, int sized)
        : MappedSearcher(std::move(used), UINT64_MAX), sized_(sized) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    int ConfirmsExtent(CSearchedPartitionInfo*) override { return sized_; }

   private:
    int sized_;
  };
  const struct {
    const char* what;
    Ranges holderUses;
    int sized;           // whether H's FAT, bitmap or descriptors are sized for its claim
    uint64_t nextStart;  // S claims 8000 .. 14000
    Ranges nextUses;
    std::vector<SectorExtent> listed;
    bool whole;
    uint32_t holderEvidence = kExtentFromBoot;
  } cases[] = {
      {"N at H's end, H using sectors past S's start",
       {{0, 2000}, {9000, 9100}},
       -1,
       10000,
       {{10000, 10100}},
       {},
       true},
      // H rebuilt without its boot sector states no length; its FAT, sized by its formatter to
      // end right where N begins, does.
      {"H rebuilt, its FAT sized to end at N",
       {{0, 2000}},
       1,
       10000,
       {{10000, 10100}},
       {},
       true,
       kExtentFromStructures},
      {"H rebuilt, its FAT only an upper bound, using sectors past S's start",
       {{0, 2000}, {9000, 9100}},
       0,
       10000,
       {{10000, 10100}},
       {},
       false,
       kExtentFromStructures},
      {"N at H's end, H's structures sized for its claim",
       {{0, 2000}},
       1,
       10000,
       {{10000, 10100}},
       {},
       true},
      {"N at H's end, nothing of H's past S's start",
       {{0, 2000}},
       0,
       10000,
       {{10000, 10100}},
       {},
       false},
      // Partitions aligned to 1 MiB (2048 sectors here): the next one after H's end at 10000
      // begins at 10240.
      {"N at the 1 MiB boundary after H's end",
       {{0, 2000}, {9000, 9100}},
       -1,
       10240,
       {{10240, 10340}},
       {},
       true},
      {"N past H's end, short of the boundary after it",
       {{0, 2000}, {9000, 9100}},
       -1,
       10100,
       {{10100, 10200}},
       {},
       false},
      {"N past H's end", {{0, 2000}, {9000, 9100}}, -1, 10500, {{10500, 10600}}, {}, false},
      {"N at the 1 MiB boundary after H's end, nothing of H's past S's start",
       {{0, 2000}},
       0,
       10240,
       {{10240, 10340}},
       {},
       false},
      {"N at H's end, using nothing in S's claim",
       {{0, 2000}, {9000, 9100}},
       -1,
       10000,
       {{14500, 14600}},
       {},
       false},
      {"the table lists S and not H",
       {{0, 2000}, {9000, 9100}},
       -1,
       10000,
       {{10000, 10100}},
       {{8000, 6000}},
       false},
  };
  for (const auto& c : cases) {
    Candidates cands(
        {{"H", 150, 1, 0, 0, 10000, c.holderEvidence, 64},
         {"S", 100, 2, 0, 8000, 6000, kExtentFromBoot, 8064},
         {"N", 100, 1, 0, c.nextStart, 5000, kExtentFromStructures, c.nextStart + 11}});
    cands[1]->dwSectorsPerCluster = 8;
    MapWithSectors map(c.holderUses, c.sized);
    MapWithSectors next(c.nextUses, -1);
    cands[0]->SetSearchController(&map);
    cands[2]->SetSearchController(&next);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    e.SetListedPartitions(c.listed);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands[0]->u64TotalSectors, c.whole ? 10000u : 8000u) << c.what;
    EXPECT_EQ(cands.NameOf(cands[0]->pCutBy), c.whole ? "?" : "S") << c.what;
    EXPECT_EQ(cands[1]->pLiesIn, c.whole ? cands[0] : nullptr) << c.what;
    if (!c.whole) continue;
    EXPECT_EQ(cands.Names(out), "HNS") << c.what;
    // S, ended at N, keeps N's clusters out; its sectors inside H are read where H leaves them
    // free.
    EXPECT_EQ(cands[1]->u64TotalSectors, c.nextStart - 8000u) << c.what;
    EXPECT_EQ(cands.NameOf(cands[1]->pCutBy), "N") << c.what;
    EXPECT_EQ(cands[2]->u64TotalSectors, 5000u) << c.what;
  }
}

// Four volumes, all stated by their boot sectors, whose bytes fit two readings: P and N stand
// back to back, H begins in P's free clusters and reaches past P's end across N's start; A begins
// at H's stated end (or the 1 MiB boundary after it), in N's free clusters, ending where N ends,
// the two maps keeping apart. Read with P and N current, H straddles P's end and N's start and A
// lies inside N; read with H and A current, N straddles H's end and A's start and P is cut at H.
// Neither map tells which came last: the pair with more evidence of its own (H and A, with more
// folders confirming them) is the current layout. H is whole, A whole, P ends at H and N is read
// through H's map. Where P and N have as much evidence, A is not at H's end, or A's clusters clash
// with N's, H is the older layout straddling P and N, as before.
TEST(PartitionEvaluation, OfTwoPairsBackToBackTheOneWithMoreEvidenceIsCurrent) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  class MapWithSectors : public MappedSearcher {
   public:
    MapWithSectors(Ranges used, int sized)
        : MappedSearcher(std::move(used), UINT64_MAX), sized_(sized) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    int ConfirmsExtent(CSearchedPartitionInfo*) override { return sized_; }

   private:
    int sized_;
  };
  const struct {
    const char* what;
    bool holderCurrent;
    uint64_t afterStart = 16000;
    uint64_t holderConfirmations = 3;
    uint64_t afterConfirmations = 2;
    Ranges afterUses = {{16000, 16500}};
  } cases[] = {
      {.what = "H and A with more evidence", .holderCurrent = true},
      {.what = "A at the 1 MiB boundary after H's end",
       .holderCurrent = true,
       .afterStart = 16384,
       .afterUses = {{16384, 16800}}},
      {.what = "P and N with as much evidence",
       .holderCurrent = false,
       .holderConfirmations = 1,
       .afterConfirmations = 1},
      {.what = "A past H's end, short of the boundary after it",
       .holderCurrent = false,
       .afterStart = 16200,
       .afterUses = {{16200, 16600}}},
      {.what = "A using clusters N's map marks used",
       .holderCurrent = false,
       .afterUses = {{16000, 16500}, {18000, 18050}}},
  };
  for (const auto& c : cases) {
    Candidates cands({{"P", 100, 1, 0, 0, 10000, kExtentFromBoot, 64},
                      {"H", 100, c.holderConfirmations, 0, 6000, 10000, kExtentFromBoot, 6064},
                      {"N", 100, 1, 0, 10000, 10000, kExtentFromBoot, 10064},
                      {"A", 100, c.afterConfirmations, 0, c.afterStart, 20000 - c.afterStart,
                       kExtentFromBoot, c.afterStart + 64}});
    MapWithSectors before({{0, 1000}}, 1);
    MapWithSectors holder({{6000, 6500}}, 1);
    MapWithSectors next({{10000, 10500}, {18000, 18100}}, 1);
    MapWithSectors after(c.afterUses, 1);
    cands[0]->SetSearchController(&before);
    cands[1]->SetSearchController(&holder);
    cands[2]->SetSearchController(&next);
    cands[3]->SetSearchController(&after);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    std::string names = cands.Names(out);
    std::sort(names.begin(), names.end());
    if (c.holderCurrent) {
      EXPECT_EQ(names, "AHNP") << c.what;
      EXPECT_EQ(cands[1]->u64TotalSectors, 10000u) << c.what;
      EXPECT_EQ(cands[1]->pLiesIn, nullptr) << c.what;
      EXPECT_EQ(cands[3]->u64TotalSectors, 20000u - c.afterStart) << c.what;
      EXPECT_EQ(cands[0]->u64TotalSectors, 6000u) << c.what;
      EXPECT_EQ(cands.NameOf(cands[0]->pCutBy), "H") << c.what;
      EXPECT_EQ(cands[2]->pLiesIn, cands[1]) << c.what;
    } else {
      EXPECT_EQ(names.find('A'), std::string::npos) << c.what;
      EXPECT_EQ(cands[0]->u64TotalSectors, 10000u) << c.what;
      EXPECT_EQ(cands[1]->pLiesIn, cands[0]) << c.what;
      EXPECT_EQ(cands[2]->u64TotalSectors, 10000u) << c.what;
      EXPECT_EQ(cands[2]->pLiesIn, nullptr) << c.what;
    }
  }
}

// H, rebuilt from its FATs and folders without its boot sector, claims as far as its FAT can
// count (an upper bound); N, its boot sector intact, begins in a cluster H's map leaves free and
// ends inside that claim. A FAT of 16-bit entries counts at least 4,085 clusters: where H's FAT
// needs H to reach past N's first sector, N is no partition after H but lies in its free
// clusters, and H keeps its claim. Where H's FAT allows it to end before N, nothing is known of
// its least length, or N reaches past H's claim, N ends H's claim as before.
TEST(PartitionEvaluation, AVolumeBeforeTheLeastEndARebuiltFatNeedsEndsNothing) {
  class LeastSearcher : public MappedSearcher {
   public:
    explicit LeastSearcher(uint64_t least)
        : MappedSearcher({{0, 2000}}, UINT64_MAX), least_(least) {}
    int SectorInUse(CSearchedPartitionInfo* p, uint64_t sector) override {
      return UsesSectorsIn(p, sector, sector + 1);
    }
    int ConfirmsExtent(CSearchedPartitionInfo*) override { return 0; }
    uint64_t LeastSectors(CSearchedPartitionInfo*) override { return least_; }

   private:
    uint64_t least_;
  };
  const struct {
    const char* what;
    uint64_t least;        // the fewest sectors H's FAT allows
    uint64_t nextSectors;  // N begins at 4000
    bool whole;
  } cases[] = {
      {"H's FAT needs it past N's start", 6000, 5900, true},
      {"H's FAT needs it just past N's first sector", 4001, 5900, true},
      {"H's FAT lets it end at N's start", 4000, 5900, false},
      {"nothing known of H's least length", 0, 5900, false},
      {"N reaching past H's claim", 6000, 6500, false},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 150, 1, 0, 0, 10000, kExtentFromStructures, 11},
                      {"N", 100, 1, 0, 4000, c.nextSectors, kExtentFromBoot, 4064}});
    LeastSearcher map(c.least);
    cands[0]->SetSearchController(&map);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands[0]->u64TotalSectors, c.whole ? 10000u : 4000u) << c.what;
    EXPECT_EQ(cands.NameOf(cands[0]->pCutBy), c.whole ? "?" : "N") << c.what;
    EXPECT_EQ(cands.Names(out), "HN") << c.what;
  }
}

// An older layout's volume O, not listed, whose first sector lies in the used clusters of the
// listed volume H (H's $LogFile over O's superblock), its claim ended at the next listed volume N
// where H's listed partition ends too. H's boot sector states a length a few sectors short of its
// partition (whole clusters, the boot sector's copy after them): those sectors are still H's, and
// O, ending there, ends nothing. Without the table O reaches past H and ends H's claim.
TEST(PartitionEvaluation, AVolumeInAListedVolumesUsedClustersEndingWithItsPartitionEndsNothing) {
  const struct {
    const char* what;
    std::vector<SectorExtent> listed;
    uint64_t holderSectors;  // H's claim from its boot sector
    uint64_t holderAfter;
    const char* selected;
  } cases[] = {
      {"H's length 8 sectors short of its partition",
       {{0, 10000}, {10000, 5000}},
       9992,
       9992,
       "HNO"},
      {"H's length its partition's", {{0, 10000}, {10000, 5000}}, 10000, 10000, "HNO"},
      {"H's length 8 sectors short, no table", {}, 9992, 8000, "HON"},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 150, 1, 0, 0, c.holderSectors, kExtentFromBoot, 64},
                      {"O", 50, 0, 0, 8000, 6000, kExtentFromBoot, 8064},
                      {"N", 100, 1, 0, 10000, 5000, kExtentFromBoot, 10064}});
    // H: O's first sector in its used clusters; O: N in its free clusters, its own data past
    // N's start.
    UsedSectorsSearcher holder(1, 0, 0, 10000, 1);
    UsedSectorsSearcher remnant(0, 1, 0, 14000, 1);
    cands[0]->SetSearchController(&holder);
    cands[1]->SetSearchController(&remnant);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    e.SetListedPartitions(c.listed);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands[0]->u64TotalSectors, c.holderAfter) << c.what;
    EXPECT_EQ(cands[0]->cut.empty(), c.holderAfter == c.holderSectors)
        << c.what << ": " << cands[0]->cut;
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
  }
}

// A volume O the table does not list, beginning inside the partition it lists for the holder H,
// is an older layout's remnant or an image, never the next partition: it ends H's claim neither
// where it reaches past that partition's end (over the gap after it) nor where H rests on one
// structure alone. Without the table the searchers' answers decide, and O ends the claim.
TEST(PartitionEvaluation, AVolumeTheTableDoesNotListInsideAListedPartitionEndsNothing) {
  const struct {
    const char* what;
    std::vector<SectorExtent> listed;
    uint64_t remnantSectors;  // O begins at 8000
    uint64_t holderConfirmations;
    int sized;  // whether H's structures size it for its claim
    uint64_t holderAfter;
    const char* selected;
  } cases[] = {
      {"reaching past H's partition, no table", {}, 4000, 1, 1, 8000, "HO"},
      {"reaching past H's partition", {{0, 10000}}, 4000, 1, 1, 10000, "HO"},
      {"H on one structure, no table", {}, 1000, 0, -1, 8000, "OH"},
      {"H on one structure", {{0, 10000}}, 1000, 0, -1, 10000, "HO"},
      {"listed itself", {{0, 8000}, {8000, 1000}}, 1000, 0, -1, 8000, "OH"},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 150, c.holderConfirmations, 0, 0, 10000, kExtentFromBoot, 64},
                      {"O", 200, 0, 0, 8000, c.remnantSectors, kExtentFromBoot, 8064}});
    UsedSectorsSearcher holder(0, 0, 0, 8000 + std::min<uint64_t>(c.remnantSectors, 2000), c.sized);
    cands[0]->SetSearchController(&holder);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    e.SetListedPartitions(c.listed);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands[0]->u64TotalSectors, c.holderAfter) << c.what;
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
  }
}

// H, formatted larger than its partition over the next listed one N, holds an older layout's
// volume O the table does not list, in its free clusters inside H's partition; O's claim, ended at
// N, lies wholly inside H's. H's map answers for nothing past O, nor for its own extent (an NTFS
// bitmap is not asked): the searchers alone cannot tell O from the next partition, and O ends H's
// claim. The table lists N where H's partition ends, so H's claim ends there, and O, inside H's
// partition, is an older layout: refused where H has written into it, else offered beside H.
TEST(PartitionEvaluation, AnUnlistedVolumeInsideAPartitionAVolumeOutgrowsEndsNothing) {
  constexpr const char* kWrittenOver =
      "lies in the free clusters of the accepted partition of type 8 at 0 (8000 sectors), which "
      "has written into it since (an older layout)";
  const struct {
    const char* what;
    std::vector<SectorExtent> listed;
    int within;  // H's map inside O
    uint64_t holderAfter;
    const char* holderCutBy;
    const char* selected;
    const char* remnantRefusal;
  } cases[] = {
      {"N listed where H's partition ends, H wrote into O",
       {{0, 8000}, {8000, 3000}},
       1,
       8000,
       "N",
       "HN",
       kWrittenOver},
      {"N listed where H's partition ends, O all free",
       {{0, 8000}, {8000, 3000}},
       0,
       8000,
       "N",
       "HNO",
       ""},
      {"no table", {}, 1, 5000, "O", "HON", ""},
      {"O listed too", {{0, 5000}, {5000, 3000}, {8000, 3000}}, 1, 5000, "O", "HON", ""},
  };
  for (const auto& c : cases) {
    Candidates cands({{"H", 150, 1, 0, 0, 10000, kExtentFromBoot, 64},
                      {"O", 100, 0, 0, 5000, 4000, kExtentFromBoot, 5064},
                      {"N", 100, 1, 0, 8000, 2000, kExtentFromBoot, 8064}});
    UsedSectorsSearcher holder(0, 0, c.within, 8000);
    cands[0]->SetSearchController(&holder);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    e.SetListedPartitions(c.listed);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    EXPECT_EQ(cands[0]->u64TotalSectors, c.holderAfter) << c.what;
    EXPECT_EQ(cands.NameOf(cands[0]->pCutBy), c.holderCutBy) << c.what;
    EXPECT_EQ(cands[1]->u64TotalSectors, 3000u) << c.what;
    EXPECT_EQ(cands.Names(out), c.selected) << c.what;
    EXPECT_EQ(cands[1]->refusal, c.remnantRefusal) << c.what;
  }
}

// A volume inside a claim takes a tree place only when every other accepted volume has one.
TEST(PartitionEvaluation, AVolumeBesideItsHolderComesAfterEveryOther) {
  Candidates cands({{"H", 50, 0, 0, 0, 10000, kExtentFromBoot, 64},
                    {"I", 100, 0, 0, 3000, 1000, kExtentFromBoot, 3100},
                    {"A", 10, 0, 0, 20000, 1000, kExtentFromBoot, 20064},
                    {"B", 10, 0, 0, 30000, 1000, kExtentFromBoot, 30064},
                    {"C", 10, 0, 0, 40000, 1000, kExtentFromBoot, 40064}});
  UsedSectorsSearcher searcher(0, 1, 0, 4000);
  cands[0]->SetSearchController(&searcher);
  CEvaluation e;
  e.SetDiskInfo(kDevice, 1);
  cands.AddTo(e);
  std::vector<CSearchedPartitionInfo*> out;
  e.GetSelected(&out);
  std::string names = cands.Names(out);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, "ABCH");
  EXPECT_EQ(cands[1]->refusal, "accepted, but no tree place is left (4 at most)");
}

// A volume whose own boot sector ends another's claim is the current layout, whatever the other
// is (an older layout's remnant, or a volume formatted larger than its partition): when the
// limit of trees leaves one of them out, it is the cut one, however the scores tie.
TEST(PartitionEvaluation, AVolumeThatEndsAClaimTakesItsTreePlaceFirst) {
  const struct {
    const char* what;
    std::vector<Spec> specs;
    const char* selected;  // sorted
    const char* cut;       // names of the candidates whose claim was ended
  } cases[] = {
      {"the cut one first, a place short",
       {{"A", 10, 0, 0, 0, 1000, kExtentFromBoot, 64},
        {"B", 10, 0, 0, 2000, 1000, kExtentFromBoot, 2064},
        {"C", 10, 0, 0, 4000, 1000, kExtentFromBoot, 4064},
        {"O", 10, 0, 0, 10000, 5000, kExtentFromBoot, 10064},
        {"N", 10, 0, 0, 12000, 4000, kExtentFromBoot, 12064}},
       "ABCN",
       "O"},
      {"a chain of cuts, two places short",
       {{"A", 10, 0, 0, 0, 1000, kExtentFromBoot, 64},
        {"B", 10, 0, 0, 2000, 1000, kExtentFromBoot, 2064},
        {"O", 10, 0, 0, 10000, 5000, kExtentFromBoot, 10064},
        {"P", 10, 0, 0, 12000, 5000, kExtentFromBoot, 12064},
        {"N", 10, 0, 0, 14000, 4000, kExtentFromBoot, 14064}},
       "ABNP",
       "OP"},
      {"room for both",
       {{"O", 10, 0, 0, 10000, 5000, kExtentFromBoot, 10064},
        {"N", 10, 0, 0, 12000, 4000, kExtentFromBoot, 12064}},
       "NO",
       "O"},
      {"a better-scored cut one as well",
       {{"A", 10, 0, 0, 0, 1000, kExtentFromBoot, 64},
        {"B", 10, 0, 0, 2000, 1000, kExtentFromBoot, 2064},
        {"C", 10, 0, 0, 4000, 1000, kExtentFromBoot, 4064},
        {"O", 10, 2, 0, 10000, 5000, kExtentFromBoot, 10064},
        {"N", 10, 0, 0, 12000, 4000, kExtentFromBoot, 12064}},
       "ABCN",
       "O"},
  };
  for (const auto& c : cases) {
    Candidates cands(c.specs);
    CEvaluation e;
    e.SetDiskInfo(kDevice, 1);
    cands.AddTo(e);
    std::vector<CSearchedPartitionInfo*> out;
    e.GetSelected(&out);
    std::string names = cands.Names(out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.selected) << c.what;
    std::string cut;
    for (size_t i = 0; i < c.specs.size(); ++i) {
      if (cands[i]->pCutBy != nullptr) cut += c.specs[i].name;
    }
    EXPECT_EQ(cut, c.cut) << c.what;
  }
}

// A refusal never names a volume as if it were offered when the limit of trees left it out.
TEST(PartitionEvaluation, ARefusalSaysWhenTheVolumeItNamesGotNoTreePlace) {
  Candidates cands({{"A", 100, 0, 0, 0, 1000},
                    {"B", 90, 0, 0, 2000, 1000},
                    {"C", 80, 0, 0, 4000, 1000},
                    {"D", 70, 0, 0, 6000, 1000},
                    {"X", 60, 0, 0, 8000, 1000},
                    {"Y", 50, 0, 0, 8500, 1000}});
  CEvaluation e;
  e.SetDiskInfo(kDevice, 1);
  cands.AddTo(e);
  std::vector<CSearchedPartitionInfo*> out, again;
  e.GetSelected(&out);
  e.GetSelected(&again);
  std::string names = cands.Names(out);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, "ABCD");
  EXPECT_EQ(cands[4]->refusal, "accepted, but no tree place is left (4 at most)");
  EXPECT_EQ(cands[5]->refusal,
            "overlaps the accepted partition of type 8 at 8000 (1000 sectors) (which got no tree "
            "place either: 4 at "
            "most)");
}

TEST(PartitionEvaluation, RefusalsSayWhy) {
  Candidates cands({{"A", 100, 0, 0, 0, 1000}, {"B", 40, 0, 0, 500, 1000}, {"Z", 0, 0, 0, 5000, 10},
                    {"P", 30, 0, 0, kDevice - 5, 100}, {"C", 20, 0, 0, 3000, 10}});
  CEvaluation e;
  e.SetDiskInfo(kDevice, 0);
  cands.AddTo(e);
  std::vector<CSearchedPartitionInfo*> out;
  e.GetSelected(&out);
  EXPECT_EQ(cands.Names(out), "A");
  EXPECT_EQ(cands[1]->refusal, "overlaps the accepted partition of type 8 at 0 (1000 sectors)");
  EXPECT_EQ(cands[2]->refusal, "no evidence (score 0)");
  EXPECT_EQ(cands[3]->refusal, "extent outside the device");
  EXPECT_EQ(cands[4]->refusal, "accepted, but no tree place is left (1 at most)");
  // Types the scan knows are named as its reports name them.
  Candidates typed({{"N", 100, 0, 0, 0, 1000}, {"F", 40, 0, 0, 500, 1000}});
  typed[0]->dwFileSystemType = kFsNTFS;
  typed[1]->dwFileSystemType = kFsFAT32;
  CEvaluation t;
  t.SetDiskInfo(kDevice, 1);
  typed.AddTo(t);
  t.GetSelected(&out);
  EXPECT_EQ(typed[1]->refusal, "overlaps the accepted ntfs partition at 0 (1000 sectors)");
}

TEST(PartitionEvaluation, Scores) {
  // All on one extent: only the best is accepted and nobody is moved.
  Candidates cands({{"A", 1, 0, 0, 0, 10}, {"B", 2, 0, 0, 0, 10}, {"C", 3, 0, 0, 0, 10}, {"Z", 0, 0, 0, 0, 10}});
  CEvaluation e;
  e.SetDiskInfo(kDevice, 1);
  cands.AddTo(e);
  std::vector<CSearchedPartitionInfo*> out;
  e.GetSelected(&out);
  const double norm = std::log(3.0);
  // Raw 1 scores 1/norm, between raw 2 (ln 2) and raw 3 (ln 3); raw 0 scores 0.
  EXPECT_DOUBLE_EQ(cands[0]->dScore, 1.0 / norm);
  EXPECT_DOUBLE_EQ(cands[1]->dScore, std::log(2.0) / norm);
  EXPECT_DOUBLE_EQ(cands[2]->dScore, 1.0);
  EXPECT_DOUBLE_EQ(cands[3]->dScore, 0.0);
  EXPECT_EQ(cands.Ranking(e), "CABZ");
  EXPECT_EQ(cands.Names(out), "C");
  // B was accepted third and moved to second place, taking A's score.
  Candidates fresh({{"A", 1, 0, 0, 0, 10}, {"B", 2, 0, 0, 20, 10}, {"C", 3, 0, 0, 40, 10}});
  CEvaluation f;
  f.SetDiskInfo(kDevice, 1);
  fresh.AddTo(f);
  f.GetSelected(&out);
  EXPECT_EQ(fresh.Ranking(f), "CBA");
  EXPECT_DOUBLE_EQ(fresh[1]->dScore, 1.0 / norm);
}

// The accepted candidates gather at the front: the first stays, each of the next accepted ones
// (up to four moves) takes position 1, and the walk returns at most four.
TEST(PartitionEvaluation, MoveToSecondOrder) {
  Candidates cands({{"1", 600, 0, 0, 0, 10},
                    {"2", 500, 0, 0, 100, 10},
                    {"x", 450, 0, 0, 5, 10},  // overlaps "1": never accepted
                    {"3", 400, 0, 0, 200, 10},
                    {"4", 300, 0, 0, 300, 10},
                    {"5", 200, 0, 0, 400, 10},
                    {"6", 100, 0, 0, 500, 10}});
  CEvaluation e;
  e.SetDiskInfo(kDevice, 1);
  cands.AddTo(e);
  std::vector<CSearchedPartitionInfo*> out;
  e.GetSelected(&out);
  EXPECT_EQ(cands.Ranking(e), "1432x56");
  EXPECT_EQ(cands.Names(out), "1432");
}

TEST(PartitionEvaluation, SpansDeviceFlag) {
  Candidates cands({{"A", 100, 0, 0, 0, 1000}, {"W", 50, 0, 0, 0, kDevice + 5}});
  CEvaluation e;
  e.SetDiskInfo(kDevice, 0);
  cands.AddTo(e);
  std::vector<CSearchedPartitionInfo*> out;
  e.GetSelected(&out);
  EXPECT_EQ(cands[1]->bSpansDevice, 1u);
  EXPECT_EQ(cands[0]->bSpansDevice, 0u);
  EXPECT_EQ(cands.Ranking(e), "AW");
}

TEST(FreeSectorRanges, RemoveAndFit) {
  const struct {
    const char* what;
    SectorExtent removed;
    std::vector<std::pair<int64_t, int64_t>> left;  // sorted by start
  } cases[] = {
      {"whole range", {0, 100}, {}},
      {"middle", {40, 20}, {{0, 40}, {60, 40}}},
      {"head", {0, 30}, {{30, 70}}},
      {"tail", {70, 30}, {{0, 70}}},
      {"not contained", {90, 20}, {{0, 100}}},
      {"negative length", {10, -5}, {{0, 100}}},
      {"negative start", {-10, 20}, {{0, 100}}},
      {"empty extent", {50, 0}, {{0, 50}, {50, 50}}},
  };
  for (const auto& c : cases) {
    CFreeSectorRanges r(SectorExtent{0, 100});
    r.Remove(c.removed);
    std::vector<std::pair<int64_t, int64_t>> left;
    for (const SectorExtent& e : r.GetRanges()) left.emplace_back(e.start, e.length);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.what;
  }
  CFreeSectorRanges big(SectorExtent{0, INT64_MAX});
  EXPECT_EQ(big.Fits(SectorExtent{INT64_MAX - 10, 100}), 0u);
  EXPECT_EQ(big.Fits(SectorExtent{INT64_MAX - 10, 10}), 1u);
  EXPECT_EQ(big.Fits(SectorExtent{INT64_MAX, INT64_MAX}), 0u);
  big.Remove(SectorExtent{INT64_MAX - 10, 10});
  ASSERT_EQ(big.GetRanges().size(), 1u);
  EXPECT_EQ(big.GetRanges().front().length, INT64_MAX - 10);
  EXPECT_TRUE(CFreeSectorRanges::Contains(SectorExtent{0, 10}, SectorExtent{0, 10}));
  EXPECT_FALSE(CFreeSectorRanges::Contains(SectorExtent{0, 10}, SectorExtent{1, 10}));
}
