// NTFS FILE records: acceptance limits, update-sequence fix-ups, the attribute walk, header,
// attribute, $STANDARD_INFORMATION and $FILE_NAME getters, system-file recognition, $DATA runs,
// the fixing-up record view and the set that joins a base record with its extension records.
//
// A record is parsed at its own size: the bytes allocated (1024 to 4096) bounded by the bytes the
// caller has, so a 4096-byte record is fixed up on all eight strides and walked to its end, and a
// record cut short by the caller's buffer is parsed only as far as the bytes go. Every function
// takes the bytes available and reads nothing outside them. An attribute pointer handed out by
// FindAttribute lies inside its record with its whole header and its name; the attribute getters
// rely on that and bound every value read by the attribute's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ntfs/MappingPairs.h"

class IStorageDevice;

inline constexpr uint32_t kNTFSFileMagic = 0x454C4946;  // "FILE"
inline constexpr uint32_t kNTFSMinRecordSize = 1024;
inline constexpr uint32_t kNTFSMaxRecordSize = 4096;
// An $ATTRIBUTE_LIST longer than this is read only this far: real lists of even heavily
// fragmented files stay far below it, and a damaged size field must not size an allocation.
inline constexpr uint32_t kNTFSMaxAttributeListBytes = 256 * 1024;

enum : uint32_t {
  kNtfsAttrStandardInformation = 0x10,
  kNtfsAttrAttributeList = 0x20,
  kNtfsAttrFileName = 0x30,
  kNtfsAttrVolumeName = 0x60,
  kNtfsAttrData = 0x80,
  kNtfsAttrIndexRoot = 0x90,
  kNtfsAttrIndexAllocation = 0xA0,
  kNtfsAttrEnd = 0xFFFFFFFF,
};

// The sector size of the device the complete search scans; 0 or a size that is not a multiple of
// 512 is taken as 512 by EstimateSectorsPerCluster.
extern uint32_t g_NTFSSearchSectorSize;

struct NTFSSystemFile {
  uint32_t number;
  const char16_t* name;
};
extern const NTFSSystemFile g_NTFSSystemFiles[15];

// ---- record tests and fix-ups ----
// The bytes a record occupies in a buffer of nSize bytes: its allocated size when that is 1024 to
// 4096, else 1024, never more than nSize.
uint32_t GetRecordExtent(const uint8_t* pRecord, uint32_t nSize);
bool IsValidFileRecordHeader(const uint8_t* pRecord, uint32_t nSize);
bool IsValidFileRecord(uint8_t* pRecord, uint32_t nSize);
bool CheckFixups(const uint8_t* pRecord, uint32_t nSize);
bool ApplyFixups(uint8_t* pRecord, uint32_t nSize);
bool UndoFixups(uint8_t* pRecord, uint32_t nSize);
bool ValidateAttributes(const uint8_t* pRecord, uint32_t nSize);
const uint8_t* FindAttribute(const uint8_t* pRecord, uint32_t nSize, uint32_t nType, uint32_t nIndex);
uint32_t CountAttributes(const uint8_t* pRecord, uint32_t nSize, uint32_t nType);
bool HasAttributeList(const uint8_t* pRecord, uint32_t nSize);

// ---- header getters (0 when the header does not lie inside nSize) ----
uint16_t GetFirstAttributeOffset(const uint8_t* pRecord, uint32_t nSize);
uint32_t GetBytesInUse(const uint8_t* pRecord, uint32_t nSize);
uint32_t GetBytesAllocated(const uint8_t* pRecord, uint32_t nSize);
int64_t GetLogFileSequenceNumber(const uint8_t* pRecord, uint32_t nSize);
uint16_t GetSequenceNumber(const uint8_t* pRecord, uint32_t nSize);
bool IsRecordInUse(const uint8_t* pRecord, uint32_t nSize);
bool IsDirectoryRecord(const uint8_t* pRecord, uint32_t nSize);
uint64_t GetBaseRecordReference(const uint8_t* pRecord, uint32_t nSize);  // 48-bit number
uint16_t GetBaseRecordSequence(const uint8_t* pRecord, uint32_t nSize);
bool IsExtensionRecord(const uint8_t* pRecord, uint32_t nSize);
bool HasRecordNumber(const uint8_t* pRecord, uint32_t nSize);
uint32_t GetRecordNumber(const uint8_t* pRecord, uint32_t nSize);

// ---- attribute getters (pAttr from FindAttribute) ----
uint32_t GetAttributeType(const uint8_t* pAttr);
uint32_t GetAttributeLength(const uint8_t* pAttr);
bool IsResidentAttribute(const uint8_t* pAttr);
bool IsNamedAttribute(const uint8_t* pAttr);
uint16_t GetAttributeFlags(const uint8_t* pAttr);
bool IsCompressedAttribute(const uint8_t* pAttr);
bool IsEncryptedAttribute(const uint8_t* pAttr);
bool IsSparseAttribute(const uint8_t* pAttr);
uint16_t GetAttributeId(const uint8_t* pAttr);
uint16_t GetAttributeNameOffset(const uint8_t* pAttr);
uint16_t GetResidentValueOffset(const uint8_t* pAttr);
uint32_t GetResidentValueLength(const uint8_t* pAttr);
int64_t GetStartingVCN(const uint8_t* pAttr);
int64_t GetLastVCN(const uint8_t* pAttr);
int64_t GetAllocatedSize(const uint8_t* pAttr);
int64_t GetDataSize(const uint8_t* pAttr);
int64_t GetInitializedSize(const uint8_t* pAttr);
uint16_t GetCompressionUnit(const uint8_t* pAttr);
const uint8_t* GetMappingPairs(const uint8_t* pAttr);  // null when the offset is past the end
uint32_t GetMappingPairsLength(const uint8_t* pAttr);
// The resident value when it lies inside the attribute, else null (and *pLength 0).
const uint8_t* GetResidentValue(const uint8_t* pAttr, uint32_t* pLength);

// The whole header (0x18 bytes resident, 0x40 non-resident), the value or mapping pairs and the
// name lie inside the attribute, and the attribute inside nRemaining; for $DATA the mapping pairs
// are valid. Sums are 64-bit.
bool IsValidAttribute(const uint8_t* pAttr, uint32_t nRemaining);
bool IsValidResidentAttribute(const uint8_t* pAttr, uint32_t nRemaining);
bool IsValidNonResidentAttribute(const uint8_t* pAttr, uint32_t nRemaining);
bool HasFullStandardInformation(const uint8_t* pAttr, uint32_t nAttrLength);

// ---- $STANDARD_INFORMATION (value at 24 from the attribute's start; 0 when short) ----
uint32_t GetSIFileAttributes(const uint8_t* pAttr);
int64_t GetSICreationTime(const uint8_t* pAttr);
int64_t GetSIWriteTime(const uint8_t* pAttr);
// The time the record was last changed ("MFT modified"): every write of the file's data changes it.
int64_t GetSIChangeTime(const uint8_t* pAttr);
int64_t GetSIAccessTime(const uint8_t* pAttr);

// ---- $FILE_NAME (value at 24 from the attribute's start; 0 when short) ----
uint64_t GetParentReference(const uint8_t* pAttr);  // 48 bits
uint16_t GetParentSequence(const uint8_t* pAttr);
int64_t GetFNCreationTime(const uint8_t* pAttr);
int64_t GetFNWriteTime(const uint8_t* pAttr);
int64_t GetFNAccessTime(const uint8_t* pAttr);
int64_t GetFNDataSize(const uint8_t* pAttr);
uint32_t GetFNFlags(const uint8_t* pAttr);
bool IsFNDirectory(const uint8_t* pAttr);
bool IsFNReadOnly(const uint8_t* pAttr);
bool IsFNEncrypted(const uint8_t* pAttr);
uint32_t GetFileNameLength(const uint8_t* pAttr);
uint32_t GetFileNameNamespace(const uint8_t* pAttr);
// The name's UTF-16 units (copied: on-disk text need not be aligned for char16_t).
std::u16string GetFileNameText(const uint8_t* pAttr);
bool IsFileNameEqual(const uint8_t* pAttr, const char16_t* name);
// Only '/' is refused: no NTFS namespace allows it, while the other characters that Windows
// refuses are legal in names written by other systems and are cleaned when a file is written out.
bool IsValidFileNameText(const char16_t* pName, int nLength);
// A resident $FILE_NAME whose name lies inside the attribute. The text is not judged: a damaged
// or foreign name ('/' included) keeps its record and is cleaned when the name is made.
bool IsValidFileNameAttribute(const uint8_t* pAttr, uint32_t nRemaining);

// ---- the record view ----
// A view of one record in a caller's buffer (or a private copy): validates it and applies the
// fix-ups in place for as long as the view lives, undoing them at its end.
class CNTFSFileRecord {
 public:
  CNTFSFileRecord(uint8_t* pRecord, int32_t nSize, bool bCopy);
  ~CNTFSFileRecord();
  CNTFSFileRecord(const CNTFSFileRecord&) = delete;
  CNTFSFileRecord& operator=(const CNTFSFileRecord&) = delete;

  bool IsValid() const { return m_record != nullptr; }
  const uint8_t* GetData() const { return m_record; }
  // The bytes the record occupies (its extent); 0 for a refused record.
  uint32_t GetSize() const { return m_size; }
  const uint8_t* FindAttribute(uint32_t nType, uint32_t nIndex) const;
  bool IsExtensionRecord() const;
  bool IsDirectory() const;
  bool IsInUse() const;
  int64_t GetLogFileSequenceNumber() const;
  bool HasRecordNumber() const;
  uint32_t GetRecordNumber() const;
  uint16_t GetSequenceNumber() const;

 private:
  uint8_t* m_record = nullptr;
  uint32_t m_size = 0;
  std::unique_ptr<uint8_t[]> m_copy;
  bool m_fixupsApplied = false;
};

// ---- system files ----
uint32_t GetSystemFileNumber(const CNTFSFileRecord& view);
bool IsHiddenSystemFile(const CNTFSFileRecord& view);
bool IsSystemFileNamed(const CNTFSFileRecord& view, const char16_t* name);
bool IsSystemFileNamed(uint8_t* pRecord, uint32_t nSize, const char16_t* name);
bool IsVolumeRecord(uint8_t* pRecord, uint32_t nSize);
bool IsMFTRecord(uint8_t* pRecord, uint32_t nSize);
bool IsMFTMirrRecord(uint8_t* pRecord, uint32_t nSize);
bool IsLogFileRecord(uint8_t* pRecord, uint32_t nSize);
bool IsBitmapRecord(uint8_t* pRecord, uint32_t nSize);
bool IsAttrDefRecord(uint8_t* pRecord, uint32_t nSize);
bool IsUpCaseRecord(uint8_t* pRecord, uint32_t nSize);
bool IsFolderWithIndexAllocation(uint8_t* pRecord, uint32_t nSize);

// ---- runs and cluster size ----
bool LoadAttributeExtents(const uint8_t* pAttr, CNTFSExtentList* pList);
int64_t GetAttributeClusterCount(const uint8_t* pAttr);
void AppendAttributeExtents(const uint8_t* pAttr, uint64_t* pDataSize, uint64_t* pStartVCN, CNTFSExtentList* pList);
bool GetDataExtents(const CNTFSFileRecord& view, CNTFSExtentList* pList, bool bCheckLength, uint64_t* pDataSize);
bool GetDataExtents(uint8_t* pRecord, uint32_t nSize, CNTFSExtentList* pList, bool bCheckLength, uint64_t* pDataSize);
uint8_t EstimateSectorsPerCluster(int64_t nBytes, int64_t nClusters);
uint8_t EstimateSectorsPerClusterOfAttribute(const uint8_t* pAttr);
bool GetSectorsPerClusterOfRecord(const CNTFSFileRecord& view, uint8_t* pOut);
bool GetSectorsPerClusterOfRecord(uint8_t* pRecord, uint32_t nSize, uint8_t* pOut);

// ---- device reads ----
// Reads nBytes at byte position nOffset of the device into pOut: the device sectors holding them
// go into a zeroed buffer and only the wanted bytes are copied. False when the read fails or the
// position overflows.
bool ReadDeviceBytes(IStorageDevice* pDevice, uint64_t nOffset, uint8_t* pOut, uint32_t nBytes);

// ---- extension records ----
struct ExtensionRecordRef {
  int64_t sector = -1;        // device sector, -1 when unknown
  uint64_t recordNumber = 0;  // 48 bits used
};

// An extension record read lazily from the device. It is used only when it really is an extension
// of the given base record: after a deletion its slot may have been reused by another file.
class CNTFSExtensionRecord {
 public:
  CNTFSExtensionRecord(IStorageDevice* pDevice, int64_t nSector, uint64_t nRecordNumber, uint32_t nRecordSize,
                       int64_t nBaseNumber, uint16_t nBaseSequence, bool bBaseInUse);
  // The fixed-up record, or null when it cannot be read or belongs elsewhere.
  const uint8_t* GetRecord();
  uint32_t GetSize() const { return m_size; }
  int64_t GetSector() const { return m_sector; }
  uint64_t GetRecordNumber() const { return m_number; }

 private:
  IStorageDevice* m_device;
  int64_t m_sector;
  uint64_t m_number;
  uint32_t m_size;
  int64_t m_baseNumber;
  uint16_t m_baseSequence;
  bool m_baseInUse;
  bool m_read = false;
  std::unique_ptr<uint8_t[]> m_buffer;
};

class CNTFSFileRecordSet {
 public:
  // nBaseNumber: the base record's number when the caller knows it (-1 otherwise); the record's
  // own header number is used when it carries one.
  CNTFSFileRecordSet(const uint8_t* pRecord, uint32_t nSize, uint64_t nSector, IStorageDevice* pDevice,
                     const std::vector<ExtensionRecordRef>* pRefs, int64_t nBaseNumber = -1);
  ~CNTFSFileRecordSet();
  CNTFSFileRecordSet(const CNTFSFileRecordSet&) = delete;
  CNTFSFileRecordSet& operator=(const CNTFSFileRecordSet&) = delete;

  bool IsValid() const { return m_record != nullptr; }
  bool IsInUse() const;
  const uint8_t* GetRecord() const { return m_record.get(); }
  uint32_t GetRecordSize() const { return m_size; }
  uint64_t GetRecordSector() const { return m_sector; }
  int64_t GetBaseNumber() const { return m_baseNumber; }
  CNTFSExtensionRecord* GetExtension(size_t i) { return i < m_extensions.size() ? m_extensions[i].get() : nullptr; }
  // The nIndex-th attribute of the type over the base record, then the usable extension records in
  // list order. *pOffset is its offset within its record, *pRecordSector that record's sector and
  // (when given) *pRecordSize that record's size.
  const uint8_t* FindAttribute(uint32_t nType, uint32_t nIndex, uint32_t* pOffset, uint64_t* pRecordSector,
                               uint32_t* pRecordSize = nullptr);

 private:
  std::unique_ptr<uint8_t[]> m_record;
  uint32_t m_size = 0;
  uint64_t m_sector = 0;
  IStorageDevice* m_device = nullptr;
  int64_t m_baseNumber = -1;
  std::vector<std::unique_ptr<CNTFSExtensionRecord>> m_extensions;
};

// The record numbers named by the record's $ATTRIBUTE_LIST (each once), located through the $MFT's
// extents; the base record itself and records that cannot be located are left out. Sector
// positions and counts are in the device's sectors.
std::vector<ExtensionRecordRef> GetExtensionRecordLocations(uint8_t* pRecord, uint32_t nSize, uint64_t nBaseSector,
                                                            uint32_t nSectorsPerCluster, uint64_t nPartitionStart,
                                                            IStorageDevice* pDevice, const CNTFSExtentList* pMFTExtents,
                                                            uint32_t nSectorsPerRecord);
// The record numbers of the list alone, each once, sector -1.
std::vector<ExtensionRecordRef> LoadAttributeListRecords(uint8_t* pRecord, uint32_t nSize, uint64_t nPartitionStart,
                                                         uint32_t nSectorsPerCluster, IStorageDevice* pDevice);
int64_t ComputeRecordSector(uint64_t nRecordNumber, uint32_t nSectorsPerCluster, uint64_t nPartitionStart,
                            const CNTFSExtentList* pMFTExtents, uint32_t nSectorsPerRecord);
// Reads a non-resident value into pBuffer (zeroed first): sparse runs stay zero and runs past the
// buffer are cut at its end.
void ReadNonResidentValue(const uint8_t* pPairs, uint32_t nPairsLength, uint8_t* pBuffer, uint32_t nBufferSize,
                          uint64_t nPartitionStart, uint32_t nSectorsPerCluster, IStorageDevice* pDevice);
