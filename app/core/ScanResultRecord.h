// The scan-result file's own blocks: the selection keys and the scanned partition with the
// fingerprints of its disks. Written from the in-memory record field by field (little-endian,
// packed, no pointer of this process), and read back as untrusted input: every length is
// bounded by the block, every string by its field, and nothing read is ever used as a pointer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/store/RSData.h"

struct SurveyVolumeRecord;
struct DiskInfo;
class CDiskDevice;

namespace nvk::app {

inline constexpr size_t kStoredRecordBytes = 1277;
inline constexpr size_t kFingerprintBytes = 5400;
inline constexpr size_t kFingerprintIdentityBytes = 1304;
inline constexpr size_t kStoredImagePathOffset = 280;
inline constexpr size_t kStoredExtentSlots = 32;
// A selection-key text longer than this is refused as damaged.
inline constexpr size_t kMaxSelectionKeyBytes = 1 << 20;

// {6EAE44F1-5CA7-49F8-BD8D-7126D446AACA}
inline constexpr GUID kSelectionKeysBlock = {0x6EAE44F1, 0x5CA7, 0x49F8,
                                             {0xBD, 0x8D, 0x71, 0x26, 0xD4, 0x46, 0xAA, 0xCA}};
// {94F5F416-4317-4567-AE44-15B3214ED998}
inline constexpr GUID kPartitionBlock = {0x94F5F416, 0x4317, 0x4567,
                                         {0xAE, 0x44, 0x15, 0xB3, 0x21, 0x4E, 0xD9, 0x98}};

using StoredRecordBytes = std::array<uint8_t, kStoredRecordBytes>;
using Fingerprint = std::array<uint8_t, kFingerprintBytes>;

struct StoredExtent {
  uint64_t firstSector = 0;
  uint64_t sectorCount = 0;
  uint32_t disk = 0;  // the stored 1-based disk index; only its being non-zero means anything
};

// What a stored record says, bounded and decoded.
struct StoredPartition {
  uint32_t kind = 0;  // 0: a partition of a disk of the machine; else from an image file
  uint32_t dynamic = 0;
  uint32_t fileSystemType = 0;
  char driveLetter = 0;
  std::string label;     // up to its terminator or the field's end
  uint32_t reserved117 = 0;
  uint32_t usb = 0;
  std::vector<StoredExtent> extents;  // kind 0 only: the entries before the first without disk
  std::string diskText;
  std::string imagePath;  // kind not 0 only
  std::vector<Fingerprint> fingerprints;
};

// The stored form of a survey record. kind is the record's first word (0 for a disk partition);
// for any other kind imagePath is stored from offset 280, cut to fit with its terminator.
StoredRecordBytes PackPartitionRecord(const SurveyVolumeRecord& record,
                                      const std::string& imagePath = {});
// The extents the stored record lists (the entries before the first whose disk is 0); a record
// whose every entry has a disk counts none, when written as when read.
size_t StoredExtentCount(const uint8_t* record);
// False when the record cannot be taken: an image record whose path has no terminator before the
// record's end or is empty.
bool UnpackPartitionRecord(const uint8_t* record, StoredPartition* out);

// The fingerprint of a disk from its identity and its first sector (sectorBytes up to 4096
// used); the partition table's 64 bytes are blanked so that a changed table still matches.
Fingerprint BuildDiskFingerprint(const DiskInfo& info, const uint8_t* sector0, size_t sectorBytes);
// The same from the disk itself; all zero but the identity when sector 0 cannot be read.
Fingerprint BuildDiskFingerprint(CDiskDevice* disk);

// The key text: every key followed by ";".
std::string JoinSelectionKeys(const std::vector<std::string>& keys);
// Keys of a key text (pieces before each ";"; what follows the last is ignored; a text of one
// byte or none holds no key).
std::vector<std::string> SplitSelectionKeys(const std::string& text);

// Block writers and readers over the store. The store's CRSException passes through.
void WriteSelectionKeysBlock(IRSData& store, const std::vector<std::string>& keys);
// Block readers: false when the block's data are damaged (a stated length beyond the data or
// the limit, a short record or fingerprint, an image record without a bounded path). A missing
// block and the store's other failures pass as its CRSException.
bool ReadSelectionKeysBlock(IRSData& store, std::vector<std::string>* keys);
using FingerprintSource = std::function<Fingerprint(const void* disk)>;
void WritePartitionBlock(IRSData& store, const SurveyVolumeRecord& record,
                         const std::string& imagePath, const FingerprintSource& fingerprint);
bool ReadPartitionBlock(IRSData& store, StoredPartition* out);

// Whether a live record is the stored partition: the compared words, the extents one by one, and
// each extent disk's fingerprint now against the stored one. Live records whose first word is 2
// are never taken.
bool MatchesStoredPartition(const StoredPartition& stored, const SurveyVolumeRecord& live,
                            const FingerprintSource& fingerprint);

}  // namespace nvk::app

#include <memory>
class CImageFileDeviceWithDecompress;
namespace nvk::app {
// The image a stored record names, re-opened only when the path is a regular file (a FIFO, a
// device, a folder or a link to any of them is refused before anything opens it) and the image
// is complete; null otherwise. The caller has shown the path to the user first.
std::unique_ptr<CImageFileDeviceWithDecompress> ReopenStoredImage(const std::string& path);
// The first live record that is the stored partition; null when none is.
const SurveyVolumeRecord* FindStoredPartition(const StoredPartition& stored,
                                              const std::vector<const SurveyVolumeRecord*>& live,
                                              const FingerprintSource& fingerprint);
}  // namespace nvk::app
