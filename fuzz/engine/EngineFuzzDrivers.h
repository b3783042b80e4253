// One entry per parser of on-disk structures, in the form libFuzzer calls: the bytes of one
// input, taken as the start of a disk or volume (or as a scan-result file, or a carved sector).
// The fuzzers (built with NVK_FUZZ under clang) call them, and so does the normal suite, which
// replays the seed corpora and damaged copies of them through each entry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvk::fuzz {

int FuzzPartitionTables(const uint8_t* data, size_t size);
int FuzzDynamicDiskDatabase(const uint8_t* data, size_t size);
int FuzzNtfsVolume(const uint8_t* data, size_t size);
int FuzzNtfsRecords(const uint8_t* data, size_t size);
int FuzzFatVolume(const uint8_t* data, size_t size);
int FuzzExFatVolume(const uint8_t* data, size_t size);
int FuzzExt2Volume(const uint8_t* data, size_t size);
int FuzzScanResultFile(const uint8_t* data, size_t size);
int FuzzCarving(const uint8_t* data, size_t size);
int FuzzCompleteSearches(const uint8_t* data, size_t size);

struct EngineFuzzDriver {
  const char* name;
  int (*entry)(const uint8_t*, size_t);
  // The folders of its seeds below fuzz/corpus/, space-separated.
  const char* corpora;
};
inline constexpr EngineFuzzDriver kEngineFuzzDrivers[] = {
    {"partitions", FuzzPartitionTables, "partitions"},
    {"ldm", FuzzDynamicDiskDatabase, "ldm"},
    {"ntfs", FuzzNtfsVolume, "ntfs"},
    {"ntfs-records", FuzzNtfsRecords, "ntfs-records"},
    {"fat", FuzzFatVolume, "fat"},
    {"exfat", FuzzExFatVolume, "exfat"},
    {"ext2", FuzzExt2Volume, "ext2"},
    {"rsf", FuzzScanResultFile, "rsf"},
    {"carve", FuzzCarving, "carve"},
    // Volumes at the disk's start and a disk with a partition table.
    {"complete", FuzzCompleteSearches, "fat exfat ntfs ext2 partitions"},
};

}  // namespace nvk::fuzz
