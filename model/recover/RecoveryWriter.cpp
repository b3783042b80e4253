#include "model/recover/RecoveryWriter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/Callbacks.h"
#include "model/recover/NtfsStreams.h"
#include "model/recover/RecoveryNames.h"
#include "model/scan/ScanInterfaces.h"
#include "platform/FileTime.h"
#include "platform/Log.h"
#include "platform/TargetFiles.h"
#include "storage/StorageDevice.h"

using nvk::platform::TargetFile;

using nvk::recovery::ErrorText;

namespace {

constexpr uint32_t kStepBytes = 65536;
constexpr uint32_t kReadBytes = 1u << 20;
constexpr uint32_t kMaxEfsStreamBytes = 65536;
constexpr uint32_t kMaxResidentBytes = 4096;

}  // namespace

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
                                         bool addressable, std::vector<uint8_t>& flags,
                                         bool pastCut) {
  const uint32_t sectorSize = device->GetSectorSize();
  flags.assign(static_cast<size_t>(std::max<int64_t>(count, 0)), 0);
  if (count <= 0) return;
  const uint64_t total = pastCut ? device->GetTotalSectors()
                                 : std::min<uint64_t>(device->GetTotalSectors(), volumeEnd);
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
    // A stretch past the volume's cut, where the next volume leaves the clusters free, is read
    // past the volume's end (up to the device's), and counted missing whatever it holds: nothing
    // proves its bytes the file's.
    const bool pastCut = IsPastCutRun(run->start);
    int64_t base = 0;
    const bool addressable =
        !hole && ClusterToSector(pastCut ? PastCutCluster(run->start) : run->start, &base);
    const uint64_t endSector = pastCut ? device->GetTotalSectors() : totalSectors;
    uint64_t done = 0;
    while (done < runSectors && left > 0) {
      uint64_t stretchBytes = 0;
      const uint64_t rest = runSectors - done;
      const bool outside = !hole && (!addressable || static_cast<uint64_t>(base) >= endSector ||
                                     done >= endSector - static_cast<uint64_t>(base));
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
        const uint64_t inside = endSector - static_cast<uint64_t>(base) - done;
        const uint64_t step = std::min({readSectors, rest, inside});
        stretchBytes = std::min<uint64_t>(left, step * sectorSize);
        ReadSectorsCounted(buffer.get(), base + static_cast<int64_t>(done),
                           static_cast<int64_t>(step), true, flags, pastCut);
        if (pastCut)
          counters.missing += stretchBytes;
        else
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

bool CRecoveryWriter::LocateVolume(CFileNode* pNode, const char** reason) {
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
    *reason = "Failed to get file system info.";
    return false;
  }
  if (sectorsPerCluster == 0 || partitionStart < 0) {
    *reason = "the partition's geometry is damaged";
    return false;
  }
  volumeEnd = VolumeEndOf(pNode, device);
  return true;
}

const char* CRecoveryWriter::CheckRuns(IDataRunList* pRuns, bool units, bool compressed) {
  if (pRuns == nullptr) return nullptr;
  for (CDataRun* r = pRuns->GetFirstRun(); r != nullptr; r = pRuns->GetNextRun()) {
    // The plain copy and the compressed reader know stretches past the volume's cut and
    // stretches without a place; the encrypted reader takes every other negative start for a
    // cluster.
    const bool plain = (r->start == kRunUnknownPlace || IsPastCutRun(r->start)) && !units;
    const bool placeless = (r->start == kRunUnknownPlace || IsPastCutRun(r->start)) && compressed;
    if (r->start < -1 && !plain && !placeless) return "a run starts at a negative cluster";
    if (r->length < 0) return "a run has a negative length";
  }
  return nullptr;
}

int32_t CRecoveryWriter::WriteResident(CFileNode* pNode, TargetFile& file, uint64_t size,
                                       Counters& counters) {
  std::vector<uint8_t> resident(kMaxResidentBytes);
  uint64_t length = 0;
  if (!ReadResidentDataOf(pNode, device, &length, resident.data(), kMaxResidentBytes)) {
    counters.reason = "the resident data cannot be read";
    return kRecoverFailed;
  }
  if (length > kMaxResidentBytes) {
    counters.reason = "the resident data are larger than 4096 bytes";
    return kRecoverFailed;
  }
  if (const int err = file.Write(resident.data(), static_cast<size_t>(length)); err != 0)
    return Fail(counters, err);
  if (length < size) counters.missing += size - length;
  Progress(length);
  return kRecoverDone;
}

int32_t CRecoveryWriter::WriteData(CFileNode* pNode, IFileProperties* props, TargetFile& file,
                                   IDataRunList* pRuns, uint64_t* toWrite, bool* efsWritten,
                                   Counters& counters) {
  const uint16_t attributes = props->GetAttributes();
  const uint64_t size = props->GetSize();
  *efsWritten = false;
  if (props->GetKind() == kPropertiesExt2 && (attributes & kAttrSparse)) {
    if (pRuns != nullptr) return CopyRuns(file, pRuns, size, true, counters);
    if (size == 0) return kRecoverDone;
    counters.reason = "no data runs";
    return kRecoverFailed;
  }
  if ((attributes & kAttrNtfsEncryptedStream) != 0) {
    std::vector<uint8_t> efs(kMaxEfsStreamBytes);
    uint64_t efsLength = 0;
    const bool efsRead =
        ReadEfsStreamOf(pNode, device, &efsLength, efs.data(), kMaxEfsStreamBytes) &&
        efsLength <= kMaxEfsStreamBytes;
    if (efsRead && (pRuns != nullptr || size == 0) && !(pRuns != nullptr && pRuns->IsResident())) {
      *efsWritten = true;
      const uint32_t sectorSize = device->GetSectorSize();
      if (const uint64_t rest = size % sectorSize; rest != 0) *toWrite += sectorSize - rest;
      return WriteEncryptedStream(file, pRuns, size, efs.data(), static_cast<uint32_t>(efsLength),
                                  counters);
    }
  }
  if (pRuns == nullptr) {
    if (size == 0) return kRecoverDone;
    counters.reason = "no data runs";
    return kRecoverFailed;
  }
  if (pRuns->IsResident()) return WriteResident(pNode, file, size, counters);
  if ((attributes & kAttrCompressed) != 0) return WriteCompressedFile(file, pRuns, size, counters);
  return CopyRuns(file, pRuns, *toWrite, false, counters);
}

void CRecoveryWriter::SetTargetTimes(IFileProperties* props, TargetFile& file) {
  // Times first and through the descriptor. A time counts only when its bit is set and it is
  // not 0 (0 is what the carved kind and FAT give for a time they do not have). FAT and exFAT
  // keep local wall-clock times; the file system's clock shows them as UTC instants.
  const uint32_t valid = props->GetValidFields();
  const bool localTimes =
      props->GetKind() == kPropertiesFAT || props->GetKind() == kPropertiesExFat;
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
}

int32_t CRecoveryWriter::FinishTarget(IFileProperties* props, TargetFile& file,
                                      Counters& counters) {
  // A file ending in a hole gets its size here; nothing else changes it.
  if (const int err = file.SetSize(file.Position()); err != 0) return Fail(counters, err);
  SetTargetTimes(props, file);
  // Only a head start: the job's final write-out is what reports a failure.
  if (startWriteOut) file.StartWriteOut();
  // Some targets (network and FUSE file systems, quotas) report a failed write only here.
  if (const int err = file.Close(); err != 0) return Fail(counters, err);
  return kRecoverDone;
}

RecoveredState CRecoveryWriter::FinalState(IFileProperties* props, bool encrypted,
                                           const Counters& counters, RecoveredFileReport& entry) {
  // A carved file whose end its own structure did not confirm may be short or hold other files'
  // bytes, however well its sectors read.
  const bool carvedUnconfirmed =
      props->GetKind() == kPropertiesRAW && (props->GetState() & kStateCarvedUnconfirmed) != 0;
  if (carvedUnconfirmed && entry.reason.empty())
    entry.reason = "the carved file's end is not confirmed";
  // A deleted file whose clusters another file may have been written over is written whole, as
  // they may still be its own, but cannot be told done.
  const bool mayBeOverwritten =
      props->GetKind() != kPropertiesRAW && (props->GetState() & kStateMayBeOverwritten) != 0;
  if (mayBeOverwritten && entry.reason.empty())
    entry.reason = "other files may have been written over its clusters";
  // Damage outranks encryption: ciphertext with holes cannot be decrypted whole either.
  if (counters.unreadable != 0 || counters.missing != 0 || carvedUnconfirmed || mayBeOverwritten)
    return RecoveredState::kPartial;
  if (encrypted) return RecoveredState::kEncrypted;
  return RecoveredState::kDone;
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
  if (const char* reason = nullptr; !LocateVolume(pNode, &reason)) return fail(reason);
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
  std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
  if (const char* reason = CheckRuns(runs.get(), compressed || encrypted, compressed && !encrypted))
    return fail(reason);

  // Deleting an Ext2/3 file clears its size and blocks (the kernel does): a deleted one of size
  // 0 has nothing left to give back, and an empty file under its name would pass for it.
  if (props->GetKind() == kPropertiesExt2 && (props->GetState() & kStateDeleted) != 0 && size == 0)
    return fail("its size and blocks were cleared when it was deleted");

  uint64_t toWrite = size;
  bool efsWritten = false;
  const int32_t result = WriteData(pNode, props, file, runs.get(), &toWrite, &efsWritten, counters);
  entry.unreadableBytes = counters.unreadable;
  entry.missingBytes = counters.missing;
  entry.efsStream = efsWritten;
  if (result == kRecoverCancelled) {
    entry.state = RecoveredState::kCancelled;
    return result;
  }
  if (result != kRecoverDone) return fail(counters.reason.empty() ? "cannot write" : counters.reason.c_str());
  if (FinishTarget(props, file, counters) != kRecoverDone) return fail(counters.reason.c_str());

  entry.encrypted = encrypted;
  entry.state = FinalState(props, encrypted, counters, entry);
  if (callback != nullptr) {
    callback->OnFileEnd(static_cast<uint32_t>(toWrite - size));
    if (callback->OnFilesDone(1) == -1) return kRecoverCancelled;  // the file itself is complete
  }
  return kRecoverDone;
}
