// The analysers of this family by class name, made through the registry's table (so the tests
// see the rows the carver uses).
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "raw/AnalyserRegistry.h"
#include "raw/RawAnalyser.h"

namespace nvk::test::carve {

// Supplies analysers for the media formats' tests from the registry's table, so no analyser class
// is named as a C++ type. A fixed list of class names picks the rows; one function makes a single
// analyser from a name, the other collects names with their factories. Both pass over rows without
// a factory.
inline const std::vector<std::string>& MediaAnalyserClasses() {
  static const std::vector<std::string> names = {
      "FileWMFAnalyser", "FileDWGAnalyser", "File3DSAnalyser", "FileTTFAnalyser", "FileRIFFAnalyser",
      "FileASFAnalyser", "FileAUAnalyser",  "File3GPAnalyser", "FileSWFAnalyser", "FileMP3Analyser",
      "FileMP4Analyser", "FileMOVAnalyser", "FileMIDAnalyser", "FileGZAnalyser",  "FileLZHAnalyser",
      "FileHTMAnalyser", "FileDXFAnalyser", "FileFH11Analyser"};
  return names;
}

// The caller owns the result. Null means either an unknown name or a row without a factory.
inline IRawFileAnalyser* MakeMediaAnalyser(const std::string& name) {
  for (const nvk::raw::AnalyserRow& row : nvk::raw::AnalyserTable()) {
    if (name == row.className && row.make != nullptr) return row.make();
  }
  return nullptr;
}

inline std::vector<std::pair<std::string, nvk::raw::AnalyserFactory>> MediaAnalyserFactories() {
  std::vector<std::pair<std::string, nvk::raw::AnalyserFactory>> out;
  // The table is the outer loop, so the pairs follow table order, not the order of the names.
  for (const nvk::raw::AnalyserRow& row : nvk::raw::AnalyserTable()) {
    for (const std::string& name : MediaAnalyserClasses()) {
      if (name == row.className && row.make != nullptr) out.emplace_back(name, row.make);
    }
  }
  return out;
}

}  // namespace nvk::test::carve
