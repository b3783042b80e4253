#include "ntfs/NTFSFileProperties.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ByteReader.h"
#include "base/charset/Charset.h"
#include "model/scan/SearchInterfaces.h"
#include "model/store/RSData.h"
#include "ntfs/NtfsClusterBitmap.h"
#include "platform/Log.h"

using nvk::ByteReader;
using nvk::PutLE;

namespace {

constexpr uint32_t kNamespaceWin32 = 1;
// A parent below this number is a system record, not a folder a file would live in.
constexpr uint64_t kFirstParentRecord = 5;

void WriteLE(IRSData* p, uint64_t value, unsigned width) {
  uint8_t buf[8];
  PutLE(buf, value, width);
  p->Write(buf, width);
}

uint64_t ReadLE(IRSData* p, unsigned width) {
  uint8_t buf[8] = {};
  // The store throws when the data end; its Read answers 0 even on success.
  p->Read(buf, width);
  return ByteReader(buf, width).Unsigned(0, width);
}

std::unique_ptr<char[]> CopyText(const char* text, size_t length) {
  std::unique_ptr<char[]> copy(new char[length + 1]);
  std::memcpy(copy.get(), text, length);
  copy[length] = '\0';
  return copy;
}

}  // namespace

// ---------------------------------------------------------------- the properties object

IFileProperties* CreateNTFSFileProperties() { return new CNTFSFileProperties(); }

IFileProperties* CreateNTFSFolderProperties(const char* pszName) {
  auto* p = new CNTFSFileProperties();
  p->SetName(pszName);
  p->SetAttributes(kAttrDirectory);
  return p;
}

void DestroyNTFSFileProperties(CNTFSFileProperties* p) { delete p; }

CNTFSFileProperties* CreateNTFSFilePropertiesFromStream(IRSData* pData) {
  auto* p = new CNTFSFileProperties();
  try {
    p->Load(pData);
  } catch (...) {
    p->Release();
    throw;
  }
  return p;
}

uint8_t CNTFSFileProperties::SetFlag(uint8_t value) {
  const uint8_t old = flag;
  flag = value;
  return old;
}

void CNTFSFileProperties::CopyFileInfo(CNTFSFileInfo* pInfo) {
  if (!pInfo) return;
  name.Adopt(std::move(pInfo->name), pInfo->nameLength);
  size = pInfo->size;
  attributes = pInfo->attributes;
  creationTime = pInfo->creationTime;
  writeTime = pInfo->writeTime;
  accessTime = pInfo->accessTime;
  state = pInfo->state;
  recordPosition = pInfo->recordPosition;
  ReplacePackedRuns(std::move(pInfo->packedRuns));
}

BOOL CNTFSFileProperties::Save(IRSData* pData) {
  if (!pData) return 0;
  SaveCommonFields(pData);
  WriteLE(pData, recordPosition, 8);
  SaveRuns(pData);
  const uint64_t count = extensionRecords ? extensionRecords->size() : 0;
  WriteLE(pData, count, 8);
  if (extensionRecords) {
    for (const NTFSExtensionRecordEntry& e : *extensionRecords) {
      WriteLE(pData, e.sector, 8);
      WriteLE(pData, e.recordNumber, 8);
    }
  }
  return 1;
}

BOOL CNTFSFileProperties::Load(IRSData* pData) {
  if (!pData) return 0;
  LoadCommonFields(pData);
  // A record saved without a name loads without one (a null name), not with an empty text.
  if (name.GetLength() == 0) name.Clear();
  recordPosition = ReadLE(pData, 8);
  LoadRuns(pData);
  const uint64_t count = ReadLE(pData, 8);
  extensionRecords.reset();
  if (count) {
    auto list = std::make_unique<NTFSExtensionRecordList>();
    for (uint64_t i = 0; i < count; ++i) {
      NTFSExtensionRecordEntry e;
      e.sector = ReadLE(pData, 8);
      e.recordNumber = ReadLE(pData, 8);
      list->push_back(e);
    }
    extensionRecords = std::move(list);
  }
  flag = 0;
  return 1;
}

// ---------------------------------------------------------------- the filler

namespace {

struct NameChoice {
  const uint8_t* chosen = nullptr;
  int64_t parent = -1;
};

NameChoice ChooseName(CNTFSFileRecordSet* pSet) {
  NameChoice c;
  const uint8_t* first = pSet->FindAttribute(kNtfsAttrFileName, 0, nullptr, nullptr);
  const uint8_t* second = pSet->FindAttribute(kNtfsAttrFileName, 1, nullptr, nullptr);
  c.chosen = (second && GetFileNameNamespace(second) == kNamespaceWin32) ? second : first;
  if (!c.chosen) return c;
  if (second && GetParentReference(second) >= kFirstParentRecord) {
    c.parent = static_cast<int64_t>(GetParentReference(second));
  } else if (first && GetParentReference(first) >= kFirstParentRecord) {
    c.parent = static_cast<int64_t>(GetParentReference(first));
  } else {
    c.parent = static_cast<int64_t>(GetParentReference(c.chosen));
  }
  return c;
}

bool ConvertName(std::u16string units, CNTFSFileInfo* info) {
  // No NTFS namespace allows '/', but a damaged record or another system's driver may leave one:
  // the file stays, and its name never becomes a path.
  std::replace(units.begin(), units.end(), u'/', u'_');
  // 255 units give at most 765 bytes of UTF-8.
  char out[1024];
  const size_t written = dnc::Utf16ToUtf8(units.data(), units.size(), out, sizeof out);
  if (written < 1) return false;
  info->name = CopyText(out, written);
  info->nameLength = static_cast<uint16_t>(written);
  return true;
}

// The unnamed $DATA: size, attribute bits and runs. nVolumeClusters (0: unknown) bounds the
// clusters a run may name; pInUse (null: not asked) names the clusters a deleted file's runs no
// longer own; pPastCut (null: none) those past a cut at nVolumeClusters, or inside the newer
// volume an older layout's began in, that may still be read.
void FillData(CNTFSFileRecordSet* pSet, uint64_t nClusterSize, uint64_t nVolumeClusters,
              CNtfsClusterBitmap* pInUse, CPastCutClusters* pPastCut, CNTFSFileInfo* info) {
  CNTFSExtentList extents;
  int64_t size = static_cast<int64_t>(info->size);
  bool haveDataSize = false;
  int64_t allocated = -1;
  std::unique_ptr<IDataRunList> list;
  bool resident = false;
  for (uint32_t k = 0;; ++k) {
    uint32_t offset = 0;
    uint64_t sector = 0;
    const uint8_t* a = pSet->FindAttribute(kNtfsAttrData, k, &offset, &sector);
    if (!a) break;
    if (IsNamedAttribute(a)) continue;  // alternate streams are not the file's data
    if (IsCompressedAttribute(a)) info->attributes |= kAttrCompressed;
    if (IsEncryptedAttribute(a)) info->attributes |= kAttrNtfsEncryptedStream;
    if (IsResidentAttribute(a)) {
      auto* r = new CResidentNTFSDataRunList();
      r->SetRun(static_cast<int64_t>(sector), 1, offset + GetResidentValueOffset(a));
      list.reset(r);
      size = GetResidentValueLength(a);
      resident = true;
      break;
    }
    // A sparse stream's holes are its own: with them its size may pass the volume's, and the
    // tree keeps it when its runs reach that size while what they map fits the device.
    if (IsSparseAttribute(a)) info->attributes |= kAttrSparse;
    uint64_t dataSize = 0;
    uint64_t startVCN = UINT64_MAX;
    AppendAttributeExtents(a, &dataSize, &startVCN, &extents);
    if (startVCN == 0 && !haveDataSize) {
      // The $DATA header is kept current; the $FILE_NAME copy is often stale.
      size = static_cast<int64_t>(dataSize);
      allocated = GetAllocatedSize(a);
      haveDataSize = true;
    }
  }
  if (!resident && (haveDataSize || !extents.IsEmpty())) {
    extents.SortByVCN();
    auto* runs = new CNoneResidentNTFSDataRunList();
    list.reset(runs);
    int64_t next = 0;
    int64_t unknown = 0;  // clusters whose place cannot be named
    // An encrypted stream is read in whole units that know only clusters inside the volume: its
    // run list ends at the first stretch without a place, and the rest counts as missing.
    // Compressed units are decoded from any cluster the writer can read, past a cut too; a unit
    // holding a stretch without a place is written as missing, and the next keeps its place.
    const bool encrypted = (info->attributes & kAttrNtfsEncryptedStream) != 0;
    bool ended = false;
    auto addUnknown = [&](int64_t clusters) {
      if (!encrypted) runs->AddRun(CDataRun{kRunUnknownPlace, clusters});
      ended = encrypted;
      __builtin_add_overflow(unknown, clusters, &unknown);
    };
    int64_t cut = 0;  // clusters in use by the volume now
    // The VCNs the pieces reach, all of them, wherever the run list ends.
    int64_t reach = 0;
    for (uint32_t i = 0; i < extents.GetCount(); ++i) {
      const NTFSExtent* e = extents.GetAt(i);
      int64_t end;
      if (e->length > 0 && !__builtin_add_overflow(e->virtualStart, e->length, &end)) reach = std::max(reach, end);
    }
    for (uint32_t i = 0; i < extents.GetCount() && !ended; ++i) {
      const NTFSExtent* e = extents.GetAt(i);
      if (e->length <= 0) continue;
      if (e->virtualStart > next) {
        // A VCN range no record supplied (an extension record skipped or unreadable): the gap
        // keeps every later run at its place in the file, and is not taken for a sparse hole.
        addUnknown(e->virtualStart - next);
        if (ended) break;
      }
      if (IsPastCutRun(e->physicalStart)) {
        // A damaged pair naming a cluster in the band of past-cut runs: the stretch has no place.
        addUnknown(e->length);
        if (ended) break;
        int64_t end;
        if (!__builtin_add_overflow(e->virtualStart, e->length, &end)) next = std::max(next, end);
        continue;
      }
      int64_t inside = e->length;
      // Past a cut: the clusters inside the claim, after those inside the volume.
      int64_t pastCut = 0;
      if (e->physicalStart >= 0 && nVolumeClusters != 0) {
        // A stale or damaged run must not read the bytes behind the volume (another partition's).
        const uint64_t first = static_cast<uint64_t>(e->physicalStart);
        const uint64_t room = first < nVolumeClusters ? nVolumeClusters - first : 0;
        inside = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(e->length), room));
        if (pPastCut != nullptr && !encrypted && pPastCut->CutClusters() == nVolumeClusters) {
          const uint64_t from = first + static_cast<uint64_t>(inside);
          const uint64_t claimed = std::min<uint64_t>(pPastCut->ClaimedClusters(),
                                                      static_cast<uint64_t>(kMaxPastCutCluster));
          if (from < claimed)
            pastCut = static_cast<int64_t>(
                std::min<uint64_t>(static_cast<uint64_t>(e->length - inside), claimed - from));
        }
      }
      // Clusters [lcn, lcn + n) asked of the volume that holds them now: past-cut runs where it
      // leaves them free, stretches without a place where it does not.
      auto ask = [&](int64_t lcn, int64_t n) {
        pPastCut->Split(
            static_cast<uint64_t>(lcn), static_cast<uint64_t>(n),
            [&](uint64_t clusters, bool free) {
              if (free && !encrypted &&
                  lcn + static_cast<int64_t>(clusters) - 1 <= kMaxPastCutCluster)
                runs->AddRun(CDataRun{PastCutRunStart(lcn), static_cast<int64_t>(clusters)});
              else
                addUnknown(static_cast<int64_t>(clusters));
              lcn += static_cast<int64_t>(clusters);
            });
      };
      // Clusters [lcn, lcn + n) that lie in the volume (or past its cut, in its claim).
      auto place = [&](int64_t lcn, int64_t n, bool past) {
        if (past) {
          ask(lcn, n);
          return;
        }
        // An older layout's volume inside the newer one it began in: that volume may have written
        // its clusters there since, so they are read only where it leaves them free, and count
        // missing all the same.
        const uint64_t front = pPastCut != nullptr ? pPastCut->FrontClusters() : 0;
        if (lcn >= 0 && static_cast<uint64_t>(lcn) < front) {
          const int64_t inFront = static_cast<int64_t>(
              std::min<uint64_t>(static_cast<uint64_t>(n), front - static_cast<uint64_t>(lcn)));
          ask(lcn, inFront);
          lcn += inFront;
          n -= inFront;
          if (n == 0 || ended) return;
        }
        runs->AddRun(CDataRun{lcn, n});
      };
      for (const bool past : {false, true}) {
        const int64_t from = past ? e->physicalStart + inside : e->physicalStart;
        const int64_t count = past ? pastCut : inside;
        if (count <= 0 || ended) continue;
        if (pInUse != nullptr && e->physicalStart >= 0) {
          // A deleted file's clusters that the volume uses now hold a newer file's bytes: they
          // are missing, never read as the file's.
          int64_t at = 0;
          while (at < count && !ended) {
            int state = -1;
            const uint64_t lcn = static_cast<uint64_t>(from + at);
            const int64_t stretch = static_cast<int64_t>(std::max<uint64_t>(
                1, pInUse->Stretch(lcn, static_cast<uint64_t>(count - at), &state)));
            if (state == 1) {
              addUnknown(stretch);
              cut += stretch;
            } else {
              place(from + at, stretch, past);
            }
            at += stretch;
          }
        } else {
          place(from, count, past);
        }
      }
      if (ended) break;
      if (inside + pastCut < e->length) addUnknown(e->length - inside - pastCut);
      int64_t end;
      if (!__builtin_add_overflow(e->virtualStart, e->length, &end)) next = std::max(next, end);
    }
    if (size < 0) size = 0;
    if (allocated >= 0 && size > allocated) size = allocated;
    const unsigned __int128 covered = static_cast<unsigned __int128>(reach) * nClusterSize;
    if (!haveDataSize && covered > static_cast<unsigned __int128>(size)) {
      // The run list's first piece is lost, and with it the size: the clusters the other pieces
      // reach are the file's at least.
      size = covered > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(covered);
    }
    if (nVolumeClusters != 0 && nClusterSize != 0) {
      // More than the volume holds, and more than the runs describe (a sparse file's runs reach its
      // end): the size is damaged. What the runs hold is kept; the size is cut to what a file of
      // this volume can have at most (every cluster but the boot sector's), so the file is listed
      // and the bytes its runs do not cover are reported missing.
      const unsigned __int128 capacity = static_cast<unsigned __int128>(nVolumeClusters - 1) * nClusterSize;
      if (static_cast<unsigned __int128>(size) > capacity && static_cast<unsigned __int128>(size) > covered) {
        LogInfo("NTFS record at sector %llu: data size %lld is larger than the volume\n",
                static_cast<unsigned long long>(info->recordPosition), static_cast<long long>(size));
        size = static_cast<int64_t>(std::max(capacity, covered));
      }
    }
    if (cut != 0) {
      ++pInUse->filesCut;
      pInUse->clustersCut += static_cast<uint64_t>(cut);
    }
    if (unknown != 0 || (nClusterSize != 0 && covered < static_cast<unsigned __int128>(size))) {
      DebugTrace("NTFS record at sector %llu: data runs incomplete\n",
                 static_cast<unsigned long long>(info->recordPosition));
    }
  }
  if (size < 0) size = 0;
  info->size = static_cast<uint64_t>(size);
  if (list) info->packedRuns.reset(CPackedDataRuns::Pack(list.get()));
}

}  // namespace

CNTFSFileProperties* CreateNTFSFilePropertiesFromRecord(
    uint64_t nRecordPosition, CNTFSFileRecordSet* pSet, uint64_t nClusterSize,
    int64_t* pParentReference, uint64_t nVolumeClusters, CNtfsClusterBitmap* pBitmap,
    CPastCutClusters* pPastCut) {
  if (!pSet || !pSet->IsValid()) return nullptr;
  CNTFSFileInfo info;
  const NameChoice names = ChooseName(pSet);
  if (names.chosen) {
    if (pParentReference && names.parent != -1) *pParentReference = names.parent;
    if (GetFileNameLength(names.chosen) == 0) return nullptr;
    if (IsFNDirectory(names.chosen)) info.attributes |= kAttrDirectory;
    if (!ConvertName(GetFileNameText(names.chosen), &info)) return nullptr;
    info.creationTime = static_cast<uint64_t>(GetFNCreationTime(names.chosen));
    info.writeTime = static_cast<uint64_t>(GetFNWriteTime(names.chosen));
    info.accessTime = static_cast<uint64_t>(GetFNAccessTime(names.chosen));
    info.size = static_cast<uint64_t>(GetFNDataSize(names.chosen));
  } else if (HasAttributeList(pSet->GetRecord(), pSet->GetRecordSize()) && pSet->GetBaseNumber() >= 0) {
    // The names live in an extension record that cannot be used: keep the file under its number.
    char text[32];
    const int n = std::snprintf(text, sizeof text, "Record_%lld", static_cast<long long>(pSet->GetBaseNumber()));
    info.name = CopyText(text, static_cast<size_t>(n));
    info.nameLength = static_cast<uint16_t>(n);
    if (IsDirectoryRecord(pSet->GetRecord(), pSet->GetRecordSize())) info.attributes |= kAttrDirectory;
  } else {
    return nullptr;
  }

  const uint8_t* si = pSet->FindAttribute(kNtfsAttrStandardInformation, 0, nullptr, nullptr);
  if (si && HasFullStandardInformation(si, GetAttributeLength(si))) {
    info.creationTime = static_cast<uint64_t>(GetSICreationTime(si));
    info.writeTime = static_cast<uint64_t>(GetSIWriteTime(si));
    info.accessTime = static_cast<uint64_t>(GetSIAccessTime(si));
    info.attributes |= static_cast<uint16_t>(GetSIFileAttributes(si) & 0x27);
  }

  info.recordPosition = nRecordPosition;
  if (!pSet->IsInUse()) info.state |= kStateDeleted;
  // Only a deleted record's runs may name clusters the volume has given to other files since.
  CNtfsClusterBitmap* inUse =
      pSet->IsInUse() || pBitmap == nullptr || !pBitmap->Usable() ? nullptr : pBitmap;
  FillData(pSet, nClusterSize, nVolumeClusters, inUse, pPastCut, &info);
  if ((info.attributes & kAttrCompressed) && (info.attributes & kAttrNtfsEncryptedStream)) {
    info.attributes &= static_cast<uint16_t>(~kAttrCompressed);
  }

  auto* p = new CNTFSFileProperties();
  p->CopyFileInfo(&info);
  return p;
}

void RepairNegativeSize(IFileProperties* pProperties, uint64_t nClusterBytes) {
  if (!pProperties || static_cast<int64_t>(pProperties->GetSize()) >= 0) return;
  std::unique_ptr<IDataRunList> list(pProperties->GetDataRunList());
  if (!list || list->IsResident()) return;
  int64_t total = 0;
  for (CDataRun* r = list->GetFirstRun(); r; r = list->GetNextRun()) {
    if (r->length > 0) __builtin_add_overflow(total, r->length, &total);
  }
  unsigned __int128 bytes = static_cast<unsigned __int128>(total) * nClusterBytes;
  if (bytes > static_cast<unsigned __int128>(INT64_MAX)) bytes = INT64_MAX;
  if (pProperties->GetKind() == kPropertiesNTFS) {
    static_cast<CNTFSFileProperties*>(pProperties)->SetSize(static_cast<uint64_t>(bytes));
  }
}

int IsHiddenSystemFileRecord(uint8_t* pRecord, uint32_t nSize) {
  if (!pRecord || nSize < kNTFSMinRecordSize) return 0;
  CNTFSFileRecord view(pRecord, static_cast<int32_t>(std::min<uint32_t>(nSize, INT32_MAX)), false);
  return IsHiddenSystemFile(view) ? 1 : 0;
}

int IsLowRecordNumber(uint64_t nRecordNumber) { return nRecordNumber < 25 ? 1 : 0; }

// ---------------------------------------------------------------- record summary

int CCommonFileRecordInfo::Init(const CNTFSFileRecord& view, uint64_t nSector) {
  if (!view.IsValid()) return 0;
  directoryFlag = IsDirectoryRecord(view.GetData(), view.GetSize()) ? 0x02 : 0;
  if (view.HasRecordNumber()) recordNumber = view.GetRecordNumber();
  sequenceNumber = view.GetSequenceNumber();
  inUse = view.IsInUse();
  const uint8_t* first = view.FindAttribute(kNtfsAttrFileName, 0);
  const uint8_t* second = view.FindAttribute(kNtfsAttrFileName, 1);
  const uint8_t* parent = nullptr;
  if (second && ::GetParentReference(second) >= kFirstParentRecord) {
    parent = second;
  } else if (first && ::GetParentReference(first) >= kFirstParentRecord) {
    parent = first;
  }
  parentReference = parent ? static_cast<int64_t>(::GetParentReference(parent)) : -1;
  parentSequence = parent ? ::GetParentSequence(parent) : 0;
  recordPosition = nSector;
  return 1;
}

int CCommonFileRecordInfo::InitFromBuffer(uint8_t* pRecord, uint32_t nSize, uint64_t nSector) {
  CNTFSFileRecord view(pRecord, static_cast<int32_t>(std::min<uint32_t>(nSize, INT32_MAX)), false);
  return Init(view, nSector);
}

void CCommonFileRecordInfo::ReleaseProperties() {
  if (properties) properties->Release();
  properties = nullptr;
}

// ---------------------------------------------------------------- found $MFT record

int CMFTRecordEntry::Init(const CNTFSFileRecord& view, uint64_t nSector) {
  uint8_t spc = 0;
  if (!GetSectorsPerClusterOfRecord(view, &spc) || spc == 0) return 0;
  sectorsPerCluster = spc;
  extents.Clear();
  GetDataExtents(view, &extents, false, nullptr);
  recordSector = static_cast<int64_t>(nSector);
  return extents.IsEmpty() ? 0 : 1;
}

int CMFTRecordEntry::InitFromBuffer(uint8_t* pRecord, uint32_t nSize, uint64_t nSector) {
  CNTFSFileRecord view(pRecord, static_cast<int32_t>(std::min<uint32_t>(nSize, INT32_MAX)), false);
  if (!view.IsValid()) return 0;
  return Init(view, nSector);
}

CMFTRecordEntry* CMFTRecordEntry::Create(const CNTFSFileRecord& view, uint64_t nSector) {
  auto entry = std::make_unique<CMFTRecordEntry>();
  if (!entry->Init(view, nSector) || entry->GetFirstLCN() == -1) return nullptr;
  return entry.release();
}

void CMFTRecordEntry::Save(IRSData* pData) const {
  if (!pData) return;
  WriteLE(pData, static_cast<uint64_t>(recordSector), 8);
  WriteLE(pData, sectorsPerRecord, 1);
  WriteLE(pData, sectorsPerCluster, 1);
  extents.Save(pData);
}

void CMFTRecordEntry::Load(IRSData* pData) {
  if (!pData) return;
  recordSector = static_cast<int64_t>(ReadLE(pData, 8));
  sectorsPerRecord = static_cast<uint8_t>(ReadLE(pData, 1));
  sectorsPerCluster = static_cast<uint8_t>(ReadLE(pData, 1));
  extents.Load(pData);
}
