/*
 * Finds the disks or image files to work on and reads them through read-only descriptors.
 * GetDiskList chooses between the images named in the environment and the whole disks of sysfs,
 * and DiskImageProblems explains which images are unusable. CFileDiskReader does single positioned
 * reads, reporting failures as -errno, and ReadFully repeats them until the request is met, the
 * file ends or an error stops it. ReadSysfsDiskIdentity gathers vendor, model, serial and bus
 * separately, without opening the disk itself.
 */
#include "platform/DiskAccess.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/Log.h"

namespace nvk::platform {

namespace fs = std::filesystem;

// --- CFileDiskReader ---

std::unique_ptr<CFileDiskReader> CFileDiskReader::OpenPath(const std::string& path,
                                                           std::string* error) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<CFileDiskReader> reader(new CFileDiskReader(path));
  // Takes the message when the caller passes no error string, so that OpenInternal can write to
  // its argument unconditionally.
  std::string ignored;
  if (!reader->OpenInternal(error ? error : &ignored)) return nullptr;
  return reader;
}

CFileDiskReader::~CFileDiskReader() { Close(); }

// Members are set only after the last check that can refuse the file, so a failed open leaves the
// reader closed. An earlier m_fd is overwritten, not closed, which is why Reopen calls Close
// first.
bool CFileDiskReader::OpenInternal(std::string* error) {
  // Non-blocking first: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = m_path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error = m_path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
    *error = m_path + ": neither a block device nor a regular file";
    ::close(fd);
    return false;
  }
  // Reads of disks and files never block in the FIFO sense; plain blocking reads from here on.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  m_isBlock = S_ISBLK(st.st_mode);
  if (m_isBlock) {
    uint64_t size = 0;
    int logical = 0;
    // A failed size query does not refuse the device; it is kept with size 0. An unknown sector
    // size becomes 512.
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
    if (::ioctl(fd, BLKSSZGET, &logical) != 0 || logical <= 0) logical = 512;
    m_sizeBytes = size;
    m_logicalSector = static_cast<uint32_t>(logical);
  } else {
    m_sizeBytes = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    m_logicalSector = 0;
  }
  m_fd = fd;
  return true;
}

// pread takes its own offset, so reads do not depend on a shared file position. Offsets above
// INT64_MAX are refused because they would turn negative as off_t.
int64_t CFileDiskReader::ReadAt(void* buffer, size_t bytes, uint64_t offset) {
  if (m_fd < 0) return -ENXIO;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return -EINVAL;
  const ssize_t n = ::pread(m_fd, buffer, bytes, static_cast<off_t>(offset));
  return n < 0 ? -errno : n;
}

int64_t CFileDiskReader::ReadAtDirect(void* buffer, size_t bytes, uint64_t offset) {
  if (m_fd < 0) return -ENXIO;
  if (!m_isBlock) return ReadAt(buffer, bytes, offset);
  // The direct descriptor is tried once per open. If that fails, m_directFd stays -1 and later
  // calls go straight to ReadAt, until Close resets the flag.
  if (!m_directTried) {
    m_directTried = true;
    m_directFd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  }
  // O_DIRECT generally needs aligned memory, length and offset. With 512-byte sectors, an offset
  // of 1000 leaves 488 over, so that read goes through the page cache instead.
  const bool aligned = reinterpret_cast<uintptr_t>(buffer) % kDirectAlignment == 0 &&
                       m_logicalSector > 0 && bytes % m_logicalSector == 0 &&
                       offset % m_logicalSector == 0;
  if (m_directFd < 0 || !aligned || offset > static_cast<uint64_t>(INT64_MAX))
    return ReadAt(buffer, bytes, offset);
  const ssize_t n = ::pread(m_directFd, buffer, bytes, static_cast<off_t>(offset));
  // A device may still refuse the direct read with EINVAL, for instance when it wants a stricter
  // alignment; the buffered read then takes over. Other errors are passed on, so a bad sector is
  // reported as such.
  if (n < 0 && errno == EINVAL) return ReadAt(buffer, bytes, offset);
  return n < 0 ? -errno : n;
}

// Type, size and sector size are found afresh, as the medium may have changed. After a failure the
// reader stays closed and its reads return -ENXIO.
bool CFileDiskReader::Reopen() {
  Close();
  std::string error;
  if (!OpenInternal(&error)) {
    LogError("reopen failed: %s", error.c_str());
    return false;
  }
  return true;
}

// May be called repeatedly: the descriptors are set to -1 once closed. The destructor relies on
// this after an explicit Close.
void CFileDiskReader::Close() {
  if (m_fd >= 0) ::close(m_fd);
  if (m_directFd >= 0) ::close(m_directFd);
  m_fd = -1;
  m_directFd = -1;
  m_directTried = false;
}

std::vector<int> CFileDiskReader::Descriptors() const {
  std::vector<int> fds;
  if (m_fd >= 0) fds.push_back(m_fd);
  if (m_directFd >= 0) fds.push_back(m_directFd);
  return fds;
}

// --- reading ---

size_t ReadFully(IDiskReader& reader, void* buffer, size_t bytes, uint64_t offset, int* err,
                 bool direct) {
  *err = 0;
  // Counts what has arrived and moves buffer and offset along with it: if 4096 of 8192 bytes come
  // back, the next call asks for 4096 more at offset + 4096.
  size_t done = 0;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  int interrupts = 0;
  while (done < bytes) {
    const int64_t n = direct ? reader.ReadAtDirect(p + done, bytes - done, offset + done)
                             : reader.ReadAt(p + done, bytes - done, offset + done);
    if (n < 0) {
      // A signal is no failure of the medium, but a source that only ever answers EINTR must
      // not hold the read forever.
      if (n == -EINTR && ++interrupts < 1000) continue;
      *err = static_cast<int>(-n);
      return done;
    }
    // The end of the file leaves *err at 0, so a caller must compare the returned count with bytes
    // to notice a short result.
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return done;
}

// ENXIO is also what a closed CFileDiskReader returns, so a failed Reopen still counts as not
// ready.
bool IsNotReadyError(int err) { return err == ENOMEDIUM || err == ENODEV || err == ENXIO; }

// --- large buffers ---

void* AllocateLargeBuffer(size_t bytes) {
  // mmap refuses a length of 0, so one byte is asked for. FreeLargeBuffer makes the same
  // substitution to unmap that page again.
  if (bytes == 0) bytes = 1;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not a null pointer; callers are promised null.
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without huge pages it still works
  return p;
}

void FreeLargeBuffer(void* buffer, size_t bytes) {
  if (buffer) ::munmap(buffer, bytes == 0 ? 1 : bytes);
}

// --- disk list ---

std::vector<DiskListEntry> ParseDiskImageList(const std::string& text) {
  std::vector<DiskListEntry> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) continue;
    DiskListEntry e;
    e.isImage = true;
    e.sectorSize = 512;
    // Only a last colon followed by nothing but digits starts a sector size. "/img/a:4096" gives
    // path "/img/a" with 4096, "/img/b:1000" gives "/img/b" with 512 because 1000 is no multiple
    // of 512, and "/img/c:d" stays whole as a path.
    const size_t colon = item.rfind(':');
    if (colon != std::string::npos && colon + 1 < item.size() &&
        item.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
      const std::string digits = item.substr(colon + 1);
      // More than six digits become 0, which the range check below turns down.
      const unsigned long size = digits.size() <= 6 ? std::strtoul(digits.c_str(), nullptr, 10) : 0;
      item.resize(colon);
      if (size >= 512 && size <= 4096 && size % 512 == 0) {
        e.sectorSize = static_cast<uint32_t>(size);
      } else {
        LogError("disk image %s: sector size %s taken as 512", item.c_str(), digits.c_str());
      }
    }
    // An entry such as ":512" has no path left once its size is cut off.
    if (item.empty()) continue;
    e.path = item;
    e.name = item;
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

std::string ReadFirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

// A folder that cannot be opened gives an empty list, not an error.
std::vector<DiskListEntry> ListSysBlockDisks(const std::string& sysBlockDir,
                                             const std::string& devDir) {
  std::vector<DiskListEntry> out;
  std::error_code ec;
  fs::directory_iterator it(sysBlockDir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const fs::path dir = it->path();
    if (name.empty() || name[0] == '.') continue;
    if (fs::exists(dir / "partition", ec)) continue;
    if (StartsWith(name, "ram") || StartsWith(name, "zram")) continue;
    if (StartsWith(name, "sr")) continue;
    // SCSI peripheral type 5 is a CD/DVD drive.
    if (ReadFirstLine(dir / "device" / "type") == "5") continue;
    // ReadFirstLine gives an empty string for a missing file too, so a loop device without this
    // attribute is also left out.
    if (StartsWith(name, "loop") && ReadFirstLine(dir / "loop" / "backing_file").empty())
      continue;
    DiskListEntry e;
    e.name = name;
    e.path = devDir + "/" + name;
    out.push_back(std::move(e));
  }
  // Directory order is unspecified, and a disk's number is its place in this list. The comparison
  // is plain text, so "sdaa" comes before "sdb" and "nvme10n1" before "nvme2n1".
  std::sort(out.begin(), out.end(),
            [](const DiskListEntry& a, const DiskListEntry& b) { return a.name < b.name; });
  return out;
}

// Each image gets at most one reason, from the first test that fails.
std::vector<std::string> DiskImageProblems(const std::vector<DiskListEntry>& images) {
  std::vector<std::string> problems;
  for (const DiskListEntry& image : images) {
    if (!image.isImage) continue;
    std::string reason;
    // Non-blocking: a FIFO named by mistake must not hold the start.
    const int fd = ::open(image.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0) {
      reason = std::string("cannot be opened: ") + std::strerror(errno);
    } else if (fstat(fd, &st) != 0) {
      reason = std::string("cannot be read: ") + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
      reason = "is a folder, not an image file";
    } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
      reason = "is neither an image file nor a disk";
    } else {
      // Seeking to the end gives the size of block devices as well, for which st_size does not.
      const off_t size = ::lseek(fd, 0, SEEK_END);
      const uint32_t sector = image.sectorSize != 0 ? image.sectorSize : 512;
      if (size < 0) reason = std::string("cannot be read: ") + std::strerror(errno);
      else if (size == 0) reason = "is empty (0 bytes)";
      else if (static_cast<uint64_t>(size) < sector)
        reason = "is smaller than one sector (" + std::to_string(size) + " bytes, sectors of " +
                 std::to_string(sector) + ")";
    }
    if (fd >= 0) ::close(fd);
    if (!reason.empty()) problems.push_back(image.path + ": " + reason);
  }
  return problems;
}

std::vector<DiskListEntry> GetDiskList() {
  // Once the variable is set it replaces the system's disks entirely, even if it yields no entry.
  if (const char* images = std::getenv(kDiskImagesVariable)) return ParseDiskImageList(images);
  return ListSysBlockDisks("/sys/block", "/dev");
}

// --- identity ---

namespace {

// Drops the newline that sysfs puts after a value, and any NULs at the end; padding spaces stay. A
// missing file gives an empty string.
std::string ReadSysText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  if (s.size() > 4096) s.resize(4096);
  return s;
}

// ID_SERIAL_SHORT (or ID_SERIAL) from the udev database entry of block device major:minor.
std::string UdevSerial(const std::string& udevDataDir, const std::string& devNumbers) {
  // The entry is named after the device numbers: 8:0 is looked up in the file "b8:0".
  std::ifstream in(fs::path(udevDataDir) / ("b" + devNumbers));
  std::string line, shortSerial, serial;
  while (in && std::getline(in, line)) {
    // 18 and 12 are the lengths of the two prefixes. The '=' in the second keeps it from matching
    // other keys that begin with ID_SERIAL.
    if (StartsWith(line, "E:ID_SERIAL_SHORT=")) shortSerial = line.substr(18);
    else if (StartsWith(line, "E:ID_SERIAL=")) serial = line.substr(12);
  }
  return shortSerial.empty() ? serial : shortSerial;
}

}  // namespace

bool ReadSysfsDiskIdentity(const std::string& sysBlockDir, const std::string& name,
                           const std::string& udevDataDir, SysfsDiskIdentity* out) {
  *out = SysfsDiskIdentity();
  // The name must be a single path component, or the lookup would leave sysBlockDir.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return false;
  const fs::path dir = fs::path(sysBlockDir) / name;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return false;
  out->vendor = ReadSysText(dir / "device" / "vendor");
  out->model = ReadSysText(dir / "device" / "model");
  out->revision = ReadSysText(dir / "device" / "rev");
  // SCSI disks show their revision as "rev", NVMe drives as "firmware_rev".
  if (out->revision.empty()) out->revision = ReadSysText(dir / "device" / "firmware_rev");
  out->serial = ReadSysText(dir / "device" / "serial");
  // The udev database is only asked when the device folder shows no serial.
  if (out->serial.empty()) {
    const std::string dev = ReadSysText(dir / "dev");
    if (!dev.empty()) out->serial = UdevSerial(udevDataDir, dev);
  }
  out->removable = ReadSysText(dir / "removable") == "1";
  // Entries of /sys/block are links into the device tree, and the resolved path names the buses
  // passed on the way. USB and ATA must be tested before SCSI, because their disks also hang below
  // a host: a path with "/usb1/" and "/host6/" is USB, 7. If resolving fails, the path is empty
  // and busType stays 0.
  const std::string resolved = fs::canonical(dir, ec).string();
  if (resolved.find("/usb") != std::string::npos) out->busType = 7;
  else if (resolved.find("/ata") != std::string::npos) out->busType = 3;
  else if (resolved.find("/host") != std::string::npos || resolved.find("/target") != std::string::npos)
    out->busType = 1;
  return true;
}

}  // namespace nvk::platform
