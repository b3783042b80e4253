#include "fat_ext/fat/FatCompleteSearch.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ByteReader.h"
#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATDirEntry.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FATTable.h"
#include "fat_ext/fat/FatCompleteSearchInner.h"
#include "fat_ext/fat/FatDirectoryWalker.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/CarvedHeaderTest.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/RecycleBin.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/ScannerRecord.h"
#include "model/scan/TreeBuilder.h"
#include "model/store/StreamIO.h"
#include "platform/Ini.h"
#include "platform/Log.h"
#include "platform/ProgramDir.h"
#include "storage/CacheDevice.h"
#include "storage/PartitionTable.h"
#include "storage/StorageDevice.h"

namespace {

using fat_complete::FatProps;
using fat_complete::kNone32;

constexpr uint32_t kDefaultSectorsPerRead = 8192;

uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / b + (a % b != 0 ? 1 : 0); }

// A boot-sector candidate keeps its media byte in the record's tag (bit 8 says it is known):
// a FAT of the volume begins with that byte. A sector of chain entries that happens to begin
// with two end marks reads as a FAT start of media 0xFF and must not confirm another reading.
constexpr uint32_t kMediaKnown = 0x100;

bool IsFatStartOf(const uint8_t* p, const CFATSearchedPartitionInfo* c) {
  if (!CheckFATStartSector(p, static_cast<int>(c->dwFileSystemType))) return false;
  return (c->dwTag & kMediaKnown) == 0 || p[0] == (c->dwTag & 0xFF);
}

}  // namespace

// ---------------------------------------------------------------- the search

CFatCompleteSearch::CFatCompleteSearch() = default;

CFatCompleteSearch::~CFatCompleteSearch() { DestroyCandidates(); }

void CFatCompleteSearch::DestroyCandidates() {
  // Records never handed over after the end (a scan stopped early) are still the search's.
  for (CFATSearchedPartitionInfo* c : candidates) delete c;
  candidates.clear();
  expectedFatStarts.clear();
  u64NextFatStart = UINT64_MAX;
  for (CFATSearchedPartitionInfo* c : handedOver) delete c;
  handedOver.clear();
}

void CFatCompleteSearch::SetStorageDevice(IStorageDevice* p) {
  pDevice = p;
  nSectorSize = p != nullptr && p->GetSectorSize() != 0 ? p->GetSectorSize() : 512;
  u64DeviceSectors = p != nullptr ? p->GetTotalSectors() : 0;
  analyzer = std::make_unique<CFatFolderAnalyzer>(nSectorSize);
}

void CFatCompleteSearch::BeginSearch() {
  if (!analyzer) analyzer = std::make_unique<CFatFolderAnalyzer>(nSectorSize);
  if (pCurrentRoot != nullptr) return;
  CFileSystemNode* root = CFileSystemNode::Create();
  auto* properties = new CFATFileProperties();
  properties->SetName("FAT32");
  properties->SetAttributes(kAttrDirectory);
  properties->SetFirstCluster(0);
  root->SetProperties(properties);
  root->SetFileSystemType(kFsFAT32);
  root->SetId(0);
  if (pTreeBuilder == nullptr || pTreeBuilder->AddRootNode(root) == 0) {
    CFileNode::DeleteNode(root);
    return;
  }
  pCurrentRoot = root;
}

void CFatCompleteSearch::NoteLimit(const char* what) {
  ++stats.evidenceLeftOut;
  if (dwLimitsLogged != 0) return;
  dwLimitsLogged = 1;
  LogInfo("FAT search: the %s list is full; later evidence of that kind is left out", what);
}

uint32_t CFatCompleteSearch::AnalyzeSectors(uint64_t u64FirstSector, uint64_t u64SectorCount) {
  // A boot sector and its signature need 512 bytes: smaller sectors hold no FAT evidence.
  if (pDevice == nullptr || u64SectorCount == 0 || bSearchEnded || nSectorSize < 512) return 1;
  if (!analyzer) analyzer = std::make_unique<CFatFolderAnalyzer>(nSectorSize);
  const uint32_t s = nSectorSize;
  const uint32_t perRead = nSectorsPerRead != 0 && nSectorsPerRead != 0xFFFFFFFF ? nSectorsPerRead : kDefaultSectorsPerRead;
  // The read-ahead cache lends the block it made current for this chunk: walk it in place.
  if (const uint8_t* lent = LentChunk(pDevice, u64FirstSector, u64SectorCount)) {
    ++stats.lentChunks;
    for (uint64_t i = 0; i < u64SectorCount; ++i) AnalyzeSector(u64FirstSector + i, lent + i * s);
    return 1;
  }
  uint64_t done = 0;
  while (done < u64SectorCount) {
    const uint64_t n = std::min<uint64_t>(u64SectorCount - done, perRead);
    const size_t bytes = static_cast<size_t>(n) * s;
    if (chunkBuffer.size() < bytes) chunkBuffer.resize(bytes);
    uint8_t* chunk = chunkBuffer.data();
    const uint64_t first = u64FirstSector + done;
    if (pDevice->ReadSectors(chunk, static_cast<int64_t>(first), static_cast<int64_t>(n)) == 0) {
      for (uint64_t i = 0; i < n; ++i) {
        if (pDevice->ReadSectors(chunk + i * s, static_cast<int64_t>(first + i), 1) == 0) std::memset(chunk + i * s, 0, s);
      }
    }
    for (uint64_t i = 0; i < n; ++i) AnalyzeSector(first + i, chunk + i * s);
    done += n;
  }
  return 1;
}

void CFatCompleteSearch::AnalyzeSector(uint64_t s, const uint8_t* p) {
  if (p[0] == 0) {
    dwDirParent = kNone32;
    return;
  }
  if (p[510] == 0x55 && p[511] == 0xAA && AnalyzeDBRSector(s, p)) {
    ++stats.bootSectors;
    DebugTrace("Found a valid DBR at sector:%" PRId64, static_cast<int64_t>(s));
    dwDirParent = kNone32;
    return;
  }
  if (p[0] == 0xF0 || p[0] >= 0xF8) NoteFatStart(s, p);
  // Sectors come in ascending order: the map is looked at only when the walk reaches the next
  // sector where some candidate expects a FAT.
  if (s >= u64NextFatStart) {
    bool recognised = false;
    auto range = expectedFatStarts.equal_range(s);
    for (auto it = range.first; it != range.second; ++it) {
      recognised = recognised || IsFatStartOf(p, it->second);
    }
    auto later = expectedFatStarts.upper_bound(s);
    u64NextFatStart = later != expectedFatStarts.end() ? later->first : UINT64_MAX;
    if (recognised) {
      AnalyzeFATStartSector(s, p);
      dwDirParent = kNone32;
      return;
    }
  }
  // Most sectors are refused on their first entry; the nodes are made only for directories.
  if (analyzer->Analyze(p, nullptr, 0) == 0) {
    dwDirParent = kNone32;
    return;
  }
  const uint32_t kind = analyzer->GetKind();
  const uint32_t dot = analyzer->GetDotCluster();
  const uint32_t dotDot = analyzer->GetDotDotCluster();
  ++stats.folderSectors;
  if (bReportEntries && pTreeBuilder != nullptr && pCurrentRoot != nullptr) {
    currentSector = s;
    scanBuffer = p;
    analyzer->Analyze(p, this, 0);
    scanBuffer = nullptr;
    ReportNodes(scanNodes);
  }
  FatFolderSector record;
  if (kind == kFolderFirst) {
    DebugTrace("Found a valid first dir entry at sector:%" PRId64, static_cast<int64_t>(s));
    // Later sectors of this directory name it as their entries' parent.
    dwDirParent = dot != 0 ? dot : kNone32;
    AnalyzeFirstFolderSector(s, dot);
    record.dot = dot;
    record.dotDot = dotDot;
  } else {
    DebugTrace("Found a valid part dir entry at sector:%" PRId64, static_cast<int64_t>(s));
  }
  if (folderSectors.size() < kFatFolderSectorLimit || folderSectors.count(s) != 0) {
    folderSectors[s] = record;
  } else {
    NoteLimit("directory sector");
  }
  AddTypeSamples(s, p);
}

void CFatCompleteSearch::NoteFatStart(uint64_t s, const uint8_t* p) {
  uint8_t kinds = 0;
  for (int kind = kFatKind12; kind <= kFatKind32; ++kind) {
    if (LooksLikeFATStart(p, kind)) kinds |= static_cast<uint8_t>(1u << kind);
  }
  if (kinds == 0) return;
  // A sector of 0xFF bytes throughout (erased flash) reads as a FAT start of every kind.
  bool allOnes = true;
  for (uint32_t i = 0; i < nSectorSize && allOnes; ++i) allOnes = p[i] == 0xFF;
  if (allOnes) return;
  if (fatStartSightings.size() >= kFatStartSightingLimit) {
    NoteLimit("FAT start");
    return;
  }
  fatStartSightings[s] = kinds;
}

void CFatCompleteSearch::AddTypeSamples(uint64_t s, const uint8_t* p) {
  for (uint32_t o = 0; o + 32 <= nSectorSize; o += 32) {
    const CFATDirEntry entry(p + o);
    if (!entry.IsValid(false)) break;
    if (entry.IsLongNameEntry() || entry.IsDirectory() || entry.IsVolumeLabel()) continue;
    const std::string name = entry.GetShortName(false);
    if (typeSamples.GetCount() >= kFatTypeSampleLimit) {
      NoteLimit("named-file sample");
      return;
    }
    const uint64_t cluster = static_cast<uint32_t>(entry.GetFirstCluster() - 2);
    typeSamples.AddFile(name.c_str(), static_cast<uint8_t>(std::min<size_t>(name.size(), 255)),
                        static_cast<int64_t>(cluster), static_cast<int64_t>(s));
  }
}

void CFatCompleteSearch::OnEntry(CFatFolderAnalyzer* pRecord, const CFATDirEntry& entry, int32_t nLongNameIndex,
                                 uint32_t dwEntryIndex, bool bDotsSeen, uint32_t) {
  if (scanBuffer == nullptr) return;
  if (entry.IsVolumeLabel()) {
    dwDirParent = entry.GetFirstCluster();
    return;
  }
  const bool withLong = nLongNameIndex >= 0 && static_cast<uint32_t>(nLongNameIndex) < dwEntryIndex;
  const uint32_t from = withLong ? static_cast<uint32_t>(nLongNameIndex) : dwEntryIndex;
  CFATFileProperties* props =
      ParseFATEntrySet(scanBuffer + static_cast<size_t>(from) * 32, (dwEntryIndex - from + 1) * 32);
  if (props == nullptr) return;
  const uint32_t first = entry.GetFirstCluster();
  const uint32_t dot = pRecord != nullptr ? pRecord->GetDotCluster() : 0;
  const uint32_t parent = bDotsSeen ? (dot != 0 ? dot : kNone32) : kNone32;
  props->SetFirstCluster(first);
  props->SetParentCluster(parent);
  CFileNode* node = CFileNode::Create();
  node->SetProperties(props);
  node->SetParentId(static_cast<int64_t>(dwDirParent != kNone32 && !bDotsSeen ? dwDirParent : parent));
  node->SetId(static_cast<int64_t>(first));
  // Where the entry was seen, so that a paused preview can tell which candidate holds it.
  node->SetUserValue(static_cast<int64_t>(currentSector));
  scanNodes.push_back(node);
}

void CFatCompleteSearch::ReportNodes(std::list<CFileNode*>& nodes) {
  for (CFileNode* node : nodes) {
    if (node->GetProperties() == nullptr || !bReportEntries || pTreeBuilder == nullptr) {
      CFileNode::DeleteNode(node);
      continue;
    }
    uint32_t error = 0;
    if (pTreeBuilder->AddFoundEntry(node, kEntryFAT, &error) == 0) {
      CFileNode::DeleteNode(node);
      if (error != 0) bReportEntries = false;
    }
  }
  nodes.clear();
}

bool CFatCompleteSearch::InsertCandidate(CFATSearchedPartitionInfo* c, bool bExpectFats) {
  if (candidates.size() >= kFatCandidateLimit) {
    NoteLimit("candidate");
    delete c;
    return false;
  }
  candidates.insert(c);
  if (bExpectFats) {
    const uint64_t firstFat = c->GetStartSector() + c->GetReservedSectors();
    expectedFatStarts.emplace(firstFat, c);
    expectedFatStarts.emplace(firstFat + c->GetSectorsPerFAT(), c);
    u64NextFatStart = std::min(u64NextFatStart, firstFat);
  }
  return true;
}

bool CFatCompleteSearch::AnalyzeDBRSector(uint64_t s, const uint8_t* buffer) {
  if (GetScanOptions()->bAnalyzeBootSectors == 0) return false;
  const CFATBootSector boot(buffer, nSectorSize);
  if (!boot.IsFAT()) return false;
  bool taken = false;
  if (CFATSearchedPartitionInfo* c = CreatePartitionFromDBR(s, boot, false)) {
    InsertCandidate(c, true);
    taken = true;
  }
  if (boot.GetFATType() == kFatKind32 && s >= 6) {
    if (CFATSearchedPartitionInfo* c = CreatePartitionFromDBR(s - 6, boot, true)) {
      if (CFATSearchedPartitionInfo* same = FindPartition(c->u64StartSector, c->dwSectorsPerCluster)) {
        same->AddFlags(kFatFlagBackupBoot);
        delete c;
      } else {
        InsertCandidate(c, true);
      }
      taken = true;
    }
  }
  return taken;
}

CFATSearchedPartitionInfo* CFatCompleteSearch::CreatePartitionFromDBR(uint64_t start, const CFATBootSector& boot,
                                                                      bool bBackup) {
  const int kind = boot.GetFATType();
  const uint64_t spc = boot.GetSectorsPerCluster();
  const uint64_t reserved = boot.GetReservedSectors();
  const uint64_t fats = boot.GetNumberOfFATs();
  const uint64_t perFat = boot.GetSectorsPerFAT();
  const uint64_t size = boot.GetTotalSectors();
  if (spc == 0 || perFat == 0 || reserved == 0 || start >= u64DeviceSectors) return nullptr;
  uint64_t rootSectors = 0;
  uint32_t halfBytes = 8;
  uint64_t lo = 65525;
  uint64_t hi = 0x0FFFFFF4;
  uint32_t flag = bBackup ? kFatFlagBackupBoot : kFatFlagBoot32;
  if (kind == kFatKind12 || kind == kFatKind16) {
    if (bBackup) return nullptr;
    rootSectors = static_cast<uint64_t>(boot.GetRootEntryCount()) * 32 / nSectorSize;
    halfBytes = kind == kFatKind12 ? 3 : 4;
    lo = kind == kFatKind12 ? 1 : 4085;
    hi = kind == kFatKind12 ? 4085 : 65525;
    flag = kind == kFatKind12 ? kFatFlagBoot12 : kFatFlagBoot16;
  } else if (kind != kFatKind32) {
    return nullptr;
  }
  const uint64_t origin = start + reserved + fats * perFat + rootSectors;
  // Kind and cluster count come from the boot sector's own size; only the extent is clipped to
  // the device, so that a truncated image still yields its volume.
  if (size <= origin - start) return nullptr;
  const uint64_t clusters = (size - (origin - start)) / spc;
  if (clusters < lo || clusters >= hi) return nullptr;
  if (CeilDiv(clusters * halfBytes, 2ull * nSectorSize) > perFat) return nullptr;
  if (kind == kFatKind32 && boot.GetRootCluster() > clusters) return nullptr;
  auto* c = new CFATSearchedPartitionInfo(nSectorSize);
  c->dwFileSystemType = static_cast<uint32_t>(kind);
  c->dwSectorsPerCluster = static_cast<uint32_t>(spc);
  c->u64StartSector = origin;
  c->SetStartSector(start);
  c->u64RawMatches = 0;
  c->u64Confirmations = 0;
  c->SetTotalSectors(std::min(size, u64DeviceSectors - start));
  c->SetReservedSectors(static_cast<uint16_t>(reserved));
  c->SetSectorsPerFAT(static_cast<uint32_t>(perFat));
  c->SetClusterCount(static_cast<uint32_t>(clusters));
  c->SetRootField(kind == kFatKind32 ? boot.GetRootCluster() : static_cast<uint32_t>(rootSectors));
  c->AddFlags(flag);
  c->dwTag = kMediaKnown | boot.GetMedia();
  return c;
}

void CFatCompleteSearch::AnalyzeFATStartSector(uint64_t s, const uint8_t* buffer) {
  ++stats.fatStarts;
  auto range = expectedFatStarts.equal_range(s);
  for (auto it = range.first; it != range.second; ++it) {
    CFATSearchedPartitionInfo* c = it->second;
    if (buffer != nullptr && !IsFatStartOf(buffer, c)) continue;
    const uint64_t firstFat = c->GetStartSector() + c->GetReservedSectors();
    if (firstFat == s) {
      c->AddFlags(kFatFlagFirstFat | kFatFlagFirstFatTrusted);
    } else if (firstFat + c->GetSectorsPerFAT() == s) {
      c->AddFlags(kFatFlagSecondFat | kFatFlagSecondFatTrusted);
    }
  }
  expectedFatStarts.erase(s);
}

CFATSearchedPartitionInfo* CFatCompleteSearch::FindPartition(uint64_t origin, uint32_t sectorsPerCluster) const {
  CFATSearchedPartitionInfo key(nSectorSize);
  key.u64StartSector = origin;
  auto range = candidates.equal_range(&key);
  for (auto it = range.first; it != range.second; ++it) {
    if ((*it)->dwSectorsPerCluster == sectorsPerCluster) return *it;
  }
  return nullptr;
}

void CFatCompleteSearch::AnalyzeFirstFolderSector(uint64_t s, uint32_t dotCluster) {
  if (dotCluster < 2) return;
  uint32_t remembered[8];
  int count = 0;
  for (uint32_t k = 1; k <= 128; k <<= 1) {
    const unsigned __int128 back = static_cast<unsigned __int128>(dotCluster - 2) * k;
    if (back > s) continue;
    const uint64_t origin = s - static_cast<uint64_t>(back);
    if (CFATSearchedPartitionInfo* c = FindPartition(origin, k)) {
      c->AddFlags(kFatFlagFolder);
      c->u64Confirmations += 1;
      return;
    }
    remembered[count++] = k;
  }
  for (int i = 0; i < count; ++i) {
    if (CFATSearchedPartitionInfo* c = CreatePartitionFromFolder(s, dotCluster, remembered[i])) InsertCandidate(c, false);
  }
}

CFATSearchedPartitionInfo* CFatCompleteSearch::CreatePartitionFromFolder(uint64_t s, uint32_t dotCluster,
                                                                         uint32_t k) {
  if (dotCluster < 2 || k == 0) return nullptr;
  const unsigned __int128 back = static_cast<unsigned __int128>(dotCluster - 2) * k;
  if (back > s) return nullptr;
  const uint64_t origin = s - static_cast<uint64_t>(back);
  if (origin >= u64DeviceSectors) return nullptr;
  const uint64_t S = nSectorSize;
  struct Kind {
    int kind;
    uint32_t halfBytes;
    uint64_t lo, hi;
  };
  // FAT12 too: a small volume of large clusters (4096-byte sectors) counts fewer than 4,085
  // clusters to the device's end, and its folders place it only at their own cluster size.
  static const Kind kinds[] = {
      {kFatKind32, 8, 65525, 0x0FFFFFF4}, {kFatKind16, 4, 4085, 65525}, {kFatKind12, 3, 1, 4085}};
  for (const Kind& t : kinds) {
    uint64_t clusters = (u64DeviceSectors - origin) / k;
    if (clusters < t.lo || clusters >= t.hi) continue;
    uint64_t fatSectors = CeilDiv(clusters * t.halfBytes, 2 * S);
    if (origin / 2 < fatSectors) {
      // The space behind the origin is larger than two FATs before it can describe (a volume
      // followed by more disk): the volume is as large as the room before the origin allows, and
      // its FATs are sized for that, so that they and the boot sector still fit before the origin.
      if (origin < 3) continue;
      clusters = 2 * S * ((origin - 1) / 2) / t.halfBytes;
      if (clusters < t.lo || clusters >= t.hi) continue;
      fatSectors = CeilDiv(clusters * t.halfBytes, 2 * S);
    }
    if (origin < 2 * fatSectors + 1) return nullptr;
    uint64_t start = origin - 2 * fatSectors - 1;
    uint64_t rootSectors = 0;
    if (t.kind != kFatKind32) {
      rootSectors = std::min<uint64_t>(start, 16384 / S);
      start -= rootSectors;
    }
    auto* c = new CFATSearchedPartitionInfo(nSectorSize);
    c->dwFileSystemType = static_cast<uint32_t>(t.kind);
    c->dwSectorsPerCluster = k;
    c->u64StartSector = origin;
    c->SetStartSector(start);
    c->SetTotalSectors(clusters * k + rootSectors + 1 + 2 * fatSectors);
    c->SetReservedSectors(1);
    c->SetSectorsPerFAT(static_cast<uint32_t>(fatSectors));
    c->SetClusterCount(static_cast<uint32_t>(clusters));
    c->SetRootField(t.kind == kFatKind32 ? 2 : static_cast<uint32_t>(rootSectors));
    c->AddFlags(kFatFlagFolder);
    return c;
  }
  return nullptr;
}

bool CFatCompleteSearch::KeepCandidate(const CFATSearchedPartitionInfo* c) {
  const uint32_t f = c->GetFlags();
  if ((f & kFatFlagsFromBoot) != 0) {
    return c->u64Confirmations != 0 || (f & (kFatFlagFirstFat | kFatFlagSecondFat)) != 0;
  }
  return c->u64Confirmations != 0 || (f & kFatFlagFatsLocated) != 0;
}

uint64_t CFatCompleteSearch::ScoreCandidate(const CFATSearchedPartitionInfo* c) {
  const uint32_t f = c->GetFlags();
  const bool first = (f & kFatFlagFirstFat) != 0;
  const bool second = (f & kFatFlagSecondFat) != 0;
  const uint64_t fatScore = first && second ? 50 : (first || second ? 45 : 10);
  uint64_t bootScore = 10;
  if (c->dwFileSystemType == kFatKind32) {
    const bool primary = (f & kFatFlagBoot32) != 0;
    const bool backup = (f & kFatFlagBackupBoot) != 0;
    bootScore = primary && backup ? 50 : (primary || backup ? 45 : 10);
  } else if ((f & (kFatFlagBoot12 | kFatFlagBoot16)) != 0) {
    bootScore = 50;
  }
  return fatScore + bootScore;
}

// What a candidate's extent rests on: a boot sector whose FATs were found where it puts them
// states the volume; a boot sector alone, or two agreeing FAT copies where the folders put the
// data area, prove a volume there; folders alone only imply one.
static uint32_t FatExtentEvidence(const CFATSearchedPartitionInfo* c) {
  const uint32_t f = c->GetFlags();
  if ((f & kFatFlagsFromBoot) == 0)
    return (f & kFatFlagFatsLocated) != 0 ? kExtentFromStructures : kExtentGuessed;
  const bool fats = (f & (kFatFlagFirstFat | kFatFlagSecondFat)) != 0;
  return fats && (f & (kFatFlagBoot12 | kFatFlagBoot16 | kFatFlagBoot32)) != 0 ? kExtentFromBoot
                                                                                : kExtentFromStructures;
}

void CFatCompleteSearch::GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) {
  if (pOut == nullptr) return;
  if (!bSearchEnded) {
    // During the scan (a paused preview) the records are lent: only those that would survive
    // the hand-over as things stand, none destroyed, since later evidence may still come.
    for (CFATSearchedPartitionInfo* c : candidates) {
      if (!KeepCandidate(c)) continue;
      c->u64Points = ScoreCandidate(c);
      c->dwExtentEvidence = FatExtentEvidence(c);
      c->SetSearchController(this);
      pOut->push_back(c);
    }
    return;
  }
  // Folder-made candidates, those other folders confirm first. A volume with a single folder has
  // nothing to confirm it but its FAT copies: unconfirmed candidates are tried after the others,
  // with what is left of the budget, and kept only when their FATs are found.
  std::vector<CFATSearchedPartitionInfo*> fromFolders;
  for (CFATSearchedPartitionInfo* c : candidates) {
    if ((c->GetFlags() & kFatFlagsFromBoot) == 0) fromFolders.push_back(c);
  }
  std::stable_sort(fromFolders.begin(), fromFolders.end(), [](const auto* a, const auto* b) {
    return a->u64Confirmations > b->u64Confirmations;
  });
  u64RefineBudget = kFatRefineBudget;
  // An unconfirmed candidate rests on its FATs alone: copies another candidate already has, or a
  // cluster size that does not fit them, leave it out (one folder proposes every cluster size).
  std::set<uint64_t> locatedFats;
  std::set<const CFATSearchedPartitionInfo*> dropped;
  // Unconfirmed candidates by the first FAT they located: one folder places the volume at every
  // cluster size (alike when it is the first cluster's), and the FATs fit each of them.
  std::map<uint64_t, std::vector<CFATSearchedPartitionInfo*>> sameFats;
  for (CFATSearchedPartitionInfo* c : fromFolders) {
    const bool confirmed = c->u64Confirmations != 0;
    if (LocateFats(c)) {
      const uint64_t firstFat = c->GetStartSector() + c->GetReservedSectors();
      if (!confirmed && (locatedFats.count(firstFat) != 0 || !ClusterSizeFitsFats(c))) {
        dropped.insert(c);
      } else if (!confirmed) {
        sameFats[firstFat].push_back(c);
      } else {
        locatedFats.insert(firstFat);
      }
    } else if (confirmed) {
      EndAtEvidence(c);
    }
  }
  for (auto& [firstFat, group] : sameFats) {
    if (locatedFats.count(firstFat) != 0) {
      dropped.insert(group.begin(), group.end());
      continue;
    }
    // The cluster size is the one the chains of the files fit: the first that every followed
    // chain fits, where another size misfits. Where the chains cannot tell the sizes apart (no
    // file longer than a cluster) the volume is not offered at a guessed size, whose files would
    // be written with other clusters' bytes.
    CFATSearchedPartitionInfo* kept = group.front();
    size_t fitting = 0;
    size_t silent = 0;
    for (CFATSearchedPartitionInfo* c : group) {
      if (group.size() == 1) break;
      const ChainFit fit = ChainsFitClusterSize(c);
      if (fit.misfits != 0) continue;
      if (fit.fits == 0) {
        ++silent;
        continue;
      }
      if (fitting++ == 0) kept = c;
    }
    if (group.size() == 1 || (fitting == 1 && silent == 0)) {
      locatedFats.insert(firstFat);
      for (CFATSearchedPartitionInfo* c : group)
        if (c != kept) dropped.insert(c);
      if (group.size() != 1)
        LogInfo("FAT search: the FAT chains of the volume whose FATs lie at %" PRIu64
                " fit %u sectors per cluster alone",
                firstFat, kept->dwSectorsPerCluster);
      continue;
    }
    dropped.insert(group.begin(), group.end());
    LogInfo("FAT search: the FATs at %" PRIu64
            " fit %zu cluster sizes the folders propose and "
            "the files' chains do not tell them apart; the volume is not rebuilt at a guessed size",
            firstFat, group.size());
  }
  for (CFATSearchedPartitionInfo* c : candidates) {
    if (!KeepCandidate(c) || dropped.count(c) != 0) {
      delete c;
      continue;
    }
    c->u64Points = ScoreCandidate(c);
    c->dwExtentEvidence = FatExtentEvidence(c);
    c->SetSearchController(this);
    typeSamples.CountRawMatches(pRawResultStore, c);
    pOut->push_back(c);
    handedOver.push_back(c);
  }
  candidates.clear();
  expectedFatStarts.clear();
  fatStartSightings.clear();
  typeSamples.Clear();
}

namespace {

// Half-bytes per FAT entry of a kind, and the cluster counts the kind is made for.
uint32_t HalfBytesOf(int kind) { return kind == kFatKind12 ? 3 : (kind == kFatKind16 ? 4 : 8); }

int KindOfClusterCount(uint64_t clusters) {
  return clusters < 4085 ? kFatKind12 : (clusters < 65525 ? kFatKind16 : kFatKind32);
}

}  // namespace

bool CFatCompleteSearch::FatCopiesAgree(uint64_t first, uint64_t second, uint32_t sectorsPerFat,
                                        uint64_t* differing) {
  // The copies are compared up to 4096 sectors (the whole FAT of most volumes): enough to tell
  // two copies of one table from two sectors that merely begin alike. A write that reached one
  // copy only (a torn update, a flipped byte) leaves a few sectors apart: up to two, and no more
  // than one in 64 of those compared; the first sectors, which the search matched, agree.
  constexpr uint64_t kCompared = 4096;
  constexpr uint64_t kChunk = 256;
  constexpr uint64_t kMostDiffering = 2;
  const uint64_t total = std::min<uint64_t>(sectorsPerFat, kCompared);
  *differing = 0;
  std::vector<uint8_t> a(static_cast<size_t>(kChunk) * nSectorSize);
  std::vector<uint8_t> b(a.size());
  for (uint64_t done = 0; done < total; done += kChunk) {
    const uint64_t n = std::min(kChunk, total - done);
    if (u64RefineBudget < n) return false;
    u64RefineBudget -= n;
    if (pDevice->ReadSectors(a.data(), static_cast<int64_t>(first + done),
                             static_cast<int64_t>(n)) == 0 ||
        pDevice->ReadSectors(b.data(), static_cast<int64_t>(second + done),
                             static_cast<int64_t>(n)) == 0) {
      return false;
    }
    if (std::memcmp(a.data(), b.data(), static_cast<size_t>(n) * nSectorSize) == 0) continue;
    for (uint64_t k = 0; k < n; ++k) {
      const size_t at = static_cast<size_t>(k) * nSectorSize;
      if (std::memcmp(a.data() + at, b.data() + at, nSectorSize) == 0) continue;
      if (done + k == 0) return false;
      if (++*differing > kMostDiffering || *differing * 64 > total) return false;
    }
  }
  return true;
}

bool CFatCompleteSearch::ClusterSizeFitsFats(const CFATSearchedPartitionInfo* c) {
  const uint64_t origin = c->u64StartSector;
  const uint64_t end = PartitionEndAround(origin);
  // Without a partition entry the volume's end is not known, and neither is its cluster size.
  if (end == u64DeviceSectors || end <= origin) return true;
  const uint64_t entries = uint64_t{c->GetSectorsPerFAT()} * nSectorSize * 2 /
                           HalfBytesOf(static_cast<int>(c->dwFileSystemType));
  const uint64_t room = end - origin;
  const uint64_t k = c->dwSectorsPerCluster;
  // Formatters take the smallest cluster size whose clusters the FAT can count.
  if (room / k + 2 > entries) return false;
  return k == 1 || room / (k / 2) + 2 > entries;
}

CFatCompleteSearch::ChainFit CFatCompleteSearch::ChainsFitClusterSize(
    const CFATSearchedPartitionInfo* c) {
  ChainFit fit;
  const uint32_t k = c->dwSectorsPerCluster;
  const int kind = static_cast<int>(c->dwFileSystemType);
  const uint64_t S = nSectorSize;
  const uint64_t perFat = c->GetSectorsPerFAT();
  const uint64_t fatStart = uint64_t{c->GetStartSector()} + c->GetReservedSectors();
  if (pDevice == nullptr || k == 0 || perFat == 0 || fatStart + perFat > u64DeviceSectors)
    return fit;
  // The first FAT, as far as the chains of a small volume need it: a FAT32 of millions of
  // clusters is not read whole for this.
  const uint64_t fatSectors = std::min<uint64_t>(perFat, 1024);
  if (u64RefineBudget < fatSectors) return fit;
  u64RefineBudget -= fatSectors;
  std::vector<uint8_t> fat(static_cast<size_t>(fatSectors * S));
  if (pDevice->ReadSectors(fat.data(), static_cast<int64_t>(fatStart),
                           static_cast<int64_t>(fatSectors)) == 0)
    return fit;
  const nvk::ByteReader table(fat.data(), fat.size());
  const uint64_t halfBytes = HalfBytesOf(kind);
  const uint64_t entries =
      std::min<uint64_t>(fat.size() * 2 / halfBytes, uint64_t{c->GetClusterCount()} + 2);
  const uint32_t endOfChain = kind == kFatKind12 ? 0xFF8 : kind == kFatKind16 ? 0xFFF8 : 0x0FFFFFF8;
  auto next = [&](uint64_t cluster) -> uint64_t {
    const uint64_t at = cluster * halfBytes / 2;
    if (kind == kFatKind12) {
      const uint32_t w = table.U16(static_cast<size_t>(at));
      return (cluster & 1) != 0 ? w >> 4 : w & 0xFFF;
    }
    if (kind == kFatKind16) return table.U16(static_cast<size_t>(at));
    return table.U32(static_cast<size_t>(at)) & 0x0FFFFFFF;
  };
  const uint64_t origin = c->u64StartSector;
  const uint64_t rootRoom = 0x20000 / S;
  const uint64_t lower = kind != kFatKind32 && origin > rootRoom ? origin - rootRoom : origin;
  const uint64_t end = c->GetStartSector() + c->GetTotalSectors();
  uint64_t reads = kFatEvidenceReadLimit;
  std::vector<uint8_t> sector(S);
  for (auto it = folderSectors.lower_bound(lower);
       it != folderSectors.end() && it->first < end && reads != 0 && u64RefineBudget != 0; ++it) {
    --reads;
    --u64RefineBudget;
    if (pDevice->ReadSectors(sector.data(), static_cast<int64_t>(it->first), 1) == 0) continue;
    for (uint32_t o = 0; o + 32 <= S; o += 32) {
      const CFATDirEntry entry(sector.data() + o);
      if (entry.IsEndOfDir()) break;
      if (entry.IsDeleted() || !entry.IsValid(false) || entry.IsLongNameEntry() ||
          entry.IsVolumeLabel() || entry.IsDirectory() || sector[o] == '.')
        continue;
      const uint64_t size = entry.GetSize();
      const uint64_t first = entry.GetFirstCluster();
      // A file of one sector's bytes at most is one cluster at every size.
      if (size <= S || first < 2 || first >= entries) continue;
      // Long enough for the smallest cluster size (one sector), and no further.
      const uint64_t most = CeilDiv(size, S);
      uint64_t length = 1;
      uint64_t at = first;
      bool whole = false;
      while (length <= most) {
        const uint64_t n = next(at);
        if (n >= endOfChain) {
          whole = true;
          break;
        }
        if (n < 2 || n >= entries) break;
        at = n;
        ++length;
      }
      if (!whole) continue;
      if (CeilDiv(size, uint64_t{k} * S) == length) {
        ++fit.fits;
      } else {
        ++fit.misfits;
      }
    }
  }
  return fit;
}

uint64_t CFatCompleteSearch::PartitionEndAround(uint64_t origin) {
  uint64_t end = u64DeviceSectors;
  std::list<PartitionRecord*> records;
  AnalyzePartitionTable(pDevice, records);
  for (const PartitionRecord* r : records) {
    if (r->startSector < origin && r->startSector + r->sectorCount > origin)
      end = std::min(end, r->startSector + r->sectorCount);
  }
  FreePartitionRecords(records);
  return end;
}

uint64_t CFatCompleteSearch::FolderReach(const CFATSearchedPartitionInfo* c, uint64_t end,
                                         bool withSizes) {
  const uint64_t origin = c->u64StartSector;
  const uint32_t k = c->dwSectorsPerCluster;
  if (pDevice == nullptr || k == 0) return 1;
  const uint64_t clusterBytes = uint64_t{k} * nSectorSize;
  const uint64_t lastCluster = uint64_t{c->GetClusterCount()} + 1;
  uint64_t lower = origin;
  const uint64_t rootRoom = 0x20000 / nSectorSize;
  if (c->dwFileSystemType != kFatKind32) lower = origin > rootRoom ? origin - rootRoom : 0;
  // The highest cluster a directory sector lies in or an entry's first cluster (and, withSizes,
  // its size) reaches; entries that reach past the room the candidate had are taken at their
  // first cluster only, and first clusters past it not at all.
  uint64_t reach = 1;
  const auto past = folderSectors.lower_bound(end);
  if (past != folderSectors.begin() && std::prev(past)->first >= origin) {
    reach = (std::prev(past)->first - origin) / k + 2;
  }
  uint64_t reads = kFatEvidenceReadLimit;
  std::vector<uint8_t> sector(nSectorSize);
  for (auto it = folderSectors.lower_bound(lower); it != past && reads != 0 && u64RefineBudget != 0;
       ++it) {
    --reads;
    --u64RefineBudget;
    const uint64_t s = it->first;
    if (pDevice->ReadSectors(sector.data(), static_cast<int64_t>(s), 1) == 0) continue;
    for (uint32_t o = 0; o + 32 <= nSectorSize; o += 32) {
      const CFATDirEntry entry(sector.data() + o);
      if (entry.IsEndOfDir()) break;
      if (!entry.IsValid(false) || entry.IsLongNameEntry() || entry.IsVolumeLabel() ||
          sector[o] == '.')
        continue;
      const uint64_t first = entry.GetFirstCluster();
      if (first < 2 || first > lastCluster) continue;
      const uint64_t clusters =
          !withSizes || entry.IsDirectory() ? 1 : CeilDiv(entry.GetSize(), clusterBytes);
      const uint64_t endsAt = clusters != 0 ? first + clusters - 1 : first;
      reach = std::max(reach, endsAt <= lastCluster ? endsAt : first);
    }
  }
  return reach;
}

uint64_t CFatCompleteSearch::StartBeforeFat(uint64_t firstFat, uint64_t origin, int kind,
                                            uint32_t sectorsPerCluster,
                                            uint64_t* partitionSectors) {
  *partitionSectors = 0;
  // The boot sector and the rest of the reserved sectors are gone; the start is taken from, in
  // this order: a partition entry (MBR with its extended chain, or GPT) that begins at most 65535
  // sectors (the reserved count is 16 bits) before the first FAT and reaches the data area; its
  // size is then the volume's. Else the usual reserved count of the kind (32 for FAT32, 1 for
  // FAT12/16), unless the start that gives lies on no track (63) or 1 MiB boundary, nor leaves
  // the data area a whole number of clusters from it, while a 1 MiB boundary lies below it within
  // 1 MiB of the first FAT that does: formatters that align the data area grow the reserved
  // sectors up to the partition's aligned start. A volume of one-sector clusters, or one whose
  // data area the usual count already aligns, keeps the usual count (a volume at 2049 is not moved
  // to 2048).
  std::list<PartitionRecord*> records;
  AnalyzePartitionTable(pDevice, records);
  uint64_t best = 0;
  for (const PartitionRecord* r : records) {
    const uint64_t start = r->startSector;
    if (start == 0 || start >= firstFat || firstFat - start > 0xFFFF ||
        start + r->sectorCount <= origin)
      continue;
    if (start > best) {
      best = start;
      *partitionSectors = r->sectorCount;
    }
  }
  FreePartitionRecords(records);
  if (best != 0) return best;
  const uint64_t usual = kind == kFatKind32 ? 32 : 1;
  const uint64_t mib = std::max<uint64_t>(1, 0x100000 / nSectorSize);
  const uint64_t start = firstFat > usual ? firstFat - usual : 0;
  if (start % 63 == 0 || start % mib == 0) return start;
  const uint64_t spc = std::max<uint32_t>(sectorsPerCluster, 1);
  if (origin < start || (origin - start) % spc == 0) return start;
  const uint64_t aligned = start / mib * mib;
  return aligned != 0 && firstFat - aligned <= mib && (origin - aligned) % spc == 0 ? aligned
                                                                                    : start;
}

bool CFatCompleteSearch::LocateFats(CFATSearchedPartitionInfo* c) {
  const uint64_t origin = c->u64StartSector;
  const uint32_t spc = c->dwSectorsPerCluster;
  if (pDevice == nullptr || spc == 0 || origin == 0 || origin >= u64DeviceSectors ||
      fatStartSightings.empty()) {
    return false;
  }
  const uint64_t S = nSectorSize;
  // The largest FATs of each layout: FAT32 with 0x0FFFFFF7 entries; FAT12/16 with 65536 entries
  // and a root region of up to 65535 entries between the FATs and the data area.
  const uint64_t maxFat32 = CeilDiv(uint64_t{0x0FFFFFF7} * 4, S);
  const uint64_t maxFat16 = CeilDiv(uint64_t{65536} * 2, S);
  const uint64_t maxRoot = CeilDiv(uint64_t{65535} * 32, S);
  struct Found {
    uint64_t first = 0, perFat = 0, root = 0;
    int kind = -1;
  } found;
  auto sightingOf = [&](uint64_t s) -> uint8_t {
    auto it = fatStartSightings.find(s);
    return it != fatStartSightings.end() ? it->second : 0;
  };
  // Copies whose entries do not reach the folders' clusters are not this volume's (the
  // end-of-chain runs of a larger FAT read as tiny FAT12 copies).
  const uint64_t reach = FolderReach(
      c, std::min(PartitionEndAround(origin), c->GetStartSector() + c->GetTotalSectors()), false);
  uint64_t differing = 0;
  // Tries the FAT copies at f1 and f2 = f1 + size; root sectors lie between them and the origin.
  size_t tries = 0;
  auto tryPair = [&](uint64_t f1, uint64_t f2, uint64_t root) {
    // A FAT at sector 0 would leave no room for the boot sector.
    if (f1 == 0 || found.kind >= 0 || ++tries > 4096 || u64RefineBudget == 0) return;
    --u64RefineBudget;
    const uint64_t perFat = f2 - f1;
    int kind = kFatKind32;
    if (root != 0) {
      const uint64_t clusters =
          std::min<uint64_t>(perFat * S * 2 / 4, (u64DeviceSectors - origin) / spc);
      kind = KindOfClusterCount(clusters) == kFatKind12 ? kFatKind12 : kFatKind16;
    }
    const uint8_t bit = static_cast<uint8_t>(1u << kind);
    if ((sightingOf(f1) & bit) == 0 || (sightingOf(f2) & bit) == 0) return;
    if (perFat * S * 2 / HalfBytesOf(kind) <= reach) return;
    if (!FatCopiesAgree(f1, f2, static_cast<uint32_t>(perFat), &differing)) return;
    found = {f1, perFat, root, kind};
  };
  const uint64_t lowest = origin > 2 * maxFat32 ? origin - 2 * maxFat32 : 0;
  auto upper = fatStartSightings.lower_bound(origin);
  for (auto it = std::make_reverse_iterator(upper);
       it != fatStartSightings.rend() && found.kind < 0 && u64RefineBudget != 0; ++it) {
    --u64RefineBudget;
    const uint64_t f2 = it->first;
    if (f2 < lowest) break;
    // FAT32: the data area follows the second copy.
    const uint64_t perFat = origin - f2;
    if (perFat <= f2 && perFat <= maxFat32) tryPair(f2 - perFat, f2, 0);
    // FAT12/16: a root region lies between the second copy's end and the data area.
    if (origin - f2 > maxFat16 + maxRoot) continue;
    for (auto below = std::make_reverse_iterator(fatStartSightings.find(f2));
         below != fatStartSightings.rend() && found.kind < 0 && f2 - below->first <= maxFat16 &&
         u64RefineBudget != 0;
         ++below) {
      --u64RefineBudget;
      const uint64_t f1 = below->first;
      const uint64_t dataAt = f2 + (f2 - f1);
      if (dataAt < origin && origin - dataAt <= maxRoot) tryPair(f1, f2, origin - dataAt);
    }
  }
  if (found.kind < 0) return false;
  uint64_t partitionSectors = 0;
  const uint64_t start = StartBeforeFat(found.first, origin, found.kind, spc, &partitionSectors);
  const uint64_t capacity = found.perFat * S * 2 / HalfBytesOf(found.kind);
  if (capacity <= 2) return false;
  const uint64_t end = partitionSectors != 0 ? std::min(start + partitionSectors, u64DeviceSectors)
                                             : u64DeviceSectors;
  if (end <= origin) return false;
  const uint64_t clusters = std::min<uint64_t>({capacity - 2, (end - origin) / spc, 0x0FFFFFF4});
  if (clusters == 0) return false;
  uint8_t media[4096] = {};
  if (S > sizeof media || pDevice->ReadSectors(media, static_cast<int64_t>(found.first), 1) == 0)
    return false;
  c->dwFileSystemType = static_cast<uint32_t>(found.kind);
  c->SetStartSector(start);
  c->SetReservedSectors(static_cast<uint16_t>(found.first - start));
  c->SetSectorsPerFAT(static_cast<uint32_t>(found.perFat));
  c->SetClusterCount(static_cast<uint32_t>(clusters));
  c->SetTotalSectors(partitionSectors != 0 ? end - start : origin - start + clusters * spc);
  // FAT32: the root is the first cluster (every formatter puts it there) when that cluster was
  // seen to hold directory entries; 0 leaves the root unknown.
  uint32_t rootField = static_cast<uint32_t>(found.root);
  if (found.kind == kFatKind32) {
    auto at = folderSectors.find(origin);
    rootField = at != folderSectors.end() && at->second.dot == kNone32 ? 2 : 0;
  }
  c->SetRootField(rootField);
  c->AddFlags(kFatFlagFatsLocated | kFatFlagFirstFat | kFatFlagFirstFatTrusted | kFatFlagSecondFat |
              kFatFlagSecondFatTrusted);
  if (partitionSectors != 0) c->AddFlags(kFatFlagEndFromPartition);
  if (differing != 0) {
    c->AddFlags(kFatFlagFatsDiffer);
    LogInfo("FAT search: the FAT copies at %" PRIu64 " and %" PRIu64 " differ in %" PRIu64
            " sectors; they are read merged",
            found.first, found.first + found.perFat, differing);
  }
  c->dwTag = kMediaKnown | media[0];
  LogInfo("FAT search: the FATs of the volume rebuilt from folders at %" PRIu64 " lie at %" PRIu64
          " and %" PRIu64 " (%" PRIu64 " sectors each); the volume begins at %" PRIu64 " (%s)",
          origin, found.first, found.first + found.perFat, found.perFat, start,
          partitionSectors != 0 ? "its partition entry" : "the usual reserved sectors");
  return true;
}

void CFatCompleteSearch::EndAtEvidence(CFATSearchedPartitionInfo* c) {
  const uint64_t origin = c->u64StartSector;
  const uint32_t k = c->dwSectorsPerCluster;
  if (pDevice == nullptr || k == 0 || origin < c->GetStartSector()) return;
  const uint64_t lastCluster = uint64_t{c->GetClusterCount()} + 1;
  const uint64_t reach = FolderReach(c, c->GetStartSector() + c->GetTotalSectors(), true);
  if (reach < 2 || reach >= lastCluster) return;
  c->SetClusterCount(static_cast<uint32_t>(reach - 1));
  c->SetTotalSectors(origin - c->GetStartSector() + (reach - 1) * k);
}

CFileNode* CFatCompleteSearch::SetCurrentRoot(CSearchedPartitionInfo* p) {
  pCurrentRoot = pTreeBuilder != nullptr ? pTreeBuilder->GetPartitionRoot(p) : nullptr;
  return pCurrentRoot;
}

BOOL CFatCompleteSearch::LoadFileProperties(CFileNode* pNode, CSearchedPartitionInfo* pPartition) {
  if (bSearchEnded || pNode == nullptr || pPartition == nullptr) return 1;
  CFATFileProperties* props = FatProps(pNode);
  if (props == nullptr || (props->GetAttributes() & kAttrDirectory) != 0 || pNode->GetId() < 0 ||
      props->GetSize() == 0) {
    return 1;
  }
  uint64_t clusterCount = 0;
  if (pPartition->GetKind() == kPartitionFAT) {
    clusterCount = static_cast<CFATSearchedPartitionInfo*>(pPartition)->GetClusterCount();
  }
  const uint64_t first = static_cast<uint64_t>(pNode->GetId());
  // Only a cluster of the partition gets a run: 0 and 1 name none.
  if (first < 2 || first >= clusterCount + 2) return 1;
  const uint64_t clusterBytes = static_cast<uint64_t>(pPartition->dwSectorsPerCluster) * pPartition->dwSectorSize;
  if (clusterBytes == 0) return 1;
  auto* runs = new CFATDataRunList();
  runs->AddRun(CDataRun{static_cast<int64_t>(first - 2), static_cast<int64_t>(CeilDiv(props->GetSize(), clusterBytes))});
  props->SetDataRuns(runs);
  return 1;
}

void CFatCompleteSearch::SaveState(IRSData* pData) {
  if (pData == nullptr) return;
  nvk::rs::Write<uint32_t>(pData, static_cast<uint32_t>(folderSectors.size()));
  for (const auto& [sector, record] : folderSectors) {
    nvk::rs::Write<uint64_t>(pData, sector);
    nvk::rs::Write<uint32_t>(pData, record.dot);
    nvk::rs::Write<uint32_t>(pData, record.dotDot);
  }
}

void CFatCompleteSearch::LoadState(IRSData* pData) {
  if (pData == nullptr) return;
  folderSectors.clear();
  // The count comes from the file: records are read one by one as they arrive, so a count the
  // stream cannot back ends in the stream's exception, not in a large allocation.
  const uint32_t count = nvk::rs::Read<uint32_t>(pData);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t sector = nvk::rs::Read<uint64_t>(pData);
    FatFolderSector record;
    record.dot = nvk::rs::Read<uint32_t>(pData);
    record.dotDot = nvk::rs::Read<uint32_t>(pData);
    folderSectors[sector] = record;
  }
}

ICompleteFileSystemSearchController* CreateFatCompleteSearch() { return new CFatCompleteSearch(); }
