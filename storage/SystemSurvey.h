// The survey of the machine's storage: the disks, their basic partitions and dynamic volumes,
// the large unallocated gaps, and the mounted volumes with their free space. Each run builds a
// new snapshot and publishes it whole; whoever keeps a record or device beyond a call holds the
// snapshot, so a refresh never frees a device that a scan, a loaded result or a writer reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/DiskAccess.h"
#include "platform/MountTable.h"
#include "storage/DiskDevice.h"
#include "storage/PartitionTable.h"
#include "storage/SurveyVolumeRecord.h"

class IDynamicDevice;
struct DynamicVolumeRecord;

struct VolumeRecord {
  uint32_t diskNumber = 0;
  uint64_t startSector = 0;  // in the disk's sectors
  uint64_t sectorCount = 0;
  char driveLetter = 0;      // never filled
  uint32_t sectorSize = 512;
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;     // available to the calling user
  std::string volumeName;     // the mount point
  std::string volumeName2;
  uint32_t fileSystemType = 8;
};

// Gaps of this many sectors or fewer are not offered.
inline constexpr uint64_t kMinLostGapSectors = 204800;

// One run's findings. Member order is the order of destruction reversed: the volume and gap
// devices go before the disks they read.
struct SurveySnapshot {
  std::vector<std::unique_ptr<CDiskDevice>> diskOwners;
  std::list<CDiskDevice*> disks;
  std::vector<std::unique_ptr<IStorageDevice>> volumeDevices;
  std::list<SurveyVolumeRecord> volumes;
  std::list<SurveyVolumeRecord> lostPartitions;
  std::vector<VolumeRecord> mountedVolumes;
  // The sysfs folder of each disk ("" for image files), in disk-list order.
  std::vector<std::string> diskSysDirs;
  uint32_t elapsedMs = 0;

  const VolumeRecord* FindVolume(uint32_t diskNumber, uint64_t startSector) const;
};

// ---- the inventory ----------------------------------------------------------------------------

// The disk text of one disk: vendor (dropped when it begins with "("), product and bus name,
// at most 49 characters.
std::string FormatDiskText(const DiskInfo& info);
// Logs the disk table; disks that do not open leave no row. Disk numbers are list positions.
void CollectDisks(const std::vector<nvk::platform::DiskListEntry>& list, SurveySnapshot& snap,
                  const std::string& sysBlockDir = "/sys/block");
// The mount point of a record on a disk: its kernel partition by start, a whole-disk volume
// at sector 0 by the disk itself, then the chosen mount of that device.
std::string FindMountPointOfRecord(const std::string& diskSysDir, uint32_t sectorSize,
                                   uint64_t startSector,
                                   const std::vector<nvk::platform::MountEntry>& mounts);
void AddBasicVolumes(CDiskDevice* disk, std::list<PartitionRecord*>& records,
                     SurveySnapshot& snap);
void CollectBasicVolumes(SurveySnapshot& snap, const std::vector<nvk::platform::MountEntry>& mounts);
void FillDynamicVolumeExtents(IDynamicDevice* device, SurveyVolumeRecord& record);
void AddDynamicVolumes(std::vector<std::unique_ptr<DynamicVolumeRecord>>& records,
                       SurveySnapshot& snap);
void CollectDynamicVolumeEntries(SurveySnapshot& snap);
// Volumes with a mount point first, by mount point; then the others in found order.
void SortVolumes(std::list<SurveyVolumeRecord>& volumes);
// Whether the record is the volume mounted at mountPoint, or overlaps on one disk the first
// listed record mounted there.
int MatchesDriveLetter(const SurveyVolumeRecord& record, const std::string& mountPoint,
                       const std::list<SurveyVolumeRecord>& volumes);
// Appends an extent to both views of the record (the fixed array only while it has room).
void AppendExtent(SurveyVolumeRecord& record, const PartitionExtent& extent);
// Sets the disk text in both views (the fixed one cut on a character boundary).
void SetDiskText(SurveyVolumeRecord& record, const std::string& text);

// ---- gaps -------------------------------------------------------------------------------------

struct GapExtent {
  uint64_t start = 0;
  uint64_t count = 0;
};
// The unallocated runs longer than kMinLostGapSectors of a disk of totalSectors, from the used
// extents in any order (overlapping, nested and equal starts included).
std::vector<GapExtent> FindGaps(std::vector<GapExtent> used, uint64_t totalSectors);
// Adds the gaps of every disk of the snapshot to its lost list, numbered across disks.
void AddLostGaps(SurveySnapshot& snap);

// ---- space texts ------------------------------------------------------------------------------

// "%.2f %s %s %.2f %s" of the free bytes, unit, "FreeOf", total, unit, always with "."; -1 when
// the query fails or the total is 100 bytes or less.
int FormatDriveSpaceText(const std::string& path, std::string* text, float* usedPercent);
int GetDriveFreeBytes(const std::string& path, uint64_t* freeBytes);
// The size of a record's extents, or with its mounted volume's free space.
int FormatPartitionSpaceText(const SurveySnapshot& snap, const SurveyVolumeRecord& record,
                             std::string* text, float* usedPercent, std::string* mountPoint);
// False for a null record, one without device or disk, or whose disk is gone.
bool GetDiskGeometryOfRecord(const SurveyVolumeRecord* record);
// "%.2f" whatever the locale.
std::string FormatFixed2(double value);

// The bridge to the usage-reporting library, which this system does not have: returns 0 and
// sends nothing.
int SpySetText(uint32_t id, const char* text);

// ---- the survey -------------------------------------------------------------------------------

extern std::atomic<uint32_t> g_bSurveyBusy;
extern std::atomic<uint32_t> g_bSurveyDone;
extern std::atomic<uint32_t> g_bInventoryRunning;

struct SurveyOptions {
  // The disk list of a run (the platform's by default).
  std::function<std::vector<nvk::platform::DiskListEntry>()> diskList;
  std::string mountInfoPath = "/proc/self/mountinfo";
  std::string sysBlockDir = "/sys/block";
  // The scan driver's closing flag: a waiting run ends when it is set.
  const std::atomic<uint32_t>* closing = nullptr;
  // Start a run from the constructor.
  bool startAtOnce = true;
};

class CSystemSurvey {
 public:
  static CSystemSurvey& GetInstance();
  explicit CSystemSurvey(SurveyOptions options);
  ~CSystemSurvey();
  CSystemSurvey(const CSystemSurvey&) = delete;
  CSystemSurvey& operator=(const CSystemSurvey&) = delete;

  // Starts a run on a thread of its own; a run that finds another going waits for it. The done
  // flag reads 0 from here until every started run has ended.
  int StartDiskSurvey();
  // Blocks until no run is started or going.
  void WaitDone();
  bool IsDone() const;
  // Waits for the runs' end at most the given time (woken by their done notification); true once
  // no run is pending.
  bool WaitDoneFor(uint32_t milliseconds);
  // The current findings (empty before the first run ends). Hold the handle while using any
  // record or device of it.
  std::shared_ptr<const SurveySnapshot> GetSnapshot() const;
  std::optional<VolumeRecord> FindVolume(uint32_t diskNumber, uint64_t startSector,
                                         uint64_t sectorCount) const;
  // Wakes waiting runs so that they see the closing flag.
  void NotifyClosing();
  uint64_t RunCount() const { return m_runs.load(); }

 private:
  void RunThread();
  std::shared_ptr<SurveySnapshot> BuildSnapshot();

  SurveyOptions m_options;
  mutable std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_busy = false;
  bool m_stopping = false;
  uint32_t m_pending = 0;
  std::shared_ptr<const SurveySnapshot> m_current;
  std::vector<std::thread> m_threads;
  std::atomic<uint64_t> m_runs{0};
};
