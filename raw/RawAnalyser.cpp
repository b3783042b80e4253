/*
 * Fills analyser lists through replaceable maker functions; the process-wide list is filled once,
 * on its first request, so makers installed later do not change it.
 */
#include "raw/RawAnalyser.h"

#include <utility>

namespace {

nvk::raw::AnalyserMakers& Makers() {
  // Constructed on first use, so even another file's static initialiser can install makers.
  static nvk::raw::AnalyserMakers makers;
  return makers;
}

}  // namespace

namespace nvk::raw {

AnalyserMakers SetAnalyserMakers(AnalyserMakers makers) {
  return std::exchange(Makers(), std::move(makers));
}

}  // namespace nvk::raw

void CRawAnalyserList::DeleteAll() {
  for (IRawFileAnalyser* analyser : analysers) delete analyser;
  analysers.clear();
}

void CRawAnalyserList::AddAll() {
  // Calling an empty std::function would throw; without a maker the list stays as it was.
  if (Makers().makeAll) Makers().makeAll(analysers);
}

void CRawAnalyserList::Rebuild(const std::vector<int>& typeIds) {
  if (!analysers.empty()) DeleteAll();
  AddForTypes(&typeIds);
}

void CRawAnalyserList::AddForTypes(const std::vector<int>* typeIds) {
  if (typeIds == nullptr) return;
  for (int id : *typeIds) AddForType(id);
}

void CRawAnalyserList::AddForType(int typeId) {
  if (Makers().makeForType) Makers().makeForType(typeId, analysers);
}

CRawAnalyserList* GetRawAnalyserList() {
  static CRawAnalyserList* const list = [] {
    static CRawAnalyserList built;
    built.AddAll();
    return &built;
  }();
  return list;
}
