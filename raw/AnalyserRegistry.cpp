/*
 * Keeps one table row per analyser class and answers which rows apply to a file type id.
 * RegisterRawAnalysers takes the factories out of the table, and InstallAnalyserFactories wraps
 * them in two closures, one that makes an analyser of every row and one that makes those for a
 * single type, and hands both to SetAnalyserMakers. The row index ties the parts together: the
 * table, the selections, the two row constants and the factory array all count rows the same way,
 * so a row can't be moved in one of them alone.
 */
#include "raw/AnalyserRegistry.h"

#include <algorithm>
#include <list>

#include "raw/CustomFileAnalyser.h"
#include "raw/RawAnalyser.h"
#include "raw/analysers/FileBMPAnalyser.h"
#include "raw/analysers/FileCABAnalyser.h"
#include "raw/analysers/FileCHMAnalyser.h"
#include "raw/analysers/FileCPTAnalyser.h"
#include "raw/analysers/FileCRWAnalyser.h"
#include "raw/analysers/FileDBXAnalyser.h"
#include "raw/analysers/FileEMFAnalyser.h"
#include "raw/analysers/FileEPSAnalyser.h"
#include "raw/analysers/FileGIFAnalyser.h"
#include "raw/analysers/FileHLPAnalyser.h"
#include "raw/analysers/FileICOAnalyser.h"
#include "raw/analysers/FileJPGAnalyser.h"
#include "raw/analysers/FileLowDocAnalyser.h"
#include "raw/analysers/FileMDBAnalyser.h"
#include "raw/analysers/FileMNYAnalyser.h"
#include "raw/analysers/FileOLEAnalyser.h"
#include "raw/analysers/FileONEAnalyser.h"
#include "raw/analysers/FilePDFAnalyser.h"
#include "raw/analysers/FilePNGAnalyser.h"
#include "raw/analysers/FilePSDAnalyser.h"
#include "raw/analysers/FilePSPAnalyser.h"
#include "raw/analysers/FilePSTAnalyser.h"
#include "raw/analysers/FileRARAnalyser.h"
#include "raw/analysers/FileRTFAnalyser.h"
#include "raw/analysers/FileTARAnalyser.h"
#include "raw/analysers/FileTIFAnalyser.h"
#include "raw/analysers/FileTypeIds.h"
#include "raw/analysers/FileUnicodeHTMAnalyser.h"
#include "raw/analysers/FileWPDAnalyser.h"
#include "raw/analysers/FileZIPAnalyser.h"
#include "raw/analysers/MediaAnalysers.h"

namespace nvk::raw {
namespace {

// Pairs an index into g_table with the type ids that choose it. One id may stand under several
// rows, as kTypeHTM does under 18 and 43, and one row may serve several ids, as row 19 does for
// kTypeCUR and kTypeICO.
struct Selection {
  size_t row;
  std::vector<int> ids;
};

// Each analyser family fills in its classes' factories here.
std::array<AnalyserRow, kAnalyserClasses> g_table = {{
    {"File3DSAnalyser", kType3DS, &NewFile3DSAnalyser},
    {"File3GPAnalyser", kType3GP, &NewFile3GPAnalyser},
    {"FileASFAnalyser", kTypeASF, &NewFileASFAnalyser},
    {"FileAUAnalyser", kTypeAU, &NewFileAUAnalyser},
    {"FileBMPAnalyser", kTypeBMP, []() -> IRawFileAnalyser* { return new FileBMPAnalyser(); }},
    {"FileCABAnalyser", kTypeCAB, []() -> IRawFileAnalyser* { return new FileCABAnalyser(); }},
    {"FileCHMAnalyser", kTypeCHM,
     [] { return static_cast<IRawFileAnalyser*>(new FileCHMAnalyser()); }},
    {"FileCPTAnalyser", kTypeCPT, []() -> IRawFileAnalyser* { return new FileCPTAnalyser(); }},
    {"FileCRWAnalyser", kTypeCRW, []() -> IRawFileAnalyser* { return new FileCRWAnalyser(); }},
    {"FileDBXAnalyser", kTypeDBX,
     [] { return static_cast<IRawFileAnalyser*>(new FileDBXAnalyser()); }},
    {"FileDWGAnalyser", kTypeDWG, &NewFileDWGAnalyser},
    {"FileDXFAnalyser", kTypeDXF, &NewFileDXFAnalyser},
    {"FileEMFAnalyser", kTypeEMF, []() -> IRawFileAnalyser* { return new FileEMFAnalyser(); }},
    {"FileEPSAnalyser", kTypeEPS,
     [] { return static_cast<IRawFileAnalyser*>(new FileEPSAnalyser()); }},
    {"FileFH11Analyser", kTypeFH11, &NewFileFH11Analyser},
    {"FileGIFAnalyser", kTypeGIF, []() -> IRawFileAnalyser* { return new FileGIFAnalyser(); }},
    {"FileGZAnalyser", kTypeGZ, &NewFileGZAnalyser},
    {"FileHLPAnalyser", kTypeHLP,
     [] { return static_cast<IRawFileAnalyser*>(new FileHLPAnalyser()); }},
    {"FileHTMAnalyser", kTypeHTM, &NewFileHTMAnalyser},
    {"FileICOAnalyser", kTypeICO, []() -> IRawFileAnalyser* { return new FileICOAnalyser(); }},
    {"FileJPGAnalyser", kTypeJPG, []() -> IRawFileAnalyser* { return new FileJPGAnalyser(); }},
    {"FileLowDocAnalyser", kTypeDOC,
     [] { return static_cast<IRawFileAnalyser*>(new FileLowDocAnalyser()); }},
    {"FileLZHAnalyser", kTypeLZH, &NewFileLZHAnalyser},
    {"FileMDBAnalyser", kTypeMDB,
     [] { return static_cast<IRawFileAnalyser*>(new FileMDBAnalyser()); }},
    {"FileMIDAnalyser", kTypeMID, &NewFileMIDAnalyser},
    {"FileMNYAnalyser", kTypeMNY,
     [] { return static_cast<IRawFileAnalyser*>(new FileMNYAnalyser()); }},
    {"FileMOVAnalyser", kTypeMOV, &NewFileMOVAnalyser},
    {"FileMP3Analyser", kTypeMP3, &NewFileMP3Analyser},
    {"FileMP4Analyser", kTypeMP4, &NewFileMP4Analyser},
    {"FileOLEAnalyser", kTypeOLE,
     [] { return static_cast<IRawFileAnalyser*>(new FileOLEAnalyser()); }},
    {"FileONEAnalyser", kTypeONE,
     [] { return static_cast<IRawFileAnalyser*>(new FileONEAnalyser()); }},
    {"FilePDFAnalyser", kTypePDF,
     [] { return static_cast<IRawFileAnalyser*>(new FilePDFAnalyser()); }},
    {"FilePNGAnalyser", kTypePNG, []() -> IRawFileAnalyser* { return new FilePNGAnalyser(); }},
    {"FilePSDAnalyser", kTypePSD, []() -> IRawFileAnalyser* { return new FilePSDAnalyser(); }},
    {"FilePSPAnalyser", kTypePSP, []() -> IRawFileAnalyser* { return new FilePSPAnalyser(); }},
    {"FilePSTAnalyser", kTypePST,
     [] { return static_cast<IRawFileAnalyser*>(new FilePSTAnalyser()); }},
    {"FileRARAnalyser", kTypeRAR, []() -> IRawFileAnalyser* { return new FileRARAnalyser(); }},
    {"FileRIFFAnalyser", kTypeRIFF, &NewFileRIFFAnalyser},
    {"FileRTFAnalyser", kTypeRTF,
     [] { return static_cast<IRawFileAnalyser*>(new FileRTFAnalyser()); }},
    {"FileSWFAnalyser", kTypeSWF, &NewFileSWFAnalyser},
    {"FileTARAnalyser", kTypeTAR, []() -> IRawFileAnalyser* { return new FileTARAnalyser(); }},
    {"FileTIFAnalyser", kTypeTIF, []() -> IRawFileAnalyser* { return new FileTIFAnalyser(); }},
    {"FileTTFAnalyser", kTypeTTF, &NewFileTTFAnalyser},
    {"FileUnicodeHTMAnalyser", kTypeHTM,
     [] { return static_cast<IRawFileAnalyser*>(new FileUnicodeHTMAnalyser()); }},
    {"FileWMFAnalyser", kTypeWMF, &NewFileWMFAnalyser},
    {"FileWPDAnalyser", kTypeWPD,
     [] { return static_cast<IRawFileAnalyser*>(new FileWPDAnalyser()); }},
    {"FileZIPAnalyser", kTypeZIP, []() -> IRawFileAnalyser* { return new FileZIPAnalyser(); }},
    {"CustomFileAnalyser", -1, []() -> IRawFileAnalyser* { return new CustomFileAnalyser(); }},
}};

// The type ids that select each row (the custom row is chosen by RowsForType itself).
const std::vector<Selection>& Selections() {
  // Built on the first call and shared afterwards. The row numbers are written by hand, so
  // inserting a class in the middle of g_table shifts every later number here. The entries stand
  // in ascending row order, which is also the order RowsForType gives its results in.
  static const std::vector<Selection> selections = {
      {0, {kType3DS}},
      {1, {kType3GP}},
      {2, {kTypeASF}},
      {3, {kTypeAU}},
      {4, {kTypeBMP}},
      {5, {kTypeCAB}},
      {6, {kTypeCHM}},
      {7, {kTypeCPT}},
      {8, {kTypeCRW}},
      {9, {kTypeDBX}},
      {10, {kTypeDWG}},
      {11, {kTypeDXF}},
      {12, {kTypeEMF}},
      {13, {kTypeEPS}},
      {14, {kTypeFH11}},
      {15, {kTypeGIF}},
      {16, {kTypeGZ}},
      {17, {kTypeHLP}},
      {18, {kTypeHTM}},
      {19, {kTypeCUR, kTypeICO}},
      {20, {kTypeJPG}},
      {21, {kTypeDOC}},
      {22, {kTypeLZH}},
      {23, {kTypeMDB, kTypeACCDB}},
      {24, {kTypeMID}},
      {25, {kTypeMNY}},
      {26, {kTypeMOV}},
      {27, {kTypeMP3}},
      {28, {kTypeMP4}},
      {29,
       {kTypeADP, kTypeDOC, kTypeMAX, kTypeMOF, kTypeMPP, kTypeOLE, kTypePPT, kTypePUB, kTypeQPW,
        kTypeSHW, kTypeVSD, kTypeWPD, kTypeWPG, kTypeXLS}},
      {30, {kTypeONE}},
      {31, {kTypeAI, kTypePDF}},
      {32, {kTypePNG}},
      {33, {kTypePSD}},
      {34, {kTypePSP}},
      {35, {kTypePST}},
      {36, {kTypeRAR}},
      {37, {kTypeANI, kTypeAVI, kTypeCDR, kTypeCLK, kTypeCMX, kTypeCSL, kTypeRIFF, kTypeWAV}},
      {38, {kTypeRTF}},
      {39, {kTypeSWF}},
      {40, {kTypeTAR}},
      {41, {kTypeTIF, kTypeNEF}},
      {42, {kTypeTTF}},
      {43, {kTypeHTM}},
      {44, {kTypeWMF}},
      {45, {kTypeSHW, kTypeWPD, kTypeWPG}},
      {46, {kTypeZIP, kTypeDOCX, kTypeXLSX, kTypePPTX}},
  };
  return selections;
}

// Both must match the positions of FileOLEAnalyser and FileLowDocAnalyser in g_table; they are
// used only for the order of kTypeDOC.
constexpr size_t kOleRow = 29;
constexpr size_t kLowDocRow = 21;

// Copies the factories out by row, so that index i means the same class here as in g_table. A row
// without a factory stays null and keeps its place, since closing the gap would shift the rows
// behind it.
std::array<AnalyserFactory, kAnalyserClasses> TableFactories() {
  std::array<AnalyserFactory, kAnalyserClasses> out{};
  for (size_t i = 0; i < kAnalyserClasses; ++i) out[i] = g_table[i].make;
  return out;
}

}  // namespace

const std::array<AnalyserRow, kAnalyserClasses>& AnalyserTable() { return g_table; }

// Returns the rows to try for a type, in the order to try them. kTypeWPD, for example, stands
// under rows 29 and 45 and gives {29, 45}. An id inside the range that no selection lists gives an
// empty result, not the custom row.
std::vector<size_t> RowsForType(int typeId) {
  std::vector<size_t> rows;
  // These two types have no analyser. The test comes before the range check so that they can't end
  // up at the custom row, whatever their numbers are.
  if (typeId == kTypeDLL || typeId == kTypeEXE) return rows;
  // Ids outside kType3DS to kTypeNEF belong to custom types. A new type of the table needs an id
  // within these bounds, else it lands here and its entry in Selections is never looked at.
  if (typeId < static_cast<int>(kType3DS) || typeId > static_cast<int>(kTypeNEF)) {
    rows.push_back(kCustomAnalyserRow);
    return rows;
  }
  for (const Selection& s : Selections()) {
    if (std::find(s.ids.begin(), s.ids.end(), typeId) != s.ids.end()) rows.push_back(s.row);
  }
  // A legacy Word document is tried as a compound file first.
  if (typeId == kTypeDOC) rows = {kOleRow, kLowDocRow};
  return rows;
}

// Looks at g_table itself, not at the factories last installed; an empty result means that every
// row has one.
std::vector<std::string> MissingAnalyserClasses() {
  std::vector<std::string> out;
  for (const AnalyserRow& row : g_table) {
    if (row.make == nullptr) out.emplace_back(row.className);
  }
  return out;
}

// The array must be in g_table's row order, because makeForType indexes it with the rows
// RowsForType returns.
void InstallAnalyserFactories(const std::array<AnalyserFactory, kAnalyserClasses>& factories) {
  AnalyserMakers makers;
  // Both closures hold their own copy of the array. RegisterRawAnalysers passes a temporary, so a
  // captured reference would dangle as soon as that call ends.
  makers.makeAll = [factories](std::list<IRawFileAnalyser*>& out) {
    for (AnalyserFactory make : factories) {
      if (make == nullptr) continue;
      // A factory may give null, which is left out of the list. The objects are added behind
      // whatever the list already holds, and nothing here deletes them.
      if (IRawFileAnalyser* a = make()) out.push_back(a);
    }
  };
  makers.makeForType = [factories](int id, std::list<IRawFileAnalyser*>& out) {
    for (size_t row : RowsForType(id)) {
      // A missing factory drops only its own row: without one in row 29, kTypeDOC would still get
      // the analyser of row 21.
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
