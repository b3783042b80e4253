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
#include "storage/StorageDevice.h"

namespace {

using fat_complete::CeilDiv;
using fat_complete::FatProps;
using fat_complete::kMediaKnown;
using fat_complete::kNone32;

constexpr uint32_t kDefaultSectorsPerRead = 8192;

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

bool CFatCompleteSearch::RootRegionHoldsFolder(const CFATSearchedPartitionInfo* c) const {
  if (c->dwFileSystemType == kFatKind32) return false;
  const uint64_t origin = c->u64StartSector;
  const uint64_t rootSectors = c->GetRootField();
  if (rootSectors == 0 || rootSectors > origin) return false;
  for (auto it = folderSectors.lower_bound(origin - rootSectors);
       it != folderSectors.end() && it->first < origin; ++it) {
    if (it->second.dot != kNone32) return true;
  }
  return false;
}

CFATSearchedPartitionInfo* CFatCompleteSearch::PickClusterSize(
    const std::vector<CFATSearchedPartitionInfo*>& group,
    const std::set<const CFATSearchedPartitionInfo*>& formatterMisfits) {
  // The cluster size is the one the chains of the files fit: the only one that every followed
  // chain fits, where another size misfits. Where the chains fit several sizes, cannot tell them
  // apart (no file longer than a cluster) or fit none (a broken chain misfits every size), the
  // one size left at which the files of one cluster end where their sizes say is taken; else the
  // formatters' rule picks among the sizes left, when it leaves one; else the volume is not
  // offered at a guessed size, whose files would be written with other clusters' bytes.
  // Folders of an older volume that began at the same sector place the data area elsewhere, and
  // its files' chains, read in this volume's FAT, misfit at every size as this volume's do where
  // those files lie. A FAT12/16 root folder has no "." entry, and formatters clear its region: a
  // data area placed past the first sector of another folder leaves that folder in the root
  // region, and is not this volume's. The candidates that leave none there are weighed alone.
  std::vector<CFATSearchedPartitionInfo*> placed;
  for (CFATSearchedPartitionInfo* c : group) {
    if (!RootRegionHoldsFolder(c)) placed.push_back(c);
  }
  const std::vector<CFATSearchedPartitionInfo*>& weighed = placed.empty() ? group : placed;
  std::vector<CFATSearchedPartitionInfo*> fitting;
  std::map<const CFATSearchedPartitionInfo*, ChainFit> fits;
  for (CFATSearchedPartitionInfo* c : weighed) {
    const ChainFit fit = ChainsFitClusterSize(c);
    fits[c] = fit;
    if (fit.misfits == 0 && fit.fits != 0) fitting.push_back(c);
  }
  if (fitting.size() == 1) return fitting.front();
  const std::vector<CFATSearchedPartitionInfo*>& left = fitting.empty() ? weighed : fitting;
  // Formatters take larger clusters than that rule on 4096-byte sectors (mkfs.fat four sectors on
  // a small FAT12); a volume of small files leaves only their bytes to tell. Three files at least,
  // and three in four of those read, must end at their sizes; the other sizes must not (their
  // sectors are another file's, or the zeros of a cluster's unused part).
  constexpr uint64_t kFewestTails = 3;
  CFATSearchedPartitionInfo* byTails = nullptr;
  size_t tailed = 0;
  for (CFATSearchedPartitionInfo* c : left) {
    const ChainFit& fit = fits[c];
    if (fit.tails < kFewestTails || fit.tails * 4 < fit.tailsRead * 3) continue;
    byTails = c;
    ++tailed;
  }
  if (tailed == 1) return byTails;
  CFATSearchedPartitionInfo* byRule = nullptr;
  size_t ruled = 0;
  for (CFATSearchedPartitionInfo* c : left) {
    if (formatterMisfits.count(c) != 0) continue;
    byRule = c;
    ++ruled;
  }
  if (ruled == 1) return byRule;
  return nullptr;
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
  // Sizes the formatters' rule leaves out (the smallest cluster size the FAT can count) stay in
  // the group: mtools takes larger clusters than that rule on 4096-byte sectors, and there only
  // the files' chains tell the sizes apart.
  std::set<const CFATSearchedPartitionInfo*> formatterMisfits;
  std::vector<CFATSearchedPartitionInfo*> unlocated;
  headlessStarts.clear();
  for (CFATSearchedPartitionInfo* c : fromFolders) {
    const bool confirmed = c->u64Confirmations != 0;
    if (LocateFats(c)) {
      const uint64_t firstFat = c->GetStartSector() + c->GetReservedSectors();
      if (!confirmed && locatedFats.count(firstFat) != 0) {
        dropped.insert(c);
      } else if (!confirmed) {
        if (!ClusterSizeFitsFats(c)) formatterMisfits.insert(c);
        sameFats[firstFat].push_back(c);
      } else {
        locatedFats.insert(firstFat);
      }
    } else if (confirmed) {
      unlocated.push_back(c);
    }
  }
  for (auto& [firstFat, group] : sameFats) {
    if (locatedFats.count(firstFat) != 0) {
      dropped.insert(group.begin(), group.end());
      continue;
    }
    CFATSearchedPartitionInfo* kept = PickClusterSize(group, formatterMisfits);
    if (kept != nullptr) {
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
  // A volume whose FATs were not found may have been read past its end into the next volume,
  // itself without a boot sector, whose folders name clusters a small FAT cannot count: once the
  // FATs of such volumes are found they bound the volumes before them, which are looked at again.
  for (CFATSearchedPartitionInfo* c : candidates) {
    if (dropped.count(c) == 0 && (c->GetFlags() & kFatFlagsFromBoot) == 0 &&
        (c->GetFlags() & kFatFlagFatsLocated) != 0)
      headlessStarts.insert(c->GetStartSector());
  }
  for (CFATSearchedPartitionInfo* c : unlocated) {
    if (headlessStarts.empty() || !LocateFats(c)) {
      EndAtEvidence(c);
      continue;
    }
    // The folders that confirm it place the volume better than one folder alone did.
    const uint64_t firstFat = c->GetStartSector() + c->GetReservedSectors();
    auto group = sameFats.find(firstFat);
    if (group != sameFats.end()) dropped.insert(group->second.begin(), group->second.end());
  }
  // The volumes resting on their own FATs, with or without a boot sector: where a headless
  // volume's FAT is sized to end at one of them, that is its end (see ReachVolumeItsFatIsSizedFor).
  std::set<uint64_t> fatStarts;
  for (const CFATSearchedPartitionInfo* c : candidates) {
    const uint32_t f = c->GetFlags();
    if (dropped.count(c) != 0 || !KeepCandidate(c)) continue;
    const bool fromBoot =
        (f & kFatFlagsFromBoot) != 0 && (f & kFatFlagFirstFat) != 0 && (f & kFatFlagSecondFat) != 0;
    if (fromBoot || ((f & kFatFlagsFromBoot) == 0 && (f & kFatFlagFatsLocated) != 0))
      fatStarts.insert(c->GetStartSector());
  }
  for (CFATSearchedPartitionInfo* c : candidates) {
    if (dropped.count(c) == 0) ReachVolumeItsFatIsSizedFor(c, fatStarts);
  }
  headlessStarts.clear();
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
