/*
 * Writes exFAT file properties to a stream and reads them back; Save and Load must keep the same
 * field order.
 */
#include "fat_ext/exfat/ExFatFileProperties.h"

#include <new>

#include "model/store/StreamIO.h"

uint8_t CExFatFileProperties::SetFlag(uint8_t value) {
  flag = value;
  return 1;
}

BOOL CExFatFileProperties::Save(IRSData* pData) {
  SaveCommonFields(pData);
  nvk::rs::Write<uint32_t>(pData, firstCluster);
  nvk::rs::Write<uint32_t>(pData, markerWord);
  SaveRuns(pData);
  return 1;
}

BOOL CExFatFileProperties::Load(IRSData* pData) {
  LoadCommonFields(pData);
  firstCluster = nvk::rs::Read<uint32_t>(pData);
  markerWord = nvk::rs::Read<uint32_t>(pData);
  LoadRuns(pData);
  // The mark is not among the saved fields, so a loaded object starts unmarked.
  flag = 0;
  return 1;
}

IFileProperties* CreateExFatFileProperties() { return new (std::nothrow) CExFatFileProperties(); }
