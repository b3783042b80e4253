/*
 * Reads sectors of a disk or image file through a reader object and delivers what can be read,
 * with zeros in place of the rest. A request runs under m_lock from ReadSectorsWithReport to
 * ReadSegment for each run between known bad sectors, then to ReadOrNotReady, and to Narrow when a
 * run stays damaged. Failed sectors are collected in m_badSectors, which later reads and
 * GetKnownUnreadable consult. The reader, byte size and sector count must be set before
 * IsDynamicDisk is called, because it reads through the device itself. Identity texts come from
 * sysfs and stay empty for image files.
 */
#include "storage/DiskDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/ByteReader.h"
#include "platform/Log.h"
#include "storage/PartitionTable.h"

namespace {

// Also the largest piece Narrow reads at once. A failed run of 8192 sectors of 512 bytes (4 MiB)
// is halved twice before its first read here, at 1 MiB.
constexpr size_t kScratchBytes = 1 << 20;
// The largest request, as the byte count of one read must fit 32 bits.
constexpr uint64_t kMaxRequestBytes = 0x100000000ull;
// Media errors: the whole request is tried this many times before it is narrowed.
constexpr int kWholeReadAttempts = 2;
// Reopens allowed within one ReadOrNotReady call, which makes four reads at most.
constexpr int kNotReadyRetries = 3;

// Sizes that are zero or no multiple of 512 become 512, so divisions by the sector size never meet
// zero.
uint32_t NormaliseSectorSize(uint32_t size) {
  return (size == 0 || size % 512 != 0) ? 512 : size;
}

}  // namespace

// A number beyond the list leaves m_path empty; Open then logs that and fails, and the object
// stays as a closed disk.
CDiskDevice::CDiskDevice(uint32_t diskNumber)
    : m_nDiskNumber(diskNumber), m_nRequestedSectorSize(0), m_bByPath(true) {
  if (diskNumber < kMaxDisks) {
    const auto list = nvk::platform::GetDiskList();
    if (diskNumber < list.size()) {
      m_path = list[diskNumber].path;
      m_nRequestedSectorSize = list[diskNumber].sectorSize;
      if (!list[diskNumber].isImage) m_listName = list[diskNumber].name;
    }
  }
  Open();
}

// A number out of range becomes UINT32_MAX, which Open takes as "no number", so the entry is still
// opened by its path.
CDiskDevice::CDiskDevice(const nvk::platform::DiskListEntry& entry, uint32_t diskNumber)
    : m_nDiskNumber(diskNumber < kMaxDisks ? diskNumber : UINT32_MAX), m_path(entry.path),
      m_nRequestedSectorSize(entry.sectorSize), m_bByPath(true) {
  if (!entry.isImage) m_listName = entry.name;
  Open();
}

// "/dev/sda" gives the list name "sda"; a deeper path such as "/dev/mapper/x" or an image file
// gives none, and GetDiskInfo then fails.
CDiskDevice::CDiskDevice(const std::string& path, uint32_t sectorSize)
    : m_nDiskNumber(UINT32_MAX), m_path(path), m_nRequestedSectorSize(sectorSize),
      m_bByPath(true) {
  // A block device named by its /dev path has its identity under /sys/block.
  if (path.rfind("/dev/", 0) == 0 && path.find('/', 5) == std::string::npos)
    m_listName = path.substr(5);
  Open();
}

CDiskDevice::CDiskDevice(std::unique_ptr<nvk::platform::IDiskReader> reader, uint64_t sizeBytes,
                         uint32_t sectorSize)
    : m_reader(std::move(reader)), m_nDiskNumber(UINT32_MAX),
      m_nRequestedSectorSize(sectorSize) {
  m_u64SizeBytes = sizeBytes;
  m_nSectorSize = NormaliseSectorSize(sectorSize);
  // Rounds up so that a partial last sector counts: 1000 bytes in sectors of 512 make 2.
  m_u64TotalSectors = (sizeBytes + m_nSectorSize - 1) / m_nSectorSize;
  if (IsOpen()) m_bDynamic = IsDynamicDisk(this, m_u64TotalSectors, m_nSectorSize);
}

CDiskDevice::~CDiskDevice() {
  Close();
  std::free(m_pScratch);
}

BOOL CDiskDevice::IsOpen() const { return m_reader && m_reader->IsOpen(); }

int32_t CDiskDevice::GetDiskNumber() const {
  return m_nDiskNumber <= kMaxDisks ? static_cast<int32_t>(m_nDiskNumber) : -1;
}

// For a disk known by path this makes a new reader; a reader handed in by the caller can only be
// reopened, as there is no path to make another from.
BOOL CDiskDevice::Open() {
  if (!m_bByPath) return m_reader && m_reader->Reopen();
  if (m_nDiskNumber != UINT32_MAX && m_nDiskNumber >= kMaxDisks) return 0;
  Close();
  if (m_path.empty()) {
    LogError("disk %u: not in the disk list", m_nDiskNumber);
    return 0;
  }
  std::string error;
  auto reader = nvk::platform::CFileDiskReader::OpenPath(m_path, &error);
  if (!reader) {
    LogError("disk open failed: %s", error.c_str());
    return 0;
  }
  // A borrowed view of the reader that m_reader owns from here on, kept for its descriptors.
  m_fileReader = reader.get();
  m_u64SizeBytes = reader->SizeBytes();
  // A block device states its own sector size; for an image file only the caller's value is
  // available.
  const uint32_t size = reader->IsBlockDevice() ? reader->LogicalSectorSize()
                                                : m_nRequestedSectorSize;
  m_reader = std::move(reader);
  // Capacity and sector size are worked out once and kept across reopens.
  if (m_u64TotalSectors == 0) {
    m_nSectorSize = NormaliseSectorSize(size);
    m_u64TotalSectors = (m_u64SizeBytes + m_nSectorSize - 1) / m_nSectorSize;
  }
  // Reads sectors through this object, so it has to come after the reader and the sizes are in
  // place.
  m_bDynamic = IsDynamicDisk(this, m_u64TotalSectors, m_nSectorSize);
  return 1;
}

// The reader is closed but kept, because ReadOrNotReady and Open may call Reopen on it.
BOOL CDiskDevice::Close() {
  if (m_reader) m_reader->Close();
  return 1;
}

uint64_t CDiskDevice::GetTotalSectors() { return m_u64TotalSectors; }

uint32_t CDiskDevice::GetSectorSize() {
  // A disk that never opened has no known sector size.
  return m_nSectorSize;
}

BOOL CDiskDevice::GetGeometry(DiskGeometry* out) {
  if (!IsOpen() || !out) return 0;
  out->TracksPerCylinder = 255;
  out->SectorsPerTrack = 63;
  out->BytesPerSector = m_nSectorSize;
  out->MediaType = 12;  // fixed media
  // Cylinders of 255 x 63 = 16065 sectors, the incomplete last one dropped: 1000000 sectors give
  // 62.
  out->Cylinders = static_cast<int64_t>(m_u64TotalSectors / (255 * 63));
  return 1;
}

BOOL CDiskDevice::QueryIoctlBuffer(void** out, uint32_t) {
  if (out) *out = nullptr;
  return 0;
}

// Drops leading spaces and cuts the text inside its first run of spaces, keeping one of them: "AB
// CD" becomes "AB ".
std::string TrimDeviceText(const std::string& text) {
  size_t cut = text.size();
  for (size_t i = text.size(); i-- > 1;) {
    // Scanning from the back, the last assignment is the earliest pair of spaces, and that one
    // decides the cut.
    if (text[i] == ' ' && text[i - 1] == ' ') cut = i;
  }
  size_t start = 0;
  while (start < cut && text[start] == ' ') ++start;
  return text.substr(start, cut - start);
}

namespace {

// Keeps at most 259 bytes, which leaves room for the terminator.
void CopyField(char (&field)[260], const std::string& text) {
  const std::string t = TrimDeviceText(text);
  const size_t n = std::min<size_t>(t.size(), sizeof(field) - 1);
  std::memcpy(field, t.data(), n);
  field[n] = '\0';
}

const char* BusName(uint32_t busType) {
  switch (busType) {
    case 1: return "SCSI Disk Device";
    case 2: return "ATAPI Bus";
    case 3: return "ATA Bus";
    case 4: return "1394 Disk Device";
    case 5: return "SSA Disk Device";
    case 6: return "FIBER Disk Device";
    case 7: return "USB Device";
    case 8: return "RAID Disk Device";
    default: return "";
  }
}

}  // namespace

// The structure is zeroed before the first lookup, so a failure after that leaves empty texts and
// no remains of an earlier call.
BOOL CDiskDevice::GetDiskInfo(DiskInfo* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof(*out));
  if (m_listName.empty()) return 0;
  nvk::platform::SysfsDiskIdentity id;
  if (!nvk::platform::ReadSysfsDiskIdentity("/sys/block", m_listName, "/run/udev/data", &id))
    return 0;
  out->busType = id.busType;
  CopyField(out->busName, BusName(id.busType));
  CopyField(out->vendor, id.vendor);
  CopyField(out->product, id.model);
  CopyField(out->revision, id.revision);
  CopyField(out->serialNumber, id.serial);
  return 1;
}

// --- reading ---

BOOL CDiskDevice::ReadSectors(void* buffer, int64_t first, int64_t count) {
  return ReadSectorsWithReport(buffer, first, count, nullptr);
}

// Answers from the recorded ranges without I/O and without m_lock, so it need not wait for a slow
// read to finish. An invalid or empty range gives an empty report.
void CDiskDevice::GetKnownUnreadable(int64_t first, int64_t count, CZeroFillReport* out) {
  if (!out) return;
  out->Clear();
  int64_t end;
  if (first < 0 || count <= 0 || __builtin_add_overflow(first, count, &end)) return;
  m_badSectors.Query(first, end, out);
}

// Meant for log lines only; 0 stands for no open descriptor.
unsigned CDiskDevice::DescriptorForLog() const {
  if (!m_fileReader || !m_reader || !m_reader->IsOpen()) return 0;
  const auto fds = m_fileReader->Descriptors();
  return fds.empty() ? 0 : static_cast<unsigned>(fds[0]);
}

// Reads [first, first + count) of the medium, handling a drive that is not ready by reopening
// it. A partial last sector of an image file reads as its bytes followed by zeros.
CDiskDevice::ReadStatus CDiskDevice::ReadOrNotReady(uint8_t* buffer, int64_t first, int64_t count,
                                                    bool direct, bool* notReady) {
  *notReady = false;
  const size_t bytes = static_cast<size_t>(count) * m_nSectorSize;
  const uint64_t offset = static_cast<uint64_t>(first) * m_nSectorSize;
  // The bytes that exist from offset on. In a 1000-byte image, sector 1 starts at 512 and has 488
  // of its 512 bytes; a read that returns those is complete, and the last 24 are zeroed.
  const uint64_t available =
      offset >= m_u64SizeBytes ? 0 : std::min<uint64_t>(bytes, m_u64SizeBytes - offset);
  for (;;) {
    int err = 0;
    size_t got = 0;
    if (m_reader && m_reader->IsOpen()) {
      got = nvk::platform::ReadFully(*m_reader, buffer, bytes, offset, &err, direct);
    } else {
      err = ENXIO;
    }
    // Success, damage and an exhausted retry count all leave through here, and each resets the
    // counter so that the next call has its full number of retries.
    if (!nvk::platform::IsNotReadyError(err) || m_nNotReadyRetries >= kNotReadyRetries) {
      m_nNotReadyRetries = 0;
      if (nvk::platform::IsNotReadyError(err)) {
        *notReady = true;
        return ReadStatus::NotReady;
      }
      // A read that stops short of the existing bytes counts as damage even without an error code.
      if (err == 0 && got >= available) {
        std::memset(buffer + got, 0, bytes - got);
        return ReadStatus::Ok;
      }
      return ReadStatus::Damaged;
    }
    ++m_nNotReadyRetries;
    LogError("--------------Hkw:Disk Device 0x%x not ready ,we will try to read again",
             DescriptorForLog());
    // Close before reopening: a dropped descriptor would leak with every retry.
    if (m_reader) {
      m_reader->Close();
      m_reader->Reopen();
    }
    LogError("--------------Hkw:Disk Device handle = 0x%x", DescriptorForLog());
  }
}

// Only damage is worth a second whole read: ReadOrNotReady has already used its own retries when
// it reports a drive as not ready. Narrow runs after both attempts failed.
CDiskDevice::ReadStatus CDiskDevice::ReadSegment(uint8_t* buffer, int64_t first, int64_t count,
                                                 CZeroFillReport* zeroed) {
  bool notReady = false;
  for (int attempt = 0; attempt < kWholeReadAttempts; ++attempt) {
    const ReadStatus st = ReadOrNotReady(buffer, first, count, false, &notReady);
    if (st != ReadStatus::Damaged) return st;
  }
  return Narrow(buffer, first, count, zeroed);
}

// The run [first, first + count) failed as a whole: halve it down to single sectors, so that
// every readable sector is delivered and only the sectors that fail on their own are zeroed.
// Reads go past the page cache where the medium has one.
CDiskDevice::ReadStatus CDiskDevice::Narrow(uint8_t* buffer, int64_t first, int64_t count,
                                            CZeroFillReport* zeroed) {
  // Ends the recursion. The sector has already failed in a read made by the caller, so it is
  // zeroed and reported without another one.
  if (count == 1) {
    std::memset(buffer, 0, m_nSectorSize);
    zeroed->Add(first, first + 1);
    return ReadStatus::Damaged;
  }
  // Allocated at the first damage and kept until the destructor. All levels of the recursion share
  // it, which works because a good half is copied out before the next read and a failed one is
  // never used.
  if (!m_pScratch) {
    m_pScratch = static_cast<uint8_t*>(std::aligned_alloc(nvk::platform::kDirectAlignment,
                                                          kScratchBytes));
    if (!m_pScratch) throw std::bad_alloc();
  }
  // Stays Ok when both halves read well after all; then nothing was zeroed and the run counts as
  // undamaged.
  ReadStatus result = ReadStatus::Ok;
  // An odd count puts the extra sector in the second half: 5 sectors from 100 become 2 from 100
  // and 3 from 102.
  const int64_t halves[2][2] = {{first, count / 2}, {first + count / 2, count - count / 2}};
  for (const auto& h : halves) {
    uint8_t* out = buffer + static_cast<size_t>(h[0] - first) * m_nSectorSize;
    const size_t bytes = static_cast<size_t>(h[1]) * m_nSectorSize;
    ReadStatus st = ReadStatus::Damaged;
    // A half larger than the scratch buffer is split further without a read of its own.
    if (bytes <= kScratchBytes) {
      bool notReady = false;
      st = ReadOrNotReady(m_pScratch, h[0], h[1], true, &notReady);
      // Gives up the whole run at once, since halving cannot help a drive that does not answer.
      // readRun then zeroes the buffer.
      if (st == ReadStatus::NotReady) return st;
      if (st == ReadStatus::Ok) std::memcpy(out, m_pScratch, bytes);
    }
    if (st == ReadStatus::Damaged) {
      st = Narrow(out, h[0], h[1], zeroed);
      if (st == ReadStatus::NotReady) return st;
    }
    if (st == ReadStatus::Damaged) result = ReadStatus::Damaged;
  }
  return result;
}

// Invalid parameters leave the buffer untouched; other failures leave zeros wherever no data was
// delivered. With skipping on, damaged sectors do not fail the call, so the report is what tells
// their zeros from data.
BOOL CDiskDevice::ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                                        CZeroFillReport* report) {
  CAutoLock lock(&m_lock);
  if (report) report->Clear();
  const uint32_t size = m_nSectorSize;
  int64_t end;
  // The negative test comes before the cast to unsigned. With 512-byte sectors the limit is
  // 8388608, so 8388607 is the largest count accepted.
  if (first < 0 || count < 0 || __builtin_add_overflow(first, count, &end) ||
      static_cast<uint64_t>(count) >= kMaxRequestBytes / (size ? size : 512)) {
    ReleaseTrace("-----------------Hkw:Read sector parameter error = %lld---------------",
                 static_cast<long long>(count));
    return 0;
  }
  if (count == 0) return 1;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const size_t bytes = static_cast<size_t>(count) * size;
  if (!IsOpen()) {
    std::memset(out, 0, bytes);
    return 0;
  }
  // Capped so that the sector count cannot turn negative in the signed comparisons below.
  const int64_t total = static_cast<int64_t>(std::min<uint64_t>(m_u64TotalSectors, INT64_MAX));
  const int64_t readEnd = std::min(end, total);
  BOOL ok = 1;
  if (end > readEnd) {
    // Past the last sector: nothing is there to read, which is no damage.
    const int64_t from = std::max(first, readEnd);
    // With 100 sectors, a request for 5 from 98 zeroes the last 3 and still reads 98 and 99, but
    // the call returns 0. The missing sectors are not put in the report.
    std::memset(out + static_cast<size_t>(from - first) * size, 0,
                static_cast<size_t>(end - from) * size);
    ok = 0;
  }
  if (first >= readEnd) return 0;

  const bool skip = nvk::storage::GetSkipUnreadableSectors();
  // With skipping on, sectors already known unreadable are zeros without I/O.
  CZeroFillReport known;
  // Without skipping, known stays empty, so the loop below does nothing and the whole range is
  // tried again on the medium.
  if (skip) m_badSectors.Query(first, readEnd, &known);
  CZeroFillReport zeroed;
  bool damaged = false;
  int64_t s = first;
  // Returns false only when the drive is not ready, which ends the request. Damage returns true so
  // that the runs behind it are still read.
  auto readRun = [&](int64_t a, int64_t b) -> bool {
    uint8_t* p = out + static_cast<size_t>(a - first) * size;
    CZeroFillReport failed;
    const ReadStatus st = ReadSegment(p, a, b - a, &failed);
    if (st == ReadStatus::NotReady) {
      // Clears runs already read too, and the report stays empty. The read-ahead cache takes a
      // failure with an empty report as a failure of everything it asked for.
      std::memset(out, 0, bytes);
      return false;
    }
    for (const SectorRange& r : failed.Ranges()) {
      zeroed.Add(r.first, r.end);
      // Recorded even when skipping is off, for GetKnownUnreadable and later reads. A range
      // already recorded in full is not logged again.
      if (m_badSectors.AddBadRange(r.first, r.end))
        LogError("unreadable sectors %lld to %lld of %s", static_cast<long long>(r.first),
                 static_cast<long long>(r.end - 1), m_path.c_str());
    }
    if (st == ReadStatus::Damaged) damaged = true;
    return true;
  };
  // s is the first sector not yet filled, so the ranges must come in ascending order. For 10 to 19
  // with 12 and 13 known bad, this reads 10 to 11, zeroes 12 and 13, and leaves 14 to 19 for the
  // read after the loop.
  for (const SectorRange& r : known.Ranges()) {
    if (s < r.first && !readRun(s, r.first)) return 0;
    std::memset(out + static_cast<size_t>(r.first - first) * size, 0,
                static_cast<size_t>(r.end - r.first) * size);
    zeroed.Add(r.first, r.end);
    s = r.end;
  }
  if (s < readEnd && !readRun(s, readEnd)) return 0;
  if (report) *report = zeroed;
  if (damaged && !skip) {
    ReleaseTrace("ReadSector find bad sector , not ignored\n");
    return 0;
  }
  return ok;
}

// --- dynamic disks ---

namespace {

// Compares as far as ascii goes, so an entry whose name continues after it matches as well.
bool NameIs(const nvk::ByteReader& entry, const char* ascii) {
  // GPT names are UTF-16LE at entry byte 56, 36 code units at most.
  size_t i = 0;
  for (; ascii[i]; ++i) {
    if (i >= 36) return false;
    const char16_t c = static_cast<char16_t>(entry.U16(56 + 2 * i));
    if (c != static_cast<char16_t>(static_cast<unsigned char>(ascii[i]))) return false;
  }
  return true;
}

}  // namespace

// Looks for a type 0x42 entry along the chain of MBR partition tables first, then for the two LDM
// partitions of a GPT disk. The minimum of 7 sectors covers sector 6, which is read below.
BOOL IsDynamicDisk(IStorageDevice* disk, uint64_t totalSectors, uint32_t sectorSize) {
  if (!disk || sectorSize == 0 || totalSectors < 7) return 0;
  // The lower bound keeps the table offsets and four GPT entries inside the buffer; the upper one
  // limits its allocation.
  if (sectorSize < 512 || sectorSize > 65536) return 0;
  std::vector<uint8_t> sector(sectorSize);
  constexpr int kMaxTables = 256;

  bool found42 = false;
  std::set<uint64_t> visited;
  uint64_t next = 0, base = 0;
  bool baseSet = false;
  for (int tables = 0; tables < kMaxTables; ++tables) {
    // A link past the end or back to a table already seen ends the walk, and so does a failed
    // read; the GPT test still follows.
    if (next >= totalSectors || !visited.insert(next).second) break;
    if (!disk->ReadSectors(sector.data(), static_cast<int64_t>(next), 1)) break;
    bool extended = false;
    uint64_t following = 0;
    const nvk::ByteReader mbr(sector.data(), sector.size());
    for (int i = 0; i < 4; ++i) {
      const uint8_t* e = sector.data() + 446 + 16 * i;
      const uint8_t type = e[4];
      if (type == 0x42) {
        found42 = true;
        break;
      }
      if ((type == 0x05 || type == 0x0F || type == 0x85) && !extended) {
        const uint32_t start = mbr.U32(446 + 16 * i + 8);
        // The first link is absolute because base is still 0; later ones count from the first
        // extended partition. A start of 2048 in sector 0 leads to 2048, and a start of 1000 found
        // there leads to 3048.
        following = base + start;
        if (!baseSet) {
          base = start;
          baseSet = true;
        }
        extended = true;
      }
    }
    if (found42 || !extended) break;
    next = following;
  }
  if (found42) return 1;
  // Only whether sector 6 can be read matters; the next read overwrites its contents.
  if (!disk->ReadSectors(sector.data(), 6, 1)) return 0;
  // Read again because the walk and the read before this one reused the buffer.
  if (!disk->ReadSectors(sector.data(), 0, 1)) return 0;
  // A GPT disk whose sector 0 was wiped still holds its LDM entries behind headers that check.
  if (sector[446 + 4] != 0xEE && !IsGptDisk(disk)) return 0;
  if (!disk->ReadSectors(sector.data(), 2, 1)) return 0;
  bool metadata = false, data = false;
  const nvk::ByteReader entries(sector.data(), sector.size());
  // Four entries of 128 bytes fill 512 bytes, the smallest sector accepted, so one sector is
  // enough at any size. The two names may stand in any of the four, in either order.
  for (int i = 0; i < 4; ++i) {
    const nvk::ByteReader e = entries.Sub(128 * i, 128);
    if (NameIs(e, "LDM metadata partition")) metadata = true;
    if (NameIs(e, "LDM data partition")) data = true;
  }
  return metadata && data;
}
