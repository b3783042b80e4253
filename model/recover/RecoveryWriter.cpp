#include "model/recover/RecoveryWriter.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "model/recover/Callbacks.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/NtfsStreams.h"
#include "model/scan/RecoveryGraph.h"
#include "model/scan/ScanInterfaces.h"
#include "platform/FileTime.h"
#include "platform/Log.h"
#include "platform/TargetFiles.h"
#include "storage/StorageDevice.h"
#include "platform/ThreadStart.h"
#include "storage/AllocMemory.h"

using nvk::platform::TargetDir;
using nvk::platform::TargetFile;

namespace {

constexpr uint32_t kStepBytes = 65536;
constexpr uint32_t kReadBytes = 1u << 20;
// Folders nested deeper than this are not made: their files go, flattened, into the root folder
// (each open level holds a descriptor).
constexpr int kMaxFolderDepth = 200;
constexpr int kMaxNumberedNames = 1000;

std::string ErrorText(int err) { return std::error_code(err, std::generic_category()).message(); }

// "stem_NNN.ext" (the dot from the last one in the name), the stem cut on a character boundary
// when the whole would not fit a name part.
std::string NumberedName(const std::string& name, int n, bool folder) {
  std::string stem = name;
  std::string ext;
  if (!folder) {
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
      stem = name.substr(0, dot);
      ext = name.substr(dot);
    }
  }
  char number[24];
  std::snprintf(number, sizeof number, "_%03d", n);
  const size_t extra = std::strlen(number) + ext.size();
  if (stem.size() + extra > nvk::platform::kMaxNamePartBytes) {
    if (extra >= nvk::platform::kMaxNamePartBytes) return {};
    size_t keep = nvk::platform::kMaxNamePartBytes - extra;
    // Step back to a character boundary (never inside a UTF-8 sequence).
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem.resize(keep);
  }
  return stem + number + ext;
}

// What one job knows of the names it met in one folder: per name, 0 while the bare name was
// never tried, else 1 + the first number not known to be taken. Numbers below it were found
// taken (or made by this job), so N folders of one name cost N tries, not N x N / 2.
using NextNumbers = std::map<std::string, int>;

// Tries name, then NumberedName(name, n) upward, while the names are taken (EEXIST); at most
// limit numbers in all. 0 or the errno of the last try; *made gets the name used.
template <typename Make>
int MakeNumbered(const std::string& name, bool folder, int limit, NextNumbers* next,
                 std::string* made, Make make) {
  int local = 0;
  int& state = next != nullptr ? (*next)[name] : local;
  int err = EEXIST;
  if (state == 0) {
    err = make(name);
    if (nvk::platform::IsNameRefused(err)) return err;  // the caller may retry with a cleaner name
    if (err == 0) *made = name;
    if (err == 0 || err == EEXIST) state = 1;
    if (err != EEXIST) return err;
  }
  for (int n = state - 1; n < limit && err == EEXIST; ++n) {
    const std::string candidate = NumberedName(name, n, folder);
    if (candidate.empty()) return ENAMETOOLONG;
    err = make(candidate);
    if (err == 0 || err == EEXIST) state = n + 2;
    if (err == 0) *made = candidate;
  }
  return err;
}

// The next cleaner form of a name the target refused, "" when there is none: first without the
// nine characters that vfat and exFAT refuse, then also without what Windows' rules refuse
// (ntfs-3g with windows_names): trailing dots and spaces, device names.
std::string CleanerName(const std::string& name) {
  std::string cleaner = nvk::platform::CleanNamePartStrict(name);
  if (cleaner == name) cleaner = nvk::platform::CleanNamePartWindows(name);
  return cleaner == name ? std::string() : cleaner;
}

// mkdir of name, else name_000, name_001... without an upper bound while the names are taken.
// Returns 0 or the errno of the last try; *made gets the name used.
int MakeUniqueFolder(const TargetDir& parent, const std::string& name, TargetDir* out,
                     std::string* made, NextNumbers* next = nullptr) {
  const int err = MakeNumbered(name, true, INT_MAX - 1, next, made,
                               [&](const std::string& n) { return parent.MakeSubdir(n, out); });
  if (nvk::platform::IsNameRefused(err)) {
    if (const std::string cleaner = CleanerName(name); !cleaner.empty())
      return MakeUniqueFolder(parent, cleaner, out, made, next);
  }
  return err;
}

// The target file: name, else name_000.ext to name_999.ext. 0 or the errno of the last try.
int CreateNumberedFile(const TargetDir& dir, const std::string& name, TargetFile* out,
                       std::string* made, NextNumbers* next = nullptr) {
  const int err = MakeNumbered(name, false, kMaxNumberedNames, next, made,
                               [&](const std::string& n) { return dir.CreateFile(n, out); });
  if (nvk::platform::IsNameRefused(err)) {
    if (const std::string cleaner = CleanerName(name); !cleaner.empty())
      return CreateNumberedFile(dir, cleaner, out, made, next);
  }
  return err;
}

std::string JoinForReport(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

void LogNotDone(const RecoveredFileReport& e) {
  switch (e.state) {
    case RecoveredState::kDone:
      break;
    case RecoveredState::kPartial:
      LogInfo("Recovered in part: %s (%llu bytes unreadable, %llu bytes missing)%s%s%s", e.name.c_str(),
              static_cast<unsigned long long>(e.unreadableBytes),
              static_cast<unsigned long long>(e.missingBytes),
              !e.encrypted ? "" : e.efsStream ? ", encrypted, EFS raw backup stream" : ", encrypted, raw ciphertext",
              e.reason.empty() ? "" : ": ", e.reason.c_str());
      break;
    case RecoveredState::kEncrypted:
      LogInfo("Recovered encrypted file: %s (%s)", e.name.c_str(),
              e.efsStream ? "EFS raw backup stream" : "raw ciphertext");
      break;
    case RecoveredState::kFailed:
      LogInfo("Failed to recover file: %s (%s)", e.name.c_str(), e.reason.c_str());
      break;
    case RecoveredState::kCancelled:
      LogInfo("Recovery cancelled: %s", e.name.c_str());
      break;
  }
}

// The per-node lock that serialises single-file jobs of one node (export, thumbnail, preview).
class NodeLocks {
 public:
  std::shared_ptr<std::mutex> Acquire(const void* node) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto& entry = m_locks[node];
    if (!entry.mutex) entry.mutex = std::make_shared<std::mutex>();
    ++entry.users;
    return entry.mutex;
  }
  void Release(const void* node) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_locks.find(node);
    if (it != m_locks.end() && --it->second.users == 0) m_locks.erase(it);
  }

 private:
  struct Entry {
    std::shared_ptr<std::mutex> mutex;
    int users = 0;
  };
  std::mutex m_mutex;
  std::map<const void*, Entry> m_locks;
};

NodeLocks& GetNodeLocks() {
  static NodeLocks locks;
  return locks;
}

class NodeLockGuard {
 public:
  explicit NodeLockGuard(const void* node) : m_node(node), m_mutex(GetNodeLocks().Acquire(node)) {
    m_mutex->lock();
  }
  ~NodeLockGuard() {
    m_mutex->unlock();
    GetNodeLocks().Release(m_node);
  }
  NodeLockGuard(const NodeLockGuard&) = delete;
  NodeLockGuard& operator=(const NodeLockGuard&) = delete;

 private:
  const void* m_node;
  std::shared_ptr<std::mutex> m_mutex;
};

// The folders a scan adds to hold what it found apart from the source's own tree: the carved
// files' folder with its per-type folders, and the FAT rebuild's folder of unattached folders
// (which every rebuilt tree has, empty or not). Kept apart from the source's own folders, which
// are written even when empty.
bool IsProgramFolder(IFileProperties* props) {
  if (props->GetKind() == kPropertiesRAW) return true;
  // The FAT kind marks the folders of its rebuild with state bit 0x08; the ones named by lost
  // clusters stand for folders the source had.
  constexpr uint8_t kFatRebuildFolder = 0x08;
  return props->GetKind() == kPropertiesFAT && (props->GetState() & kFatRebuildFolder) != 0 &&
         props->GetName() != nullptr && std::strcmp(props->GetName(), "Lost Folders") == 0;
}

}  // namespace

const char* RecoveredStateName(RecoveredState state) {
  switch (state) {
    case RecoveredState::kDone: return "done";
    case RecoveredState::kPartial: return "partial";
    case RecoveredState::kEncrypted: return "encrypted";
    case RecoveredState::kFailed: return "failed";
    case RecoveredState::kCancelled: return "cancelled";
  }
  return "?";
}

uint64_t FlaggedBytes(const std::vector<uint8_t>& flags, uint32_t sectorSize, uint64_t bytes) {
  uint64_t total = 0;
  for (size_t i = 0; i < flags.size(); ++i) {
    const uint64_t begin = static_cast<uint64_t>(i) * sectorSize;
    if (begin >= bytes) break;
    if (flags[i] != 0) total += std::min<uint64_t>(sectorSize, bytes - begin);
  }
  return total;
}

// The first sector of the device past the node's volume: the partition node's bound when it
// has one, else the device's end.
static uint64_t VolumeEndOf(CFileNode* pNode, IStorageDevice* pDevice) {
  uint64_t end = pDevice->GetTotalSectors();
  const uint32_t sectorSize = pDevice->GetSectorSize();
  for (CFileNode* n = pNode; n != nullptr && sectorSize != 0; n = n->GetParent()) {
    if (!n->IsFileSystemNode()) continue;
    if (const uint64_t endByte = static_cast<CFileSystemNode*>(n)->GetVolumeEndByte(); endByte != 0)
      end = std::min<uint64_t>(end, endByte / sectorSize);
    break;
  }
  return end;
}

IStorageDevice* ChooseRecoveryDevice(IStorageDevice* pDevice, CFileNode* pNode,
                                     std::unique_ptr<IStorageDevice>* ownView) {
  if (pDevice == nullptr || pNode == nullptr) return pDevice;
  const uint32_t type = pNode->GetFileSystemType();
  if ((type != kFsEXT2 && type != kFsEXT3) || pDevice->GetSectorSize() == 512) return pDevice;
  *ownView = std::make_unique<CSimulateStorageDevice>(pDevice);
  return ownView->get();
}

// ---- CRecoveryWriter --------------------------------------------------------------------------

bool CRecoveryWriter::ClusterToSector(int64_t cluster, int64_t* sector) const {
  int64_t s = 0;
  if (cluster < 0) return false;
  if (__builtin_mul_overflow(cluster, static_cast<int64_t>(sectorsPerCluster), &s)) return false;
  if (__builtin_add_overflow(s, partitionStart, &s)) return false;
  *sector = s;
  return s >= 0;
}

void CRecoveryWriter::ReadSectorsCounted(uint8_t* buffer, int64_t sector, int64_t count,
                                         bool addressable, std::vector<uint8_t>& flags) {
  const uint32_t sectorSize = device->GetSectorSize();
  flags.assign(static_cast<size_t>(std::max<int64_t>(count, 0)), 0);
  if (count <= 0) return;
  const uint64_t total = std::min<uint64_t>(device->GetTotalSectors(), volumeEnd);
  // The part of the request inside the device and the volume; the rest is zero and flagged.
  int64_t readable = 0;
  if (addressable && sector >= 0 && static_cast<uint64_t>(sector) < total)
    readable = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(count), total - static_cast<uint64_t>(sector)));
  for (int64_t i = readable; i < count; ++i) flags[static_cast<size_t>(i)] = 1;
  std::memset(buffer + static_cast<size_t>(readable) * sectorSize, 0,
              static_cast<size_t>(count - readable) * sectorSize);
  if (readable == 0) return;
  CZeroFillReport report;
  if (device->ReadSectorsWithReport(buffer, sector, readable, &report)) {
    for (const SectorRange& r : report.Ranges())
      for (int64_t s = std::max(r.first, sector); s < std::min(r.end, sector + readable); ++s)
        flags[static_cast<size_t>(s - sector)] = 1;
    return;
  }
  // The read failed as a whole: sector by sector, so that only what is unreadable is lost.
  for (int64_t i = 0; i < readable; ++i) {
    uint8_t* p = buffer + static_cast<size_t>(i) * sectorSize;
    CZeroFillReport one;
    if (!device->ReadSectorsWithReport(p, sector + i, 1, &one) || !one.Empty()) {
      std::memset(p, 0, sectorSize);
      flags[static_cast<size_t>(i)] = 1;
    }
  }
}

int32_t CRecoveryWriter::Fail(Counters& counters, int err) {
  if (counters.reason.empty()) counters.reason = "cannot write the target: " + ErrorText(err);
  if (nvk::platform::IsTargetFailure(err)) targetFailed = true;
  return kRecoverFailed;
}

int32_t CRecoveryWriter::Progress(uint64_t bytes) {
  if (callback == nullptr) return 0;
  return callback->OnBytesDone(bytes) == -1 ? -1 : 0;
}

int32_t CRecoveryWriter::CopyRuns(TargetFile& file, IDataRunList* pRuns, uint64_t bytes,
                                  bool ext2Holes, Counters& counters) {
  const uint32_t sectorSize = device->GetSectorSize();
  // Reads of 1 MiB: a run copy is bound by system calls, not by the bytes.
  const uint64_t stepBytes = kStepBytes / sectorSize * sectorSize;
  // No read asks for more than the file's own sectors: most recovered files are far smaller
  // than a read, and each file gets a buffer of its own.
  const uint64_t fileSectors = bytes / sectorSize + (bytes % sectorSize != 0 ? 1 : 0);
  const uint64_t readSectors = std::max<uint64_t>(1, std::min<uint64_t>(kReadBytes / sectorSize, fileSectors));
  const uint64_t totalSectors = std::min<uint64_t>(device->GetTotalSectors(), volumeEnd);
  // Not cleared: every read fills what it asked for, with zeros where the device gave nothing.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(readSectors) * sectorSize]);
  std::vector<uint8_t> flags;
  uint64_t left = bytes;
  for (CDataRun* run = pRuns->GetFirstRun(); run != nullptr && left > 0; run = pRuns->GetNextRun()) {
    if (run->length <= 0) continue;
    uint64_t runSectors = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(run->length), sectorsPerCluster, &runSectors))
      runSectors = UINT64_MAX;
    // A stretch whose place is not known is written as zeros, as a hole is, but counted missing.
    const bool unknown = run->start == kRunUnknownPlace;
    const bool hole = unknown || run->start == -1 || (ext2Holes && run->start == 0);
    int64_t base = 0;
    const bool addressable = !hole && ClusterToSector(run->start, &base);
    uint64_t done = 0;
    while (done < runSectors && left > 0) {
      uint64_t stretchBytes = 0;
      const uint64_t rest = runSectors - done;
      const bool outside = !hole && (!addressable || static_cast<uint64_t>(base) >= totalSectors ||
                                     done >= totalSectors - static_cast<uint64_t>(base));
      if (outside) {
        // The run leaves the volume (or the device): the file's output stops here. A damaged
        // run may claim more clusters than the disk holds; going on would write a file of that
        // length, of holes or of other files' bytes. What is left is missing.
        counters.missing += left;
        return kRecoverDone;
      }
      if (hole) {
        // Nothing to read: one seek over the whole stretch keeps the file sparse and the time
        // bounded, however long the run claims to be.
        stretchBytes = rest > left / sectorSize ? left : rest * sectorSize;
        if (const int err = file.SkipHole(stretchBytes); err != 0) return Fail(counters, err);
        if (unknown) counters.missing += stretchBytes;
        done += (stretchBytes + sectorSize - 1) / sectorSize;
      } else {
        const uint64_t inside = totalSectors - static_cast<uint64_t>(base) - done;
        const uint64_t step = std::min({readSectors, rest, inside});
        stretchBytes = std::min<uint64_t>(left, step * sectorSize);
        ReadSectorsCounted(buffer.get(), base + static_cast<int64_t>(done),
                           static_cast<int64_t>(step), true, flags);
        counters.unreadable += FlaggedBytes(flags, sectorSize, stretchBytes);
        done += step;
        if (const int err = file.Write(buffer.get(), static_cast<size_t>(stretchBytes)); err != 0)
          return Fail(counters, err);
        // Reported in pieces of 64 KiB, as the callback expects.
        for (uint64_t at = 0; at < stretchBytes; at += stepBytes) {
          const uint64_t piece = std::min<uint64_t>(stepBytes, stretchBytes - at);
          if (Progress(piece) == -1) {
            counters.reason = "cancelled";
            return kRecoverCancelled;
          }
        }
        left -= stretchBytes;
        continue;
      }
      if (Progress(stretchBytes) == -1) {
        counters.reason = "cancelled";
        return kRecoverCancelled;
      }
      left -= stretchBytes;
    }
  }
  counters.missing += left;
  return kRecoverDone;
}

int32_t CRecoveryWriter::WriteFile(CFileNode* pNode, TargetFile& file, RecoveredFileReport& entry) {
  Counters counters;
  auto fail = [&](const char* reason) {
    entry.state = RecoveredState::kFailed;
    if (entry.reason.empty()) entry.reason = reason;
    return kRecoverFailed;
  };
  if (pNode == nullptr || device == nullptr) return fail("no file");
  IFileProperties* props = pNode->GetProperties();
  if (props != nullptr && entry.name.empty() && props->GetName() != nullptr)
    entry.name = props->GetName();

  // Where the file's partition lies: the scan's controller while it knows, else the node.
  int64_t start = 0;
  uint32_t spc = 0;
  if (controller != nullptr && controller->GetFileLocation(pNode, &start, &spc) == 1) {
    partitionStart = start;
    sectorsPerCluster = spc;
  } else if (pNode->GetFileSystemInfo(&start, &spc) != 0) {
    partitionStart = start;
    sectorsPerCluster = spc;
  } else {
    ReleaseTrace("Failed to get file system info.");
    return fail("Failed to get file system info.");
  }
  if (sectorsPerCluster == 0 || partitionStart < 0) return fail("the partition's geometry is damaged");
  volumeEnd = VolumeEndOf(pNode, device);
  if (props == nullptr) return fail("no file properties");
  const uint16_t attributes = props->GetAttributes();
  if (attributes & kAttrDirectory) {
    ReleaseTrace("It is a directory.Not valid!");
    return fail("It is a directory.Not valid!");
  }
  if (callback != nullptr && callback->OnFileStart(props->GetName() != nullptr ? props->GetName() : "") == -1) {
    entry.state = RecoveredState::kCancelled;
    return kRecoverCancelled;
  }
  const uint32_t sectorSize = device->GetSectorSize();
  if (sectorSize == 0 || sectorSize % 512 != 0 || sectorSize > kStepBytes)
    return fail("the device's sector size is not usable");
  const bool compressed = (attributes & kAttrCompressed) != 0;
  const bool encrypted = (attributes & kAttrNtfsEncryptedStream) != 0;
  uint64_t clusterBytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(sectorSize), sectorsPerCluster, &clusterBytes))
    clusterBytes = UINT64_MAX;
  if (compressed && clusterBytes > 4096)
    return fail("a compressed file on clusters above 4096 bytes");

  const uint64_t size = props->GetSize();
  uint64_t toWrite = size;
  std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
  if (runs) {
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
      // Only the plain copy knows stretches without a place; the unit readers take every other
      // negative start for a cluster.
      const bool plain = r->start == kRunUnknownPlace && !compressed && !encrypted;
      if (r->start < -1 && !plain) return fail("a run starts at a negative cluster");
      if (r->length < 0) return fail("a run has a negative length");
    }
  }

  // Deleting an Ext2/3 file clears its size and blocks (the kernel does): a deleted one of size
  // 0 has nothing left to give back, and an empty file under its name would pass for it.
  if (props->GetKind() == kPropertiesExt2 && (props->GetState() & kStateDeleted) != 0 && size == 0)
    return fail("its size and blocks were cleared when it was deleted");

  int32_t result = kRecoverFailed;
  bool efsWritten = false;
  if (props->GetKind() == kPropertiesExt2 && (attributes & kAttrSparse)) {
    if (runs) result = CopyRuns(file, runs.get(), size, true, counters);
    else if (size == 0) result = kRecoverDone;
    else counters.reason = "no data runs";
  } else {
    std::vector<uint8_t> efs;
    uint64_t efsLength = 0;
    if (encrypted) {
      efs.resize(kMaxEfsStreamBytes);
      if (ReadEfsStreamOf(pNode, device, &efsLength, efs.data(), kMaxEfsStreamBytes) &&
          efsLength <= kMaxEfsStreamBytes) {
        efsWritten = true;
      }
    }
    if (efsWritten && (runs || size == 0) && !(runs && runs->IsResident())) {
      if (const uint64_t rest = size % sectorSize; rest != 0) toWrite += sectorSize - rest;
      result = WriteEncryptedStream(file, runs.get(), size, efs.data(),
                                    static_cast<uint32_t>(efsLength), counters);
    } else if (!runs) {
      efsWritten = false;
      if (size == 0) result = kRecoverDone;
      else counters.reason = "no data runs";
    } else if (runs->IsResident()) {
      efsWritten = false;
      std::vector<uint8_t> resident(kMaxResidentBytes);
      uint64_t length = 0;
      if (!ReadResidentDataOf(pNode, device, &length, resident.data(), kMaxResidentBytes)) {
        counters.reason = "the resident data cannot be read";
      } else if (length > kMaxResidentBytes) {
        counters.reason = "the resident data are larger than 4096 bytes";
      } else if (const int err = file.Write(resident.data(), static_cast<size_t>(length)); err != 0) {
        result = Fail(counters, err);
      } else {
        if (length < size) counters.missing += size - length;
        Progress(length);
        result = kRecoverDone;
      }
    } else if (compressed) {
      efsWritten = false;
      result = WriteCompressedFile(file, runs.get(), size, counters);
    } else {
      efsWritten = false;
      result = CopyRuns(file, runs.get(), toWrite, false, counters);
    }
  }
  entry.unreadableBytes = counters.unreadable;
  entry.missingBytes = counters.missing;
  entry.efsStream = efsWritten;
  if (result == kRecoverCancelled) {
    entry.state = RecoveredState::kCancelled;
    return result;
  }
  if (result != kRecoverDone) return fail(counters.reason.empty() ? "cannot write" : counters.reason.c_str());

  // A file ending in a hole gets its size here; nothing else changes it.
  if (const int err = file.SetSize(file.Position()); err != 0) {
    Fail(counters, err);
    return fail(counters.reason.c_str());
  }
  // Times first and through the descriptor. A time counts only when its bit is set and it is
  // not 0 (0 is what the carved kind and FAT give for a time they do not have). FAT and exFAT
  // keep local wall-clock times; the file system's clock shows them as UTC instants.
  const uint32_t valid = props->GetValidFields();
  const bool localTimes = props->GetKind() == kPropertiesFAT || props->GetKind() == kPropertiesExFat;
  auto pick = [&](uint32_t bit, void (IFileProperties::*get)(FILETIME*), FILETIME* out) {
    if ((valid & bit) == 0) return false;
    FILETIME t = 0;
    (props->*get)(&t);
    if (t == 0) return false;
    if (localTimes && !nvk::time::LocalFileTimeToUtc(t, &t)) return false;
    *out = t;
    return true;
  };
  FILETIME accessTime = 0, writeTime = 0;
  const bool haveAccess = pick(kValidAccessTime, &IFileProperties::GetAccessTime, &accessTime);
  const bool haveWrite = pick(kValidWriteTime, &IFileProperties::GetWriteTime, &writeTime);
  if (file.SetTimes(haveAccess ? &accessTime : nullptr, haveWrite ? &writeTime : nullptr) != 0)
    ReleaseTrace("Failed to set file time");
  // Only a head start: the job's final write-out is what reports a failure.
  if (startWriteOut) file.StartWriteOut();
  // Some targets (network and FUSE file systems, quotas) report a failed write only here.
  if (const int err = file.Close(); err != 0) {
    Fail(counters, err);
    return fail(counters.reason.c_str());
  }

  // Damage outranks encryption: ciphertext with holes cannot be decrypted whole either.
  entry.encrypted = encrypted;
  // A carved file whose end its own structure did not confirm may be short or hold other files'
  // bytes, however well its sectors read.
  const bool carvedUnconfirmed =
      props->GetKind() == kPropertiesRAW && (props->GetState() & kStateCarvedUnconfirmed) != 0;
  if (carvedUnconfirmed && entry.reason.empty()) entry.reason = "the carved file's end is not confirmed";
  if (counters.unreadable != 0 || counters.missing != 0 || carvedUnconfirmed) entry.state = RecoveredState::kPartial;
  else if (encrypted) entry.state = RecoveredState::kEncrypted;
  else entry.state = RecoveredState::kDone;

  if (callback != nullptr) {
    callback->OnFileEnd(static_cast<uint32_t>(toWrite - size));
    if (callback->OnFilesDone(1) == -1) return kRecoverCancelled;  // the file itself is complete
  }
  return kRecoverDone;
}

// ---- CRecoverJob ------------------------------------------------------------------------------

int32_t CRecoverJob::RecoverFolder(IFileRecoverCallback* pCallback, IStorageDevice* pDevice,
                                   CFileNode* pNode, const char* pszTargetFolder, char* pszOutFolder,
                                   uint32_t nOutFolderSize) {
  callback = pCallback;
  device = pDevice;
  folderNode = pNode;
  targetFolder = pszTargetFolder;
  outFolder = pszOutFolder;
  outFolderSize = nOutFolderSize;
  done.store(0);
  threadResult = 0;
  threadResult = RunFolderJob();
  return result;
}

std::shared_ptr<IRecoveryController> CRecoverJob::AcquireJobController() const {
  RecoveryGraph* graph = driver != nullptr ? driver : RecoveryGraph::GetInstance();
  return graph->AcquireController();
}

int32_t CRecoverJob::RunFolderJob() {
  // Held for the whole job: a release of the scan's results meanwhile leaves the controller (and
  // the nodes it owns) alive until this job ends.
  const std::shared_ptr<IRecoveryController> held = AcquireJobController();
  report.clear();
  madeFolder.clear();
  syncError = 0;
  if (outFolder != nullptr && outFolderSize > 0) outFolder[0] = '\0';
  if (targetFolder == nullptr || device == nullptr || folderNode == nullptr) {
    result = kRecoverFailed;
    return result;
  }
  TargetDir root;
  if (const int err = root.OpenPath(targetFolder, true); err != 0) {
    LogInfo("Cannot open the target folder %s: %s", targetFolder, ErrorText(err).c_str());
    result = kRecoverFailed;
    return result;
  }
  if (ownLikeTargetFolder && ::geteuid() == 0) root.GiveNewItemsThisOwner();
  IFileProperties* props = folderNode->GetProperties();
  if (props == nullptr || folderNode->GetSelectState() == kNotSelected) return result;
  const std::string name =
      nvk::platform::CleanNamePartStrict(props->GetName() != nullptr ? props->GetName() : "");
  TargetDir made;
  std::string madeName;
  if (const int err = MakeUniqueFolder(root, name, &made, &madeName); err != 0) {
    LogInfo("Cannot make the folder %s in %s: %s", name.c_str(), targetFolder, ErrorText(err).c_str());
    result = kRecoverFailed;
    return result;
  }
  madeFolder = made.Path();
  std::unique_ptr<IStorageDevice> view;
  CRecoveryWriter writer(callback, ChooseRecoveryDevice(device, folderNode, &view));
  writer.controller = held.get();
  writer.startWriteOut = syncTarget;
  result = RecoverChildren(writer, root, folderNode, &made);
  if (result == kRecoverDone && writer.TargetFailed()) result = kRecoverFailed;
  if (result == kRecoverDone && syncTarget) {
    // Once per job, before it says it is done: what the target cached is written out now, and
    // a target that fails only at that point fails the job.
    if (const int err = made.SyncFileSystem(); err != 0) {
      LogInfo("The target could not write out the recovered files in %s: %s", madeFolder.c_str(),
              ErrorText(err).c_str());
      syncError = err;
      writer.MarkTargetFailed();
      result = kRecoverFailed;
    }
  }
  if (outFolder != nullptr && outFolderSize > 0) {
    if (madeFolder.size() < outFolderSize) std::memcpy(outFolder, madeFolder.c_str(), madeFolder.size() + 1);
    else LogInfo("The made folder's path does not fit the caller's buffer: %s", madeFolder.c_str());
  }
  return result;
}

int32_t CRecoverJob::RecoverChildren(CRecoveryWriter& writer, TargetDir& root, CFileNode* pNode,
                                     TargetDir* current) {
  // An explicit stack: trees from damaged disks can be deep.
  struct Level {
    CFileNode* next;
    TargetDir* dir;                   // null: flattened into the root folder
    std::unique_ptr<TargetDir> owned;  // the folder made for this level
    int depth;
    NextNumbers numbers;              // names met in dir
    // A folder of the program's own, made (with this name) only once something inside it is
    // written.
    bool pending;
    std::string name;
  };
  NextNumbers rootNumbers;  // the files flattened into the root folder
  std::vector<Level> stack;
  stack.push_back(Level{pNode->GetFirstChild(), current, nullptr, 0, {}, false, {}});
  // Makes the waiting folders down to the top level, outermost first; a folder that cannot be
  // made flattens what is below it, as for any folder.
  auto makeWaiting = [&stack]() {
    size_t first = stack.size() - 1;
    while (first > 0 && stack[first].pending) --first;
    for (size_t i = first + 1; i < stack.size(); ++i) {
      Level& parent = stack[i - 1];
      Level& level = stack[i];
      level.pending = false;
      if (parent.dir == nullptr) continue;
      auto made = std::make_unique<TargetDir>();
      std::string madeName;
      if (const int err = MakeUniqueFolder(*parent.dir, level.name, made.get(), &madeName, &parent.numbers);
          err == 0) {
        level.owned = std::move(made);
        level.dir = level.owned.get();
      } else {
        LogInfo("Cannot make the folder %s: %s; its files go into the root folder", level.name.c_str(),
                ErrorText(err).c_str());
      }
    }
  };
  while (!stack.empty()) {
    Level& level = stack.back();
    CFileNode* child = level.next;
    if (child == nullptr) {
      stack.pop_back();
      continue;
    }
    level.next = child->GetNextSibling();
    IFileProperties* props = child->GetProperties();
    if (props == nullptr || child->GetSelectState() == kNotSelected) continue;
    if (props->GetAttributes() & kAttrDirectory) {
      const std::string name =
          nvk::platform::CleanNamePart(props->GetName() != nullptr ? props->GetName() : "");
      const int depth = level.depth + 1;
      const bool inFolder = level.dir != nullptr || level.pending;
      if (inFolder && level.depth < kMaxFolderDepth && IsProgramFolder(props)) {
        stack.push_back(Level{child->GetFirstChild(), nullptr, nullptr, depth, {}, true, name});
        continue;
      }
      // A folder the source had is made even when nothing in it is written.
      if (level.pending) makeWaiting();
      std::unique_ptr<TargetDir> sub;
      if (level.dir != nullptr && level.depth < kMaxFolderDepth) {
        auto made = std::make_unique<TargetDir>();
        std::string madeName;
        if (const int err = MakeUniqueFolder(*level.dir, name, made.get(), &madeName, &level.numbers);
            err == 0) {
          sub = std::move(made);
        } else {
          LogInfo("Cannot make the folder %s: %s; its files go into the root folder", name.c_str(),
                  ErrorText(err).c_str());
        }
      }
      TargetDir* dir = sub.get();
      stack.push_back(Level{child->GetFirstChild(), dir, std::move(sub), depth, {}, false, {}});
      continue;
    }
    if (level.pending) makeWaiting();
    const bool flat = level.dir == nullptr;
    if (RecoverOneFile(writer, flat ? root : *level.dir, child,
                       flat ? &rootNumbers : &level.numbers) == kRecoverCancelled)
      return kRecoverCancelled;
  }
  return kRecoverDone;
}

int32_t CRecoverJob::RecoverOneFile(CRecoveryWriter& writer, TargetDir& dir, CFileNode* pChild,
                                    std::map<std::string, int>* numbers) {
  IFileProperties* props = pChild->GetProperties();
  RecoveredFileReport entry;
  entry.name = props->GetName() != nullptr ? props->GetName() : "";
  const std::string name = nvk::platform::CleanNamePart(entry.name);
  TargetFile file;
  std::string madeName;
  const int err = CreateNumberedFile(dir, name, &file, &madeName, numbers);
  if (err != 0) {
    ReleaseTrace("Error code:%d", static_cast<int>(nvk::platform::CreateErrorCode(err)));
    entry.state = RecoveredState::kFailed;
    entry.reason = "cannot create the target file: " + ErrorText(err);
    if (nvk::platform::IsTargetFailure(err)) writer.MarkTargetFailed();
  }
  if (callback != nullptr && callback->OnFileStart(name.c_str()) == -1) {
    if (err == 0) {
      file.Close();
      dir.RemoveFile(madeName);
    }
    entry.state = RecoveredState::kCancelled;
    entry.reason.clear();
    report.push_back(entry);
    LogNotDone(entry);
    return kRecoverCancelled;
  }
  int32_t r = kRecoverFailed;
  if (err == 0) {
    r = writer.WriteFile(pChild, file, entry);
    file.Close();
    if (entry.state == RecoveredState::kFailed || entry.state == RecoveredState::kCancelled) {
      dir.RemoveFile(madeName);
    } else {
      entry.path = JoinForReport(dir.Path(), madeName);
    }
  }
  report.push_back(entry);
  LogNotDone(entry);
  return r;
}

int32_t CRecoverJob::RecoverFile(IFileRecoverCallback* pCallback, IStorageDevice* pDevice,
                                 CFileNode* pNode, const char* pszPath, int32_t bAsync,
                                 bool replaceExisting) {
  callback = pCallback;
  device = pDevice;
  fileNode = pNode;
  filePath = pszPath;
  replace = replaceExisting;
  done.store(0, std::memory_order_relaxed);
  if (!bAsync) {
    threadResult = RunFileJob();
    return threadResult;
  }
  std::thread worker;
  try {
    worker = nvk::platform::StartThread([this] {
      threadResult = RunFileJob();
      done.store(1, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return 0;
  }
  while (done.load(std::memory_order_acquire) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  worker.join();
  return result == kRecoverDone ? 1 : 0;
}

int32_t CRecoverJob::RunFileJob() {
  const std::shared_ptr<IRecoveryController> held = AcquireJobController();
  report.clear();
  result = kRecoverFailed;
  RecoveredFileReport entry;
  if (fileNode == nullptr || filePath == nullptr || device == nullptr) {
    entry.reason = "no file or no path";
    report.push_back(entry);
    return 0;
  }
  NodeLockGuard lock(fileNode);
  if (IFileProperties* props = fileNode->GetProperties(); props != nullptr && props->GetName() != nullptr)
    entry.name = props->GetName();
  const std::string path = filePath;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  TargetDir dir;
  TargetFile file;
  int err = 0;
  if (name.empty() || name == "." || name == "..") err = EINVAL;
  if (err == 0) err = dir.OpenPath(folder, false);
  if (err == 0 && ownLikeTargetFolder && ::geteuid() == 0) dir.GiveNewItemsThisOwner();
  if (err == 0 && replace && dir.Exists(name)) {
    // Removing the name never writes through a link planted there; a folder is not removed.
    err = dir.RemoveFile(name);
  }
  if (err == 0) err = dir.CreateFile(name, &file, createMode);
  if (err != 0) {
    ReleaseTrace("Error code:%d", static_cast<int>(nvk::platform::CreateErrorCode(err)));
    entry.state = RecoveredState::kFailed;
    entry.reason = "cannot create the target file: " + ErrorText(err);
  } else {
    std::unique_ptr<IStorageDevice> view;
    CRecoveryWriter writer(callback, ChooseRecoveryDevice(device, fileNode, &view));
    writer.controller = held.get();
    try {
      result = writer.WriteFile(fileNode, file, entry);
    } catch (const AllocFailedException&) {
      // Running out of memory is not this job's failure: it goes on to the crash handler, which
      // tells the launcher.
      throw;
    } catch (...) {
      result = kRecoverFailed;
      entry.state = RecoveredState::kFailed;
      entry.reason = "an exception while writing";
    }
    file.Close();
    if (syncTarget && entry.state != RecoveredState::kFailed && entry.state != RecoveredState::kCancelled) {
      // Written out before the job says it is done (see the folder job).
      if (const int syncErr = dir.SyncFileSystem(); syncErr != 0) {
        entry.state = RecoveredState::kFailed;
        entry.reason = "cannot write the target: " + ErrorText(syncErr);
        result = kRecoverFailed;
      }
    }
    if (entry.state == RecoveredState::kFailed || entry.state == RecoveredState::kCancelled) {
      dir.RemoveFile(name);
      if (result == kRecoverDone) result = kRecoverFailed;
    } else {
      entry.path = path;
    }
  }
  if (result == kRecoverFailed) LogInfo("Failed to recover file :%s", filePath);
  report.push_back(entry);
  if (entry.state != RecoveredState::kFailed) LogNotDone(entry);
  return result == kRecoverDone ? 1 : 0;
}
