// Result trees in a scan-result file: one block, tag {D208F26C-078C-4E34-9D71-D91F535F7B57},
// holding every tree breadth-first. The records of the nodes and of their properties are written
// by those objects themselves; this frames them.
//
// Block layout (u32 little-endian numbers): the root count (1 to 6); per tree tag 1, the root's
// node record and properties record; then for the root and every directory below it, in
// breadth-first order, its children last sibling first (each a tag, 0 plain node or 1 partition
// node, the node record and the properties record), closed by 0xFFFFFFFF.
// A properties record is the u32 kind followed by that kind's own record; a node without
// properties is written as kind 0xFFFFFFFF with no record.
#pragma once

#include <cstdint>
#include <list>

class CFileNode;
class IFileProperties;
class IRSData;

// Progress and cancel of saving and loading result trees. Step, SetPos, Finish and QueryCancel
// return -1 once the user cancelled, else 0.
class IDIRBuildCallback {
 public:
  virtual ~IDIRBuildCallback() = default;
  virtual void SetTotal(int32_t nTotal) = 0;
  virtual int32_t Step() = 0;
  // The position, kept below the total.
  virtual int32_t SetPos(int32_t nPosition) = 0;
  virtual int32_t Finish() = 0;
  virtual int32_t QueryCancel() = 0;
};

inline constexpr uint32_t kNodeTagFile = 0;
inline constexpr uint32_t kNodeTagFileSystem = 1;
inline constexpr uint32_t kNodeTagEnd = 0xFFFFFFFF;
inline constexpr uint32_t kNoPropertiesKind = 0xFFFFFFFF;
inline constexpr uint32_t kMaxSavedRoots = 6;
// A load refuses more nodes than this (CRSException 5): six partitions at the scan's cap of
// 3,000,000 entries each, with room to spare, so that a small file of highly compressible
// records cannot make the loader allocate without bound.
inline constexpr uint32_t kMaxLoadedNodes = 20000000;
// A load also refuses more nodes than the block's stored length allows: one node per
// kMinStoredBytesPerNode stored bytes, plus kNodesFreeOfLengthBound. Real records take several
// stored bytes each even compressed (carved files, the most alike, about six); crafted ones
// that compress to less than a byte each would otherwise cost hundreds of bytes of memory per
// stored byte.
inline constexpr uint32_t kMinStoredBytesPerNode = 1;
inline constexpr uint32_t kNodesFreeOfLengthBound = 4096;

// Writes the node-tree block into a store in write mode. False for an empty list, when
// BeginBlock answers false, or for more than six roots (then only the count has been written);
// CRSExceptions pass to the caller.
bool SaveFileNodeTree(const std::list<CFileNode*>& roots, IRSData* pStore,
                      IDIRBuildCallback* pCallback);

// Reads the node-tree block and appends the trees' roots to the list. False when BeginBlock
// answers false or a root's tag is not 1. On any failure (that false, a CRSException, running
// out of memory) every node made by this call is freed and the list is left as the caller gave
// it; exceptions pass on: all trees or none.
bool LoadFileNodeTree(IRSData* pStore, std::list<CFileNode*>& roots, IDIRBuildCallback* pCallback);
// The same with another node limit (tests).
bool LoadFileNodeTreeWithLimit(IRSData* pStore, std::list<CFileNode*>& roots,
                               IDIRBuildCallback* pCallback, uint32_t maxNodes);

// The properties record; the object's Save result.
bool WriteFilePropertiesRecord(IFileProperties* pProperties, IRSData* pStore);
// A new object of the stored kind filled by its Load (reference count 1); null for the
// "no properties" kind. Any other unknown kind throws CRSException 5, since its record cannot be
// skipped.
IFileProperties* ReadFilePropertiesRecord(IRSData* pStore);

uint32_t ReadNodeTag(IRSData* pStore);
void WriteNodeTag(uint32_t tag, IRSData* pStore);
