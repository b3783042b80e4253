#include "model/scan/SearchInterfaces.h"

#include "model/store/RSData.h"
#include "model/store/StreamIO.h"

uint32_t PartitionCodeToSearcherCode(uint32_t partitionCode) {
  switch (partitionCode) {
    case kPartitionNTFS: return kSearcherNTFS;
    case kPartitionFAT: return kSearcherFAT;
    case kPartitionExt2: return kSearcherExt2;
    case kPartitionRAW: return kSearcherRAW;
    case kPartitionExFat: return kSearcherExFat;
    default: return kNoSearcher;
  }
}

CSearchedPartitionInfo::CSearchedPartitionInfo(uint32_t nSectorSize)
    : dwSectorSize(nSectorSize == 0 || nSectorSize % 512 != 0 ? 512 : nSectorSize) {}

BOOL CSearchedPartitionInfo::OwnsNode(CFileNode* pNode) {
  return pSearchController != nullptr ? pSearchController->OwnsNode(pNode, this) : 0;
}

BOOL CSearchedPartitionInfo::LoadFileProperties(CFileNode* pNode) {
  return pSearchController != nullptr ? pSearchController->LoadFileProperties(pNode, this) : 0;
}

namespace {

template <typename T>
bool WriteField(IRSData* pData, T value) {
  uint8_t b[sizeof(T)];
  nvk::rs::PutLE(b, value);
  return pData->Write(b, sizeof(T));
}

template <typename T>
bool ReadField(IRSData* pData, T* value) {
  uint8_t b[sizeof(T)];
  const bool ok = pData->Read(b, sizeof(T));
  *value = nvk::rs::GetLE<T>(b);
  return ok;
}

}  // namespace

bool CSearchedPartitionInfo::SaveFields(IRSData* pData) {
  uint64_t scoreBits;
  static_assert(sizeof(scoreBits) == sizeof(dScore));
  __builtin_memcpy(&scoreBits, &dScore, sizeof(scoreBits));
  WriteField(pData, dwFileSystemType);
  WriteField(pData, dwSectorsPerCluster);
  WriteField(pData, u64StartSector);
  WriteField(pData, u64AreaStart);
  WriteField(pData, u64RawMatches);
  WriteField(pData, u64Confirmations);
  WriteField(pData, dwTag);
  WriteField(pData, u64TotalSectors);
  WriteField(pData, u64Points);
  WriteField(pData, scoreBits);
  WriteField(pData, bAccepted);
  return WriteField(pData, dwSectorSize);
}

bool CSearchedPartitionInfo::LoadFields(IRSData* pData) {
  uint64_t scoreBits = 0;
  ReadField(pData, &dwFileSystemType);
  ReadField(pData, &dwSectorsPerCluster);
  ReadField(pData, &u64StartSector);
  ReadField(pData, &u64AreaStart);
  ReadField(pData, &u64RawMatches);
  ReadField(pData, &u64Confirmations);
  ReadField(pData, &dwTag);
  ReadField(pData, &u64TotalSectors);
  ReadField(pData, &u64Points);
  ReadField(pData, &scoreBits);
  __builtin_memcpy(&dScore, &scoreBits, sizeof(scoreBits));
  ReadField(pData, &bAccepted);
  return ReadField(pData, &dwSectorSize);
}
