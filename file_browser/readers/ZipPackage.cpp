/*
 * Reads single entries out of a ZIP archive on disk, keeping its directory in memory. Open locates
 * the end record, loads the central directory into m_entries and leaves the descriptor open; Find
 * looks up a name there, and Read unpacks the entry with positioned reads on that descriptor. Find
 * returns a pointer into m_entries, so it must not be used after another Open.
 */
#include "file_browser/readers/ZipPackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/ByteReader.h"

namespace nvk::file_browser {

namespace {

constexpr size_t kEocdSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kInputChunk = 64 * 1024;

// Folds ASCII letters only; any other byte, such as those of a UTF-8 name, must match exactly.
bool NoCaseEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

ZipPackage::~ZipPackage() {
  if (m_fd >= 0) ::close(m_fd);
}

bool ZipPackage::ReadAt(uint64_t offset, void* buffer, size_t length) const {
  // Testing offset first keeps the subtraction from wrapping, and the sum offset + length, which
  // could overflow, is never formed.
  if (offset > m_size || length > m_size - offset) return false;
  size_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < length) {
    ssize_t got = ::pread(m_fd, out + done, length - done, off_t(offset + done));
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

bool ZipPackage::Open(const std::string& path) {
  if (m_fd >= 0) ::close(m_fd);
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular-file test below
  // then refuses it.
  m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  m_entries.clear();
  if (m_fd < 0) return false;
  struct stat st;
  // ParseDirectory relies on the minimum size: with fewer than 22 bytes its tail.size() -
  // kEocdSize would wrap.
  if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxFileSize ||
      uint64_t(st.st_size) < kEocdSize) {
    ::close(m_fd);
    m_fd = -1;
    return false;
  }
  m_size = uint64_t(st.st_size);
  if (!ParseDirectory()) {
    m_entries.clear();
    return false;
  }
  return true;
}

bool ZipPackage::ParseDirectory() {
  // The end record sits within the last 22 + 65,535 bytes (its comment is at most that long).
  const uint64_t tailLength = std::min<uint64_t>(m_size, kEocdSize + 0xFFFF);
  std::vector<uint8_t> tail(tailLength);
  if (!ReadAt(m_size - tailLength, tail.data(), tail.size())) return false;
  const ByteReader tailBytes(tail.data(), tail.size());
  // Searches backwards, so the record nearest the end is tried first; a signature whose fields do
  // not fit together is passed over. The decrement in the condition makes a 22-byte file try
  // exactly offset 0.
  for (size_t at = tail.size() - kEocdSize + 1; at-- > 0;) {
    const ByteReader e = tailBytes.Sub(at, kEocdSize);
    if (e.U32(0) != 0x06054B50) continue;
    const uint64_t eocdOffset = m_size - tailLength + at;
    const uint16_t diskNumber = e.U16(4), cdDisk = e.U16(6);
    const uint16_t countHere = e.U16(8), count = e.U16(10);
    const uint32_t cdSize = e.U32(12), cdOffset = e.U32(16);
    // One-disk archives only; the 64-bit form's markers are refused (a preview file of at most
    // 100 MiB never needs it).
    if (diskNumber != 0 || cdDisk != 0 || countHere != count || count == 0xFFFF || cdOffset == 0xFFFFFFFF) continue;
    if (uint64_t(cdOffset) + cdSize > eocdOffset) continue;
    // An entry takes at least 46 bytes, so ten need a cdSize of 460 or more. This bounds count by
    // the directory's real size before memory is reserved for it.
    if (uint64_t(count) * kCentralSize > cdSize) continue;
    std::vector<uint8_t> cd(cdSize);
    if (!ReadAt(cdOffset, cd.data(), cd.size())) return false;
    const ByteReader directory(cd.data(), cd.size());
    std::vector<ZipEntry> entries;
    entries.reserve(count);
    size_t p = 0;
    bool sound = true;
    for (uint32_t i = 0; i < count; ++i) {
      // p never passes cd.size(), because the lengths are checked below before it advances, so
      // this subtraction cannot wrap.
      if (cd.size() - p < kCentralSize || directory.U32(p) != 0x02014B50) {
        sound = false;
        break;
      }
      const ByteReader c = directory.Sub(p, cd.size() - p);
      const size_t nameLength = c.U16(28), extraLength = c.U16(30), commentLength = c.U16(32);
      if (cd.size() - p - kCentralSize < nameLength + extraLength + commentLength) {
        sound = false;
        break;
      }
      ZipEntry entry;
      entry.method = c.U16(10);
      entry.packedSize = c.U32(20);
      entry.size = c.U32(24);
      entry.localOffset = c.U32(42);
      entry.name.assign(reinterpret_cast<const char*>(c.Ptr(kCentralSize, nameLength)), nameLength);
      // Encrypted entries (flag bit 0) are not readable here.
      if (c.U16(8) & 1) entry.method = 0xFFFF;
      entries.push_back(std::move(entry));
      p += kCentralSize + nameLength + extraLength + commentLength;
    }
    if (!sound) continue;
    m_entries = std::move(entries);
    return true;
  }
  return false;
}

const ZipEntry* ZipPackage::Find(const std::string& name) const {
  for (const ZipEntry& e : m_entries) {
    if (e.name == name) return &e;
  }
  // Tried only after every exact comparison has failed, so names that differ just in case stay
  // distinct. Among duplicates the first in directory order wins.
  for (const ZipEntry& e : m_entries) {
    if (NoCaseEqual(e.name, name)) return &e;
  }
  return nullptr;
}

ZipRead ZipPackage::Read(const ZipEntry& entry, size_t cap, std::string& out) const {
  out.clear();
  // Encrypted entries also end here, since ParseDirectory gave them method 0xFFFF.
  if (m_fd < 0 || (entry.method != 0 && entry.method != 8)) return ZipRead::Missing;
  uint8_t local[kLocalSize];
  const ByteReader header(local, sizeof local);
  if (!ReadAt(entry.localOffset, local, sizeof local) || header.U32(0) != 0x04034B50)
    return ZipRead::Damaged;
  // The name and extra lengths come from the local header, as its extra field may differ from the
  // directory's. A local header at 100 with an 8-byte name and no extra field puts the data at
  // 138.
  const uint64_t dataOffset =
      uint64_t(entry.localOffset) + kLocalSize + header.U16(26) + header.U16(28);
  if (dataOffset > m_size || entry.packedSize > m_size - dataOffset) return ZipRead::Damaged;
  // What we give is bounded by the declared size and the cap, whatever the stream holds.
  const size_t limit = std::min<size_t>(entry.size, cap);
  const bool capped = entry.size > cap;
  if (entry.method == 0) {
    if (entry.packedSize != entry.size) return ZipRead::Damaged;
    out.resize(limit);
    if (limit > 0 && !ReadAt(dataOffset, out.data(), limit)) {
      out.clear();
      return ZipRead::Damaged;
    }
    return capped ? ZipRead::Capped : ZipRead::Ok;
  }
  z_stream z{};
  // Negative window bits select raw deflate data, since ZIP entries carry no zlib header.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return ZipRead::Damaged;
  out.resize(limit);
  std::vector<uint8_t> input(kInputChunk);
  uint64_t fed = 0;
  size_t produced = 0;
  int rc = Z_OK;
  while (produced < limit) {
    if (z.avail_in == 0) {
      if (fed >= entry.packedSize) break;
      const size_t n = size_t(std::min<uint64_t>(input.size(), entry.packedSize - fed));
      if (!ReadAt(dataOffset + fed, input.data(), n)) break;
      fed += n;
      z.next_in = input.data();
      z.avail_in = uInt(n);
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    const uInt room = uInt(std::min<size_t>(limit - produced, 1u << 30));
    z.avail_out = room;
    rc = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
    // With no input left, Z_BUF_ERROR only asks for the next chunk; with input left, inflate
    // cannot go on.
    if (rc == Z_BUF_ERROR && z.avail_in != 0) break;
  }
  inflateEnd(&z);
  out.resize(produced);
  // A capped read stops before the stream ends, so Z_STREAM_END is not required. A stream that
  // ends after 900 of 1000 declared bytes is Damaged, and out keeps those 900.
  if (produced == limit && (capped || rc == Z_STREAM_END || limit == entry.size)) {
    return capped ? ZipRead::Capped : ZipRead::Ok;
  }
  return ZipRead::Damaged;
}

bool HasZipSignature(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  uint8_t sig[4] = {};
  // Tests for a local file header at offset 0; an archive without entries starts with its end
  // record and gives false.
  const bool ok = ::pread(fd, sig, 4, 0) == 4 && ByteReader(sig, sizeof sig).U32(0) == 0x04034B50;
  ::close(fd);
  return ok;
}

}  // namespace nvk::file_browser
