#include "ntfs/NtfsQuickSearch.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "model/nodes/FileNode.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/ScannerRecord.h"
#include "model/scan/TreeBuilder.h"
#include "ntfs/BootSector.h"
#include "ntfs/FileRecord.h"
#include "ntfs/NTFSFileProperties.h"
#include "ntfs/NtfsClusterBitmap.h"
#include "platform/Log.h"
#include "storage/StorageDevice.h"

namespace {

constexpr uint64_t kRootRecord = 5;
constexpr uint64_t kBitmapRecord = 6;
constexpr uint32_t kFolderInUse = 0x10000;
// $FILE_NAME attributes looked at when the parent's sequence must be found in extension records.
constexpr uint32_t kMaxNamesLooked = 64;

uint16_t NextSequence(uint16_t s) {
  // A sequence number never becomes 0: it wraps to 1.
  const uint16_t n = static_cast<uint16_t>(s + 1);
  return n == 0 ? 1 : n;
}

}  // namespace

bool NtfsParentMatches(uint16_t nFolderSequence, bool bFolderInUse, uint16_t nReferenceSequence) {
  if (bFolderInUse) return nFolderSequence == nReferenceSequence;
  return nFolderSequence == NextSequence(nReferenceSequence);
}

IQuickFileSystemSearchController* CreateNTFSQuickSearch() { return new (std::nothrow) CNTFSQuickSearch(); }

void RegisterNtfsRecordAccess() { RegisterNtfsStreamReaders(CopyResidentData, ReadLoggedUtilityStream); }

CNTFSQuickSearch::CNTFSQuickSearch() : partition(512) { RegisterNtfsRecordAccess(); }

CNTFSQuickSearch::~CNTFSQuickSearch() { DropDeferred(); }

void CNTFSQuickSearch::GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) {
  if (pOut != nullptr) pOut->push_back(&partition);
}

void CNTFSQuickSearch::ReportProgress(uint64_t u64Total, uint64_t u64Done, uint32_t nResult) {
  if (pProgress == nullptr) return;
  CScanProgress record;
  record.nStage = kScanStageRunning;
  record.u64Total = u64Total;
  record.u64Done = u64Done;
  std::memcpy(record.reserved2, &nResult, sizeof nResult);
  pProgress->OnProgress(&record);
}

uint32_t CNTFSQuickSearch::Search(IStorageDevice* pVol, IProgress* pProg) {
  if (pVol == nullptr || pProg == nullptr) return kNtfsQuickMissingArgument;
  pVolume = pVol;
  pProgress = pProg;
  stats = NtfsQuickSearchStats{};
  folders.clear();
  DropDeferred();
  claims = CNtfsDeletedClaims();
  mftExtents.Clear();

  sectorSize = pVolume->GetSectorSize();
  const uint64_t deviceSectors = pVolume->GetTotalSectors();
  partition.dwFileSystemType = kFsNTFS;
  partition.SetTotalSectors(deviceSectors > 0 ? deviceSectors - 1 : 0);
  partition.u64StartSector = 0;
  partition.u64AreaStart = 0;
  partition.dwSectorsPerCluster = 1;
  partition.dwSectorSize = sectorSize;
  if (sectorSize < 512 || sectorSize > 65536) return kNtfsQuickNoBootSector;

  // Sector 0 of the volume.
  std::vector<uint8_t> sector(std::max<uint32_t>(sectorSize, 4096), 0);
  pVolume->ReadSectors(sector.data(), 0, 1);
  CNTFSDBR dbr;
  if (!dbr.LoadFromSector(sector.data())) return kNtfsQuickNoBootSector;

  // Every position is computed in the volume's bytes and converted once to device sectors: a
  // volume made with 4096-byte sectors is read from an image of 512-byte sectors and the
  // reverse. A cluster that is not a whole number of device sectors cannot be addressed.
  clusterBytes = dbr.GetClusterBytes();
  if (clusterBytes == 0 || clusterBytes % sectorSize != 0) return kNtfsQuickNoBootSector;
  sectorsPerCluster = clusterBytes / sectorSize;
  partition.dwSectorsPerCluster = sectorsPerCluster;
  volumeClusters = deviceSectors / sectorsPerCluster;
  const int64_t bootTotal = dbr.GetTotalSectors();
  if (bootTotal > 0) {
    const unsigned __int128 bootBytes = static_cast<unsigned __int128>(bootTotal) * dbr.GetBytesPerSector();
    volumeClusters = std::min<uint64_t>(volumeClusters, static_cast<uint64_t>(bootBytes / clusterBytes) + 1);
  }
  // A volume formatted larger than its partition is read to its own claim, past the table's
  // extent; another volume may have been written there since, and this scan holds no map of it.
  extentClusters = UINT64_MAX;
  if (const uint64_t tabled = pVolume->GetTabledSectors();
      tabled != 0 && tabled / sectorsPerCluster < volumeClusters)
    extentClusters = tabled / sectorsPerCluster;

  // Only the sizes the record toolkit parses; anything else would size the record buffers from
  // one damaged byte.
  const int32_t size = dbr.GetFileRecordSize();
  if (size < static_cast<int32_t>(kNTFSMinRecordSize) || size > static_cast<int32_t>(kNTFSMaxRecordSize)) {
    return kNtfsQuickNoMFTRecord;
  }
  recordSize = static_cast<uint32_t>(size);

  std::vector<uint8_t> record;
  int64_t recordByte = -1;
  if (!FindMFT(dbr.GetMFTCluster(), &record, &recordByte) && !FindMFT(dbr.GetMFTMirrCluster(), &record, &recordByte)) {
    return kNtfsQuickNoMFTRecord;
  }
  stats.mftBytes = 0;
  for (uint32_t i = 0; i < mftExtents.GetCount(); ++i) {
    stats.mftBytes += static_cast<uint64_t>(mftExtents.GetAt(i)->length) * clusterBytes;
  }

  // The label, from record 3 next to record 0 (unknown when record 0 was assembled through its
  // attribute list).
  char label[kNTFSLabelBytes + 1] = {};
  if (recordByte >= 0) {
    std::vector<uint8_t> volumeRecord(recordSize, 0);
    const uint64_t at = static_cast<uint64_t>(recordByte) + 3ull * recordSize;
    if (ReadDeviceBytes(pVolume, at, volumeRecord.data(), recordSize)) {
      GetVolumeLabelFromRecord(volumeRecord.data(), label, static_cast<int>(recordSize));
    }
  }
  const uint32_t rootResult = ReportRoot(label);
  if (rootResult != 0) return rootResult;
  ReadVolumeBitmap();
  const uint32_t result = WalkMFT();
  if (bitmap && bitmap->filesCut != 0) {
    LogInfo("NTFS deleted-file scan: %" PRIu64 " deleted files lost %" PRIu64
            " clusters that the volume's $Bitmap gives to other files now; they are missing\n",
            bitmap->filesCut, bitmap->clustersCut);
  }
  stats.filesCutByBitmap = bitmap ? bitmap->filesCut : 0;
  if (claims.filesCut != 0) {
    LogInfo(
        "NTFS deleted-file scan: %" PRIu64 " deleted files lost %" PRIu64
        " free clusters that another deleted record names, or a compressed file's unit wrote and "
        "freed, and may have written later; they are missing\n",
        claims.filesCut, claims.clustersCut);
  }
  stats.filesCutByClaims = claims.filesCut;
  if (claims.filesUnproven != 0) {
    LogInfo("NTFS deleted-file scan: %" PRIu64 " deleted files hold %" PRIu64
            " free clusters that a file removed since, whose record went to a newer file, may have "
            "written later; they are read but counted missing\n",
            claims.filesUnproven, claims.clustersUnproven);
  }
  if (stats.filesPastExtent != 0) {
    LogInfo("NTFS deleted-file scan: %" PRIu64
            " files reach past the partition's extent; what lies there is read but counted "
            "missing\n",
            stats.filesPastExtent);
  }
  bitmap.reset();
  claims = CNtfsDeletedClaims();
  return result;
}

void CNTFSQuickSearch::ReadVolumeBitmap() {
  bitmap.reset();
  std::vector<uint8_t> record(recordSize, 0);
  if (!ReadRecordBytes(kBitmapRecord, record.data())) return;
  CNTFSFileRecord view(record.data(), static_cast<int32_t>(recordSize), false);
  if (!view.IsValid() || !view.IsInUse() || !IsSystemFileNamed(view, u"$Bitmap")) return;
  CNTFSExtentList extents;
  uint64_t dataSize = 0;
  if (!GetDataExtents(view, &extents, true, &dataSize) || extents.IsEmpty() || dataSize == 0) {
    LogInfo(
        "NTFS deleted-file scan: the $Bitmap's runs cannot be read; deleted files are not checked "
        "against it\n");
    return;
  }
  std::vector<NTFSExtent> runs;
  for (uint32_t i = 0; i < extents.GetCount(); ++i) runs.push_back(*extents.GetAt(i));
  const uint64_t bits = dataSize <= UINT64_MAX / 8 ? dataSize * 8 : UINT64_MAX;
  bitmap = std::make_unique<CNtfsClusterBitmap>(pVolume, 0, sectorsPerCluster,
                                                std::min(bits, volumeClusters), std::move(runs));
}

bool CNTFSQuickSearch::FindMFT(int64_t i64Cluster, std::vector<uint8_t>* pRecord, int64_t* pRecordByte) {
  mftExtents.Clear();
  *pRecordByte = -1;
  if (i64Cluster < 0 || static_cast<uint64_t>(i64Cluster) >= volumeClusters) return false;
  const uint64_t at = static_cast<uint64_t>(i64Cluster) * clusterBytes;
  pRecord->assign(recordSize, 0);
  if (!ReadDeviceBytes(pVolume, at, pRecord->data(), recordSize)) return false;
  std::vector<uint8_t> copy(*pRecord);
  if (!IsValidFileRecord(copy.data(), recordSize) || !IsMFTRecord(copy.data(), recordSize)) return false;
  if (HasAttributeList(pRecord->data(), recordSize)) {
    LogInfo("MFT file record has 0x20 attribute, MFT start sector is %" PRId64 "\n",
            static_cast<int64_t>(at / sectorSize));
    if (!AssembleExtentsThroughList(pRecord->data())) return false;
  } else {
    CNTFSExtentList extents;
    if (!GetDataExtents(pRecord->data(), recordSize, &extents, false, nullptr)) return false;
    extents.CopyTo(&mftExtents);
    *pRecordByte = static_cast<int64_t>(at);
  }
  ClipExtents();
  return !mftExtents.IsEmpty();
}

bool CNTFSQuickSearch::ReadRecordBytes(uint64_t nRecordNumber, uint8_t* pOut) {
  const unsigned __int128 byte = static_cast<unsigned __int128>(nRecordNumber) * recordSize;
  if (byte > static_cast<unsigned __int128>(INT64_MAX)) return false;
  const uint64_t vcn = static_cast<uint64_t>(byte / clusterBytes);
  const uint64_t inside = static_cast<uint64_t>(byte % clusterBytes);
  const int64_t lcn = mftExtents.GetLCNOfVCN(vcn);
  if (lcn < 0 || static_cast<uint64_t>(lcn) >= volumeClusters) return false;
  const uint64_t at = static_cast<uint64_t>(lcn) * clusterBytes + inside;
  return ReadDeviceBytes(pVolume, at, pOut, recordSize);
}

bool CNTFSQuickSearch::AssembleExtentsThroughList(uint8_t* pRecord) {
  CNTFSExtentList extents;
  GetDataExtents(pRecord, recordSize, &extents, false, nullptr);
  extents.CopyTo(&mftExtents);
  std::vector<ExtensionRecordRef> refs = LoadAttributeListRecords(pRecord, recordSize, 0, sectorsPerCluster, pVolume);
  std::erase_if(refs, [](const ExtensionRecordRef& r) { return r.recordNumber == 0; });
  // Extension records may lie in extents that only other extension records name: resolve in
  // passes until one pass finds nothing more. Each pass removes at least one entry or ends.
  std::vector<uint8_t> buffer(recordSize);
  bool progress = true;
  while (progress && !refs.empty()) {
    progress = false;
    for (auto it = refs.begin(); it != refs.end();) {
      std::fill(buffer.begin(), buffer.end(), 0);
      if (!ReadRecordBytes(it->recordNumber, buffer.data())) {
        ++it;
        continue;
      }
      // Only an extension of the $MFT's own record counts; a slot reused by another file does not.
      if (IsValidFileRecord(buffer.data(), recordSize) && IsExtensionRecord(buffer.data(), recordSize) &&
          GetBaseRecordReference(buffer.data(), recordSize) == 0) {
        CNTFSExtentList more;
        GetDataExtents(buffer.data(), recordSize, &more, false, nullptr);
        for (uint32_t i = 0; i < more.GetCount(); ++i) mftExtents.Append(*more.GetAt(i));
      }
      it = refs.erase(it);
      progress = true;
    }
  }
  mftExtents.SortByVCN();
  return !mftExtents.IsEmpty();
}

void CNTFSQuickSearch::ClipExtents() {
  // A damaged record 0 may claim clusters far past the volume: such a walk would read nothing
  // useful for hours.
  CNTFSExtentList clipped;
  for (uint32_t i = 0; i < mftExtents.GetCount(); ++i) {
    NTFSExtent e = *mftExtents.GetAt(i);
    if (e.physicalStart < 0 || e.length <= 0) continue;
    if (static_cast<uint64_t>(e.physicalStart) >= volumeClusters) continue;
    const uint64_t room = volumeClusters - static_cast<uint64_t>(e.physicalStart);
    if (static_cast<uint64_t>(e.length) > room) e.length = static_cast<int64_t>(room);
    clipped.Append(e);
  }
  mftExtents.Clear();
  clipped.CopyTo(&mftExtents);
}

uint32_t CNTFSQuickSearch::ReportRoot(const char* pszLabel) {
  if (pTreeBuilder == nullptr) return kNtfsQuickRootRefused;
  CFileSystemNode* root = CFileSystemNode::Create();
  if (root == nullptr) return kNtfsQuickRootRefused;
  auto* properties = new (std::nothrow) CNTFSFileProperties();
  if (properties == nullptr) {
    CFileNode::DeleteNode(root);
    return kNtfsQuickRootRefused;
  }
  const size_t labelLength = std::strlen(pszLabel);
  properties->SetName(labelLength > 0 ? pszLabel : "NTFS");
  properties->SetAttributes(kAttrDirectory);
  root->SetProperties(properties);
  root->SetFileSystemInfo(0, sectorsPerCluster);
  root->SetFileSystemType(kFsNTFS);
  if (labelLength >= 1 && labelLength <= 64) root->SetVolumeLabel(pszLabel);
  root->SetId(static_cast<int64_t>(kRootRecord));
  if (pTreeBuilder->AddRootNode(root) == 0) {
    CFileNode::DeleteNode(root);
    return kNtfsQuickRootRefused;
  }
  return 0;
}

uint32_t CNTFSQuickSearch::WalkMFT() {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(kNtfsQuickBatchSectors) * sectorSize]);
  if (!buffer) return kNtfsQuickNoMemory;
  int64_t sectors[kNtfsQuickBatchSectors];

  uint64_t total = 0;
  for (uint32_t i = 0; i < mftExtents.GetCount(); ++i) {
    total += static_cast<uint64_t>(mftExtents.GetAt(i)->length) * sectorsPerCluster;
  }
  ReportProgress(total, 0, 0);

  uint32_t result = 0;
  uint32_t filled = 0;
  uint64_t batchIndex = 0;
  uint64_t done = 0;
  bool stopped = false;
  for (uint32_t e = 0; e < mftExtents.GetCount() && !stopped; ++e) {
    if (pProgress->WaitIfPaused() == 0) {
      stopped = true;
      break;
    }
    const NTFSExtent* extent = mftExtents.GetAt(e);
    int64_t next = extent->physicalStart * static_cast<int64_t>(sectorsPerCluster);
    uint64_t remaining = static_cast<uint64_t>(extent->length) * sectorsPerCluster;
    while (remaining > 0) {
      if (pProgress->WaitIfPaused() == 0) {
        stopped = true;
        break;
      }
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(remaining, kNtfsQuickBatchSectors - filled));
      uint8_t* into = buffer.get() + static_cast<size_t>(filled) * sectorSize;
      // A failed read leaves what the device delivered (or zeros): the record tests skip it.
      std::memset(into, 0, static_cast<size_t>(count) * sectorSize);
      pVolume->ReadSectors(into, next, count);
      for (uint32_t k = 0; k < count; ++k) sectors[filled + k] = next + k;
      filled += count;
      next += count;
      remaining -= count;
      if (filled == kNtfsQuickBatchSectors) {
        result = ProcessBatch(buffer.get(), filled, sectors, batchIndex);
        batchIndex += filled;
        done += filled;
        filled = 0;
        ReportProgress(total, done, result);
        if (result != 0) {
          stopped = true;
          break;
        }
      }
    }
  }
  if (!stopped) {
    if (pProgress->WaitIfPaused() != 0) {
      result = ProcessBatch(buffer.get(), filled, sectors, batchIndex);
      if (result == 0) result = ReportDeferred();
    }
  }
  DropDeferred();
  ReportProgress(total, total, result);
  return result;
}

uint32_t CNTFSQuickSearch::ProcessBatch(uint8_t* pBuffer, uint32_t nSectors, const int64_t* pSectors,
                                        uint64_t nBatchIndex) {
  // Records are stepped through by their byte size: several records share one device sector
  // when the device's sectors are larger than the records.
  const uint64_t bytes = static_cast<uint64_t>(nSectors) * sectorSize;
  const uint64_t batchByte = nBatchIndex * sectorSize;
  for (uint64_t off = 0; off < bytes; off += recordSize) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(recordSize, bytes - off));
    const uint64_t number = (batchByte + off) / recordSize;
    const int64_t sector = pSectors[off / sectorSize];
    ++stats.recordsWalked;
    const uint32_t r = ProcessRecord(pBuffer + off, length, number, sector);
    if (r != 0) return r;
  }
  return 0;
}

uint32_t CNTFSQuickSearch::ProcessRecord(uint8_t* pRecord, uint32_t nLength, uint64_t nNumber, int64_t nSector) {
  if (!IsValidFileRecordHeader(pRecord, nLength) || IsExtensionRecord(pRecord, nLength)) return 0;
  // Every folder record is remembered, hidden ones (the root) included: files are placed by it.
  if (IsDirectoryRecord(pRecord, nLength)) {
    folders[nNumber] = GetSequenceNumber(pRecord, nLength) | (IsRecordInUse(pRecord, nLength) ? kFolderInUse : 0u);
  }
  if (nLength >= kNTFSMinRecordSize && IsHiddenSystemFileRecord(pRecord, nLength) != 0) return 0;
  if (!IsValidFileRecord(pRecord, nLength)) return 0;

  CCommonFileRecordInfo info;
  if (info.InitFromBuffer(pRecord, nLength, static_cast<uint64_t>(nSector)) == 0) return 0;
  info.SetRecordNumber(static_cast<int64_t>(nNumber));

  std::vector<ExtensionRecordRef> refs;
  if (HasAttributeList(pRecord, nLength) && recordSize >= sectorSize) {
    refs = GetExtensionRecordLocations(pRecord, nLength, static_cast<uint64_t>(nSector), sectorsPerCluster, 0,
                                       pVolume, &mftExtents, recordSize / sectorSize);
  }
  CNTFSFileRecordSet set(pRecord, nLength, static_cast<uint64_t>(nSector), pVolume, &refs,
                         static_cast<int64_t>(nNumber));
  // Every deleted record's clusters count, those of records that give no file as well, and the
  // shadows of every record's compressed units.
  const bool deleted = !set.IsInUse();
  claims.Note(&set, nNumber, clusterBytes);
  int64_t parentReference = -1;
  CNTFSFileProperties* properties =
      CreateNTFSFilePropertiesFromRecord(static_cast<uint64_t>(nSector), &set, clusterBytes,
                                         &parentReference, volumeClusters, bitmap.get());
  if (properties == nullptr) return 0;
  RepairNegativeSize(properties, clusterBytes);
  PlacePastExtent(properties);
  if (!refs.empty()) {
    auto list = std::make_unique<NTFSExtensionRecordList>();
    for (const ExtensionRecordRef& r : refs) {
      if (r.sector >= 0) list->push_back(NTFSExtensionRecordEntry{static_cast<uint64_t>(r.sector), r.recordNumber});
    }
    properties->SetExtensionRecords(std::move(list));
  }

  uint64_t parentNumber = 0;
  uint16_t parentSequence = 0;
  if (info.GetParentReference() >= 0) {
    parentNumber = static_cast<uint64_t>(info.GetParentReference());
    parentSequence = info.GetParentSequence();
  } else if (parentReference >= 0) {
    // The names live in extension records: the sequence comes from the one naming that parent.
    parentNumber = static_cast<uint64_t>(parentReference);
    for (uint32_t i = 0; i < kMaxNamesLooked; ++i) {
      uint32_t offset = 0;
      uint64_t recordSector = 0;
      const uint8_t* name = set.FindAttribute(kNtfsAttrFileName, i, &offset, &recordSector);
      if (name == nullptr) break;
      if (GetParentReference(name) == parentNumber) {
        parentSequence = GetParentSequence(name);
        break;
      }
    }
  }
  // No name tells where the file lived (its names sat in an extension record that deletion
  // emptied): it goes among the lost files with what its runs still hold.
  const bool knownParent = info.GetParentReference() >= 0 || parentReference >= 0;

  CFileNode* node = CFileNode::Create();
  if (node == nullptr) {
    properties->Release();
    return kNtfsQuickNoMemory;
  }
  node->SetProperties(properties);
  node->SetId(static_cast<int64_t>(nNumber));
  if (!knownParent) ++stats.unnamed;
  // A deleted file's free clusters may hold the bytes of a deleted record further on: it waits
  // for the walk's end, when every deleted record's claims are known.
  std::unique_ptr<IDataRunList> runs(deleted && (properties->GetAttributes() & kAttrDirectory) == 0
                                         ? properties->GetDataRunList()
                                         : nullptr);
  const bool revise = runs && !runs->IsResident();
  if (revise || (knownParent && parentNumber >= nNumber && parentNumber != kRootRecord)) {
    // Its runs or its parent record (which comes later in the walk) are decided when the walk is
    // over.
    try {
      deferred.push_back(PendingNode{node, parentNumber, parentSequence, !knownParent, revise});
    } catch (const std::bad_alloc&) {
      CFileNode::DeleteNode(node);
      return kNtfsQuickNoMemory;
    }
    return 0;
  }
  if (!knownParent) return ReportLost(node);
  return Report(node, parentNumber, parentSequence);
}

bool CNTFSQuickSearch::IsParentOf(uint64_t nParentNumber, uint16_t nParentSequence) const {
  auto it = folders.find(nParentNumber);
  if (it == folders.end()) {
    // The root is reported whatever state its record is in.
    return nParentNumber == kRootRecord;
  }
  return NtfsParentMatches(static_cast<uint16_t>(it->second & 0xFFFF), (it->second & kFolderInUse) != 0,
                           nParentSequence);
}

uint32_t CNTFSQuickSearch::Report(CFileNode* pNode, uint64_t nParentNumber, uint16_t nParentSequence) {
  if (IsParentOf(nParentNumber, nParentSequence)) {
    pNode->SetParentId(static_cast<int64_t>(nParentNumber));
    return Add(pNode);
  }
  // The folder it lived in is gone and its record belongs to another folder now (or to
  // nothing): the file waits for the lost files rather than appear in a stranger's folder.
  ++stats.orphans;
  return ReportLost(pNode);
}

uint32_t CNTFSQuickSearch::ReportLost(CFileNode* pNode) {
  pNode->SetParentId(-1);
  return Add(pNode);
}

uint32_t CNTFSQuickSearch::Add(CFileNode* pNode) {
  uint32_t error = 0;
  if (pTreeBuilder->AddFoundEntry(pNode, kEntryNTFS, &error) == 0) {
    CFileNode::DeleteNode(pNode);
    return error != 0 ? error : kErrorNoFoundTree;
  }
  ++stats.entriesReported;
  return 0;
}

void CNTFSQuickSearch::PlacePastExtent(CNTFSFileProperties* pProperties) {
  if (extentClusters == UINT64_MAX) return;
  const std::unique_ptr<IDataRunList> runs(pProperties->GetDataRunList());
  if (!runs || runs->IsResident() || runs->GetKind() != kRunListNonResidentNTFS) return;
  std::unique_ptr<CNoneResidentNTFSDataRunList> laid;
  if ((pProperties->GetAttributes() & kAttrNtfsEncryptedStream) != 0) {
    // An encrypted stream is read in whole units that know only clusters inside the volume: the
    // list ends at the extent, and the rest counts as missing. Compressed units are read past it
    // as plain data are.
    bool past = false;
    laid = std::make_unique<CNoneResidentNTFSDataRunList>();
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr && !past; r = runs->GetNextRun()) {
      if (r->start < 0 || r->length <= 0) {
        laid->AddRun(*r);
        continue;
      }
      const auto first = static_cast<uint64_t>(r->start);
      const uint64_t room = first < extentClusters ? extentClusters - first : 0;
      past = static_cast<uint64_t>(r->length) > room;
      if (room != 0)
        laid->AddRun(CDataRun{r->start, static_cast<int64_t>(std::min<uint64_t>(
                                            room, static_cast<uint64_t>(r->length)))});
    }
    if (!past) return;
  } else {
    laid = PlaceRunsPastExtent<CNoneResidentNTFSDataRunList>(runs.get(), extentClusters);
    if (!laid) return;
  }
  pProperties->SetDataRuns(laid.release());
  ++stats.filesPastExtent;
}

uint32_t CNTFSQuickSearch::ReportDeferred() {
  std::vector<PendingNode> pending;
  pending.swap(deferred);
  claims.Seal();
  uint32_t result = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (result != 0) {
      CFileNode::DeleteNode(pending[i].node);
      continue;
    }
    CFileNode* node = pending[i].node;
    if (pending[i].revise) {
      claims.Revise(static_cast<CNTFSFileProperties*>(node->GetProperties()),
                    static_cast<uint64_t>(node->GetId()));
    }
    result = pending[i].lost ? ReportLost(node)
                             : Report(node, pending[i].parentNumber, pending[i].parentSequence);
  }
  return result;
}

void CNTFSQuickSearch::DropDeferred() {
  for (PendingNode& p : deferred) CFileNode::DeleteNode(p.node);
  deferred.clear();
}
