// Pieces shared by the NTFS scan tests (and the recovery bench) that run the scan controllers
// over kit disks: where the volume lies, a path map of a tree, a summary of an NTFS candidate,
// finding a volume's root and recovering a tree, and the scan sinks (browser, progress).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/SearchInterfaces.h"
#include "ntfs/NtfsFoundPartitions.h"
#include "tests/model/ScanSinks.h"

namespace nvk::test {

// The sector at which the kit disks of these tests put their (first) volume.
inline constexpr uint64_t kStart = 2048;

// Every node below `node` by its path ("/a/b"). With select, `node` and every node below it are
// also selected for recovery, those whose path a later sibling of the same name takes included.
inline void CollectPaths(CFileNode* node, const std::string& path, std::map<std::string, CFileNode*>* out,
                         bool select = false) {
  if (select) node->SetSelectState(kSelected);
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    const char* name = c->GetProperties() != nullptr ? c->GetProperties()->GetName() : "";
    const std::string p = path + "/" + (name != nullptr ? name : "");
    (*out)[p] = c;
    CollectPaths(c, p, out, select);
  }
}

// What a candidate partition of the complete scan says, copied while the candidate lives.
struct CandidateRow {
  uint64_t start = 0;
  uint32_t spc = 0;
  uint32_t flags = 0;  // NTFS candidates only
  uint64_t points = 0;
  double score = 0;
  uint64_t totalSectors = 0;
  int64_t mftSector = -1;  // NTFS candidates only
  uint64_t confirmations = 0;
  int64_t attrDef = -1, upCase = -1;  // NTFS candidates only
};

inline CandidateRow RowOf(CSearchedPartitionInfo* p) {
  CandidateRow r;
  r.start = p->u64StartSector;
  r.spc = p->dwSectorsPerCluster;
  r.points = p->u64Points;
  r.score = p->dScore;
  r.totalSectors = p->GetTotalSectors();
  r.confirmations = p->u64Confirmations;
  if (auto* n = dynamic_cast<CSearchedNTFSPartitionInfo*>(p)) {
    r.flags = n->dwFlags;
    r.mftSector = n->i64MFTSector;
    r.attrDef = n->i64AttrDefSectorsMatched;
    r.upCase = n->i64UpCaseSectorsMatched;
  }
  return r;
}

// Recovers what is selected below root into a folder the job makes inside `into`: the job's
// result, and that folder's path in *made.
inline int32_t RecoverSelected(IStorageDevice* device, CFileNode* root, const std::string& into, std::string* made) {
  CRecoverJob job;
  char folder[4096] = {};
  const int32_t result = job.RecoverFolder(nullptr, device, root, into.c_str(), folder, sizeof folder);
  *made = folder;
  return result;
}

// The root of the NTFS volume that starts at the sector among a browser's roots; null when none.
inline CFileSystemNode* NtfsRootAt(const std::vector<CFileNode*>& roots, uint64_t start) {
  for (CFileNode* r : roots) {
    int64_t s = -1;
    uint32_t spc = 0;
    if (r->GetFileSystemType() == kFsNTFS && r->IsFileSystemNode() != 0 && r->GetFileSystemInfo(&s, &spc) != 0 &&
        s == static_cast<int64_t>(start)) {
      return static_cast<CFileSystemNode*>(r);
    }
  }
  return nullptr;
}

}  // namespace nvk::test
