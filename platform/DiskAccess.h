// Read-only access to disks and disk images: the disk list, the descriptor reads and the small
// read interface (the seam) through which the disk device reads, so that tests can put faults
// between the device and the medium.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nvk::platform {

// The reads a disk device makes. Results are the byte count read (0 at end of file) or -errno.
class IDiskReader {
 public:
  virtual ~IDiskReader() = default;
  // One positioned read.
  virtual int64_t ReadAt(void* buffer, size_t bytes, uint64_t offset) = 0;
  // One positioned read past the page cache where the medium has one (block devices), so that
  // an unreadable sector does not fail the readable sectors of its page. buffer must be
  // aligned to kDirectAlignment; bytes and offset to the logical sector size.
  virtual int64_t ReadAtDirect(void* buffer, size_t bytes, uint64_t offset) = 0;
  // Closes the medium and opens it again (the way out of a drive that was not ready).
  virtual bool Reopen() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
};

constexpr size_t kDirectAlignment = 4096;

// A disk or image file opened O_RDONLY | O_CLOEXEC. The first open is non-blocking so that a
// FIFO cannot hang it; anything that is neither a block device nor a regular file is refused.
class CFileDiskReader : public IDiskReader {
 public:
  // nullptr with a message in *error when the path cannot be opened or is no disk.
  static std::unique_ptr<CFileDiskReader> OpenPath(const std::string& path, std::string* error);
  ~CFileDiskReader() override;

  int64_t ReadAt(void* buffer, size_t bytes, uint64_t offset) override;
  int64_t ReadAtDirect(void* buffer, size_t bytes, uint64_t offset) override;
  bool Reopen() override;
  void Close() override;
  bool IsOpen() const override { return m_fd >= 0; }

  const std::string& Path() const { return m_path; }
  bool IsBlockDevice() const { return m_isBlock; }
  // Size in bytes (BLKGETSIZE64, or the file size), as found at the last open.
  uint64_t SizeBytes() const { return m_sizeBytes; }
  // Logical sector size (BLKSSZGET); 0 for a regular file.
  uint32_t LogicalSectorSize() const { return m_logicalSector; }
  // The open descriptors, for checks that they are read-only.
  std::vector<int> Descriptors() const;

 private:
  explicit CFileDiskReader(std::string path) : m_path(std::move(path)) {}
  bool OpenInternal(std::string* error);

  std::string m_path;
  int m_fd = -1;
  int m_directFd = -1;     // O_DIRECT descriptor, opened on first use for block devices
  bool m_directTried = false;
  bool m_isBlock = false;
  uint64_t m_sizeBytes = 0;
  uint32_t m_logicalSector = 0;
};

// Reads bytes at offset, repeating after EINTR and short reads, stopping at end of file.
// Returns the bytes read; *err is 0, or the errno of the read that failed.
size_t ReadFully(IDiskReader& reader, void* buffer, size_t bytes, uint64_t offset, int* err,
                 bool direct);

// ENOMEDIUM, ENODEV, ENXIO: the drive is not there right now (as opposed to a media error).
bool IsNotReadyError(int err);

// Memory for large read buffers (the read-ahead blocks): anonymous pages that the kernel may
// back with huge pages, so that filling a fresh 4 MiB buffer costs a few page faults rather than
// a thousand. Null when the memory cannot be had. Free with the same size.
void* AllocateLargeBuffer(size_t bytes);
void FreeLargeBuffer(void* buffer, size_t bytes);

// One disk of the disk list.
struct DiskListEntry {
  std::string path;
  std::string name;         // the /sys/block name, or the image path
  uint32_t sectorSize = 0;  // the sector size an image entry gives; 0 = ask the device
  bool isImage = false;
};

// The environment setting that replaces the disk list by image files.
constexpr const char* kDiskImagesVariable = "NVK_DISK_IMAGES";

// The disk list: the image files of NVK_DISK_IMAGES when it is set, else the whole disks of
// /sys/block. Disk N is entry N.
std::vector<DiskListEntry> GetDiskList();
// "path[:sectorsize],path[:sectorsize],..."; a size other than a multiple of 512 up to 4096
// becomes 512. Empty entries are skipped.
std::vector<DiskListEntry> ParseDiskImageList(const std::string& text);
// Why images of the list cannot serve as disks, one text an image that cannot ("<path>: <reason>"):
// it cannot be opened for reading (the system's reason), is a folder or some other kind of file,
// is empty or holds less than one sector. Such an image is left off the location screen; these
// texts tell the user at start why.
std::vector<std::string> DiskImageProblems(const std::vector<DiskListEntry>& images);
// The whole disks below sysBlockDir, sorted by name: no partitions, ram, zram or optical
// drives, and loop devices only while they have a backing file. Paths are devDir + "/" + name.
std::vector<DiskListEntry> ListSysBlockDisks(const std::string& sysBlockDir,
                                             const std::string& devDir);

// Identity of a disk as sysfs and the udev database tell it.
struct SysfsDiskIdentity {
  uint32_t busType = 0;  // 7 USB, 3 ATA, 1 SCSI, 0 other
  std::string vendor;
  std::string model;
  std::string revision;
  std::string serial;
  // /sys/block/<name>/removable: the medium can be taken out (card readers, some USB sticks).
  bool removable = false;
};
// For /sys/block/<name> below sysBlockDir; udevDataDir is /run/udev/data. False when the disk
// is not there.
bool ReadSysfsDiskIdentity(const std::string& sysBlockDir, const std::string& name,
                           const std::string& udevDataDir, SysfsDiskIdentity* out);

}  // namespace nvk::platform
