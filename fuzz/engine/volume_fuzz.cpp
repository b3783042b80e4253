// The file systems' quick searches over the input taken as a volume: boot sectors and
// superblocks, the $MFT and its records, FAT chains and directory entries (long names, deleted
// entries), exFAT entry sets, Ext2/3 group descriptors, inodes, directory blocks and block maps.
// Every reported node's runs are walked; NTFS files are read back through their runs.
#include <memory>
#include <vector>

#include "fat_ext/exfat/ExFatQuickSearch.h"
#include "fat_ext/exfat/ExFatVolumeProbe.h"
#include "fat_ext/ext2/Ext2QuickSearch.h"
#include "fat_ext/ext2/Ext2VolumeProbe.h"
#include "fat_ext/fat/FATQuickSearch.h"
#include "fat_ext/fat/FatVolumeProbe.h"
#include "fuzz/engine/EngineFuzzDrivers.h"
#include "fuzz/engine/InputDevice.h"
#include "fuzz/engine/ScanSinks.h"
#include "model/recover/NodeDataReader.h"
#include "ntfs/NtfsQuickSearch.h"
#include "ntfs/NtfsVolumeProbe.h"
#include "storage/VolumeProbe.h"

namespace nvk::fuzz {

namespace {

// The seed volumes' sizes: the cut seeds keep the size their boot sectors give.
constexpr uint64_t kNtfsFloor = 2u << 20;
constexpr uint64_t kFatFloor = 4608u << 10;
constexpr uint64_t kExFatFloor = 1u << 20;
constexpr uint64_t kExt2Floor = 4u << 20;

// The device's sector size is the one the boot sector states (bytes 11-12) when that is a larger
// size disks have, so that volumes of 4 KiB sectors are fuzzed too.
uint32_t DeviceSectorSize(const uint8_t* data, size_t size) {
  if (size < 13) return 512;
  const uint32_t stated = uint32_t(data[11]) | uint32_t(data[12]) << 8;
  return stated == 1024 || stated == 2048 || stated == 4096 ? stated : 512;
}

// exFAT states it as a power of two at byte 108.
uint32_t ExFatDeviceSectorSize(const uint8_t* data, size_t size) {
  if (size < 109) return 512;
  return data[108] >= 10 && data[108] <= 12 ? 1u << data[108] : 512;
}

void ReadLabel(BOOL (*read)(IStorageDevice*, char*, uint32_t), IStorageDevice* device) {
  char label[64];
  (void)read(device, label, sizeof label);
}

}  // namespace

int FuzzNtfsVolume(const uint8_t* data, size_t size) {
  InputDevice device(data, size, DeviceSectorSize(data, size), kNtfsFloor);
  ReadLabel(ReadNtfsVolumeLabel, &device);
  KeepingBuilder builder;
  CNTFSQuickSearch search;
  (void)RunQuickSearch(search, &device, builder);
  if (builder.roots.empty()) return 0;
  CFileNode* root = builder.roots.back();
  std::vector<uint8_t> piece(16384);
  for (CFileNode* node : builder.nodes) {
    root->AddChild(node);
    CNodeDataReader reader;
    if (reader.Open(&device, node)) {
      uint32_t got = 0;
      (void)reader.Read(0, piece.data(), uint32_t(piece.size()), &got);
      if (got > piece.size()) __builtin_trap();
    }
    uint64_t bytes = 0;
    (void)CopyResidentData(node, &device, &bytes, piece.data(), 4096);
    (void)ReadLoggedUtilityStream(node, &device, &bytes, piece.data(), 4096);
    root->RemoveChild(node);
  }
  return 0;
}

int FuzzFatVolume(const uint8_t* data, size_t size) {
  InputDevice device(data, size, DeviceSectorSize(data, size), kFatFloor);
  ReadLabel(ReadFatVolumeLabel, &device);
  KeepingBuilder builder;
  CFATQuickSearch search;
  (void)RunQuickSearch(search, &device, builder);
  return 0;
}

int FuzzExFatVolume(const uint8_t* data, size_t size) {
  InputDevice device(data, size, ExFatDeviceSectorSize(data, size), kExFatFloor);
  delete AnalyzeExFatVolume(&device, 0);
  KeepingBuilder builder;
  CExFatQuickSearch search;
  (void)RunQuickSearch(search, &device, builder);
  return 0;
}

int FuzzExt2Volume(const uint8_t* data, size_t size) {
  InputDevice device(data, size, 512, kExt2Floor);
  { CExt2Volume probe(&device, 0); }
  KeepingBuilder builder;
  CExt2QuickSearch search;
  (void)RunQuickSearch(search, &device, builder);
  return 0;
}

}  // namespace nvk::fuzz
