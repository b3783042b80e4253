// Real files for the carving tests whose outcome depends on what lies around a file (cut,
// fragmented, side by side): photos, pictures, documents, archives, songs and clips written by
// their own tools into a folder of the test, and a complete scan with every analyser whose carved
// files are recovered and described one by one.
#pragma once

#include <cstdint>
#include <fstream>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "raw/AnalyserRegistry.h"
#include "raw/RawAnalyser.h"
#include "storage/StorageDevice.h"
#include "tests/fixtures/Manifest.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/raw/CarveScanSupport.h"
#include "tests/raw/RawTestKit.h"

namespace nvk::test::carve_real {

// The name and bytes of one file the tools wrote.
struct RealFile {
  std::string name;
  std::string bytes;
};

// Writes the files into dir with ImageMagick, ghostscript, gzip, zip, sox, lame and ffmpeg; the
// same seed gives the same pictures. Throws KitError when a tool is missing or fails.
inline std::vector<RealFile> MakeRealFiles(const std::string& dir, int seed) {
  const std::string s = std::to_string(seed);
  auto at = [&](const std::string& name) { return dir + "/" + name; };
  RunTool({"convert", "-seed", s, "-size", "720x480", "plasma:fractal", "-quality", "92", at("photo.jpg")});
  RunTool({"convert", "-seed", std::to_string(seed + 1), "-size", "640x400", "plasma:", "-quality", "90",
           at("second.jpg")});
  RunTool({"convert", "-seed", std::to_string(seed + 2), "-size", "320x240", "plasma:", at("picture.png")});
  RunTool({"convert", "-seed", std::to_string(seed + 3), "-size", "200x150", "plasma:", "BMP3:" + at("bitmap.bmp")});
  {
    std::ofstream ps(at("letter.ps"));
    ps << "%!PS\n/Times-Roman findfont 12 scalefont setfont\n";
    for (int page = 0; page < 6; ++page) {
      for (int line = 0; line < 50; ++line) {
        ps << "72 " << (740 - line * 13) << " moveto (Page " << page << " line " << line << " seed " << seed
           << " the quick brown fox jumps over the lazy dog) show\n";
      }
      ps << "showpage\n";
    }
  }
  RunTool({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-dCompressPages=false",
           "-sOutputFile=" + at("letter.pdf"), at("letter.ps")});
  {
    std::ofstream text(at("notes.txt"), std::ios::binary);
    text << TextBytes(static_cast<uint64_t>(seed) + 7, 300000);
  }
  RunTool({"gzip", "-9", "-k", "-n", at("notes.txt")});
  RunTool({"zip", "-q", "-j", at("bundle.zip"), at("notes.txt"), at("letter.ps")});
  RunTool({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", at("tone.wav"), "synth", "3", "sine", "440"});
  RunTool({"lame", "--quiet", "-b", "128", "--add-id3v2", "--tt", "Tone " + s, "--ta", "Norvik", at("tone.wav"),
           at("tone.mp3")});
  RunTool({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=15",
           "-c:v", "mpeg4", "-q:v", "5", at("clip.mp4")});
  std::vector<RealFile> out;
  for (const char* name : {"photo.jpg", "second.jpg", "picture.png", "bitmap.bmp", "letter.pdf", "notes.txt.gz",
                           "bundle.zip", "tone.wav", "tone.mp3", "clip.mp4"}) {
    out.push_back({name, ReadAll(at(name))});
  }
  return out;
}

// Every analyser of the registry, for all type ids.
inline void MakeEveryAnalyser(int id, std::list<IRawFileAnalyser*>& out) {
  for (size_t row : nvk::raw::RowsForType(id)) {
    if (auto make = nvk::raw::AnalyserTable()[row].make) out.push_back(make());
  }
}

inline std::vector<uint32_t> EveryTypeId() {
  std::vector<uint32_t> ids;
  for (uint32_t id = 1; id <= 73; ++id) ids.push_back(id);
  return ids;
}

// One carved file as listed and as recovered.
struct CarvedFile {
  std::string path;  // "/<type folder>/<name>" below "Raw Files"
  uint64_t start = 0;  // first sector
  uint64_t size = 0;
  uint32_t type = 0;  // the node's parent id: the type id
  bool partial = false;  // as listed
  RecoveredState state = RecoveredState::kFailed;
  std::string bytes;  // as recovered
};

// Lists every carved file of the first "Raw Files" folder below the roots and, with recover,
// recovers them (state and bytes).
inline std::vector<CarvedFile> RecoverCarved(IStorageDevice* device, const std::vector<CFileNode*>& roots,
                                             bool recover = true) {
  std::vector<CarvedFile> out;
  const std::vector<CFileNode*> raw = carve_scan::RawFilesFolders(roots);
  if (raw.empty()) return out;
  std::map<std::string, CFileNode*> nodes;
  carve_scan::SelectTree(raw.front(), "", &nodes);
  TempDir target;
  CRecoverJob job;
  char made[4096] = {};
  if (recover) job.RecoverFolder(nullptr, device, raw.front(), target.path().c_str(), made, sizeof made);
  std::map<std::string, const RecoveredFileReport*> byPath;
  for (const RecoveredFileReport& r : job.report) {
    const size_t cut = r.path.rfind('/', r.path.rfind('/') - 1);
    if (cut != std::string::npos) byPath[r.path.substr(cut)] = &r;
  }
  for (const auto& [path, node] : nodes) {
    IFileProperties* p = node->GetProperties();
    if (p == nullptr || (p->GetAttributes() & kAttrDirectory) != 0) continue;
    CarvedFile f;
    f.path = path;
    f.size = p->GetSize();
    f.type = static_cast<uint32_t>(node->GetParentId());
    f.partial = (p->GetState() & kStateCarvedUnconfirmed) != 0;
    std::unique_ptr<IDataRunList> runs(p->GetDataRunList());
    if (runs && runs->GetFirstRun() != nullptr) f.start = static_cast<uint64_t>(runs->GetFirstRun()->start);
    if (auto it = byPath.find(path); it != byPath.end()) {
      f.state = it->second->state;
      if (!it->second->path.empty()) f.bytes = ReadAll(it->second->path);
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace nvk::test::carve_real
