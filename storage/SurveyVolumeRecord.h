// A selectable location as the system survey lists it and the location screen hands it to the
// scan driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IStorageDevice;
class CDiskDevice;

struct PartitionExtent {
  uint64_t startSector = 0;  // on the disk
  uint64_t sectorCount = 0;
  CDiskDevice* disk = nullptr;
};

constexpr uint32_t kMaxVolumeExtents = 32;

struct SurveyVolumeRecord {
  uint32_t reserved = 0;
  // The volume as a device; the survey's snapshot owns it.
  IStorageDevice* device = nullptr;
  // 0 basic partition (also a lost gap), 1 dynamic volume.
  uint32_t kind = 0;
  // File-system type code (8 = not recognised; 0 in a lost-gap entry).
  int32_t fileSystemType = 0;
  // Always 0 on this platform: mountPoint takes its role.
  char driveLetter = 0;
  // Volume label (for a lost gap, its description).
  char label[100] = {};
  uint32_t spare = 0;
  uint32_t isUsb = 0;
  // The fixed-size view of the extents and disk text that record files keep: the first entry
  // whose disk is null ends the array; the text is cut to fit.
  PartitionExtent extents[kMaxVolumeExtents] = {};
  char diskText[512] = {};
  // Every extent and the whole disk text (a volume over many disks outgrows the arrays).
  std::vector<PartitionExtent> allExtents;
  std::string fullDiskText;
  // Where the volume is mounted (the kernel's bytes); empty when it is not.
  std::string mountPoint;
  // The disk's chain of extended boot records met its bound: volumes past it may be missing.
  bool ebrChainCut = false;
  // The image file's name (no folder) for a volume of an image-file disk; empty otherwise.
  std::string imageName;
};
