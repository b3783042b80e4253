#include "raw/AnalyserRegistry.h"

#include <algorithm>
#include <list>

#include "raw/CustomFileAnalyser.h"
#include "raw/RawAnalyser.h"
#include "raw/analysers/FileBMPAnalyser.h"
#include "raw/analysers/FileCABAnalyser.h"
#include "raw/analysers/FileCPTAnalyser.h"
#include "raw/analysers/FileCRWAnalyser.h"
#include "raw/analysers/FileEMFAnalyser.h"
#include "raw/analysers/FileGIFAnalyser.h"
#include "raw/analysers/FileICOAnalyser.h"
#include "raw/analysers/FileJPGAnalyser.h"
#include "raw/analysers/FileMDBAnalyser.h"
#include "raw/analysers/FileOLEAnalyser.h"
#include "raw/analysers/FilePDFAnalyser.h"
#include "raw/analysers/FilePNGAnalyser.h"
#include "raw/analysers/FilePSDAnalyser.h"
#include "raw/analysers/FilePSPAnalyser.h"
#include "raw/analysers/FileRARAnalyser.h"
#include "raw/analysers/FileRTFAnalyser.h"
#include "raw/analysers/FileTARAnalyser.h"
#include "raw/analysers/FileTIFAnalyser.h"
#include "raw/analysers/FileZIPAnalyser.h"
#include "raw/analysers/MediaAnalysers.h"

namespace nvk::raw {
namespace {

struct Selection {
  size_t row;
  std::vector<int> ids;
};

// Each analyser family fills in its classes' factories here.
std::array<AnalyserRow, kAnalyserClasses> g_table = {{
    {"File3DSAnalyser", 1, &NewFile3DSAnalyser},
    {"File3GPAnalyser", 2, &NewFile3GPAnalyser},
    {"FileASFAnalyser", 6, &NewFileASFAnalyser},
    {"FileAUAnalyser", 7, &NewFileAUAnalyser},
    {"FileBMPAnalyser", 9, []() -> IRawFileAnalyser* { return new FileBMPAnalyser(); }},
    {"FileCABAnalyser", 10, []() -> IRawFileAnalyser* { return new FileCABAnalyser(); }},
    {"FileCHMAnalyser", 12, [] { return static_cast<IRawFileAnalyser*>(new FileCHMAnalyser()); }},
    {"FileCPTAnalyser", 15, []() -> IRawFileAnalyser* { return new FileCPTAnalyser(); }},
    {"FileCRWAnalyser", 16, []() -> IRawFileAnalyser* { return new FileCRWAnalyser(); }},
    {"FileDBXAnalyser", 19, [] { return static_cast<IRawFileAnalyser*>(new FileDBXAnalyser()); }},
    {"FileDWGAnalyser", 22, &NewFileDWGAnalyser},
    {"FileDXFAnalyser", 23, &NewFileDXFAnalyser},
    {"FileEMFAnalyser", 24, []() -> IRawFileAnalyser* { return new FileEMFAnalyser(); }},
    {"FileEPSAnalyser", 25, [] { return static_cast<IRawFileAnalyser*>(new FileEPSAnalyser()); }},
    {"FileFH11Analyser", 27, &NewFileFH11Analyser},
    {"FileGIFAnalyser", 28, []() -> IRawFileAnalyser* { return new FileGIFAnalyser(); }},
    {"FileGZAnalyser", 29, &NewFileGZAnalyser},
    {"FileHLPAnalyser", 30, [] { return static_cast<IRawFileAnalyser*>(new FileHLPAnalyser()); }},
    {"FileHTMAnalyser", 31, &NewFileHTMAnalyser},
    {"FileICOAnalyser", 32, []() -> IRawFileAnalyser* { return new FileICOAnalyser(); }},
    {"FileJPGAnalyser", 33, []() -> IRawFileAnalyser* { return new FileJPGAnalyser(); }},
    {"FileLowDocAnalyser", 21, [] { return static_cast<IRawFileAnalyser*>(new FileLowDocAnalyser()); }},
    {"FileLZHAnalyser", 34, &NewFileLZHAnalyser},
    {"FileMDBAnalyser", 37, [] { return static_cast<IRawFileAnalyser*>(new FileMDBAnalyser()); }},
    {"FileMIDAnalyser", 36, &NewFileMIDAnalyser},
    {"FileMNYAnalyser", 38, [] { return static_cast<IRawFileAnalyser*>(new FileMNYAnalyser()); }},
    {"FileMOVAnalyser", 40, &NewFileMOVAnalyser},
    {"FileMP3Analyser", 41, &NewFileMP3Analyser},
    {"FileMP4Analyser", 42, &NewFileMP4Analyser},
    {"FileOLEAnalyser", 44, [] { return static_cast<IRawFileAnalyser*>(new FileOLEAnalyser()); }},
    {"FileONEAnalyser", 45, [] { return static_cast<IRawFileAnalyser*>(new FileONEAnalyser()); }},
    {"FilePDFAnalyser", 46, [] { return static_cast<IRawFileAnalyser*>(new FilePDFAnalyser()); }},
    {"FilePNGAnalyser", 47, []() -> IRawFileAnalyser* { return new FilePNGAnalyser(); }},
    {"FilePSDAnalyser", 50, []() -> IRawFileAnalyser* { return new FilePSDAnalyser(); }},
    {"FilePSPAnalyser", 51, []() -> IRawFileAnalyser* { return new FilePSPAnalyser(); }},
    {"FilePSTAnalyser", 52, [] { return static_cast<IRawFileAnalyser*>(new FilePSTAnalyser()); }},
    {"FileRARAnalyser", 54, []() -> IRawFileAnalyser* { return new FileRARAnalyser(); }},
    {"FileRIFFAnalyser", 55, &NewFileRIFFAnalyser},
    {"FileRTFAnalyser", 56, [] { return static_cast<IRawFileAnalyser*>(new FileRTFAnalyser()); }},
    {"FileSWFAnalyser", 58, &NewFileSWFAnalyser},
    {"FileTARAnalyser", 59, []() -> IRawFileAnalyser* { return new FileTARAnalyser(); }},
    {"FileTIFAnalyser", 60, []() -> IRawFileAnalyser* { return new FileTIFAnalyser(); }},
    {"FileTTFAnalyser", 61, &NewFileTTFAnalyser},
    {"FileUnicodeHTMAnalyser", 31, [] { return static_cast<IRawFileAnalyser*>(new FileUnicodeHTMAnalyser()); }},
    {"FileWMFAnalyser", 66, &NewFileWMFAnalyser},
    {"FileWPDAnalyser", 64, [] { return static_cast<IRawFileAnalyser*>(new FileWPDAnalyser()); }},
    {"FileZIPAnalyser", 68, []() -> IRawFileAnalyser* { return new FileZIPAnalyser(); }},
    {"CustomFileAnalyser", -1, []() -> IRawFileAnalyser* { return new CustomFileAnalyser(); }},
}};

// The type ids that select each row (the custom row is chosen by RowsForType itself).
const std::vector<Selection>& Selections() {
  static const std::vector<Selection> selections = {
      {0, {1}},   {1, {2}},   {2, {6}},   {3, {7}},   {4, {9}},   {5, {10}},  {6, {12}},
      {7, {15}},  {8, {16}},  {9, {19}},  {10, {22}}, {11, {23}}, {12, {24}}, {13, {25}},
      {14, {27}}, {15, {28}}, {16, {29}}, {17, {30}}, {18, {31}}, {19, {18, 32}},
      {20, {33}}, {21, {21}}, {22, {34}}, {23, {37, 72}}, {24, {36}}, {25, {38}}, {26, {40}},
      {27, {41}}, {28, {42}},
      {29, {3, 21, 35, 39, 43, 44, 48, 49, 53, 57, 62, 64, 65, 67}},
      {30, {45}}, {31, {5, 46}}, {32, {47}}, {33, {50}}, {34, {51}}, {35, {52}}, {36, {54}},
      {37, {4, 8, 11, 13, 14, 17, 55, 63}},
      {38, {56}}, {39, {58}}, {40, {59}}, {41, {60, 73}}, {42, {61}}, {43, {31}}, {44, {66}},
      {45, {57, 64, 65}}, {46, {68, 69, 70, 71}},
  };
  return selections;
}

constexpr size_t kOleRow = 29;
constexpr size_t kLowDocRow = 21;

std::array<AnalyserFactory, kAnalyserClasses> TableFactories() {
  std::array<AnalyserFactory, kAnalyserClasses> out{};
  for (size_t i = 0; i < kAnalyserClasses; ++i) out[i] = g_table[i].make;
  return out;
}

}  // namespace

const std::array<AnalyserRow, kAnalyserClasses>& AnalyserTable() { return g_table; }

std::vector<size_t> RowsForType(int typeId) {
  std::vector<size_t> rows;
  if (typeId == 20 || typeId == 26) return rows;
  if (typeId < 1 || typeId > 73) {
    rows.push_back(kCustomAnalyserRow);
    return rows;
  }
  for (const Selection& s : Selections()) {
    if (std::find(s.ids.begin(), s.ids.end(), typeId) != s.ids.end()) rows.push_back(s.row);
  }
  // A legacy Word document is tried as a compound file first.
  if (typeId == 21) rows = {kOleRow, kLowDocRow};
  return rows;
}

std::vector<std::string> MissingAnalyserClasses() {
  std::vector<std::string> out;
  for (const AnalyserRow& row : g_table) {
    if (row.make == nullptr) out.emplace_back(row.className);
  }
  return out;
}

void InstallAnalyserFactories(const std::array<AnalyserFactory, kAnalyserClasses>& factories) {
  AnalyserMakers makers;
  makers.makeAll = [factories](std::list<IRawFileAnalyser*>& out) {
    for (AnalyserFactory make : factories) {
      if (make == nullptr) continue;
      if (IRawFileAnalyser* a = make()) out.push_back(a);
    }
  };
  makers.makeForType = [factories](int id, std::list<IRawFileAnalyser*>& out) {
    for (size_t row : RowsForType(id)) {
      if (factories[row] == nullptr) continue;
      if (IRawFileAnalyser* a = factories[row]()) out.push_back(a);
    }
  };
  SetAnalyserMakers(std::move(makers));
}

void RegisterRawAnalysers() {
  InstallAnalyserFactories(TableFactories());
}

}  // namespace nvk::raw
