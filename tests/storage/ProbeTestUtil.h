// Helpers of the probe and partition-table tests: kit images as in-memory devices, an overlay
// that changes sectors without touching the image, and blkid as the oracle.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/MemoryDevice.h"
#include "storage/PartitionTable.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/OverlayDevice.h"
#include "tests/storage/StorageTestUtil.h"

namespace nvk::test {

inline std::unique_ptr<CMemoryStorageDevice> LoadDevice(const std::string& path,
                                                        uint32_t sectorSize = 512) {
  return std::make_unique<CMemoryStorageDevice>(ReadWholeFile(path), sectorSize);
}

// blkid's answer for one tag of the probe at a byte offset ("" when it has none).
inline std::string Blkid(const std::string& image, uint64_t byteOffset, const std::string& tag) {
  ToolResult r = RunTool({"blkid", "-p", "-O", std::to_string(byteOffset), "-s", tag, "-o", "value",
                          image},
                         {.allowFailure = true});
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// minfo's total of a FAT volume in its own sectors ("small size" or, when that is 0, "big size").
inline uint64_t MinfoSectors(const std::string& image) {
  const std::string out = ToolOutput({"minfo", "-i", image, "::"});
  uint64_t small = 0, big = 0;
  for (const char* key : {"small size: ", "big size: "}) {
    const size_t at = out.find(key);
    if (at == std::string::npos) continue;
    (key[0] == 's' ? small : big) = std::stoull(out.substr(at + std::strlen(key)));
  }
  return small ? small : big;
}

// dump.exfat's volume length of an exFAT volume image, in its own sectors.
inline uint64_t DumpExfatSectors(const std::string& image) {
  const std::string out = ToolOutput({"dump.exfat", image});
  const char* key = "Volume Length(sectors):";
  const size_t at = out.find(key);
  if (at == std::string::npos) throw KitError("dump.exfat printed no volume length for " + image);
  return std::stoull(out.substr(at + std::strlen(key)));
}


struct RecordList {
  std::list<PartitionRecord*> records;
  ~RecordList() { FreePartitionRecords(records); }
};

}  // namespace nvk::test
