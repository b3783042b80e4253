// Directory index records ("INDX" pages of an $INDEX_ALLOCATION) and the $INDEX_ROOT test used
// for folder records. Every function takes the bytes available and reads nothing outside them.
#pragma once

#include <cstdint>

inline constexpr uint32_t kNTFSIndexMagic = 0x58444E49;  // "INDX"

bool HasINDXMagic(const uint8_t* pRecord, uint32_t nSize);
bool IsValidIndexRecordHeader(const uint8_t* pRecord, uint32_t nSize);
// Index fix-ups cover every stride the count names (count - 1 strides of 512 bytes).
bool CheckIndexFixups(const uint8_t* pRecord, uint32_t nSize);
bool ApplyIndexFixups(uint8_t* pRecord, uint32_t nSize);
void UndoIndexFixups(uint8_t* pRecord, uint32_t nSize);
// All ordinary entries name one parent directory (number and sequence). The entry area is the
// header's, cut at the end of the record; an entry too short for the fields read refuses it.
bool CheckIndexEntries(const uint8_t* pRecord, uint32_t nSize);
// Header, fix-ups and entries; the buffer is byte-identical afterwards, accepted or not.
bool IsValidIndexRecord(uint8_t* pRecord, uint32_t nSize);
int64_t GetIndexRecordVCN(const uint8_t* pRecord, uint32_t nSize);
int64_t GetIndexRecordLSN(const uint8_t* pRecord, uint32_t nSize);
// The first entry's 48-bit parent reference; all bits set when it does not lie inside.
uint64_t GetIndexRecordParentReference(const uint8_t* pRecord, uint32_t nSize);
// Data size <= allocated size (signed); false when the entry's key is not inside nAvailable.
bool IsIndexEntrySizeConsistent(const uint8_t* pEntry, uint32_t nAvailable);
// pAttr: an attribute from FindAttribute.
bool IsValidIndexRootAttribute(const uint8_t* pAttr);
uint64_t GetIndexRootParentReference(const uint8_t* pAttr);
bool IsSectorOfCluster(uint64_t nSector, uint64_t nCluster, uint64_t nPartitionStart, uint32_t nSectorsPerCluster);
