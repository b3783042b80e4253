// The complete search for NTFS volumes that no partition table describes: every sector of the
// device passes once; boot sectors (primary and backup) and $MFT / $MFTMirr records found
// anywhere make candidates, which are scored at the end of the walk and whose trees are rebuilt
// from their own $MFT when the evaluation accepts them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "model/SearchInterfaces.h"
#include "ntfs/NtfsFoundPartitions.h"

class CRawResultStore;
class IDirecotryTreeBuilder;
class IStorageDevice;

// The score of a candidate from its flags and content counts.
uint64_t ScoreNtfsCandidate(const CSearchedNTFSPartitionInfo& c);

class CNTFSSearchController : public ICompleteFileSystemSearchController {
 public:
  CNTFSSearchController();
  ~CNTFSSearchController() override;

  void SetTreeBuilder(IDirecotryTreeBuilder* p) override { pTreeBuilder = p; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override;
  void SetStorageDevice(IStorageDevice* p) override { pDevice = p; }
  void SetSectorsPerRead(uint32_t n) override { nSectorsPerRead = n; }
  void BeginSearch() override;
  void EndSearch() override;
  uint32_t AnalyzeSectors(uint64_t u64FirstSector, uint64_t u64SectorCount) override;
  void SetRawResultStore(CRawResultStore* p) override { pRawResultStore = p; }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override;
  void AddRawFiles(const std::vector<CSearchedPartitionInfo*>& partitions) override;
  BOOL OwnsNode(CFileNode* pNode, CSearchedPartitionInfo* pPartition) override;
  BOOL LoadFileProperties(CFileNode* pNode, CSearchedPartitionInfo* pPartition) override;
  void SaveState(IRSData* pData) override;
  void LoadState(IRSData* pData) override;
  uint32_t GetKind() override { return kSearcherNTFS; }

  // Analyses one buffer of sectors as if read from the device at u64FirstSector (the walk's
  // chunks go through here; tests call it with their own bytes).
  void AnalyzeBuffer(const uint8_t* pData, uint64_t u64FirstSector, uint64_t u64SectorCount);

  struct BootSighting {
    uint64_t sector;
    bool backup;
  };
  struct MFTSighting {
    uint64_t sector;
    uint32_t recordNumber;  // 0 ($MFT) or 1 ($MFTMirr)
    int64_t firstLCN;       // first LCN of the record's unnamed $DATA
  };

 private:
  using Key = std::pair<uint64_t, uint32_t>;  // start sector, sectors per cluster
  void AnalyzeBoot(const uint8_t* pSector, uint64_t u64Sector);
  void AnalyzeFileRecord(const uint8_t* pRecord, uint64_t u64Sector);
  CSearchedNTFSPartitionInfo* Candidate(uint64_t start, uint32_t spc);
  void ApplyMFTEvidence();
  bool HasMFTSighting(uint64_t sector, int64_t firstLCN) const;
  void NoteLimit();

  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  IStorageDevice* pDevice = nullptr;
  CRawResultStore* pRawResultStore = nullptr;
  uint32_t nSectorsPerRead = 8192;
  uint64_t u64DeviceSectors = 0;
  std::vector<uint8_t> chunk;
  std::map<Key, std::unique_ptr<CSearchedNTFSPartitionInfo>> candidates;
  std::vector<MFTSighting> mftSightings;
  struct BootInfo {
    int64_t mftLCN = -1;
    int64_t mirrLCN = -1;
    bool hasBoot = false;
    uint8_t boot[512] = {};
  };
  // What the boot sectors of each boot-sector candidate said.
  std::map<Key, BootInfo> bootLCNs;
  bool bLimitLogged = false;
  bool bSearchEnded = false;
};

ICompleteFileSystemSearchController* CreateNTFSSearchController();
