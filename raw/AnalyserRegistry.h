// Which analyser classes the carver has, and which of them each file type selects. The mapping
// is data: one row per class in the order of the full list, each with the factory that makes
// it. A class not built yet has no factory; it is absent from every list, and the registry says
// so.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class IRawFileAnalyser;

namespace nvk::raw {

using AnalyserFactory = IRawFileAnalyser* (*)();

constexpr size_t kAnalyserClasses = 48;
// Row of the analyser of user-defined signatures (selected by every id outside 1 to 73).
constexpr size_t kCustomAnalyserRow = 47;

struct AnalyserRow {
  const char* className;
  int32_t ownId;
  // Null while the class is not built.
  AnalyserFactory make;
};

// The rows in the order of the full list.
const std::array<AnalyserRow, kAnalyserClasses>& AnalyserTable();

// Rows whose classes a type id selects, in the order they are appended: ids 1 to 73 by the
// table (21: compound file then legacy Word; 31: HTML then UTF-16 HTML; 57, 64, 65: compound
// file then WordPerfect), nothing for 20 and 26, the custom row for any other id.
std::vector<size_t> RowsForType(int typeId);

// The classes without a factory, in table order.
std::vector<std::string> MissingAnalyserClasses();

// Installs makers that build the lists from these factories (one per row; a null one is
// skipped). The registry's own table is used by RegisterRawAnalysers; tests pass their own.
void InstallAnalyserFactories(const std::array<AnalyserFactory, kAnalyserClasses>& factories);

// Installs the table's factories into the process-wide list. Called once by the carving code's
// start-up registration (static initialisers of a library may be dropped by the linker).
void RegisterRawAnalysers();

}  // namespace nvk::raw
