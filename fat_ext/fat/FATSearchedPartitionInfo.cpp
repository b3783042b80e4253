/*
 * Writes a FAT partition record to a stream and reads it back, and creates and deletes such
 * records on the heap.
 */
#include "fat_ext/fat/FATSearchedPartitionInfo.h"

#include <new>

#include "model/store/StreamIO.h"

bool CFATSearchedPartitionInfo::Save(IRSData* pData) {
  SaveFields(pData);
  // No tags or lengths separate these fields, so Load must read the same widths in the same order;
  // 2 + 4 * 4 bytes make the 18 in kFatPartitionRecordSize.
  nvk::rs::Write<uint16_t>(pData, reservedSectors);
  nvk::rs::Write<uint32_t>(pData, sectorsPerFAT);
  nvk::rs::Write<uint32_t>(pData, clusterCount);
  nvk::rs::Write<uint32_t>(pData, rootField);
  nvk::rs::Write<uint32_t>(pData, flags);
  return true;
}

bool CFATSearchedPartitionInfo::Load(IRSData* pData) {
  LoadFields(pData);
  reservedSectors = nvk::rs::Read<uint16_t>(pData);
  sectorsPerFAT = nvk::rs::Read<uint32_t>(pData);
  clusterCount = nvk::rs::Read<uint32_t>(pData);
  rootField = nvk::rs::Read<uint32_t>(pData);
  flags = nvk::rs::Read<uint32_t>(pData);
  return true;
}

CFATSearchedPartitionInfo* CreateFATSearchedPartitionInfo(uint32_t nSectorSize) {
  // Null when memory runs out, not an exception.
  return new (std::nothrow) CFATSearchedPartitionInfo(nSectorSize);
}

// Null is allowed and does nothing.
void DestroySearchedPartitionInfo(CSearchedPartitionInfo* pRecord) { delete pRecord; }
