/*
 * Reads compound files, from disk or from memory, through one hidden Impl. Opening checks the
 * header, loads the sector table (FAT) and then walks the directory to list the root's children;
 * the table must come first because the directory is itself a chain of sectors. ReadStream follows
 * a stream's chain through the regular table, or through the mini table for streams below the
 * cutoff size. The mini table and mini stream are loaded by the first read that needs them. The
 * free functions at the end open a file just to look at its stream names.
 */
#include "file_browser/readers/CompoundFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/ByteReader.h"

namespace nvk::file_browser {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
// Caps the sector count, so an index below m_sectorCount is never one of the special marks above
// this value, and index + 1 cannot overflow.
constexpr uint32_t kMaxRegular = 0xFFFFFFFA;
// Bounds on what a preview needs to look at; a document above them is refused, not trusted.
constexpr uint32_t kMaxDirectoryEntries = 1 << 16;
constexpr uint32_t kMiniSector = 64;

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

}  // namespace

// Holds the state of one opened file. An object is opened once; CompoundFile makes a new one for
// each Open, so nothing here is reset.
class CompoundFile::Impl {
 public:
  ~Impl() {
    if (m_fd >= 0) ::close(m_fd);
  }

  bool OpenFile(const std::string& path) {
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) return false;
    struct stat st{};
    // A plain return is enough on failure: the destructor closes m_fd.
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    m_size = uint64_t(st.st_size);
    return Load();
  }
  bool OpenBytes(std::string_view bytes) {
    m_bytes = bytes;
    m_size = bytes.size();
    return Load();
  }

  const std::vector<CompoundEntry>& Root() const { return m_root; }

  CompoundRead ReadStream(const CompoundEntry& e, size_t cap, std::string& out) const {
    out.clear();
    // Version 3 files may leave garbage in the size's high half.
    uint64_t size = m_sector == 512 ? (e.size & 0xFFFFFFFFu) : e.size;
    // Decided by the stream's full size, before the cap. With a cutoff of 4096, a 6000-byte stream
    // read with a cap of 1000 still lies in regular sectors.
    const bool mini = size < m_miniCutoff;
    const bool capped = size > cap;
    if (capped) size = cap;
    // The mini stream is read when a stream first needs it (telling documents apart needs only
    // the names); a fault in it shows as that stream's damage.
    if (mini && !m_miniLoaded) LoadMini();
    const uint32_t unit = mini ? kMiniSector : m_sector;
    const std::vector<uint32_t>& table = mini ? m_miniFat : m_fat;
    const uint64_t limit = mini ? m_miniStream.size() / kMiniSector : m_sectorCount;
    // Every sector once: a loop ends the chain as damage.
    std::vector<bool> seen(size_t(std::min<uint64_t>(limit, table.size())), false);
    std::vector<uint8_t> buf;
    uint32_t s = e.start;
    while (out.size() < size) {
      // seen is as long as the shorter of table and data, so this one test also catches the
      // end-of-chain mark and other special values. Reaching any of them before size bytes are out
      // means damage; the bytes gathered so far stay in out.
      if (s >= seen.size() || seen[s]) return CompoundRead::Damaged;
      seen[s] = true;
      // The last sector is taken in part: 100 bytes in the mini stream are read as 64 and then 36.
      const size_t take = size_t(std::min<uint64_t>(unit, size - out.size()));
      if (mini) {
        out.append(m_miniStream.data() + size_t(s) * kMiniSector, take);
      } else {
        if (!ReadSector(s, buf)) return CompoundRead::Damaged;
        out.append(reinterpret_cast<const char*>(buf.data()), take);
      }
      s = table[s];
    }
    return capped ? CompoundRead::Capped : CompoundRead::Ok;
  }

 private:
  bool Load() {
    uint8_t h[512];
    if (m_size < 512 || !ReadAt(0, h, sizeof h)) return false;
    static const uint8_t kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (std::memcmp(h, kSig, 8) != 0) return false;
    const ByteReader header(h, sizeof h);
    uint16_t shift = header.U16(0x1E);
    // The header stores the sector size as a power of two: 9 gives 512 bytes, 12 gives 4096.
    if (shift != 9 && shift != 12) return false;
    m_sector = 1u << shift;
    // The header takes up the first sector's space and a partial last sector counts. With 512-byte
    // sectors a file of 2000 bytes has 1488 after the header, which makes 3 sectors, the last of
    // 464 bytes.
    m_sectorCount = m_size <= m_sector ? 0 : uint32_t(std::min<uint64_t>((m_size - m_sector) / m_sector + ((m_size - m_sector) % m_sector ? 1 : 0), kMaxRegular));
    if (!LoadFat(header)) return false;
    if (!Directory(header.U32(0x30))) return false;
    m_miniCutoff = header.U32(0x38);
    m_firstMiniFat = header.U32(0x3C);
    return true;
  }

  bool ReadAt(uint64_t off, uint8_t* buf, size_t len) const {
    // Compares by subtraction, since off + len could overflow.
    if (off > m_size || len > m_size - off) return false;
    if (m_fd < 0) {
      std::memcpy(buf, m_bytes.data() + off, len);
      return true;
    }
    size_t done = 0;
    while (done < len) {
      ssize_t got = ::pread(m_fd, buf + done, len - done, off_t(off + done));
      // A file that became shorter after its size was taken ends here with 0 bytes and fails.
      if (got <= 0) return false;
      done += size_t(got);
    }
    return true;
  }
  // A sector of the file; the last one may be short in a truncated copy: the rest reads as zero.
  bool ReadSector(uint32_t index, std::vector<uint8_t>& buf) const {
    if (index >= m_sectorCount) return false;
    uint64_t off = uint64_t(index + 1) * m_sector;
    buf.assign(m_sector, 0);
    size_t len = size_t(std::min<uint64_t>(m_sector, m_size - off));
    return ReadAt(off, buf.data(), len);
  }

  bool LoadFat(const ByteReader& h) {
    uint32_t fatSectors = h.U32(0x2C);
    // Bounds the table by the file's own size before anything is reserved for it.
    if (fatSectors > m_sectorCount) return false;
    std::vector<uint32_t> fatIndices;
    // The header holds the first 109 indices, from 0x4C up to its end at byte 512. Larger files
    // list the rest in the DIFAT sectors read below.
    for (int i = 0; i < 109 && fatIndices.size() < fatSectors; ++i)
      fatIndices.push_back(h.U32(0x4C + 4 * i));
    uint32_t difat = h.U32(0x44);
    std::vector<uint8_t> buf;
    std::vector<bool> seen(m_sectorCount, false);
    // The last 4 bytes of a DIFAT sector link to the next one, so a 512-byte sector carries 127
    // indices.
    const uint32_t perSector = m_sector / 4 - 1;
    while (fatIndices.size() < fatSectors) {
      if (difat >= m_sectorCount || seen[difat]) return false;  // missing or looping DIFAT
      seen[difat] = true;
      if (!ReadSector(difat, buf)) return false;
      const ByteReader sector(buf.data(), buf.size());
      for (uint32_t i = 0; i < perSector && fatIndices.size() < fatSectors; ++i)
        fatIndices.push_back(sector.U32(4 * i));
      difat = sector.U32(4 * perSector);
    }
    m_fat.clear();
    m_fat.reserve(size_t(fatSectors) * (m_sector / 4));
    for (uint32_t index : fatIndices) {
      if (!ReadSector(index, buf)) return false;
      const ByteReader sector(buf.data(), buf.size());
      for (uint32_t i = 0; i < m_sector / 4; ++i) m_fat.push_back(sector.U32(4 * i));
    }
    return true;
  }

  // A chain of regular sectors into one buffer, at most maxBytes; false on a loop or a sector
  // outside the file or the table.
  bool ReadChain(uint32_t first, uint64_t maxBytes, std::vector<uint8_t>& data) const {
    data.clear();
    std::vector<uint8_t> buf;
    std::vector<bool> seen(m_sectorCount, false);
    // Whole sectors are added, so data may end up to a sector less one byte beyond maxBytes;
    // callers cut it themselves. Stopping at maxBytes counts as success even if the chain goes on.
    for (uint32_t s = first; s != kEndOfChain && data.size() < maxBytes;) {
      if (s >= m_sectorCount || s >= m_fat.size() || seen[s]) return false;
      seen[s] = true;
      if (!ReadSector(s, buf)) return false;
      data.insert(data.end(), buf.begin(), buf.end());
      s = m_fat[s];
    }
    return true;
  }

  bool Directory(uint32_t first) {
    std::vector<uint8_t> dir;
    // Asks for one entry more than allowed, so that a directory over the limit shows as too large
    // below and is not silently cut.
    if (!ReadChain(first, uint64_t(kMaxDirectoryEntries + 1) * 128, dir)) return false;
    if (dir.size() / 128 > kMaxDirectoryEntries) return false;
    const uint32_t count = uint32_t(dir.size() / 128);
    // The count is tested first because dir[0x42] needs an entry to exist. Entry 0 must be of type
    // 5, the root.
    if (count == 0 || dir[0x42] != 5) return false;
    const ByteReader entries(dir.data(), dir.size());
    auto entryAt = [&](uint32_t i) { return entries.Sub(size_t(i) * 128, 128); };
    m_rootStart = entryAt(0).U32(0x74);
    m_rootSize = entryAt(0).U64(0x78);
    // The root's children form a tree through left and right siblings; walk it without
    // recursion and visit each entry once, whatever the links say.
    m_root.clear();
    std::vector<bool> visited(count, false);
    std::vector<uint32_t> todo{entryAt(0).U32(0x4C)};
    while (!todo.empty()) {
      uint32_t i = todo.back();
      todo.pop_back();
      // The mark for "no link" is larger than any count and is dropped here with other bad
      // indices. Entry 0 is the root itself and never its own child.
      if (i >= count || visited[i] || i == 0) continue;
      visited[i] = true;
      const ByteReader e = entryAt(i);
      uint16_t nameBytes = e.U16(0x40);
      if (nameBytes > 64) nameBytes = 64;
      CompoundEntry entry;
      // The length is in bytes and includes the closing zero: "Book" has 10, and the loop stops at
      // the zero at offset 8. The clamp above keeps it within the 64-byte name field.
      for (uint16_t k = 0; k + 1 < nameBytes; k += 2) {
        char16_t c = char16_t(e.U16(k));
        if (c == 0) break;
        entry.name += c;
      }
      entry.type = e.U8(0x42);
      entry.start = e.U32(0x74);
      entry.size = e.U64(0x78);
      m_root.push_back(std::move(entry));
      // Only the sibling links are followed, not the entry's own child link, so what lies inside a
      // storage is not listed. The order of m_root follows this walk, not the names.
      todo.push_back(e.U32(0x44));
      todo.push_back(e.U32(0x48));
    }
    return true;
  }

  void LoadMini() const {
    // Set before the work, so a failed load is not repeated; the tables then stay empty and mini
    // streams with any data read as Damaged.
    m_miniLoaded = true;
    const uint32_t firstMiniFat = m_firstMiniFat;
    // Only what the mini streams can address is kept: the mini stream is bounded by the cutoff
    // times the number of mini FAT entries, and both by the file.
    std::vector<uint8_t> data;
    if (!ReadChain(firstMiniFat, m_size, data)) data.clear();
    m_miniFat.clear();
    const ByteReader miniFat(data.data(), data.size());
    for (size_t i = 0; i + 4 <= data.size(); i += 4) m_miniFat.push_back(miniFat.U32(i));
    uint64_t rootSize = m_sector == 512 ? (m_rootSize & 0xFFFFFFFFu) : m_rootSize;
    // Each table entry stands for 64 bytes: one 512-byte sector of 128 entries allows at most 8192
    // bytes of mini stream, whatever the root entry claims.
    rootSize = std::min<uint64_t>(rootSize, uint64_t(m_miniFat.size()) * kMiniSector);
    if (m_miniFat.empty() || !ReadChain(m_rootStart, rootSize, data)) data.clear();
    m_miniStream.assign(reinterpret_cast<const char*>(data.data()), std::min<size_t>(data.size(), size_t(rootSize)));
  }

  // Stays -1 for a file in memory, which is how ReadAt tells the two sources apart.
  int m_fd = -1;
  std::string_view m_bytes;
  uint64_t m_size = 0;
  uint32_t m_sector = 512;
  uint32_t m_sectorCount = 0;
  uint32_t m_miniCutoff = 4096;
  // The root entry's own chain holds the mini stream; Directory notes start and size here for
  // LoadMini.
  uint32_t m_rootStart = kEndOfChain;
  uint64_t m_rootSize = 0;
  std::vector<uint32_t> m_fat;
  uint32_t m_firstMiniFat = kEndOfChain;
  mutable bool m_miniLoaded = false;
  mutable std::vector<uint32_t> m_miniFat;
  mutable std::string m_miniStream;
  std::vector<CompoundEntry> m_root;
};

CompoundFile::CompoundFile() : m_impl(std::make_unique<Impl>()) {}
CompoundFile::~CompoundFile() = default;

bool CompoundFile::Open(const std::string& path) {
  m_impl = std::make_unique<Impl>();
  if (m_impl->OpenFile(path)) return true;
  // Drops what the failed attempt had loaded, so Root() is empty afterwards. Pointers and
  // references from Root() or FindStream do not outlive another Open.
  m_impl = std::make_unique<Impl>();
  return false;
}

bool CompoundFile::OpenBytes(std::string_view bytes) {
  m_impl = std::make_unique<Impl>();
  if (m_impl->OpenBytes(bytes)) return true;
  m_impl = std::make_unique<Impl>();
  return false;
}

const std::vector<CompoundEntry>& CompoundFile::Root() const { return m_impl->Root(); }

const CompoundEntry* CompoundFile::FindStream(std::u16string_view name) const {
  for (const CompoundEntry& e : m_impl->Root())
    if (e.type == 2 && SameName(e.name, name)) return &e;
  return nullptr;
}

CompoundRead CompoundFile::ReadStream(std::u16string_view name, size_t cap, std::string& out) const {
  // Cleared here as well, since a missing stream returns before the inner ReadStream can do it.
  out.clear();
  const CompoundEntry* e = FindStream(name);
  if (e == nullptr) return CompoundRead::Missing;
  return m_impl->ReadStream(*e, cap, out);
}

std::optional<std::vector<CompoundEntry>> ReadCompoundRoot(const std::string& path) {
  CompoundFile file;
  if (!file.Open(path)) return std::nullopt;
  // Returns a copy of the list, as file is destroyed on return.
  return file.Root();
}

bool HasCompoundStream(const std::vector<CompoundEntry>& root, std::u16string_view name) {
  for (const auto& e : root)
    if (e.type == 2 && SameName(e.name, name)) return true;
  return false;
}

namespace {
bool HasOfficeStream(const std::vector<CompoundEntry>& root) {
  // The spelling's case does not matter here: "WorkBook" also finds a stream named "Workbook".
  return HasCompoundStream(root, u"WordDocument") || HasCompoundStream(root, u"Book") ||
         HasCompoundStream(root, u"WorkBook");
}
}  // namespace

bool IsOfficeDocument(const std::string& path) {
  CompoundFile file;
  return file.Open(path) && HasOfficeStream(file.Root());
}

bool IsOfficeDocumentBytes(std::string_view bytes) {
  CompoundFile file;
  return file.OpenBytes(bytes) && HasOfficeStream(file.Root());
}

}  // namespace nvk::file_browser
