// NTFS mapping pairs (the run list of a non-resident attribute) and the extent list decoded from
// them, with its lookups and its stored form in a scan-result block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class IRSData;

// One decoded run; physicalStart is -1 for a sparse run.
struct NTFSExtent {
  int64_t physicalStart = 0;
  int64_t virtualStart = 0;
  int64_t length = 0;
};

class CNTFSExtentList;

// True when every pair lies inside the nLength bytes and the terminating zero does too. Fields
// of up to 8 bytes are accepted (runs that jump more than 2^31 clusters exist on large volumes);
// a decoded length must be non-negative and the running VCN and LCN must not overflow. When
// nVolumeClusters is not 0, every non-sparse run must lie inside [0, nVolumeClusters).
bool ValidateMappingPairs(const uint8_t* pPairs, size_t nLength, int64_t nVolumeClusters = 0);

// Appends one extent per pair; stops at a header it cannot represent, at a pair reaching past
// nLength or at a value that would overflow. It does not validate otherwise.
void DecodeMappingPairs(const uint8_t* pPairs, size_t nLength, CNTFSExtentList* pList);

// The sum of the run lengths up to the terminator; -1 when the pairs are not valid.
int64_t GetMappingPairsClusterCount(const uint8_t* pPairs, size_t nLength);

class CNTFSExtentList {
 public:
  CNTFSExtentList() = default;
  ~CNTFSExtentList() = default;
  CNTFSExtentList(const CNTFSExtentList&) = delete;
  CNTFSExtentList& operator=(const CNTFSExtentList&) = delete;

  void Clear() { m_extents.clear(); }
  bool IsEmpty() const { return m_extents.empty(); }
  uint32_t GetCount() const { return static_cast<uint32_t>(m_extents.size()); }
  // The list takes ownership; null is ignored.
  void Append(NTFSExtent* pExtent);
  void Append(const NTFSExtent& extent) { m_extents.push_back(std::make_unique<NTFSExtent>(extent)); }
  const NTFSExtent* GetAt(uint32_t i) const { return i < m_extents.size() ? m_extents[i].get() : nullptr; }

  bool Decode(const uint8_t* pPairs, size_t nLength);
  void AppendDecoded(const uint8_t* pPairs, size_t nLength, uint64_t nStartVCN);

  int64_t GetTotalLength() const;
  int64_t GetLCNOfVCN(uint64_t vcn) const;
  int64_t GetVCNOfLCN(uint64_t lcn) const;
  bool ContainsLCN(uint64_t lcn) const;
  void CopyTo(CNTFSExtentList* pOther) const;
  bool IsEqual(const CNTFSExtentList* pOther) const;
  void SortByVCN();

  // Stored form: u64 count, then per extent physicalStart, length, virtualStart (8 bytes each).
  void Save(IRSData* pStream) const;
  // Appends the stored extents; the stream's exception passes on when it ends early. Extents are
  // read one at a time, so a damaged count allocates nothing beyond what the stream holds.
  void Load(IRSData* pStream);

 private:
  std::vector<std::unique_ptr<NTFSExtent>> m_extents;
};
