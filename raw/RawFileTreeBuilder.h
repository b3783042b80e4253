// Builds the "Raw Files" subtree of carved hits: one folder per file type, one node per hit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/nodes/Types.h"
#include "model/scan/RawFileInfo.h"

class IStorageDevice;
class IDirecotryTreeBuilder;
class CSearchedPartitionInfo;
class IIsClusterUsed;
class CFileNode;

// What one Build did with the hits it walked.
struct CRawBuildCounts {
  uint64_t hits = 0;
  uint64_t kept = 0;
  uint64_t usedLeftOut = 0;        // in a cluster the partition uses
  uint64_t noEnd = 0;              // size still 0 after the analyser was asked, or no analyser
  std::map<uint32_t, uint64_t> noEndByType;
  uint64_t thumbnailsDropped = 0;  // JPEGs inside a kept JPEG
  uint64_t cutAtLimit = 0;         // build-time ends above the size limit
  uint64_t cutAtDeviceEnd = 0;     // sizes reaching past the device's last sector
  uint64_t partial = 0;            // kept files marked partial (end not confirmed, or contradicted)
  uint64_t cut = 0;                // carves cut or marked because a verified hit lies inside them
  uint64_t stopped = 0;            // hits left without an end because the scan was stopped
  uint64_t blockLists = 0;         // carves marked partial for an Ext2/3 indirect block inside
  uint64_t archiveMembers = 0;     // member headers inside a walked archive, no carves of their own
  uint64_t zeroEnded = 0;          // carves ended at a run of zero sectors inside them

  void Add(const CRawBuildCounts& other);
  // One line: "hits=... kept=... used=... noend=... (type:n ...) thumbs=... cutlimit=... cutend=...
  // partial=... overlaps=... stopped=... blocklists=... members=... zeros=...".
  std::string Format() const;
};

namespace nvk::raw {
// The counts of every Build of the process added up (the bench prints them).
CRawBuildCounts GetBuildCountsTotal();
void ResetBuildCountsTotal();
// An analyser's name prefix made fit for a file name followed by suffixBytes more bytes: valid
// UTF-8; slash, backslash, NUL and control characters become '_'; no blanks or dots at either end; cut
// on a character boundary so that the whole name is at most 254 bytes. Empty when nothing is
// left.
std::string CleanNamePrefix(const std::string& prefix, size_t suffixBytes);
}  // namespace nvk::raw

class CRawFileTreeBuilder {
 public:
  CRawFileTreeBuilder();
  CRawFileTreeBuilder(const CRawFileTreeBuilder&) = delete;
  CRawFileTreeBuilder& operator=(const CRawFileTreeBuilder&) = delete;
  ~CRawFileTreeBuilder();

  // Hands the root, the type folders and one node per hit to the tree builder's AddRawNode
  // (filed into the partition's tree, or a tree of their own when the partition is null).
  // Hits in a cluster the test marks used are left out. 0 when carving is switched off or a
  // node cannot be added, 1 after the last hit.
  BOOL Build(IStorageDevice* pDevice, ListIterator<CRawFileInfo*>* pHits,
             IDirecotryTreeBuilder* pBuilder, CSearchedPartitionInfo* pPartition,
             IIsClusterUsed* pClusterTest);
  // The counts of this builder's Build.
  const CRawBuildCounts& GetCounts() const { return counts; }

 private:
  BOOL Walk(IStorageDevice* pDevice, ListIterator<CRawFileInfo*>* pHits, IDirecotryTreeBuilder* pBuilder,
            CSearchedPartitionInfo* pPartition, IIsClusterUsed* pClusterTest);
  BOOL MakeRootNode(IDirecotryTreeBuilder* pBuilder, CSearchedPartitionInfo* pPartition);
  BOOL AddFile(const CRawFileInfo& record, IDirecotryTreeBuilder* pBuilder,
               CSearchedPartitionInfo* pPartition);

  std::map<uint16_t, CFileNode*> folders;
  std::vector<uint32_t> counters;
  uint32_t nextNodeId = 2001;
  uint32_t runSectorBytes = 512;
  CRawBuildCounts counts;
};
