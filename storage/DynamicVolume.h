// Volumes of dynamic disks (simple, spanned, striped, mirrored, RAID-5) presented as one sector
// device each, assembled from the member disks that are present.
//
// Every sector a volume delivers as zeros because a member is missing or could not read it, and
// that no other member could supply (the mirror's other plex, the RAID-5 parity), is in the
// zero-fill report; with skipping off such a read fails.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "storage/StorageDevice.h"

enum DynamicVolumeType : int32_t {
  kDynamicSimple = 2,
  kDynamicMirror = 3,
  kDynamicSpanned = 4,
  kDynamicStriped = 5,
  kDynamicRaid5 = 6,
};

// One member partition of a volume.
struct DynamicVolumeExtent {
  uint32_t partitionIndex = 0;  // column of a striped or RAID-5 component
  char diskIdText[65] = {};     // identifier of the member disk
  uint64_t startSector = 0;     // on the member disk; 0 when the member is missing
  uint64_t volumeOffset = 0;    // within the volume (spanned) or its column, in sectors
  uint64_t length = 0;          // sectors
  IStorageDevice* device = nullptr;  // the member disk (not owned); null when missing
  bool operator==(const DynamicVolumeExtent& o) const;
};

struct DynamicVolumeDesc {
  char groupName[32] = {};
  char volumeName[128] = {};
  int32_t fileSystemType = 0;
  uint64_t size = 0;  // sectors
};

class IDynamicDevice : public IStorageDevice {
 public:
  // The stripe chunk of striped and RAID-5 volumes; the database's own value is not consulted.
  static constexpr uint32_t kStripeBytes = 65536;

  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override;
  BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                             CZeroFillReport* report) override;
  uint64_t GetTotalSectors() override { return m_desc.size; }
  uint32_t GetSectorSize() override { return m_nSectorSize; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

  // The other device is of this device's type and holds every extent of this one.
  bool IsSameVolume(IDynamicDevice* other);
  DynamicVolumeType GetVolumeType() const { return m_type; }
  int32_t GetFileSystemType() const { return m_desc.fileSystemType; }
  // Pointers to the device's own extents (owned by the device), in front of what the list holds;
  // a mirror appends its members' extents.
  virtual void GetExtents(std::list<const DynamicVolumeExtent*>& out) const;
  // No DOS device names on this platform: always none.
  char GetDriveLetter() const { return 0; }

  // Reads [first, first + count) (inside the volume) into buffer, delivering zeros for what no
  // member could supply and adding those sectors to zeroed (volume sectors), whatever the skip
  // switch says. False only when the range cannot be mapped at all.
  virtual bool ReadCollecting(uint8_t* buffer, int64_t first, int64_t count,
                              CZeroFillReport* zeroed) = 0;

 protected:
  IDynamicDevice(DynamicVolumeType type, const DynamicVolumeDesc& desc, uint32_t sectorSize);

  DynamicVolumeType m_type;
  DynamicVolumeDesc m_desc;
};

// The factories return null when too few members are present, or when the present members differ
// in sector size. Extents are copied; member disks must outlive the device.
std::unique_ptr<IDynamicDevice> CreateSimpleVolumeDevice(int typeCode, const DynamicVolumeDesc& desc,
                                                         const std::vector<DynamicVolumeExtent>& extents);
std::unique_ptr<IDynamicDevice> CreateSpannedVolumeDevice(int typeCode, const DynamicVolumeDesc& desc,
                                                          const std::vector<DynamicVolumeExtent>& extents);
std::unique_ptr<IDynamicDevice> CreateStripedVolumeDevice(int typeCode, const DynamicVolumeDesc& desc,
                                                          const std::vector<DynamicVolumeExtent>& extents);
std::unique_ptr<IDynamicDevice> CreateRaid5VolumeDevice(int typeCode, const DynamicVolumeDesc& desc,
                                                        const std::vector<DynamicVolumeExtent>& extents);
// Takes over the plexes; at least one must be given.
std::unique_ptr<IDynamicDevice> CreateMirrorVolumeDevice(int typeCode, const DynamicVolumeDesc& desc,
                                                         std::unique_ptr<IDynamicDevice> first,
                                                         std::unique_ptr<IDynamicDevice> second);
