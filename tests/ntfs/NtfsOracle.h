// Readers of what ntfs-3g's own tools say about a volume, and of a kit image's $MFT, for the
// comparisons of the NTFS record tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ntfs/BootSector.h"
#include "ntfs/MappingPairs.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/Tool.h"

namespace nvk::test::ntfs {

// A run as ntfsinfo prints it; lcn -1 for <HOLE>.
struct OracleRun {
  int64_t vcn = 0;
  int64_t lcn = 0;
  int64_t length = 0;
  bool operator==(const OracleRun&) const = default;
};

// The runs of the unnamed $DATA attributes in `ntfsinfo -v -i N` output, in print order.
inline std::vector<OracleRun> ParseDataRunlist(const std::string& text) {
  std::vector<OracleRun> runs;
  std::istringstream in(text);
  std::string line;
  bool inData = false;
  bool unnamed = false;
  bool inRuns = false;
  while (std::getline(in, line)) {
    if (line.rfind("Dumping attribute", 0) == 0) {
      inData = line.find("$DATA (0x80)") != std::string::npos;
      unnamed = false;
      inRuns = false;
      continue;
    }
    if (!inData) continue;
    if (line.find("Name length:") != std::string::npos) {
      unnamed = line.find(" 0 (0x0)") != std::string::npos;
      continue;
    }
    if (line.find("Runlist:") != std::string::npos) {
      inRuns = unnamed;
      continue;
    }
    if (!inRuns) continue;
    std::istringstream row(line);
    std::string v, l, n;
    if (!(row >> v >> l >> n) || v.rfind("0x", 0) != 0) {
      inRuns = false;
      continue;
    }
    if (l != "<HOLE>" && l.rfind("0x", 0) != 0) continue;  // a range this attribute does not map
    OracleRun r;
    r.vcn = static_cast<int64_t>(std::stoull(v, nullptr, 16));
    r.lcn = l == "<HOLE>" ? -1 : static_cast<int64_t>(std::stoull(l, nullptr, 16));
    r.length = static_cast<int64_t>(std::stoull(n, nullptr, 16));
    runs.push_back(r);
  }
  return runs;
}

// What `ntfsinfo -v -i N` says about one record.
struct OracleRecord {
  std::vector<OracleRun> runs;  // unnamed $DATA
  uint32_t siAttributes = 0;    // the first "File attributes" line: $STANDARD_INFORMATION's
  uint16_t sequence = 0;        // "MFT Record Seq. Numb."
};

inline uint64_t HexInParens(const std::string& line) {
  const size_t open = line.find("(0x");
  return open == std::string::npos ? 0 : std::stoull(line.substr(open + 1), nullptr, 16);
}

inline OracleRecord OracleRecordOf(const std::string& image, uint64_t record) {
  const std::string text = ToolOutput({"ntfsinfo", "-v", "-i", std::to_string(record), image});
  OracleRecord r;
  r.runs = ParseDataRunlist(text);
  std::istringstream in(text);
  std::string line;
  bool haveAttributes = false;
  while (std::getline(in, line)) {
    if (line.find("MFT Record Seq. Numb.:") != std::string::npos) r.sequence = static_cast<uint16_t>(HexInParens(line));
    if (!haveAttributes && line.find("File attributes:") != std::string::npos) {
      r.siAttributes = static_cast<uint32_t>(HexInParens(line));
      haveAttributes = true;
    }
  }
  return r;
}

inline std::vector<OracleRun> OracleRunsOf(const std::string& image, uint64_t record) {
  return OracleRecordOf(image, record).runs;
}

// ntfsls -R -a -i -l: every listed entry by record number, with the folder that lists it.
struct ListedEntry {
  std::string name;
  uint64_t parent = 0;
  uint64_t size = 0;
};

inline std::map<uint64_t, ListedEntry> ListVolume(const std::string& image) {
  const std::string text = ToolOutput({"ntfsls", "-R", "-a", "-i", "-l", "-p", "/", image});
  std::map<uint64_t, ListedEntry> entries;
  std::istringstream in(text);
  std::string line;
  uint64_t folderRecord = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.back() == ':' && line[0] == '/') {
      // The root's listing shows no "." entry.
      folderRecord = line == "/:" ? 5 : 0;
      continue;
    }
    std::istringstream row(line);
    uint64_t record = 0, size = 0;
    std::string month, day, time, year;
    if (!(row >> record >> size >> month >> day >> time >> year)) continue;
    std::string name;
    std::getline(row, name);
    if (!name.empty() && name[0] == ' ') name.erase(0, 1);
    if (name == ".") {
      folderRecord = record;
      continue;
    }
    if (name == "..") continue;
    ListedEntry e{name, folderRecord, size};
    entries[record] = e;
  }
  return entries;
}

// The whole image in memory.
inline std::vector<uint8_t> LoadImage(const KitImage& image) {
  const std::string bytes = ReadFileBytes(image.path, 0, image.size);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The $MFT of an image read through its boot sector and record 0.
struct MftReader {
  const std::vector<uint8_t>* image = nullptr;
  CNTFSDBR boot;
  uint32_t clusterBytes = 0;
  uint32_t recordSize = 0;
  CNTFSExtentList extents;
  uint64_t records = 0;

  // Byte offset of a byte of the $MFT in the image, -1 when not mapped.
  int64_t ByteOf(uint64_t mftByte) const {
    const int64_t lcn = extents.GetLCNOfVCN(mftByte / clusterBytes);
    return lcn < 0 ? -1 : lcn * clusterBytes + static_cast<int64_t>(mftByte % clusterBytes);
  }

  // The record as it lies on disk (a cluster smaller than a record is followed piece by piece).
  std::vector<uint8_t> Record(uint64_t n, int64_t* pFirstByte = nullptr) const {
    std::vector<uint8_t> r(recordSize, 0);
    const uint32_t piece = std::min(clusterBytes, recordSize);
    for (uint32_t at = 0; at < recordSize; at += piece) {
      const int64_t b = ByteOf(n * recordSize + at);
      if (b < 0 || static_cast<uint64_t>(b) + piece > image->size()) return {};
      if (at == 0 && pFirstByte) *pFirstByte = b;
      std::copy(image->begin() + b, image->begin() + b + piece, r.begin() + at);
    }
    return r;
  }
};

}  // namespace nvk::test::ntfs
