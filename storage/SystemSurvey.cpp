/*
 * Surveys the disks, their partitions, dynamic volumes, mounted volumes and unused gaps, and
 * publishes the result as one shared snapshot. StartDiskSurvey starts a thread for each run;
 * RunThread lets one run at a time through and calls BuildSnapshot, which fills a private snapshot
 * without holding m_lock. The finished snapshot then replaces m_current under the lock. Within a
 * run the disks come first, because the later steps walk them, and the gaps come after both kinds
 * of volume, because they are what the volumes' extents leave over. Volume records point at
 * devices and disks the snapshot owns, so they must not outlive it.
 */
#include "storage/SystemSurvey.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/FileTime.h"
#include "platform/Log.h"
#include "storage/DynamicDisk.h"
#include "storage/DynamicVolume.h"
#include "storage/PartitionDevice.h"
#include "storage/SurveyText.h"
#include "storage/VolumeProbe.h"
#include "platform/ThreadStart.h"

// Process-wide copies of the run state that can be read without m_lock. Busy is 1 while a run
// builds its snapshot, done turns 1 when no started run is left, and the inventory flag covers
// only the collecting of disks and volumes.
std::atomic<uint32_t> g_bSurveyBusy{0};
std::atomic<uint32_t> g_bSurveyDone{0};
std::atomic<uint32_t> g_bInventoryRunning{0};

namespace {

// Slow steps of a run go to the log at debug level.
class CElapsedTrace {
 public:
  explicit CElapsedTrace(const char* name) : m_start(nvk::time::GetTickCount()), m_name(name) {}
  ~CElapsedTrace() { DebugTrace("%s dwElapsedTime %u \n", m_name, nvk::time::GetTickCount() - m_start); }

 private:
  uint32_t m_start;
  // Only the pointer is kept, so the text must outlive the object; string literals do.
  const char* m_name;
};

// Cut on a UTF-8 character boundary to at most maxBytes.
std::string CutUtf8(std::string text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[n] is the first byte to be dropped. While it is a continuation byte the cut would split a
  // character, so n moves back. The letter "a" followed by a three-byte character, cut to 3 bytes,
  // gives just "a".
  size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

std::string FieldText(const char* field, size_t size) {
  // strnlen stops at the field's end, so a field filled to its last byte without a NUL is still
  // read within bounds.
  return std::string(field, strnlen(field, size));
}

std::string FileSystemName(int code) {
  char name[32] = {};
  GetFileSystemName(code, name);
  return FieldText(name, sizeof name);
}

std::string DiskSysDirOf(const nvk::platform::DiskListEntry& entry, const std::string& sysBlock) {
  // The empty result matters later: such a disk gets no mount lookup, and its volumes are named
  // after its path. A name holding a slash would lead to some other directory.
  if (entry.isImage || entry.name.empty() || entry.name.find('/') != std::string::npos) return {};
  return sysBlock + "/" + entry.name;
}

}  // namespace

// ---- snapshot -----------------------------------------------------------------------------------

const VolumeRecord* SurveySnapshot::FindVolume(uint32_t diskNumber, uint64_t startSector) const {
  // Both numbers must match, with startSector in the disk's own sectors. The pointer is good only
  // while the snapshot lives.
  for (const VolumeRecord& v : mountedVolumes)
    if (v.diskNumber == diskNumber && v.startSector == startSector) return &v;
  return nullptr;
}

// ---- inventory ----------------------------------------------------------------------------------

std::string FormatDiskText(const DiskInfo& info) {
  std::string vendor = FieldText(info.vendor, sizeof info.vendor);
  // A vendor text beginning with "(" is left out. Otherwise vendor "V", product "P" and bus "SATA"
  // give "V  P  SATA".
  if (!vendor.empty() && vendor[0] == '(') vendor.clear();
  const std::string product = FieldText(info.product, sizeof info.product);
  const std::string bus = FieldText(info.busName, sizeof info.busName);
  std::string text = vendor.empty() ? product + "  " + bus : vendor + "  " + product + "  " + bus;
  return nvk::platform::CleanPathText(CutUtf8(text, 49));
}

void CollectDisks(const std::vector<nvk::platform::DiskListEntry>& list, SurveySnapshot& snap,
                  const std::string& sysBlockDir) {
  bool first = true;
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(list.size(), CDiskDevice::kMaxDisks));
  for (uint32_t i = 0; i < n; ++i) {
    auto disk = std::make_unique<CDiskDevice>(list[i], i);
    // A disk that does not open is left out, but later ones still get their own list index. The
    // position in snap.disks can therefore differ from the number a device was made with.
    if (!disk->IsOpen()) continue;
    if (first) {
      LogInfo("%s", "----------------------------------------------------------------------------------------------------------\r\n");
      LogInfo("%s", "Disk    TotalSectors       Cylinders    Heads    Sectors/Track     DIskInfo");
      first = false;
    }
    DiskGeometry g{};
    disk->GetGeometry(&g);
    DiskInfo info{};
    disk->GetDiskInfo(&info);
    const std::string text = FormatDiskText(info);
    LogInfo("%d  %16" PRIu64 "  %10" PRId64 "  %10u   %16u   %30s", disk->GetDiskNumber(),
            disk->GetTotalSectors(), g.Cylinders, g.TracksPerCylinder, g.SectorsPerTrack,
            text.c_str());
    // The three vectors grow together and must stay in step: the volume steps pair disks with
    // diskSysDirs by position. disks holds plain pointers, while diskOwners keeps the objects
    // alive.
    snap.disks.push_back(disk.get());
    snap.diskSysDirs.push_back(DiskSysDirOf(list[i], sysBlockDir));
    snap.diskOwners.push_back(std::move(disk));
  }
  if (!first)
    LogInfo("%s", "----------------------------------------------------------------------------------------------------------\r\n");
}

std::string FindMountPointOfRecord(const std::string& diskSysDir, uint32_t sectorSize,
                                   uint64_t startSector,
                                   const std::vector<nvk::platform::MountEntry>& mounts) {
  if (diskSysDir.empty() || sectorSize == 0) return {};
  uint32_t major = 0, minor = 0;
  bool found = false;
  // A record at sector 0 covers the disk from its start, so the disk's own device number is looked
  // up instead of a partition's.
  if (startSector == 0) {
    found = nvk::platform::ReadDevNumbers(diskSysDir + "/dev", &major, &minor);
  } else {
    for (const auto& p : nvk::platform::ListKernelPartitions(diskSysDir)) {
      // Skips a start whose byte offset would overflow in the next test.
      if (p.start512 > UINT64_MAX / 512) continue;
      // The kernel counts in 512-byte units, the record in disk sectors. On a disk of 4096-byte
      // sectors, 2048 becomes 256 and matches a record at 256; 2049 also divides to 256, but its
      // remainder rules it out.
      if (p.start512 * 512 / sectorSize == startSector && (p.start512 * 512) % sectorSize == 0) {
        major = p.major;
        minor = p.minor;
        found = true;
        break;
      }
    }
  }
  if (!found) return {};
  const nvk::platform::MountEntry* m = nvk::platform::ChooseMount(mounts, major, minor);
  return m ? m->mountPoint : std::string();
}

void AppendExtent(SurveyVolumeRecord& record, const PartitionExtent& extent) {
  // The size before the push is the next free slot. From the 33rd extent on only the vector grows,
  // and an array with all 32 slots used has no null entry to end it.
  if (record.allExtents.size() < kMaxVolumeExtents) record.extents[record.allExtents.size()] = extent;
  record.allExtents.push_back(extent);
}

void SetDiskText(SurveyVolumeRecord& record, const std::string& text) {
  record.fullDiskText = text;
  const std::string cut = CutUtf8(text, sizeof record.diskText - 1);
  // Clearing the whole array leaves a NUL after the text, which was cut to 511 bytes at most, and
  // nothing of an earlier longer text.
  std::memset(record.diskText, 0, sizeof record.diskText);
  std::memcpy(record.diskText, cut.data(), cut.size());
}

void AddBasicVolumes(CDiskDevice* disk, std::list<PartitionRecord*>& records,
                     SurveySnapshot& snap) {
  DiskInfo info{};
  const bool haveInfo = disk->GetDiskInfo(&info) != 0;
  const std::string diskText = FormatDiskText(info);
  for (PartitionRecord* r : records) {
    if (!r || !r->device) continue;
    SurveyVolumeRecord v;
    v.kind = 0;
    v.device = r->device;
    snap.volumeDevices.emplace_back(r->device);
    // The snapshot owns the device from here on. The record must let go of it before
    // FreePartitionRecords runs on the list.
    r->device = nullptr;
    v.fileSystemType = r->fileSystemType;
    v.driveLetter = 0;
    nvk::storage::CopyLabel(std::string_view(r->label, strnlen(r->label, sizeof r->label)), v.label,
                            sizeof v.label);
    v.mountPoint = r->mountPoint;
    // An unchecked cast: every device in these records must be a CBasicPartitionDevice.
    auto* window = static_cast<CBasicPartitionDevice*>(v.device);
    AppendExtent(v, {window->GetStartSector(), window->GetTotalSectors(), disk});
    // Without disk information the volume counts as not USB.
    v.isUsb = haveInfo && info.busType == 7 ? 1 : 0;
    SetDiskText(v, diskText);
    LogInfo("%s  %16s  %16" PRIu64 "  %16" PRIu64 "  %16d  %20s\r\n",
            v.mountPoint.empty() ? "*" : nvk::platform::CleanPathText(v.mountPoint).c_str(),
            FileSystemName(v.fileSystemType).c_str(), window->GetStartSector(),
            window->GetTotalSectors(), disk->GetDiskNumber(), v.label);
    snap.volumes.push_back(std::move(v));
  }
}

void CollectBasicVolumes(SurveySnapshot& snap,
                         const std::vector<nvk::platform::MountEntry>& mounts) {
  LogInfo("%s", "-----------------------------begin collect basic volume-----------------------------------");
  LogInfo("%s", "DriverLetter   FileSystem  StartSector     TotalSectors     ParentDisk: Disk      VolumeLabel\r\n");
  size_t index = 0;
  for (CDiskDevice* disk : snap.disks) {
    const std::string sysDir = index < snap.diskSysDirs.size() ? snap.diskSysDirs[index] : "";
    // Advanced before the skip below, so a disk without partitions does not shift the directories
    // of the disks after it.
    ++index;
    std::list<PartitionRecord*> records;
    PartitionTableNotes notes;
    AnalyzePartitionTable(disk, records, &notes);
    if (records.empty()) continue;
    // Done before AddBasicVolumes, which copies the mount point out of the record.
    for (PartitionRecord* r : records)
      if (r) r->mountPoint = FindMountPointOfRecord(sysDir, disk->GetSectorSize(), r->startSector, mounts);
    // New volumes are appended, so everything from this count on belongs to the current disk and
    // gets its notes and image name.
    const size_t before = snap.volumes.size();
    AddBasicVolumes(disk, records, snap);
    FreePartitionRecords(records);
    // Every volume of a disk whose chain was cut tells the user that more may have been there;
    // a volume of an image file is known by the file's name.
    const std::string& imagePath = disk->GetPath();
    // An empty sysDir selects this branch: "/data/a.img" gives "a.img". Volumes of a disk with a
    // kernel directory keep the name empty.
    const std::string imageName =
        sysDir.empty() ? imagePath.substr(imagePath.find_last_of('/') == std::string::npos ? 0 : imagePath.find_last_of('/') + 1)
                       : std::string();
    auto it = snap.volumes.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(before));
    for (; it != snap.volumes.end(); ++it) {
      it->ebrChainCut = notes.ebrChainCut;
      it->imageName = imageName;
    }
  }
  LogInfo("%s", "-----------------------------end collect basic volume-----------------------------------\r\n");
}

void FillDynamicVolumeExtents(IDynamicDevice* device, SurveyVolumeRecord& record) {
  if (!device) return;
  std::list<const DynamicVolumeExtent*> extents;
  device->GetExtents(extents);
  std::string text;
  for (const DynamicVolumeExtent* e : extents) {
    if (!e || !e->device) continue;
    auto* disk = dynamic_cast<CDiskDevice*>(e->device);
    // An extent on anything but a disk device is left out of both the extents and the text.
    if (!disk) continue;
    AppendExtent(record, {e->startSector, e->length, disk});
    DiskInfo info{};
    disk->GetDiskInfo(&info);
    // One line per extent, so a disk that carries two extents of the volume appears twice.
    text += FormatDiskText(info);
    text += "\n";
  }
  if (text.size() > 2) text.pop_back();
  SetDiskText(record, text);
}

void AddDynamicVolumes(std::vector<std::unique_ptr<DynamicVolumeRecord>>& records,
                       SurveySnapshot& snap) {
  for (auto& r : records) {
    if (!r || !r->device) continue;
    SurveyVolumeRecord v;
    // No mount point is set for a dynamic volume, so sorting puts it after the mounted ones, and
    // MatchesDriveLetter can match it only by overlap.
    v.kind = 1;
    IDynamicDevice* device = r->device.get();
    v.device = device;
    // Ownership passes to the snapshot. The plain pointer taken above stays valid, because the
    // device itself does not move.
    snap.volumeDevices.emplace_back(r->device.release());
    v.fileSystemType = r->fileSystemType;
    nvk::storage::CopyLabel(std::string_view(r->label, strnlen(r->label, sizeof r->label)), v.label,
                            sizeof v.label);
    FillDynamicVolumeExtents(device, v);
    LogInfo("%c  %16s  %16s  %16" PRIu64 "  %20s  %50s\r\n", '*',
            FileSystemName(v.fileSystemType).c_str(),
            FieldText(r->typeName, sizeof r->typeName).c_str(), device->GetTotalSectors(), v.label,
            v.fullDiskText.c_str());
    snap.volumes.push_back(std::move(v));
  }
}

void CollectDynamicVolumeEntries(SurveySnapshot& snap) {
  LogInfo("%s", "-----------------------------begin collect dynamic volume-----------------------------------");
  LogInfo("%s", "DriverLetter   FileSystem   DynamicVolumeType   TotalSectors       VolumeLabel      ParentDiskInfo\r\n");
  std::list<IStorageDevice*> disks(snap.disks.begin(), snap.disks.end());
  std::vector<std::unique_ptr<DynamicVolumeRecord>> records;
  CDynamicDiskAnalyze().CollectDynamicVolumes(disks, records);
  AddDynamicVolumes(records, snap);
  LogInfo("%s", "-----------------------------end collect dynamic volume-------------------------------------\r\n");
}

void SortVolumes(std::list<SurveyVolumeRecord>& volumes) {
  CElapsedTrace trace("CCollectAllBasicPartitionandDynamicVolume::sort");
  // A stable sort keeps the found order among equal keys and among the unmounted.
  volumes.sort([](const SurveyVolumeRecord& a, const SurveyVolumeRecord& b) {
    // Mounted volumes come first, in byte order of their mount points, so "/" stands before
    // "/home".
    if (a.mountPoint.empty() != b.mountPoint.empty()) return !a.mountPoint.empty();
    return a.mountPoint < b.mountPoint;
  });
}

// Gives 1 when the record is mounted at mountPoint, or when it has no mount point itself but
// shares sectors with the volume mounted there. A record mounted elsewhere gives 0 without any
// look at extents.
int MatchesDriveLetter(const SurveyVolumeRecord& record, const std::string& mountPoint,
                       const std::list<SurveyVolumeRecord>& volumes) {
  if (record.reserved != 0 || mountPoint.empty()) return 0;
  if (record.mountPoint == mountPoint) return 1;
  if (!record.mountPoint.empty()) return 0;
  for (const SurveyVolumeRecord& other : volumes) {
    if (other.mountPoint != mountPoint) continue;
    // Half-open ranges on the same disk: [100,200) and [150,160) overlap, while [100,200) and
    // [200,300) only touch and do not match. Disks are compared by number, not by pointer, so the
    // two records need not come from the same snapshot.
    for (const PartitionExtent& a : record.allExtents)
      for (const PartitionExtent& b : other.allExtents)
        if (a.disk && b.disk && a.disk->GetDiskNumber() == b.disk->GetDiskNumber() &&
            a.startSector < b.startSector + b.sectorCount &&
            b.startSector < a.startSector + a.sectorCount)
          return 1;
    // Only the first volume with this mount point is compared; later ones are not tried.
    return 0;
  }
  return 0;
}

// ---- gaps ---------------------------------------------------------------------------------------

std::vector<GapExtent> FindGaps(std::vector<GapExtent> used, uint64_t totalSectors) {
  // Walks the extents by start, with position as the furthest end seen so far. For {100, 50} and
  // {120, 10} on 1000 sectors, the candidates are [0,100) and [150,1000), each kept only if longer
  // than kMinLostGapSectors. The list need not arrive sorted, and its extents may overlap.
  std::sort(used.begin(), used.end(),
            [](const GapExtent& a, const GapExtent& b) { return a.start < b.start; });
  std::vector<GapExtent> gaps;
  uint64_t position = 0;
  for (const GapExtent& e : used) {
    if (e.start > position && e.start - position > kMinLostGapSectors)
      gaps.push_back({position, e.start - position});
    // An extent reaching past the largest number is held at UINT64_MAX; a wrapped end would make
    // used space look free.
    const uint64_t end = e.count > UINT64_MAX - e.start ? UINT64_MAX : e.start + e.count;
    // An extent inside an earlier one must not pull the position back: after 150, an end of 130
    // changes nothing.
    position = std::max(position, end);
  }
  if (totalSectors > position && totalSectors - position > kMinLostGapSectors)
    gaps.push_back({position, totalSectors - position});
  return gaps;
}

void AddLostGaps(SurveySnapshot& snap) {
  const std::string word = nvk::storage::SurveyText("LostDesc");
  for (CDiskDevice* disk : snap.disks) {
    std::vector<GapExtent> used;
    bool chainCut = false;
    // Collects what volumes of both kinds use on this disk. A disk that no volume uses comes out
    // as one gap over its whole length, if that is long enough.
    for (const SurveyVolumeRecord& v : snap.volumes)
      for (const PartitionExtent& e : v.allExtents)
        if (e.disk == disk) {
          used.push_back({e.startSector, e.sectorCount});
          chainCut = chainCut || v.ebrChainCut;
        }
    const uint64_t total = disk->GetTotalSectors();
    for (const GapExtent& g : FindGaps(std::move(used), total)) {
      SurveyVolumeRecord v;
      v.kind = 0;
      v.fileSystemType = 0;
      // Past a cut chain a "gap" may hold partitions that were never read.
      v.ebrChainCut = chainCut;
      // The number runs on across all disks and starts at 1, because the record is added only
      // after its label is made: "Lost Partition-1", then "Lost Partition-2".
      const std::string label = word + "-" + std::to_string(snap.lostPartitions.size() + 1);
      nvk::storage::CopyLabel(label, v.label, sizeof v.label);
      AppendExtent(v, {g.start, g.count, disk});
      auto window = std::make_unique<CBasicPartitionDevice>(disk, g.start, g.count);
      // Taken before the move below, which empties window but leaves the device where it is.
      v.device = window.get();
      snap.volumeDevices.push_back(std::move(window));
      snap.lostPartitions.push_back(std::move(v));
    }
  }
}

// ---- space texts --------------------------------------------------------------------------------

std::string FormatFixed2(double value) {
  char buffer[64];
  // to_chars ignores the locale, so the decimal sign is a point everywhere: 1.5 gives "1.50".
  auto [p, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "0.00";
  return std::string(buffer, p);
}

namespace {

void UnitOf(uint64_t total, double* divisor, const char** unit) {
  // Exactly 1073741824 bytes still counts in MB and shows as "1024.00 MB"; anything larger is
  // shown in GB.
  if (total <= 1073741824ull) {
    *divisor = 1048576.0;
    *unit = "MB";
  } else {
    *divisor = 1073741824.0;
    *unit = "GB";
  }
}

std::string FreeOfText(uint64_t freeBytes, uint64_t total) {
  double divisor;
  const char* unit;
  // The total picks the unit for both numbers, so they can be compared at sight: 512 MB free on a
  // 2 GB volume reads "0.50 GB free of 2.00 GB".
  UnitOf(total, &divisor, &unit);
  return FormatFixed2(static_cast<double>(freeBytes) / divisor) + " " + unit + " " +
         nvk::storage::SurveyText("FreeOf") + " " +
         FormatFixed2(static_cast<double>(total) / divisor) + " " + unit;
}

// On overflow this returns false and leaves *out alone. The caller chooses what follows:
// EnumerateVolumes stores UINT64_MAX, while the drive functions give up with -1.
bool SaturatingMul(uint64_t a, uint64_t b, uint64_t* out) {
  if (a != 0 && b > UINT64_MAX / a) return false;
  *out = a * b;
  return true;
}

}  // namespace

int GetDriveFreeBytes(const std::string& path, uint64_t* freeBytes) {
  nvk::platform::FreeSpace fs;
  if (!nvk::platform::QueryFreeSpace(path, &fs)) return -1;
  uint64_t total = 0, free = 0;
  // What a file written there can take, as df says it: blocks kept back for the file system's
  // own use are not counted.
  if (!SaturatingMul(fs.blocks, fs.frsize, &total) || !SaturatingMul(fs.bavail, fs.frsize, &free))
    return -1;
  // A file system that reports next to no size, such as one with zero blocks, has no useful figure
  // to give. Nothing is written to freeBytes then.
  if (total <= 100) return -1;
  if (freeBytes) *freeBytes = free;
  return 0;
}

int FormatDriveSpaceText(const std::string& path, std::string* text, float* usedPercent) {
  nvk::platform::FreeSpace fs;
  if (!nvk::platform::QueryFreeSpace(path, &fs)) return -1;
  uint64_t total = 0, free = 0;
  if (!SaturatingMul(fs.blocks, fs.frsize, &total) || !SaturatingMul(fs.bavail, fs.frsize, &free))
    return -1;
  // Also keeps the percentage below from dividing by zero.
  if (total <= 100) return -1;
  // Keeps total - free from wrapping below zero. Since free leaves out reserved blocks, they count
  // as used: 250 free of 1000 gives 75 percent.
  if (free > total) free = total;
  if (text) *text = FreeOfText(free, total);
  if (usedPercent)
    *usedPercent = static_cast<float>(static_cast<double>(total - free) * 100.0 /
                                      static_cast<double>(total));
  return 0;
}

// Uses the figures of a mounted volume when one starts where an extent of the record starts;
// otherwise it adds up the extents and gives the size alone. In that second case usedPercent and
// mountPoint are not written, yet the result is still 0, so the caller must set them beforehand.
int FormatPartitionSpaceText(const SurveySnapshot& snap, const SurveyVolumeRecord& record,
                             std::string* text, float* usedPercent, std::string* mountPoint) {
  uint64_t total = 0;
  const VolumeRecord* hit = nullptr;
  for (const PartitionExtent& e : record.allExtents) {
    if (!e.disk || (e.startSector == 0 && e.sectorCount == 0)) break;
    const int32_t n = e.disk->GetDiskNumber();
    if (n >= 0) hit = snap.FindVolume(static_cast<uint32_t>(n), e.startSector);
    if (hit) {
      // The mounted volume's own total replaces whatever earlier extents had added up to.
      total = hit->totalBytes;
      break;
    }
    uint64_t bytes = 0;
    // An extent whose byte size overflows adds nothing, and the sum itself stops at UINT64_MAX.
    if (SaturatingMul(e.sectorCount, e.disk->GetSectorSize(), &bytes))
      total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
  }
  if (!hit) {
    double divisor;
    const char* unit;
    UnitOf(total, &divisor, &unit);
    if (text) *text = FormatFixed2(static_cast<double>(total) / divisor) + " " + unit;
    return 0;
  }
  if (mountPoint) *mountPoint = hit->volumeName;
  if (text) *text = FreeOfText(hit->freeBytes, total);
  // With a total of 0 there is no percentage, and usedPercent keeps the caller's value.
  if (usedPercent && total != 0) {
    const uint64_t free = std::min(hit->freeBytes, total);
    *usedPercent = static_cast<float>(static_cast<double>(total - free) * 100.0 /
                                      static_cast<double>(total));
  }
  return 0;
}

// Tells whether the record's disk still answers; the geometry itself is thrown away. Only the disk
// of the first extent is asked, even for a volume spread over several.
bool GetDiskGeometryOfRecord(const SurveyVolumeRecord* record) {
  if (!record || !record->device || record->allExtents.empty() || !record->allExtents[0].disk)
    return false;
  CDiskDevice* disk = record->allExtents[0].disk;
  // A disk taken away leaves its open descriptor behind: ask the path whether it is still there.
  const std::string& path = disk->GetPath();
  struct stat st {};
  // A disk with an empty path skips this test and is judged by its geometry alone.
  if (!path.empty() && stat(path.c_str(), &st) != 0) return false;
  DiskGeometry g{};
  return disk->GetGeometry(&g) != 0;
}

// ---- the survey ---------------------------------------------------------------------------------

namespace {

uint32_t MountFileSystemCode(const nvk::platform::MountEntry& m, CDiskDevice* disk,
                             uint64_t startSector) {
  // Reads the volume's first sector from the disk itself. Without a disk, or when the read fails,
  // the answer is kFsUnknown.
  auto probe = [&]() -> uint32_t {
    std::vector<uint8_t> sector;
    if (!disk) return kFsUnknown;
    const uint32_t ss = disk->GetSectorSize();
    // At least 512 bytes and zeroed, so a disk with smaller sectors still hands over a full-sized
    // buffer with zeros after its data.
    sector.assign(std::max<uint32_t>(ss, 512), 0);
    if (!disk->ReadSectors(sector.data(), static_cast<int64_t>(startSector), 1)) return kFsUnknown;
    return GetFileSystemTypeOfBootSector(sector.data(), ss);
  };
  if (m.fsType == "ntfs" || m.fsType == "ntfs3") return kFsNtfs;
  // Several FUSE drivers mount under this one name, so it does not tell the file system; the boot
  // sector decides.
  if (m.fsType == "fuseblk") return probe() == kFsNtfs ? kFsNtfs : kFsUnknown;
  // The driver name is the same for all FAT sizes. Whatever the boot sector does not show to be
  // FAT32, a failed read included, is given as FAT16.
  if (m.fsType == "vfat" || m.fsType == "msdos") return probe() == kFsFat32 ? kFsFat32 : kFsFat16;
  return kFsUnknown;
}

void EnumerateVolumes(SurveySnapshot& snap, const std::vector<nvk::platform::MountEntry>& mounts) {
  struct Place {
    uint32_t disk;
    CDiskDevice* device;
    uint64_t start512;
    uint64_t size512;
  };
  // Keyed by the kernel's major and minor numbers, which is how the mount table names a device.
  // Each place records where that device lies on its disk, in 512-byte units.
  std::map<std::pair<uint32_t, uint32_t>, Place> places;
  size_t index = 0;
  for (CDiskDevice* disk : snap.disks) {
    const std::string sysDir = index < snap.diskSysDirs.size() ? snap.diskSysDirs[index] : "";
    ++index;
    // Disks without a kernel directory, image files among them, have no device numbers to look up.
    if (sysDir.empty() || disk->GetDiskNumber() < 0) continue;
    const auto n = static_cast<uint32_t>(disk->GetDiskNumber());
    uint32_t major = 0, minor = 0;
    // The whole disk is entered at start 0, for a file system written straight onto it without
    // partitions.
    if (nvk::platform::ReadDevNumbers(sysDir + "/dev", &major, &minor))
      places[{major, minor}] = {n, disk, 0, disk->GetTotalSectors() * disk->GetSectorSize() / 512};
    for (const auto& p : nvk::platform::ListKernelPartitions(sysDir))
      places[{p.major, p.minor}] = {n, disk, p.start512, p.size512};
  }
  // One statvfs per mounted device of the listed disks: never one of a network mount.
  for (const auto& [dev, place] : places) {
    const nvk::platform::MountEntry* m = nvk::platform::ChooseMount(mounts, dev.first, dev.second);
    if (!m) continue;
    nvk::platform::FreeSpace fs;
    if (!nvk::platform::QueryFreeSpace(m->mountPoint, &fs)) continue;
    VolumeRecord v;
    v.diskNumber = place.disk;
    v.sectorSize = place.device->GetSectorSize();
    // Turned into the disk's own sectors, the unit in which FindVolume compares: 2048 becomes 256
    // on a disk of 4096-byte sectors.
    v.startSector = place.start512 * 512 / v.sectorSize;
    v.sectorCount = place.size512 * 512 / v.sectorSize;
    // A size too large for 64 bits is held at the maximum, so the volume stays in the list.
    if (!SaturatingMul(fs.blocks, fs.frsize, &v.totalBytes)) v.totalBytes = UINT64_MAX;
    if (!SaturatingMul(fs.bavail, fs.frsize, &v.freeBytes)) v.freeBytes = UINT64_MAX;
    v.volumeName = m->mountPoint;
    v.volumeName2 = m->mountPoint;
    v.fileSystemType = MountFileSystemCode(*m, place.device, v.startSector);
    snap.mountedVolumes.push_back(std::move(v));
  }
}

}  // namespace

// The usage-reporting library is not part of this system: nothing leaves the machine.
int SpySetText(uint32_t, const char*) { return 0; }

namespace {

void SendSummaries(const SurveySnapshot& snap) {
  std::string sizes, partitions;
  int n = 0;
  for (CDiskDevice* disk : snap.disks) {
    const uint64_t ss = disk->GetSectorSize();
    // Whole blocks of 1048576 sectors and the rest are scaled apart, which avoids forming the full
    // byte count. 2099200 sectors of 512 bytes give 2 * 512 + 2048 * 512 / 1048576 = 1025.
    sizes += "Disk[" + std::to_string(n) + "]:size[" +
             std::to_string(disk->GetTotalSectors() / 1048576 * ss +
                            disk->GetTotalSectors() % 1048576 * ss / 1048576) + "]M;";
    int p = 0;
    for (const SurveyVolumeRecord& v : snap.volumes) {
      uint64_t total = 0;
      // Keyed by start sector, so an extent listed twice is counted once.
      std::map<uint64_t, uint64_t> runs;
      for (const PartitionExtent& e : v.allExtents)
        if (e.disk == disk) runs[e.startSector] = e.sectorCount;
      for (const auto& [start, count] : runs) total += count;
      if (total != 0)
        partitions += "Disk[" + std::to_string(n) + "]:partition:[" + std::to_string(p) +
                      "]size[" + std::to_string(total / 1048576 * ss + total % 1048576 * ss / 1048576) + "]M;";
      // Counts volumes with nothing on this disk too, so the number is the volume's place in the
      // sorted list and not its place on the disk.
      ++p;
    }
    ++n;
  }
  SpySetText(0x2005, sizes.c_str());
  SpySetText(0x2004, partitions.c_str());
}

}  // namespace

CSystemSurvey& CSystemSurvey::GetInstance() {
  // Built on the first call, which C++ makes safe from several threads at once. It is destroyed at
  // program exit, where the destructor waits for running surveys.
  static CSystemSurvey survey{SurveyOptions{}};
  return survey;
}

CSystemSurvey::CSystemSurvey(SurveyOptions options) : m_options(std::move(options)) {
  // Must be filled in before the start below, because the new thread calls it.
  if (!m_options.diskList) m_options.diskList = [] { return nvk::platform::GetDiskList(); };
  if (m_options.startAtOnce) StartDiskSurvey();
}

CSystemSurvey::~CSystemSurvey() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Set under the lock, so a waiting run cannot test the flag, miss the change and then sleep
    // through the wake-up.
    m_stopping = true;
  }
  m_cv.notify_all();
  // Joined without m_lock, which each thread needs in order to finish. A run already building its
  // snapshot is not cut short, so this may wait for it. StartDiskSurvey refuses once m_stopping is
  // set, so the vector no longer grows.
  for (std::thread& t : m_threads)
    if (t.joinable()) t.join();
}

int CSystemSurvey::StartDiskSurvey() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_stopping) return 0;
  // Counted before the thread exists, so a WaitDone straight after this call cannot return too
  // early.
  ++m_pending;
  g_bSurveyDone.store(0);
  // Started with m_lock held: the new thread stops at its first lock until the vector has taken it
  // in. Finished threads stay there until the destructor joins them.
  m_threads.push_back(nvk::platform::StartThread([this] { RunThread(); }));
  return 0;
}

void CSystemSurvey::RunThread() {
  bool run = false;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    // The busy test and set are one step under the lock: a second run waits for the first.
    while (m_busy && !m_stopping && !(m_options.closing && m_options.closing->load()))
      m_cv.wait_for(lock, std::chrono::milliseconds(50));
    // The loop can end for any of three reasons; only a free slot with nobody stopping or closing
    // lets this run go on.
    run = !m_busy && !m_stopping && !(m_options.closing && m_options.closing->load());
    if (run) {
      m_busy = true;
      g_bSurveyBusy.store(1);
    }
  }
  std::shared_ptr<SurveySnapshot> snap;
  // Built without the lock, so GetSnapshot keeps answering with the previous result during slow
  // disk reads.
  if (run) snap = BuildSnapshot();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (snap) {
      // Readers still holding the old snapshot keep it alive; it is replaced, not changed.
      m_current = std::move(snap);
      ++m_runs;
    }
    if (run) {
      m_busy = false;
      g_bSurveyBusy.store(0);
    }
    // A run that gave up is counted off as well, or WaitDone would never return.
    if (m_pending > 0) --m_pending;
    if (m_pending == 0) g_bSurveyDone.store(1);
  }
  // Wakes both the callers waiting for the end and any run waiting for its turn.
  m_cv.notify_all();
}

std::shared_ptr<SurveySnapshot> CSystemSurvey::BuildSnapshot() {
  const uint32_t start = nvk::time::GetTickCount();
  auto snap = std::make_shared<SurveySnapshot>();
  // Read once, so that the partition records and the mounted volumes are matched against the same
  // mount table.
  const auto mounts = nvk::platform::ReadMountInfo(m_options.mountInfoPath);
  const auto list = m_options.diskList();
  g_bInventoryRunning.store(1);
  CollectDisks(list, *snap, m_options.sysBlockDir);
  if (!snap->disks.empty()) {
    CElapsedTrace trace("CCollectAllBasicPartitionandDynamicVolume::CollectAllBasicPartitionandDynamicVolume");
    CollectBasicVolumes(*snap, mounts);
    CollectDynamicVolumeEntries(*snap);
    // Comes before SendSummaries, whose partition numbers follow this order.
    SortVolumes(snap->volumes);
  }
  g_bInventoryRunning.store(0);
  EnumerateVolumes(*snap, mounts);
  // Needs the extents of basic and dynamic volumes alike; run earlier, it would list their space
  // as lost.
  AddLostGaps(*snap);
  SendSummaries(*snap);
  snap->elapsedMs = nvk::time::GetTickCount() - start;
  return snap;
}

void CSystemSurvey::WaitDone() {
  std::unique_lock<std::mutex> lock(m_lock);
  // Also returns when the pending runs gave up, so the snapshot may still be the old one or empty.
  // A call from a survey thread would wait for itself.
  m_cv.wait(lock, [this] { return m_pending == 0; });
}

bool CSystemSurvey::WaitDoneFor(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(m_lock);
  // False when the time ran out with a run still pending.
  return m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_pending == 0; });
}

bool CSystemSurvey::IsDone() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_pending == 0;
}

std::shared_ptr<const SurveySnapshot> CSystemSurvey::GetSnapshot() const {
  std::lock_guard<std::mutex> guard(m_lock);
  // Before the first finished run the caller gets an empty snapshot, not a null pointer.
  return m_current ? m_current : std::make_shared<const SurveySnapshot>();
}

std::optional<VolumeRecord> CSystemSurvey::FindVolume(uint32_t diskNumber, uint64_t startSector,
                                                      uint64_t) const {
  const auto snap = GetSnapshot();
  // Returned as a copy, because the snapshot may be freed once the local pointer goes.
  if (const VolumeRecord* v = snap->FindVolume(diskNumber, startSector)) return *v;
  return std::nullopt;
}

// Sets no flag itself: it only makes waiting runs test again at once, so the closing flag should
// be set before this call.
void CSystemSurvey::NotifyClosing() { m_cv.notify_all(); }
