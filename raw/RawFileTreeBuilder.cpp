#include "raw/RawFileTreeBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "model/filter/FileTypes.h"
#include "model/nodes/FileNode.h"
#include "model/scan/ClusterUse.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/TreeBuilder.h"
#include "platform/Log.h"
#include "raw/EndSearchMemo.h"
#include "raw/Ext2IndirectBlock.h"
#include "raw/RAWFileProperties.h"
#include "raw/RawAnalyser.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/DocumentReads.h"
#include "storage/AllocMemory.h"
#include "storage/StorageDevice.h"

namespace {

constexpr uint16_t kFolderAttributes = 0x10;
constexpr uint16_t kFileAttributes = 0x20;
constexpr uint8_t kFolderState = 16;
constexpr uint32_t kJpegAnalyserId = 33;

CRAWFileProperties* FolderProperties() {
  auto* props = static_cast<CRAWFileProperties*>(CreateRAWFileProperties());
  if (props == nullptr) return nullptr;
  CRawFileInfo empty;
  empty.SetStart(~uint64_t{0});
  props->SetFromHit(&empty);
  props->SetAttributes(kFolderAttributes);
  props->SetState(kFolderState);
  return props;
}

CFileNode* MakeFolderNode(int64_t parentId, int64_t id, const char* name) {
  CFileNode* node = CreateFileNode();
  if (node == nullptr) return nullptr;
  if (CRAWFileProperties* props = FolderProperties()) {
    props->SetRawFileName(name);
    node->SetProperties(props);
  }
  node->SetParentId(parentId);
  node->SetId(id);
  return node;
}

// Decodes one UTF-8 character at p (n bytes left); its length, or 0 when it is not valid.
size_t Utf8Length(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  size_t len = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

void TrimBlanksAndDots(std::string& s) {
  auto trimmed = [](char c) { return c == ' ' || c == '.' || c == '\t'; };
  size_t b = 0;
  while (b < s.size() && trimmed(s[b])) ++b;
  size_t e = s.size();
  while (e > b && trimmed(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

std::string FormatFileName(uint32_t typeId, uint32_t counter, const std::string& prefix) {
  char tail[32];
  std::snprintf(tail, sizeof(tail), "%03u.", counter);
  std::string suffix = tail;
  suffix += GetFileTypeExtension(typeId);
  std::string clean = nvk::raw::CleanNamePrefix(prefix, suffix.size());
  if (clean.empty()) clean = "FILE";
  return clean + suffix;
}

std::mutex& TotalLock() {
  static std::mutex lock;
  return lock;
}

CRawBuildCounts& Total() {
  static CRawBuildCounts total;
  return total;
}

}  // namespace

namespace nvk::raw {

std::string CleanNamePrefix(const std::string& prefix, size_t suffixBytes) {
  constexpr size_t kMaxName = 254;
  std::string out;
  out.reserve(prefix.size());
  const auto* p = reinterpret_cast<const unsigned char*>(prefix.data());
  const size_t n = prefix.size();
  for (size_t i = 0; i < n;) {
    const size_t len = Utf8Length(p + i, n - i);
    if (len == 0) {
      out += '_';
      ++i;
      continue;
    }
    if (len == 1) {
      const unsigned char c = p[i];
      out += (c < 0x20 || c == 0x7F || c == '/' || c == '\\') ? '_' : static_cast<char>(c);
    } else {
      out.append(prefix, i, len);
    }
    i += len;
  }
  TrimBlanksAndDots(out);
  const size_t room = suffixBytes >= kMaxName ? 0 : kMaxName - suffixBytes;
  if (out.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    TrimBlanksAndDots(out);
  }
  return out;
}

CRawBuildCounts GetBuildCountsTotal() {
  std::lock_guard<std::mutex> guard(TotalLock());
  return Total();
}

void ResetBuildCountsTotal() {
  std::lock_guard<std::mutex> guard(TotalLock());
  Total() = CRawBuildCounts();
}

}  // namespace nvk::raw

void CRawBuildCounts::Add(const CRawBuildCounts& o) {
  hits += o.hits;
  kept += o.kept;
  usedLeftOut += o.usedLeftOut;
  noEnd += o.noEnd;
  for (const auto& [type, n] : o.noEndByType) noEndByType[type] += n;
  thumbnailsDropped += o.thumbnailsDropped;
  partial += o.partial;
  cut += o.cut;
  blockLists += o.blockLists;
  stopped += o.stopped;
  cutAtLimit += o.cutAtLimit;
  cutAtDeviceEnd += o.cutAtDeviceEnd;
  archiveMembers += o.archiveMembers;
  zeroEnded += o.zeroEnded;
}

std::string CRawBuildCounts::Format() const {
  std::string types;
  for (const auto& [type, n] : noEndByType) {
    types += (types.empty() ? "" : " ") + std::to_string(type) + ":" + std::to_string(n);
  }
  char line[400];
  std::snprintf(
      line, sizeof(line),
      "hits=%llu kept=%llu used=%llu noend=%llu (%s) thumbs=%llu cutlimit=%llu cutend=%llu "
      "partial=%llu "
      "overlaps=%llu stopped=%llu blocklists=%llu members=%llu zeros=%llu",
      static_cast<unsigned long long>(hits), static_cast<unsigned long long>(kept),
      static_cast<unsigned long long>(usedLeftOut), static_cast<unsigned long long>(noEnd),
      types.c_str(), static_cast<unsigned long long>(thumbnailsDropped),
      static_cast<unsigned long long>(cutAtLimit), static_cast<unsigned long long>(cutAtDeviceEnd),
      static_cast<unsigned long long>(partial), static_cast<unsigned long long>(cut),
      static_cast<unsigned long long>(stopped), static_cast<unsigned long long>(blockLists),
      static_cast<unsigned long long>(archiveMembers), static_cast<unsigned long long>(zeroEnded));
  return line;
}

CRawFileTreeBuilder::CRawFileTreeBuilder() : counters(kFileTypeTableSize, 0) {}

CRawFileTreeBuilder::~CRawFileTreeBuilder() = default;

BOOL CRawFileTreeBuilder::MakeRootNode(IDirecotryTreeBuilder* pBuilder,
                                       CSearchedPartitionInfo* pPartition) {
  CFileSystemNode* root = CreateFileSystemNode();
  if (root == nullptr) return 0;
  if (CRAWFileProperties* props = FolderProperties()) {
    props->SetRawFileName("Raw Files");
    root->SetProperties(props);
  }
  root->SetFileSystemInfo(0, 1);
  root->SetFileSystemType(kFsRAW);
  root->SetId(0);
  root->SetParentId(-1);
  return pBuilder->AddRawNode(root, pPartition);
}

BOOL CRawFileTreeBuilder::AddFile(const CRawFileInfo& record, IDirecotryTreeBuilder* pBuilder,
                                  CSearchedPartitionInfo* pPartition) {
  const uint32_t type = record.GetTypeId();
  // The folder map and the counters are keyed by the 16-bit type id.
  const uint16_t key = static_cast<uint16_t>(type);
  BOOL ok = 1;
  if (folders.find(key) == folders.end()) {
    const char* description = GetFileTypeDescription(type);
    const char* name = description[0] != '\0' ? description : GetFileTypeExtension(type);
    CFileNode* folder = MakeFolderNode(0, type, name);
    if (folder != nullptr) ok = pBuilder->AddRawNode(folder, pPartition);
    folders[key] = folder;
  }
  if (!ok) return 0;
  const uint32_t id = nextNodeId++;
  uint32_t& counter = counters[key % counters.size()];
  CFileNode* file = CreateFileNode();
  if (file != nullptr) {
    if (auto* props = static_cast<CRAWFileProperties*>(CreateRAWFileProperties())) {
      props->SetFromHit(&record, runSectorBytes);
      props->SetAttributes(kFileAttributes);
      if (record.IsEndUnconfirmed()) props->SetState(kStateCarvedUnconfirmed);
      props->SetRawFileName(FormatFileName(type, counter, record.GetNamePrefix()).c_str());
      props->SetMetadataText(record.GetMetadataText());
      file->SetProperties(props);
    }
    file->SetParentId(type);
    file->SetId(id);
    ok = pBuilder->AddRawNode(file, pPartition);
  }
  ++counter;
  return ok;
}

BOOL CRawFileTreeBuilder::Build(IStorageDevice* pDevice, ListIterator<CRawFileInfo*>* pHits,
                                IDirecotryTreeBuilder* pBuilder,
                                CSearchedPartitionInfo* pPartition, IIsClusterUsed* pClusterTest) {
  counts = CRawBuildCounts();
  const BOOL rc = Walk(pDevice, pHits, pBuilder, pPartition, pClusterTest);
  if (rc != 0 || counts.hits != 0) {
    LogInfo("Carved files: %s", counts.Format().c_str());
    std::lock_guard<std::mutex> guard(TotalLock());
    Total().Add(counts);
  }
  return rc;
}

namespace {

// One hit as this build sees it: its carved size and whether the carve is reported partial.
struct Carve {
  CRawFileInfo* hit = nullptr;
  uint64_t size = 0;
  // Nothing in the file's own structure confirmed the end: the hit tells nothing about where
  // other files end, and any verified hit inside it ends it.
  bool unconfirmed = false;
  // Reported partial: unconfirmed, or something inside the carve contradicts it.
  bool partial = false;
  // Where the file ends is not known: unconfirmed, or cut at the size limit or the device's end.
  bool endUnknown = false;
  // In a cluster the partition uses: not listed here, but still a file whose start is known.
  bool leftOut = false;
  // The analyser's texts of a hit finished by this build (index into the texts; -1 none).
  int32_t texts = -1;
  // A member header of an archive carved whole before it: no carve of its own.
  bool member = false;
};

constexpr uint32_t kTarTypeId = 59;

// Kinds whose files hold other whole files, which may begin at a sector of their own: archives
// (tar members always do), compound files and documents with embedded pictures and objects,
// pictures with previews. A verified hit inside one of these that ends inside it is one of its
// members, not a sign that the carve went wrong.
bool HoldsOtherFiles(uint32_t type) {
  switch (type) {
    case 3: case 5: case 10: case 11: case 12: case 15: case 16: case 19: case 21: case 25: case 30:
    case 34: case 35: case 37: case 38: case 43: case 44: case 45: case 46: case 48: case 49: case 50:
    case 51: case 52: case 53: case 54: case 57: case 58: case 59: case 60: case 62: case 64: case 65:
    case 67: case 68: case 69: case 70: case 71: case 72: case 73:
      return true;
    default:
      return false;
  }
}

bool IsPicture(uint32_t type) { return type == 9 || type == 28 || type == 33 || type == 47; }

// Songs and movies carry cover pictures and (motion JPEG) frames; a JPEG carries its preview
// (the thumbnail rule decides about those). Other kinds hold no other file.
bool HoldsFile(uint32_t outer, uint32_t inner) {
  if (HoldsOtherFiles(outer)) return true;
  if (outer == kJpegAnalyserId && inner == kJpegAnalyserId) return true;
  const bool media = outer == 2 || outer == 6 || outer == 8 || outer == 40 || outer == 41 || outer == 42 ||
                     outer == 55 || outer == 74;
  return media && IsPicture(inner);
}

// How far a carve looks for verified hits inside it: a carve that holds more members than this
// is taken as a container whose members are its own.
constexpr uint32_t kMostHitsLookedAt = 4096;

uint64_t SatMul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t SatAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A carved file is done only when nothing inside it contradicts it, and a carve whose end is not
// known ends at the next file that begins inside it: past that point its bytes are another
// file's as likely as its own, and carves that ran on through each other would write the same
// bytes once per header (a drawing header every few sectors, each carved to the size limit,
// fills the target many times over). A hit that begins inside a carve:
// - ends a carve whose end is not known (not confirmed, cut at the size limit or the device's
//   end), whatever the hit's own verdict: a header of any format is where
//   the file's own bytes stopped, as far as anything shows;
// - ends a carve whose end some verified file inside it ends at too: that end is the other
//   file's, the carve's own bytes stopped earlier (a fragmented JPEG before an intact one);
//   not for archives, whose last member may end where they do;
// - is a member when the carve's kind holds files and the hit, verified, ends inside the carve;
//   a hit whose end is unknown is nothing against an archive;
// - otherwise leaves the carve whole (its own length says it goes on: a fragmented file) but
//   partial; so does any other file's start inside a carve of a kind that holds no files, even
//   one whose own end is unknown (the start of a file written among its blocks). The later file
//   keeps its own verdict.
// A tar's members were settled by its walk (MarkArchiveMembers) and are not looked at here.
// Carves are in start order. The count of carves cut or marked here.
uint64_t ResolveOverlaps(std::vector<Carve>& carves, uint64_t sectorBytes) {
  auto byStart = [](const Carve& x, const Carve& y) { return x.hit->GetStart() < y.hit->GetStart(); };
  if (!std::is_sorted(carves.begin(), carves.end(), byStart)) std::stable_sort(carves.begin(), carves.end(), byStart);
  auto startOf = [&](const Carve& c) { return SatMul(c.hit->GetStart(), sectorBytes); };
  auto endOf = [&](const Carve& c) { return SatAdd(startOf(c), c.size); };
  std::vector<std::pair<uint64_t, uint64_t>> verifiedEnds;  // (end, start)
  // Ends that an analyser found (not ones cut to the limit or the device's end).
  for (const Carve& c : carves) {
    if (!c.partial) verifiedEnds.emplace_back(endOf(c), startOf(c));
  }
  std::sort(verifiedEnds.begin(), verifiedEnds.end());
  uint64_t marked = 0;
  for (size_t i = 0; i < carves.size(); ++i) {
    Carve& a = carves[i];
    if (a.leftOut) continue;
    const uint64_t aStart = startOf(a);
    const uint64_t aEnd = endOf(a);
    bool borrowed = false;
    // An archive's last member may end where the archive does.
    if (!a.partial && aStart < UINT64_MAX && !HoldsOtherFiles(a.hit->GetTypeId())) {
      const auto it = std::lower_bound(verifiedEnds.begin(), verifiedEnds.end(), std::make_pair(aEnd, aStart + 1));
      borrowed = it != verifiedEnds.end() && it->first == aEnd;
    }
    if (a.hit->GetTypeId() == kTarTypeId) continue;
    const bool cutAtFirst = a.endUnknown || borrowed;
    const bool wasPartial = a.partial;
    uint32_t looked = 0;
    for (size_t j = i + 1; j < carves.size() && looked < kMostHitsLookedAt; ++j) {
      Carve& b = carves[j];
      const uint64_t bStart = startOf(b);
      if (bStart >= aEnd) break;
      if (bStart <= aStart) continue;
      // A hit whose end is unknown still marks where some file began; an archive may hold
      // anything.
      if (!cutAtFirst && b.unconfirmed && HoldsOtherFiles(a.hit->GetTypeId())) continue;
      ++looked;
      if (cutAtFirst) {
        a.size = bStart - aStart;
        a.partial = true;
        break;
      }
      const uint64_t bEnd = endOf(b);
      if (!b.unconfirmed && bEnd <= aEnd && HoldsFile(a.hit->GetTypeId(), b.hit->GetTypeId()))
        continue;
      a.partial = true;
      break;
    }
    if (borrowed) a.partial = true;
    if (a.partial && !wasPartial) ++marked;
  }
  return marked;
}

// An archive walked member by member (tar) says itself where each member's header and data
// lie: a member header inside it is no archive of its own (each would be carved to the
// archive's end, an archive of n small files written n times over), and a file found in a
// member's data is not carved as a whole file (nothing shows that the member is whole, and
// what runs on past the archive's end is not the member's): it ends at the archive's end, at
// most, and is partial. Carves are in start order. The count of member headers dropped.
uint64_t MarkArchiveMembers(std::vector<Carve>& carves, uint64_t sectorBytes) {
  auto startOf = [&](const Carve& c) { return SatMul(c.hit->GetStart(), sectorBytes); };
  uint64_t archiveEnd = 0;
  uint64_t dropped = 0;
  for (Carve& c : carves) {
    const uint64_t start = startOf(c);
    const bool tar = c.hit->GetTypeId() == kTarTypeId;
    if (start < archiveEnd) {
      if (tar) {
        c.member = true;
        ++dropped;
        continue;
      }
      if (c.size > archiveEnd - start) c.size = archiveEnd - start;
      c.partial = true;
      continue;
    }
    if (tar) archiveEnd = SatAdd(start, c.size);
  }
  carves.erase(
      std::remove_if(carves.begin(), carves.end(), [](const Carve& c) { return c.member; }),
      carves.end());
  return dropped;
}

// Kinds whose data may hold whole sectors of zeros: pictures of raw pixels, sound of raw
// samples, movies, compound files and databases with free sectors, archives that store files,
// songs whose tags are padded. A run of zero sectors says nothing about their end.
bool MayHoldZeroSectors(uint32_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
    case 8:
    case 9:
    case 12:
    case 16:
    case 19:
    case 21:
    case 22:
    case 24:
    case 32:
    case 35:
    case 37:
    case 38:
    case 40:
    case 41:
    case 42:
    case 43:
    case 44:
    case 45:
    case 48:
    case 49:
    case 50:
    case 51:
    case 52:
    case 53:
    case 55:
    case 57:
    case 59:
    case 60:
    case 62:
    case 63:
    case 64:
    case 65:
    case 66:
    case 67:
    case 68:
    case 69:
    case 70:
    case 71:
    case 72:
    case 73:
    case 74:
      return true;
    default:
      return false;
  }
}

// Kinds whose whole files never hold a run of zero sectors: text, and pictures whose coded
// data comes in counted blocks. Inside a done carve of one such a run is the free space of a
// disk where the rest of the file no longer is. (Deflate and its kin do write long runs of zero
// bytes for data that compresses without end, such as a picture of one colour.)
bool NeverHoldsZeroRun(uint32_t type) {
  switch (type) {
    case 23:
    case 28:
    case 31:
    case 56:
      return true;
    default:
      return false;
  }
}

// Zero bytes in whole sectors that end a carve: a file system's cluster at least, so that a
// cut file's last cluster, zero after the file's own last byte, is still the file's.
constexpr uint64_t kZeroRunBytes = 4096;

// Where the first run of at least kZeroRunBytes of zeros in whole sectors begins inside the
// carve of size bytes from the start sector: its offset from the carve's first byte, or size
// when there is none (or the bytes cannot be read).
uint64_t FirstZeroRun(IStorageDevice* device, uint64_t startSector, uint64_t size,
                      uint64_t sectorBytes) {
  CRawBlockReader reader(device, startSector);
  uint64_t runStart = 0;
  uint64_t runBytes = 0;
  for (uint64_t at = 0; at < size;) {
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(at, &valid);
    if (p == nullptr || valid < sectorBytes) return size;
    // Whole sectors of the span, never past the carve.
    const uint64_t sectors = std::min<uint64_t>(valid, size - at + sectorBytes - 1) / sectorBytes;
    for (uint64_t k = 0; k < sectors; ++k, at += sectorBytes) {
      const uint8_t* sector = p + k * sectorBytes;
      bool zero = true;
      for (uint64_t b = 0; b < sectorBytes && zero; b += 8) {
        uint64_t w;
        std::memcpy(&w, sector + b, 8);
        zero = w == 0;
      }
      if (!zero) {
        runBytes = 0;
        continue;
      }
      if (runBytes == 0) runStart = at;
      runBytes += sectorBytes;
      if (runBytes >= kZeroRunBytes) return runStart;
    }
  }
  return size;
}

// Kinds whose length comes from their header or their structure's own counts, and whose whole
// files never end in zeros: fonts, metafiles and drawings close with tables, records or chunks of
// their own, archives with their last member's coded data or an end mark, movies with their
// index; the count of zero bytes at the end of the claimed length that no whole file of the kind
// has (0: the kind is not checked). A file of one of these whose claimed length ends in that many
// zeros has only its first part on the disk, the free space of a used disk or trimmed blocks
// after it. Movies pad their last packets: for them a cluster of zeros. (Pictures of raw pixels,
// sound of raw samples, compound files and databases with free pages may end in zeros: the
// compound-file analyser checks its own FAT.)
constexpr size_t kZeroTailMost = 4096;
size_t ZeroTailBytes(uint32_t type) {
  switch (type) {
    case 1:   // 3DS
    case 10:  // CAB
    case 24:  // EMF
    case 25:  // EPS
    case 34:  // LZH
    case 58:  // SWF
    case 61:  // TTF
    case 66:  // WMF
      return 512;
    case 6:   // ASF, WMV
    case 40:  // MOV
      return kZeroTailMost;
    default:
      return 0;
  }
}

// The carve of size bytes from the start sector ends in at least `zeros` zero bytes.
bool EndsInZeros(IStorageDevice* device, uint64_t startSector, uint64_t size, size_t zeros) {
  if (zeros == 0 || zeros > kZeroTailMost || size < zeros) return false;
  CRawBlockReader reader(device, startSector);
  uint8_t tail[kZeroTailMost];
  if (nvk::raw::doc::CopyBytes(reader, size - zeros, tail, zeros) != zeros) return false;
  for (size_t i = 0; i < zeros; ++i) {
    if (tail[i] != 0) return false;
  }
  return true;
}

}  // namespace

BOOL CRawFileTreeBuilder::Walk(IStorageDevice* pDevice, ListIterator<CRawFileInfo*>* pHits,
                               IDirecotryTreeBuilder* pBuilder, CSearchedPartitionInfo* pPartition,
                               IIsClusterUsed* pClusterTest) {
  CScanOptions* options = GetScanOptions();
  if (options->bScanRaw.load(std::memory_order_relaxed) == 0) return 0;
  if (pBuilder == nullptr || pHits == nullptr) return 0;
  const uint64_t sizeLimit = options->u64MaxCarvedFileSize;
  if (!MakeRootNode(pBuilder, pPartition)) return 0;

  // The hits count sectors of the scanned device; so do their runs, and the device's end caps
  // their sizes.
  uint64_t hitSectorBytes = 512;
  uint64_t hitDeviceSectors = 0;
  if (pDevice != nullptr) {
    if (pDevice->GetSectorSize() != 0) hitSectorBytes = pDevice->GetSectorSize();
    hitDeviceSectors = pDevice->GetTotalSectors();
  }
  runSectorBytes = static_cast<uint32_t>(hitSectorBytes);

  IStorageDevice* device = pDevice;
  uint64_t ratio = 1;
  if (device != nullptr && device->GetParentDevice() != nullptr) {
    IStorageDevice* parent = device->GetParentDevice();
    const uint32_t own = device->GetSectorSize();
    if (own != 0) ratio = parent->GetSectorSize() / own;
    if (ratio == 0) ratio = 1;
    device = parent;
  }
  const uint64_t sectorSize = device != nullptr && device->GetSectorSize() != 0 ? device->GetSectorSize() : 512;

  // First every hit's size: the ends still unknown are sought here, once, through one memo of
  // the end-marker searches (each stretch of the device searched once per marker).
  CRawAnalyserList* analysers = GetRawAnalyserList();
  std::vector<Carve> carves;
  std::vector<std::pair<std::string, std::string>> texts;
  nvk::raw::EndMarkerMemo endMemo;
  nvk::raw::EndMarkerMemoScope memoScope(&endMemo);
  auto stopped = [&]() { return options->bStopCarving.load(std::memory_order_relaxed) != 0; };
  for (pHits->First(); !pHits->IsDone(); pHits->Next()) {
    CRawFileInfo* hit = pHits->CurrentItem();
    if (hit == nullptr) continue;
    ++counts.hits;
    Carve c;
    c.hit = hit;
    if (pClusterTest != nullptr && pClusterTest->IsClusterUsed(hit->GetStart() * ratio)) {
      ++counts.usedLeftOut;
      // Its size, when known, still tells where a verified file begins and ends; no search is
      // made for a file that is not listed.
      if (hit->GetSize() == 0) continue;
      c.leftOut = true;
      c.size = hit->GetSize();
      c.unconfirmed = hit->IsEndUnconfirmed();
    } else if (hit->GetSize() == 0) {
      const uint32_t analyserId = hit->GetAnalyserId();
      if (analyserId == 0xFFFFFFFFu) continue;
      // After Stop no end is sought: the build lists what the scan finished and ends.
      if (stopped()) {
        ++counts.stopped;
        continue;
      }
      // The analyser that recognised the hit finishes it: two classes may share an own id (the
      // ASCII and the UTF-16 HTML analysers), and only the finder knows its encoding.
      IRawFileAnalyser* found = hit->GetAnalyser();
      if (found == nullptr) {
        for (IRawFileAnalyser* a : analysers->GetList()) {
          if (static_cast<uint16_t>(a->GetTypeId()) == static_cast<uint16_t>(analyserId)) {
            found = a;
            break;
          }
        }
      }
      if (found == nullptr) {
        ++counts.noEnd;
        ++counts.noEndByType[hit->GetTypeId()];
        continue;
      }
      try {
        hit->SetEndUnconfirmed(false);
        found->FindEnd(hit, device);
        c.unconfirmed = hit->IsEndUnconfirmed() || stopped();
        if (hit->GetSize() > sizeLimit) {
          c.size = sizeLimit;
          c.partial = true;
          ++counts.cutAtLimit;
        } else {
          c.size = hit->GetSize();
        }
        if (c.size != 0) {
          c.texts = static_cast<int32_t>(texts.size());
          texts.emplace_back(found->GetNamePrefix(), found->GetMetadataText());
        }
      } catch (const AllocFailedException&) {
        // An analyser's failure counts as no match; running out of memory is not one and goes
        // on to the crash handler (which restarts the program when carving).
        hit->SetSize(0);
        hit->SetEndUnconfirmed(false);
        throw;
      } catch (...) {
        c.size = 0;
      }
      // The next Build over the same hits asks the analyser again.
      hit->SetSize(0);
      hit->SetEndUnconfirmed(false);
      if (c.size == 0) {
        ++counts.noEnd;
        ++counts.noEndByType[hit->GetTypeId()];
      }
    } else {
      c.size = hit->GetSize();
      c.unconfirmed = hit->IsEndUnconfirmed();
    }
    if (c.size == 0) continue;
    // No carved file reaches past the device's last sector.
    if (hitDeviceSectors != 0) {
      const uint64_t room = hit->GetStart() < hitDeviceSectors ? hitDeviceSectors - hit->GetStart() : 0;
      const uint64_t roomBytes = room > UINT64_MAX / hitSectorBytes ? UINT64_MAX : room * hitSectorBytes;
      if (c.size > roomBytes) {
        if (!c.leftOut) ++counts.cutAtDeviceEnd;
        if (roomBytes == 0) continue;
        c.size = roomBytes;
        c.partial = true;
      }
    }
    // A carve cut short (limit, device end) is partial; its header's length still places it.
    c.partial = c.partial || c.unconfirmed;
    c.endUnknown = c.partial;
    // A carve that holds a file system's block list in place of data (an Ext2/3 file of more
    // than twelve blocks carved as one stretch) is not the file, whatever its own structure says.
    if (!c.leftOut && !c.partial && pDevice != nullptr && !stopped() &&
        nvk::raw::FindExt2IndirectBlock(pDevice, SatMul(hit->GetStart(), hitSectorBytes), c.size) !=
            0) {
      c.partial = true;
      ++counts.blockLists;
    }
    carves.push_back(c);
  }

  auto byStart = [](const Carve& x, const Carve& y) {
    return x.hit->GetStart() < y.hit->GetStart();
  };
  if (!std::is_sorted(carves.begin(), carves.end(), byStart))
    std::stable_sort(carves.begin(), carves.end(), byStart);
  counts.archiveMembers += MarkArchiveMembers(carves, hitSectorBytes);
  counts.cut += ResolveOverlaps(carves, hitSectorBytes);

  // A carve whose end is not known ends where its data does: at zero sectors (free space of a
  // used disk, trimmed blocks) that the format cannot hold; a done carve of a kind that never
  // holds them is partial when its claimed length runs into them. After the overlaps, the carves
  // read here lie apart: the device is read about once.
  if (pDevice != nullptr && hitSectorBytes % 8 == 0) {
    for (Carve& c : carves) {
      if (c.leftOut || stopped()) continue;
      const uint32_t type = c.hit->GetTypeId();
      if (c.partial ? MayHoldZeroSectors(type) : !NeverHoldsZeroRun(type)) continue;
      const uint64_t run = FirstZeroRun(pDevice, c.hit->GetStart(), c.size, hitSectorBytes);
      if (run >= c.size || run == 0) continue;
      c.size = run;
      if (!c.partial) ++counts.cut;
      c.partial = true;
      ++counts.zeroEnded;
    }
    // A done file whose header claims more than the disk still holds of it.
    for (Carve& c : carves) {
      if (c.leftOut || c.partial || stopped()) continue;
      if (!EndsInZeros(pDevice, c.hit->GetStart(), c.size, ZeroTailBytes(c.hit->GetTypeId())))
        continue;
      c.partial = true;
      ++counts.cut;
      ++counts.zeroEnded;
    }
  }

  uint64_t jpegStart = 0;
  uint64_t jpegSize = 0;
  for (const Carve& c : carves) {
    if (c.leftOut) continue;
    CRawFileInfo* hit = c.hit;
    CRawFileInfo record;
    if (c.texts >= 0) {
      record.SetNamePrefix(texts[static_cast<size_t>(c.texts)].first);
      record.SetMetadataText(texts[static_cast<size_t>(c.texts)].second);
    } else {
      record.SetNamePrefix(hit->GetNamePrefix());
      record.SetMetadataText(hit->GetMetadataText());
    }
    record.SetSize(c.size);
    record.SetEndUnconfirmed(c.partial);
    record.SetStart(hit->GetStart());
    record.SetTypeId(hit->GetTypeId());
    record.SetAnalyser(hit->GetAnalyser());
    record.SetAnalyserId(hit->GetAnalyserId());

    if (hit->GetAnalyserId() == kJpegAnalyserId) {
      // A JPEG inside the last kept one is a thumbnail unless its size is between a tenth and
      // nine tenths of that one.
      const uint64_t end = record.GetStart() + (record.GetSize() + sectorSize - 1) / sectorSize;
      const uint64_t keptEnd = jpegStart + (jpegSize + sectorSize - 1) / sectorSize;
      if (jpegSize != 0 && jpegStart < record.GetStart() && end <= keptEnd) {
        const uint64_t tenth = jpegSize / 10;
        if (record.GetSize() < tenth || record.GetSize() > tenth * 9) {
          ++counts.thumbnailsDropped;
          continue;
        }
      }
      jpegStart = record.GetStart();
      jpegSize = record.GetSize();
    }
    if (!AddFile(record, pBuilder, pPartition)) return 0;
    ++counts.kept;
    if (c.partial) ++counts.partial;
  }
  return 1;
}
