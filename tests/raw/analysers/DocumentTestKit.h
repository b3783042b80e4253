// What the document analysers' tests share: the analysers made by class name from the
// registry's table, and a device holding a sample after a few sectors of filler.
#pragma once

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "raw/AnalyserRegistry.h"
#include "raw/RawAnalyser.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/DocumentSamples.h"
#include "tests/fixtures/Tool.h"

namespace nvk::test::docs {

inline const std::vector<std::string>& DocumentAnalyserClasses() {
  static const std::vector<std::string> names = {
      "FileCHMAnalyser", "FileDBXAnalyser",  "FileEPSAnalyser", "FileHLPAnalyser",       "FileLowDocAnalyser",
      "FileMDBAnalyser", "FileMNYAnalyser",  "FileOLEAnalyser", "FileONEAnalyser",       "FilePDFAnalyser",
      "FilePSTAnalyser", "FileRTFAnalyser",  "FileUnicodeHTMAnalyser", "FileWPDAnalyser"};
  return names;
}

// A new analyser of the class, from its row's factory (null when the row has none).
inline IRawFileAnalyser* MakeDocumentAnalyser(const std::string& className) {
  for (const nvk::raw::AnalyserRow& row : nvk::raw::AnalyserTable()) {
    if (className == row.className && row.make != nullptr) return row.make();
  }
  return nullptr;
}

// Every document analyser, one each, in table order (for a scoped analyser list).
inline void MakeAllDocumentAnalysers(std::list<IRawFileAnalyser*>& out) {
  for (const nvk::raw::AnalyserRow& row : nvk::raw::AnalyserTable()) {
    for (const std::string& name : DocumentAnalyserClasses()) {
      if (name == row.className && row.make != nullptr) out.push_back(row.make());
    }
  }
}

inline const DocumentSample& DocSampleNamed(const std::string& name) {
  for (const DocumentSample& s : DocumentSamples()) {
    if (s.name == name) return s;
  }
  throw KitError("no document sample " + name);
}

// `lead` sectors of 0x5A bytes, the sample, zeros to the next sector boundary and `tail` zero
// sectors more.
inline std::vector<uint8_t> DeviceBytes(const std::string& sample, uint32_t ss, uint64_t lead, uint64_t tail) {
  std::vector<uint8_t> out(lead * ss, 0x5A);
  out.insert(out.end(), sample.begin(), sample.end());
  out.resize((out.size() + ss - 1) / ss * ss + tail * ss, 0);
  return out;
}

}  // namespace nvk::test::docs
