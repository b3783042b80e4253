// The analyser interface of the carver and the process-wide analyser list.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "base/ByteReader.h"
#include "model/nodes/Types.h"

class CRawFileInfo;
class IStorageDevice;

class IRawFileAnalyser {
 public:
  IRawFileAnalyser() = default;
  IRawFileAnalyser(const IRawFileAnalyser&) = delete;
  IRawFileAnalyser& operator=(const IRawFileAnalyser&) = delete;
  virtual ~IRawFileAnalyser() = default;
  // Given a hit whose size is 0, sets its size in bytes (0 = end not found).
  virtual BOOL FindEnd(CRawFileInfo* /*pInfo*/, IStorageDevice* /*pDevice*/) { return 1; }
  // Non-zero when a file of this kind starts at the sector; the analyser has then set the
  // record's type id and, when the header gives it, its size.
  virtual BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) = 0;
  // Texts about the file most recently analysed by this object.
  virtual std::string GetNamePrefix() { return std::string(); }
  virtual std::string GetMetadataText() { return std::string(); }
  // The values of a sector's first byte at which MatchHeader can answer yes; the carver asks
  // the analyser about no other sector. All 256 unless the analyser narrows them.
  virtual void DeclareFirstBytes(std::bitset<256>& accepted) const { accepted.set(); }
  // The carver's prefilter: MatchHeader can answer yes only when the sector's byte at *offset is
  // one of accepted. The byte must be one every match needs. By default the first bytes.
  virtual void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const {
    *offset = 0;
    DeclareFirstBytes(accepted);
  }

  int32_t GetTypeId() const { return ownTypeId; }

 protected:
  explicit IRawFileAnalyser(int32_t typeId) : ownTypeId(typeId) {}
  int32_t ownTypeId = -1;
};

// The sector MatchHeader is handed holds at least this many bytes (a larger sector only adds
// bytes after them); the analysers read its fields through a checked reader over them.
constexpr size_t kMatchSectorBytes = 512;
inline nvk::ByteReader MatchedSector(const uint8_t* sector) {
  return nvk::ByteReader(sector, kMatchSectorBytes);
}

// Owns its analysers.
class CRawAnalyserList {
 public:
  CRawAnalyserList() = default;
  CRawAnalyserList(const CRawAnalyserList&) = delete;
  CRawAnalyserList& operator=(const CRawAnalyserList&) = delete;
  ~CRawAnalyserList() { DeleteAll(); }

  std::list<IRawFileAnalyser*>& GetList() { return analysers; }
  bool IsEmpty() const { return analysers.empty(); }
  void PushBack(IRawFileAnalyser* p) { analysers.push_back(p); }
  void DeleteAll();
  // Appends one instance of every analyser.
  void AddAll();
  // DeleteAll, then AddForTypes.
  void Rebuild(const std::vector<int>& typeIds);
  void AddForTypes(const std::vector<int>* typeIds);
  // Appends the analysers that carve one type id.
  void AddForType(int typeId);

 private:
  std::list<IRawFileAnalyser*> analysers;
};

// The process-wide list, built with AddAll on the first call.
CRawAnalyserList* GetRawAnalyserList();

namespace nvk::raw {

// How the list makes analysers: AddAll calls makeAll, AddForType calls makeForType. The carving
// code installs the real makers; until then (and in tests) both append nothing.
struct AnalyserMakers {
  std::function<void(std::list<IRawFileAnalyser*>&)> makeAll;
  std::function<void(int, std::list<IRawFileAnalyser*>&)> makeForType;
};
// Replaces the makers; returns the previous ones (tests restore them).
AnalyserMakers SetAnalyserMakers(AnalyserMakers makers);

}  // namespace nvk::raw
