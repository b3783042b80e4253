// What the document analysers' tests share: the analysers made by class name from the
// registry's table, and a device holding a sample after a few sectors of filler.
#pragma once

#include <algorithm>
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

// Every document analyser, one each, in the order a scan of every type id (1 to 73, ascending)
// lists them: the compound-file analyser (selected by id 3) before the legacy Word one.
inline void MakeAllDocumentAnalysers(std::list<IRawFileAnalyser*>& out) {
  std::vector<size_t> added;
  for (int id = 1; id <= 73; ++id) {
    for (size_t row : nvk::raw::RowsForType(id)) {
      const nvk::raw::AnalyserRow& r = nvk::raw::AnalyserTable()[row];
      if (r.make == nullptr || std::find(added.begin(), added.end(), row) != added.end()) continue;
      for (const std::string& name : DocumentAnalyserClasses()) {
        if (name == r.className) {
          out.push_back(r.make());
          added.push_back(row);
        }
      }
    }
  }
}

inline const DocumentSample& DocSampleNamed(const std::string& name) {
  for (const DocumentSample& s : DocumentSamples()) {
    if (s.name == name) return s;
  }
  throw KitError("no document sample " + name);
}

// Adds the document samples (up to 1 MiB each) to the subjects of their analysers' classes in a
// fuzz table whose rows have `name` and `samples`.
template <typename Subject>
void AddDocumentFuzzSamples(std::vector<Subject>& subjects) {
  for (Subject& subject : subjects) {
    for (const DocumentSample& s : DocumentSamples()) {
      if (s.analyser == subject.name && s.bytes.size() <= 1024 * 1024) subject.samples.push_back(s.bytes);
    }
  }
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
