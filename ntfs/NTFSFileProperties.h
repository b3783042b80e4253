// NTFS file properties: what a FILE record (with its extension records) tells about a file, the
// record summary the tree building keeps for every record, and the description of a found $MFT
// record.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/nodes/DataRun.h"
#include "model/nodes/FilePropertiesBase.h"
#include "ntfs/FileRecord.h"
#include "ntfs/MappingPairs.h"

class CNtfsClusterBitmap;
class CPastCutClusters;
class IRSData;

struct NTFSExtensionRecordEntry {
  uint64_t sector = 0;
  uint64_t recordNumber = 0;
};
using NTFSExtensionRecordList = std::vector<NTFSExtensionRecordEntry>;

// The values the filler collects before it makes the properties.
struct CNTFSFileInfo {
  std::unique_ptr<char[]> name;
  uint16_t nameLength = 0;
  uint64_t size = 0;
  uint16_t attributes = 0;
  uint64_t creationTime = 0;
  uint64_t writeTime = 0;
  uint64_t accessTime = 0;
  uint8_t state = 0;
  uint8_t flag = 0;
  uint64_t recordPosition = 0;
  std::unique_ptr<CPackedDataRuns> packedRuns;
  std::unique_ptr<NTFSExtensionRecordList> extensionRecords;
};

class CNTFSFileProperties : public CFileSystemProperties {
 public:
  CNTFSFileProperties() = default;

  uint8_t GetFlag() override { return flag; }
  uint8_t SetFlag(uint8_t value) override;
  BOOL Save(IRSData* pData) override;
  uint32_t GetKind() override { return kPropertiesNTFS; }
  // Every count is read as the stream delivers it, so a damaged stream ends in its exception.
  BOOL Load(IRSData* pData) override;

  void SetExtensionRecords(std::unique_ptr<NTFSExtensionRecordList> list) { extensionRecords = std::move(list); }
  const NTFSExtensionRecordList* GetExtensionRecords() const { return extensionRecords.get(); }
  void SetRecordPosition(uint64_t value) { recordPosition = value; }
  uint64_t GetRecordPosition() const { return recordPosition; }
  // Takes name, length, size, attributes, times, state, record position and packed runs.
  void CopyFileInfo(CNTFSFileInfo* pInfo);

 protected:
  ~CNTFSFileProperties() override = default;

 private:
  uint8_t flag = 0;
  uint64_t recordPosition = 0;
  std::unique_ptr<NTFSExtensionRecordList> extensionRecords;

  friend void DestroyNTFSFileProperties(CNTFSFileProperties*);
};

void DestroyNTFSFileProperties(CNTFSFileProperties* p);
CNTFSFileProperties* CreateNTFSFilePropertiesFromStream(IRSData* pData);

// The properties of the file whose base record (and extension records) the set holds, or null
// when the set has no base record or no usable name. nClusterSize is in bytes (0: unknown). A
// base record whose names sit in extension records that cannot be used is named "Record_<n>" after
// its record number. The size is the unnamed $DATA's (VCN 0) data size, capped by its allocated
// size; the $FILE_NAME's copy counts only when no $DATA gives one, and then at least the VCNs the
// other pieces reach count. VCN ranges no record supplies, and the part of a run that leaves the
// volume (nVolumeClusters clusters; 0: unknown), become kRunUnknownPlace runs. A size larger than
// the volume can hold that the runs do not reach is cut to that bound. pBitmap (null: not known):
// the volume's $Bitmap; a deleted record's clusters that it marks used are another file's now and
// become kRunUnknownPlace runs (compressed and encrypted data end at the first of them).
// pPastCut (null: none): the volume's claim was cut at nVolumeClusters; the clusters past it that
// the next volume leaves free become past-cut runs (IsPastCutRun: read, but counted missing), the
// others kRunUnknownPlace runs (compressed and encrypted data end at the cut; compressed data's
// rest, wherever its list ends, becomes one kRunUnknownPlace run, written as missing). The same
// holds for its clusters below FrontClusters(), inside the newer volume an older layout's volume
// began in: what that volume leaves free is read and counted missing, the rest has no place.
CNTFSFileProperties* CreateNTFSFilePropertiesFromRecord(
    uint64_t nRecordPosition, CNTFSFileRecordSet* pSet, uint64_t nClusterSize,
    int64_t* pParentReference, uint64_t nVolumeClusters = 0, CNtfsClusterBitmap* pBitmap = nullptr,
    CPastCutClusters* pPastCut = nullptr);

// Recomputes a size that is negative as a signed number from the runs: clusters x cluster bytes.
void RepairNegativeSize(IFileProperties* pProperties, uint64_t nClusterBytes);
int IsHiddenSystemFileRecord(uint8_t* pRecord, uint32_t nSize);
int IsLowRecordNumber(uint64_t nRecordNumber);

// The summary of one FILE record kept by the tree building.
class CCommonFileRecordInfo {
 public:
  CCommonFileRecordInfo() = default;
  ~CCommonFileRecordInfo() { ReleaseProperties(); }
  CCommonFileRecordInfo(const CCommonFileRecordInfo&) = delete;
  CCommonFileRecordInfo& operator=(const CCommonFileRecordInfo&) = delete;

  int Init(const CNTFSFileRecord& view, uint64_t nSector);
  int InitFromBuffer(uint8_t* pRecord, uint32_t nSize, uint64_t nSector);

  uint32_t IsDirectory() const { return directoryFlag; }
  uint64_t GetRecordPosition() const { return recordPosition; }
  void SetRecordPosition(uint64_t v) { recordPosition = v; }
  int64_t GetParentReference() const { return parentReference; }
  void SetParentReference(int64_t v) { parentReference = v; }
  IFileProperties* GetProperties() const { return properties; }
  void SetProperties(IFileProperties* p) { properties = p; }
  int64_t GetRecordNumber() const { return recordNumber; }
  void SetRecordNumber(int64_t v) { recordNumber = v; }
  // For the scans' parent rule: the record's own sequence number (header 0x10), its in-use flag
  // and the sequence of the parent reference chosen.
  uint16_t GetSequenceNumber() const { return sequenceNumber; }
  bool IsInUse() const { return inUse; }
  uint16_t GetParentSequence() const { return parentSequence; }
  void ReleaseProperties();

 private:
  uint32_t directoryFlag = 0;
  uint64_t recordPosition = 0;
  int64_t parentReference = -1;
  IFileProperties* properties = nullptr;
  int64_t recordNumber = -1;
  uint16_t sequenceNumber = 0;
  bool inUse = false;
  uint16_t parentSequence = 0;
};

// A found $MFT record: where it lies, its $DATA extents and the sectors per cluster they imply.
class CMFTRecordEntry {
 public:
  CMFTRecordEntry() = default;
  CMFTRecordEntry(const CMFTRecordEntry&) = delete;
  CMFTRecordEntry& operator=(const CMFTRecordEntry&) = delete;

  int Init(const CNTFSFileRecord& view, uint64_t nSector);
  int InitFromBuffer(uint8_t* pRecord, uint32_t nSize, uint64_t nSector);
  static CMFTRecordEntry* Create(const CNTFSFileRecord& view, uint64_t nSector);

  int64_t GetRecordSector() const { return recordSector; }
  CNTFSExtentList* GetExtents() { return &extents; }
  void CopyExtentsTo(CNTFSExtentList* pOther) const { extents.CopyTo(pOther); }
  int64_t GetFirstLCN() const { return extents.GetLCNOfVCN(0); }
  uint8_t GetSectorsPerRecord() const { return sectorsPerRecord; }
  void SetSectorsPerRecord(uint8_t v) { sectorsPerRecord = v; }
  uint8_t GetSectorsPerCluster() const { return sectorsPerCluster; }
  void Save(IRSData* pData) const;
  void Load(IRSData* pData);

 private:
  int64_t recordSector = -1;
  CNTFSExtentList extents;
  uint8_t sectorsPerRecord = 2;
  uint8_t sectorsPerCluster = 0;
};
