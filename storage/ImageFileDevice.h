// A disk image kept as compressed blocks spread over several part files, read as a disk.
//
// Files of an image with main file P (all numbers little-endian):
//   P: a 512-byte header (u32 sector size at 256, method at 260, part count K at 268, block
//      count B at 272, K blocks-per-part counts from 276), then B u32 end offsets of each
//      block's compressed bytes, counted from byte 512 of its part file.
//   The part list: P's file name with everything after its last dot replaced by "kvp"; one line
//      per part naming the part file.
//   Part k: 512 bytes not read, then its blocks back to back. Block i holds sectors 256 x i to
//      256 x i + 255 of the imaged device.
//
// The image comes from outside, so every byte of it is untrusted. Part files are looked up by
// the base name of their listed path in the main file's folder, never through a symbolic link
// and only when they are regular files: a list cannot make the device serve another file.
// A block whose bytes cannot be had is delivered as zeros and reported like a disk's unreadable
// sectors (or fails the read when skipping is off); compressed bytes are never served as data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/DiskAccess.h"
#include "storage/StorageDevice.h"

class IDecompressor;

namespace nvk::storage {

// Which file of an image a reader reads.
enum class ImageFileRole { Main, PartList, Part };

// Puts a reader between the image device and one of its files (tests damage bytes in memory
// this way). Receives the real reader and returns the one to use.
using ImageReaderWrap = std::function<std::unique_ptr<nvk::platform::IDiskReader>(
    std::unique_ptr<nvk::platform::IDiskReader> inner, ImageFileRole role, uint32_t part)>;

// The reader: knows the files and the format. Not thread-safe; the device locks around it.
class CImageFile {
 public:
  static constexpr uint32_t kMaxParts = 58;
  static constexpr uint32_t kMaxListLine = 4096;

  CImageFile(std::string mainPath, ImageReaderWrap wrap);
  virtual ~CImageFile();
  CImageFile(const CImageFile&) = delete;
  CImageFile& operator=(const CImageFile&) = delete;

  // Opens the main file and its folder, reads the header, the block table and the part list.
  // False (and a device of no blocks) when the header or table is unusable.
  bool OpenMain();

  uint32_t GetSectorSize() const { return m_sectorSize; }
  uint32_t GetCompressionMethod() const { return m_method; }
  uint32_t GetPartCount() const { return m_partCount; }
  uint32_t GetBlockCount() const { return m_blockCount; }
  const std::vector<uint32_t>& GetPartBlockCounts() const { return m_partBlocks; }

  // The part holding block i, or -1 when no part does.
  int32_t PartOfBlock(uint32_t block) const;
  // The compressed bytes of block i within its part file: offset and size. False when the
  // table does not give a sound location (end before start, or longer than maxBytes).
  bool GetBlockLocation(uint32_t block, uint64_t maxBytes, uint64_t* offset, uint32_t* size) const;

  // Makes part k the open part. On failure no part is open.
  bool OpenPart(uint32_t k);
  // Size of the open part file as found when it was opened.
  uint64_t OpenPartSize() const { return m_partSize; }
  // Reads exactly length bytes of the open part at offset; false otherwise.
  bool ReadPart(void* buffer, uint64_t offset, uint32_t length);

  // The part list's file name for a main file path; empty when the file name has no dot.
  static std::string PartListName(const std::string& mainPath);
  // The base name of a listed part path (after the last '\' or '/'), empty when unusable.
  static std::string PartBaseName(const std::string& line);
  // Splits list text into lines with CR and LF stripped from their ends; stops at a line longer
  // than kMaxListLine (an error: later parts then have no name).
  static std::vector<std::string> SplitListLines(const std::string& text, size_t maxLines);

  // Whether every part listed for the image exists beside the main file as a regular file
  // reached by no symbolic link. Reads the list again.
  bool CheckComplete();

 private:
  int OpenInFolder(const std::string& name, bool follow) const;
  std::unique_ptr<nvk::platform::IDiskReader> Wrap(int fd, ImageFileRole role, uint32_t part) const;
  bool ReadList(std::vector<std::string>* lines);

  std::string m_mainPath;
  ImageReaderWrap m_wrap;
  int m_dirFd = -1;
  std::unique_ptr<nvk::platform::IDiskReader> m_main;
  std::unique_ptr<nvk::platform::IDiskReader> m_part;
  int32_t m_openPart = -1;
  uint64_t m_partSize = 0;
  uint32_t m_sectorSize = 512;
  uint32_t m_method = 0;
  uint32_t m_partCount = 0;
  uint32_t m_blockCount = 0;
  std::vector<uint32_t> m_partBlocks;
  std::vector<uint64_t> m_partFirstBlock;  // K + 1 entries: first block of each part, then the end
  std::vector<uint32_t> m_table;
  std::vector<std::string> m_partNames;    // base names from the list, read once at open
};

}  // namespace nvk::storage

class CImageFileDeviceWithDecompress : public IStorageDevice {
 public:
  explicit CImageFileDeviceWithDecompress(const char* path);
  CImageFileDeviceWithDecompress(const char* path, nvk::storage::ImageReaderWrap wrap);
  ~CImageFileDeviceWithDecompress() override;

  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override;
  BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                             CZeroFillReport* report) override;
  void GetKnownUnreadable(int64_t first, int64_t count, CZeroFillReport* out) override;
  uint64_t GetTotalSectors() override { return m_u64TotalSectors; }
  uint32_t GetSectorSize() override;
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
  IStorageDevice* GetParentDevice() override { return nullptr; }

  // Non-zero when the main file exists, its part list opens and every listed part is present.
  BOOL IsImageComplete();

 private:
  struct HeldBlock {
    int64_t block = -1;
    uint32_t bytes = 0;  // decompressed bytes kept; the rest of the block reads as zeros
    uint64_t stamp = 0;
    std::vector<uint8_t> data;
  };
  // Block i, held; null when its bytes cannot be had.
  const HeldBlock* LoadBlock(uint32_t block);
  bool IsHeld(uint32_t block) const;
  // Block i's bytes into out (256 sectors of room); *produced tells how many it gave (fewer
  // only for the image's last block). False when its bytes cannot be had.
  bool DecodeTo(uint32_t block, uint8_t* out, uint32_t* produced);
  // The longest compressed block the device reads; a longer one is unreadable.
  uint64_t CompressedBound() const;

  CLock m_lock;
  std::unique_ptr<nvk::storage::CImageFile> m_pReader;
  IDecompressor* m_pDecompressor = nullptr;
  uint64_t m_u64TotalSectors = 0;
  std::string m_path;
  uint32_t m_nParts = 0;
  std::vector<uint32_t> m_partBlocks;
  bool m_usable = false;
  std::vector<uint8_t> m_compressed;  // reused for every block's compressed bytes
  HeldBlock m_held[2];
  uint64_t m_clock = 0;
};
