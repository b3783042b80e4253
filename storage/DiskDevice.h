// A whole disk (or a disk image file) read as sectors, read-only, with unreadable sectors
// isolated, zero-filled when skipping is on, remembered and reported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/DiskAccess.h"
#include "storage/BadSectorMap.h"
#include "storage/StorageDevice.h"

// Identity of a disk for the location screens and the inventory log.
struct DiskInfo {
  uint32_t busType;
  char vendor[260];
  char product[260];
  char revision[260];
  char serialNumber[260];
  char busName[260];
};

// Derived geometry (255 heads, 63 sectors per track), for the log only: capacity never comes
// from it.
struct DiskGeometry {
  int64_t Cylinders;
  uint32_t MediaType;
  uint32_t TracksPerCylinder;
  uint32_t SectorsPerTrack;
  uint32_t BytesPerSector;
};

class CDiskDevice : public IStorageDevice {
 public:
  static constexpr uint32_t kMaxDisks = 20;

  // Disk n of the disk list (platform/DiskAccess.h); opened at once. Disks 0 to 19.
  explicit CDiskDevice(uint32_t diskNumber);
  // A block device or image file by path; sectorSize 0 takes the device's logical sector size
  // (512 for a file). Opened at once; test IsOpen.
  explicit CDiskDevice(const std::string& path, uint32_t sectorSize = 0);
  // An entry of a disk list taken once (the survey lists the disks once per run, so that
  // numbers and entries cannot drift apart between two reads of the list).
  CDiskDevice(const nvk::platform::DiskListEntry& entry, uint32_t diskNumber);
  // Over a reader that is already open (tests put faults between the device and the medium).
  // sizeBytes is the medium's size; isBlockDevice only tells whether narrowing may use direct
  // reads.
  CDiskDevice(std::unique_ptr<nvk::platform::IDiskReader> reader, uint64_t sizeBytes,
              uint32_t sectorSize);
  ~CDiskDevice() override;

  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override;
  BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                             CZeroFillReport* report) override;
  void GetKnownUnreadable(int64_t first, int64_t count, CZeroFillReport* out) override;
  uint64_t GetTotalSectors() override;
  uint32_t GetSectorSize() override;
  BOOL Open() override;
  BOOL Close() override;

  BOOL IsOpen() const;
  BOOL IsDynamic() const { return m_bDynamic; }
  int32_t GetDiskNumber() const;
  BOOL GetGeometry(DiskGeometry* out);
  // No Linux counterpart of the buffered control query: always false, nothing allocated.
  BOOL QueryIoctlBuffer(void** out, uint32_t controlCode);
  BOOL GetDiskInfo(DiskInfo* out);

  const CBadSectorMap& GetBadSectorMap() const { return m_badSectors; }
  // Records sectors [first, end) as unreadable without reading them (ranges learned earlier,
  // for example by a previous pass over the same disk).
  void AddKnownUnreadable(int64_t first, int64_t end) { m_badSectors.AddBadRange(first, end); }
  const std::string& GetPath() const { return m_path; }

 private:
  enum class ReadStatus { Ok, Damaged, NotReady };
  unsigned DescriptorForLog() const;
  ReadStatus ReadOrNotReady(uint8_t* buffer, int64_t first, int64_t count, bool direct,
                            bool* notReady);
  ReadStatus ReadSegment(uint8_t* buffer, int64_t first, int64_t count, CZeroFillReport* zeroed);
  ReadStatus Narrow(uint8_t* buffer, int64_t first, int64_t count, CZeroFillReport* zeroed);

  std::unique_ptr<nvk::platform::IDiskReader> m_reader;
  nvk::platform::CFileDiskReader* m_fileReader = nullptr;  // m_reader when it is one
  BOOL m_bDynamic = 0;
  uint32_t m_nDiskNumber;
  std::string m_path;
  std::string m_listName;          // the /sys/block name of a listed disk
  uint32_t m_nRequestedSectorSize;  // 0 = from the device
  bool m_bByPath = false;          // opened by path or disk number (else over a given reader)
  uint64_t m_u64SizeBytes = 0;
  uint64_t m_u64TotalSectors = 0;
  int32_t m_nNotReadyRetries = 0;
  CBadSectorMap m_badSectors;
  CLock m_lock;
  uint8_t* m_pScratch = nullptr;  // aligned buffer of the narrowing reads
};

// Whether a disk is a Windows dynamic disk: a type-0x42 entry in its MBR or EBR chain, or a GPT
// with both the LDM metadata and the LDM data partition. The walk is bounded.
BOOL IsDynamicDisk(IStorageDevice* disk, uint64_t totalSectors, uint32_t sectorSize);

// Device texts as the identity record keeps them: cut after the first blank of the first run
// of two or more blanks, then leading blanks skipped.
std::string TrimDeviceText(const std::string& text);
