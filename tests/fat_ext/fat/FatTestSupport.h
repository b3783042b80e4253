// Runs the FAT deleted-file scan over an image through the deleted-file controller and the
// real directory-tree builder, and flattens the tree it shows into paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATQuickSearch.h"
#include "fat_ext/fat/FATTable.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/RecoveryControllers.h"
#include "model/filter/RecoveryFilter.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "platform/FileTime.h"
#include "storage/StorageDevice.h"
#include "tests/fixtures/Manifest.h"

namespace nvk::test::fat {

// Cases over volumes whose entry times are read as UTC, whatever the machine's zone.
class FatCases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("TZ", "UTC", 1); }
};

// An 8.3 name as a folder entry stores it (name and extension padded with spaces), its first
// byte 0xE5 when the entry is deleted.
inline std::string Name11(const std::string& name, const std::string& ext, bool deleted = false) {
  char out[12];
  std::snprintf(out, sizeof out, "%-8s%-3s", name.c_str(), ext.c_str());
  if (deleted) out[0] = '\xE5';
  return std::string(out, 11);
}

// The whole of an image file, for tests that scan or damage a copy in memory.
inline std::vector<uint8_t> ReadImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}


class ShownTree : public IDirectoryTree {
 public:
  int SetRootName(const char*) override { return 1; }
  int AddNodes(std::vector<CFileNode*>*, uint32_t) override { return 1; }
  int AddRoot(CFileNode* root, BOOL) override {
    roots.insert(root);
    return 1;
  }
  int RemoveRoot(CFileNode* root) override {
    roots.erase(root);
    return 1;
  }
  void UpdateNode(CFileNode*) override {}
  std::set<CFileNode*> roots;
};

class AcceptAll : public IRecoveryFilter {
 public:
  uint32_t GetFlag() override { return 0; }
  void SetFlag(uint32_t) override {}
  BOOL Accept(CFileNode* n) override { return n != nullptr ? 1 : 0; }
  void SetMask(uint32_t) override {}
  uint32_t GetCategoryMask(CFileNode*) override { return 0x40; }
};

class StopAfter : public IProgress {
 public:
  int OnProgress(const CScanProgress* p) override {
    if (p != nullptr && p->u64Total == 100) percents.push_back(p->u64Done);
    return 1;
  }
  int WaitIfPaused() override {
    ++waits;
    return stopAfter >= 0 && waits > stopAfter ? 0 : 1;
  }
  uint32_t GetState() override { return 1; }
  int64_t waits = 0;
  int64_t stopAfter = -1;
  std::vector<uint64_t> percents;  // the percentages reported, in turn
};

struct Listed {
  std::string path;
  bool directory = false;
  uint64_t size = 0;
  FILETIME writeTime = 0;
  CFileNode* node = nullptr;
};

struct ScanResult {
  uint32_t result = 0;
  std::unique_ptr<CDeletedRecoveryController> controller = std::make_unique<CDeletedRecoveryController>();
  ShownTree tree;
  AcceptAll filter;
  StopAfter progress;
  std::map<std::string, Listed> byPath;  // every node under the shown roots, by path

  std::string Listing() const {
    std::string out;
    for (const auto& [path, listed] : byPath) out += path + (listed.directory ? "/ " : " ");
    return out;
  }

  CFATQuickSearch* Search() const { return static_cast<CFATQuickSearch*>(controller->GetQuickSearch()); }

  // The node's data read the way the recovery writer finds it: through the controller's
  // answer for the cluster origin.
  std::string ReadData(IStorageDevice* device, CFileNode* node) const {
    int64_t origin = 0;
    uint32_t spc = 0;
    if (controller->GetFileLocation(node, &origin, &spc) == 0) return "<no location>";
    std::unique_ptr<IDataRunList> runs(node->GetProperties()->GetDataRunList());
    if (!runs) return "<no runs>";
    const uint64_t size = node->GetProperties()->GetSize();
    const uint32_t ss = device->GetSectorSize();
    std::string out;
    std::vector<uint8_t> cluster(static_cast<size_t>(ss) * spc);
    for (CDataRun* run = runs->GetFirstRun(); run != nullptr && out.size() < size; run = runs->GetNextRun()) {
      for (int64_t i = 0; i < run->length && out.size() < size; ++i) {
        const int64_t sector = origin + (run->start + i) * spc;
        if (device->ReadSectors(cluster.data(), sector, spc) == 0) return "<read failed>";
        out.append(reinterpret_cast<const char*>(cluster.data()), cluster.size());
      }
    }
    if (out.size() > size) out.resize(size);
    return out;
  }
};

inline void Flatten(CFileNode* node, const std::string& path, std::map<std::string, Listed>* out) {
  for (CFileNode* child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
    IFileProperties* p = child->GetProperties();
    if (p == nullptr) continue;
    Listed item;
    item.path = path + "/" + (p->GetName() != nullptr ? p->GetName() : "");
    item.directory = (p->GetAttributes() & kAttrDirectory) != 0;
    item.size = p->GetSize();
    p->GetWriteTime(&item.writeTime);
    item.node = child;
    (*out)[item.path] = item;
    Flatten(child, item.path, out);
  }
}

inline std::unique_ptr<ScanResult> RunDeletedScan(IStorageDevice* device, uint32_t fsType, int64_t stopAfter = -1) {
  auto scan = std::make_unique<ScanResult>();
  scan->progress.stopAfter = stopAfter;
  scan->controller->Init(&scan->filter);
  scan->controller->SetPartition(fsType, "FAT volume");
  scan->result = scan->controller->Run(device, &scan->progress, &scan->tree, "FAT volume", 0);
  for (CFileNode* root : scan->tree.roots) Flatten(root, "", &scan->byPath);
  return scan;
}

inline int64_t UnixOf(FILETIME t) {
  int64_t seconds = 0;
  uint32_t ns = 0;
  nvk::time::FileTimeToUnix(t, &seconds, &ns);
  return seconds;
}

// Whether mtools stores the name as a plain 8.3 entry (no long name): one case per part, at
// most 8 + 3 characters of the 8.3 set.
inline bool StoredAsShortName(const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || (dot != std::string::npos && ext.empty())) return false;
  for (const std::string* part : {&base, &ext}) {
    bool lower = false, upper = false;
    for (char c : *part) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u >= 0x80 || c == ' ' || c == '.' || c == '+' || c == ',' || c == ';' || c == '=' || c == '[' || c == ']')
        return false;
      lower |= (c >= 'a' && c <= 'z');
      upper |= (c >= 'A' && c <= 'Z');
    }
    if (lower && upper) return false;
  }
  return true;
}

// The path as the scan shows it: names as they were typed (an 8.3-only name is stored in upper
// case, and mtools sets the entry's case bits for a part typed in lower case), an 8.3-only
// name's first character '#' once deleted.
inline std::string ShownPath(const Manifest& manifest, const std::string& path) {
  std::string out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    const ManifestEntry* entry = manifest.Find(path.substr(0, end));
    if (StoredAsShortName(part) && entry != nullptr && entry->deleted) part[0] = '#';
    out += "/" + part;
    start = end + 1;
  }
  return out;
}

// Every deleted file of size > 0 and everything inside deleted folders, by shown path.
inline std::map<std::string, const ManifestEntry*> ExpectedDeleted(const Manifest& manifest) {
  std::map<std::string, const ManifestEntry*> out;
  for (const ManifestEntry& e : manifest.entries) {
    if (!e.deleted || e.directory || e.size == 0) continue;
    out[ShownPath(manifest, e.path)] = &e;
  }
  return out;
}

// ---- Raw access to a volume image, for finding and patching structures ----

inline std::vector<uint8_t> ImageBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The geometry of a FAT volume image at byte 0, read from its boot sector with the mkfs.fat
// layout (two FATs, root area after them on FAT12/16).
struct FatGeometry {
  uint32_t ss = 512;
  uint32_t spc = 1;
  uint64_t fatStart = 0;   // sectors
  uint32_t spf = 0;
  uint64_t rootStart = 0;  // FAT12/16 root area
  uint32_t rootSectors = 0;
  uint64_t dataStart = 0;
  uint32_t rootCluster = 0;
  int kind = kFatKindUnknown;

  explicit FatGeometry(const std::vector<uint8_t>& image, uint32_t sectorSize = 512) : ss(sectorSize) {
    const CFATBootSector boot(image.data(), sectorSize);
    kind = boot.GetFATType();
    spc = boot.GetSectorsPerCluster();
    fatStart = boot.GetFATOffset();
    spf = boot.GetSectorsPerFAT();
    rootStart = fatStart + 2ull * spf;
    rootSectors = boot.GetRootEntryCount() * 32 / sectorSize;
    dataStart = rootStart + rootSectors;
    rootCluster = boot.GetRootCluster();
  }
  uint64_t ClusterByte(uint64_t cluster) const { return (dataStart + (cluster - 2) * spc) * ss; }
  uint32_t ClusterBytes() const { return spc * ss; }
  uint64_t FatByte(int copy) const { return (fatStart + static_cast<uint64_t>(copy) * spf) * ss; }
};

// The next cluster in FAT copy 1 of the image, in the 32-bit vocabulary of the tables.
inline uint32_t NextCluster(const std::vector<uint8_t>& image, const FatGeometry& g, uint32_t cluster) {
  const uint8_t* fat = image.data() + g.FatByte(0);
  if (g.kind == kFatKind32) {
    uint32_t v = 0;
    std::memcpy(&v, fat + 4ull * cluster, 4);
    return v & 0x0FFFFFFF;
  }
  if (g.kind == kFatKind16) {
    const uint32_t v = fat[2ull * cluster] | (fat[2ull * cluster + 1] << 8);
    return v >= 0xFFF8 ? kFatEndOfChain : v == 0xFFF7 ? kFatBadCluster : v;
  }
  const uint64_t at = cluster * 3ull / 2;
  const uint32_t w = fat[at] | (fat[at + 1] << 8);
  const uint32_t v = (cluster & 1) != 0 ? w >> 4 : w & 0xFFF;
  return v >= 0xFF8 ? kFatEndOfChain : v == 0xFF7 ? kFatBadCluster : v;
}

// Writes a FAT entry into both copies.
inline void SetFatEntry(std::vector<uint8_t>& image, const FatGeometry& g, uint32_t cluster, uint32_t value) {
  for (int copy = 0; copy < 2; ++copy) {
    uint8_t* fat = image.data() + g.FatByte(copy);
    if (g.kind == kFatKind32) {
      for (int i = 0; i < 4; ++i) fat[4ull * cluster + i] = static_cast<uint8_t>(value >> (8 * i));
    } else if (g.kind == kFatKind16) {
      fat[2ull * cluster] = static_cast<uint8_t>(value);
      fat[2ull * cluster + 1] = static_cast<uint8_t>(value >> 8);
    } else {
      const uint64_t at = cluster * 3ull / 2;
      uint32_t w = fat[at] | (fat[at + 1] << 8);
      w = (cluster & 1) != 0 ? (w & 0x000F) | ((value & 0xFFF) << 4) : (w & 0xF000) | (value & 0xFFF);
      fat[at] = static_cast<uint8_t>(w);
      fat[at + 1] = static_cast<uint8_t>(w >> 8);
    }
  }
}

// The bytes of a whole directory: the FAT12/16 root area (cluster 0) or a cluster chain.
// Returns the byte offsets of the directory's clusters (or the root area) in order.
inline std::vector<uint64_t> DirectoryAreas(const std::vector<uint8_t>& image, const FatGeometry& g, uint32_t cluster,
                                            uint64_t* pAreaBytes) {
  std::vector<uint64_t> out;
  if (cluster == 0 && g.kind != kFatKind32) {
    *pAreaBytes = uint64_t{g.rootSectors} * g.ss;
    out.push_back(g.rootStart * g.ss);
    return out;
  }
  if (cluster == 0) cluster = g.rootCluster;
  *pAreaBytes = g.ClusterBytes();
  for (uint32_t c = cluster; c >= 2 && c < kFatBadCluster && out.size() < 100000; c = NextCluster(image, g, c)) {
    out.push_back(g.ClusterByte(c));
  }
  return out;
}

// The byte offset of the first 32-byte entry whose 11 name bytes equal name11 in the directory
// at `cluster` (0: the root), or 0 when none.
inline uint64_t FindEntry(const std::vector<uint8_t>& image, const FatGeometry& g, uint32_t cluster,
                          const char* name11) {
  uint64_t bytes = 0;
  for (uint64_t area : DirectoryAreas(image, g, cluster, &bytes)) {
    for (uint64_t at = area; at + 32 <= area + bytes && at + 32 <= image.size(); at += 32) {
      if (std::memcmp(&image[at], name11, 11) == 0) return at;
    }
  }
  return 0;
}

inline uint32_t EntryCluster(const std::vector<uint8_t>& image, uint64_t at) {
  return static_cast<uint32_t>(image[at + 26] | (image[at + 27] << 8) | (image[at + 20] << 16) |
                               (image[at + 21] << 24));
}

inline void SetEntryCluster(std::vector<uint8_t>& image, uint64_t at, uint32_t cluster) {
  image[at + 26] = static_cast<uint8_t>(cluster);
  image[at + 27] = static_cast<uint8_t>(cluster >> 8);
  image[at + 20] = static_cast<uint8_t>(cluster >> 16);
  image[at + 21] = static_cast<uint8_t>(cluster >> 24);
}

}  // namespace nvk::test::fat
