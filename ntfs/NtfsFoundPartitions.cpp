#include "ntfs/NtfsFoundPartitions.h"

#include "model/RSData.h"

namespace {

template <typename T>
void Put(IRSData* pData, T value) {
  pData->Write(&value, sizeof value);
}

template <typename T>
bool Get(IRSData* pData, T* pValue) {
  return pData->Read(pValue, sizeof *pValue);
}

}  // namespace

CSearchedNTFSPartitionInfo::CSearchedNTFSPartitionInfo(uint32_t nSectorSize) : CSearchedPartitionInfo(nSectorSize) {}

bool CSearchedNTFSPartitionInfo::Save(IRSData* pData) {
  if (pData == nullptr || !SaveFields(pData)) return false;
  Put(pData, u64SerialNumber);
  Put(pData, nFileRecordSectors);
  Put(pData, dwFlags);
  Put(pData, bGroupByMFT);
  Put(pData, bOnlyInsideMFT);
  for (int64_t v : {i64ClusterCount, i64LogFileSectorsMatched, i64AttrDefSectorsMatched, i64UpCaseSectorsMatched,
                    i64MFTSector, i64LogFileRecordSector, i64AttrDefRecordSector, i64UpCaseRecordSector,
                    i64BitmapSectors}) {
    Put(pData, v);
  }
  return true;
}

bool CSearchedNTFSPartitionInfo::Load(IRSData* pData) {
  if (pData == nullptr || !LoadFields(pData)) return false;
  bool ok = Get(pData, &u64SerialNumber);
  ok = Get(pData, &nFileRecordSectors) && ok;
  ok = Get(pData, &dwFlags) && ok;
  ok = Get(pData, &bGroupByMFT) && ok;
  ok = Get(pData, &bOnlyInsideMFT) && ok;
  for (int64_t* v : {&i64ClusterCount, &i64LogFileSectorsMatched, &i64AttrDefSectorsMatched, &i64UpCaseSectorsMatched,
                     &i64MFTSector, &i64LogFileRecordSector, &i64AttrDefRecordSector, &i64UpCaseRecordSector,
                     &i64BitmapSectors}) {
    ok = Get(pData, v) && ok;
  }
  return ok;
}

