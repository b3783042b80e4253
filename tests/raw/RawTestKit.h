// The carving tests' kit: test formats and their analysers, a scoped analyser list, an
// in-memory device with the sectors of a planted image, and the carve-one function that every
// analyser's tests use (file at sector k -> MatchHeader, then FindEnd when the size is 0).
#pragma once

#include <bitset>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "model/scan/RawFileInfo.h"
#include "model/scan/ScanOptions.h"
#include "raw/RawAnalyser.h"
#include "raw/RawBlockReader.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/CarvePlanter.h"
#include "tests/fixtures/Content.h"

namespace nvk::test::carve {

// The test formats (see CarvePlanter.h): header-sized files count as bitmaps, walked ones as
// AutoCAD DXF.
inline constexpr uint32_t kHeaderType = 9;
inline constexpr uint32_t kWalkType = 23;

// "NVKH" and a little-endian size at bytes 4 to 7.
class HeaderTestAnalyser : public IRawFileAnalyser {
 public:
  HeaderTestAnalyser() : IRawFileAnalyser(kHeaderType) {}
  BOOL MatchHeader(const uint8_t* p, CRawFileInfo* info) override {
    if (std::memcmp(p, kHeaderMagic, 4) != 0) return 0;
    uint32_t size = 0;
    std::memcpy(&size, p + 4, 4);
    if (size < 8) return 0;
    info->SetTypeId(kHeaderType);
    info->SetSize(size);
    return 1;
  }
  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set(static_cast<uint8_t>(kHeaderMagic[0]));
  }
};

// "NVKW", ended by the planter's end marker.
class WalkingTestAnalyser : public IRawFileAnalyser {
 public:
  WalkingTestAnalyser() : IRawFileAnalyser(kWalkType) {}
  BOOL MatchHeader(const uint8_t* p, CRawFileInfo* info) override {
    if (std::memcmp(p, kWalkMagic, 4) != 0) return 0;
    info->SetTypeId(kWalkType);
    info->SetSize(0);
    return 1;
  }
  BOOL FindEnd(CRawFileInfo* info, IStorageDevice* device) override {
    ++Finds();
    const CEndMarker marker(kWalkEndMarker, static_cast<uint32_t>(std::strlen(kWalkEndMarker)), 0);
    return CEndMarkerFinder().FindEnd(info, device, &marker);
  }
  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set(static_cast<uint8_t>(kWalkMagic[0]));
  }
  static int& Finds() {
    static int finds = 0;
    return finds;
  }
};

// Throws on sectors that begin with "NVKT" (an analyser tripping over a damaged header).
class ThrowingTestAnalyser : public IRawFileAnalyser {
 public:
  ThrowingTestAnalyser() : IRawFileAnalyser(60) {}
  BOOL MatchHeader(const uint8_t* p, CRawFileInfo*) override {
    if (std::memcmp(p, "NVKT", 4) == 0) throw std::runtime_error("damaged header");
    return 0;
  }
};

// Scribbles over every record it is shown and refuses.
class JunkTestAnalyser : public IRawFileAnalyser {
 public:
  JunkTestAnalyser() : IRawFileAnalyser(61) {}
  BOOL MatchHeader(const uint8_t*, CRawFileInfo* info) override {
    info->SetSize(777);
    info->SetTypeId(61);
    info->SetNamePrefix("junk");
    return 0;
  }
};

// Makes the process-wide list hold the analysers that `make` appends for each selected id (the
// scan options select `ids`), and restores the makers, the list and the ids when it ends.
class ScopedAnalysers {
 public:
  using Make = std::function<void(int, std::list<IRawFileAnalyser*>&)>;
  ScopedAnalysers(Make make, std::vector<uint32_t> ids) {
    nvk::raw::AnalyserMakers makers;
    makers.makeForType = std::move(make);
    old = nvk::raw::SetAnalyserMakers(std::move(makers));
    oldIds = GetScanOptions()->vecCarvedTypeIds;
    GetScanOptions()->vecCarvedTypeIds = std::move(ids);
    std::vector<int> as(GetScanOptions()->vecCarvedTypeIds.begin(), GetScanOptions()->vecCarvedTypeIds.end());
    GetRawAnalyserList()->Rebuild(as);
  }
  ~ScopedAnalysers() {
    GetRawAnalyserList()->DeleteAll();
    nvk::raw::SetAnalyserMakers(std::move(old));
    GetScanOptions()->vecCarvedTypeIds = oldIds;
  }
  ScopedAnalysers(const ScopedAnalysers&) = delete;
  ScopedAnalysers& operator=(const ScopedAnalysers&) = delete;

 private:
  nvk::raw::AnalyserMakers old;
  std::vector<uint32_t> oldIds;
};

// The test formats' analysers: id 9 gives the header analyser, id 23 the walking one.
inline void MakeTestFormats(int id, std::list<IRawFileAnalyser*>& out) {
  if (id == static_cast<int>(kHeaderType)) out.push_back(new HeaderTestAnalyser());
  if (id == static_cast<int>(kWalkType)) out.push_back(new WalkingTestAnalyser());
}

struct Carved {
  bool matched = false;
  uint32_t type = 0;
  uint64_t size = 0;
  // The analyser could not confirm the end (the carve is reported partial).
  bool unconfirmed = false;
  std::string prefix;
  std::string text;
};

// Carves the file that starts at sector k of the device with one analyser, as the carver and
// the tree build would: MatchHeader over a heap copy of the sector with nothing after it, then
// FindEnd on the device when the header gave no size.
inline Carved CarveOne(IRawFileAnalyser& analyser, IStorageDevice& device, uint64_t k) {
  Carved out;
  const uint32_t ss = device.GetSectorSize();
  std::unique_ptr<uint8_t[]> sector(new uint8_t[ss]);
  if (device.ReadSectors(sector.get(), static_cast<int64_t>(k), 1) == 0) return out;
  CRawFileInfo info;
  if (analyser.MatchHeader(sector.get(), &info) == 0) return out;
  info.SetStart(k);
  out.matched = true;
  if (info.GetSize() == 0) analyser.FindEnd(&info, &device);
  out.type = info.GetTypeId();
  out.size = info.GetSize();
  out.unconfirmed = info.IsEndUnconfirmed();
  out.prefix = analyser.GetNamePrefix();
  out.text = analyser.GetMetadataText();
  return out;
}

// Compressed text for mixed images (zlib, as the program's own codecs use it).
inline std::string PackedText(size_t bytes) {
  const std::string text = nvk::test::TextBytes(9, bytes * 4);
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  std::string out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), 6) != Z_OK) {
    return std::string();
  }
  out.resize(length);
  return out;
}

// A device over bytes with sectors of 512, 4096 or 8192 bytes.
inline std::unique_ptr<CMemoryStorageDevice> MemoryDevice(std::vector<uint8_t> bytes, uint32_t sectorSize) {
  return std::make_unique<CMemoryStorageDevice>(std::move(bytes), sectorSize);
}

}  // namespace nvk::test::carve
