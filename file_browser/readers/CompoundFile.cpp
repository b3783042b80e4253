#include "file_browser/readers/CompoundFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace nvk::file_browser {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kMaxRegular = 0xFFFFFFFA;
// Bounds on what a preview needs to look at; a document above them is refused, not trusted.
constexpr uint32_t kMaxDirectoryEntries = 1 << 16;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

class CompoundReader {
 public:
  explicit CompoundReader(int fd, uint64_t size) : m_fd(fd), m_size(size) {}

  std::optional<std::vector<CompoundEntry>> Root() {
    uint8_t h[512];
    if (!ReadAt(0, h, sizeof h)) return std::nullopt;
    static const uint8_t kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (std::memcmp(h, kSig, 8) != 0) return std::nullopt;
    uint16_t shift = Le16(h + 0x1E);
    if (shift != 9 && shift != 12) return std::nullopt;
    m_sector = 1u << shift;
    m_sectorCount = m_size <= m_sector ? 0 : uint32_t(std::min<uint64_t>((m_size - m_sector) / m_sector + ((m_size - m_sector) % m_sector ? 1 : 0), kMaxRegular));
    if (!LoadFat(h)) return std::nullopt;
    return Directory(Le32(h + 0x30));
  }

 private:
  bool ReadAt(uint64_t off, uint8_t* buf, size_t len) {
    if (off > m_size || len > m_size - off) return false;
    size_t done = 0;
    while (done < len) {
      ssize_t got = ::pread(m_fd, buf + done, len - done, off_t(off + done));
      if (got <= 0) return false;
      done += size_t(got);
    }
    return true;
  }
  // A sector of the file; the last one may be short in a truncated copy: the rest reads as zero.
  bool ReadSector(uint32_t index, std::vector<uint8_t>& buf) {
    if (index >= m_sectorCount) return false;
    uint64_t off = uint64_t(index + 1) * m_sector;
    buf.assign(m_sector, 0);
    size_t len = size_t(std::min<uint64_t>(m_sector, m_size - off));
    return ReadAt(off, buf.data(), len);
  }

  bool LoadFat(const uint8_t* h) {
    uint32_t fatSectors = Le32(h + 0x2C);
    if (fatSectors > m_sectorCount) return false;
    std::vector<uint32_t> fatIndices;
    for (int i = 0; i < 109 && fatIndices.size() < fatSectors; ++i) fatIndices.push_back(Le32(h + 0x4C + 4 * i));
    uint32_t difat = Le32(h + 0x44);
    std::vector<uint8_t> buf;
    std::vector<bool> seen(m_sectorCount, false);
    const uint32_t perSector = m_sector / 4 - 1;
    while (fatIndices.size() < fatSectors) {
      if (difat >= m_sectorCount || seen[difat]) return false;  // missing or looping DIFAT
      seen[difat] = true;
      if (!ReadSector(difat, buf)) return false;
      for (uint32_t i = 0; i < perSector && fatIndices.size() < fatSectors; ++i) fatIndices.push_back(Le32(buf.data() + 4 * i));
      difat = Le32(buf.data() + 4 * perSector);
    }
    m_fat.clear();
    m_fat.reserve(size_t(fatSectors) * (m_sector / 4));
    for (uint32_t index : fatIndices) {
      if (!ReadSector(index, buf)) return false;
      for (uint32_t i = 0; i < m_sector / 4; ++i) m_fat.push_back(Le32(buf.data() + 4 * i));
    }
    return true;
  }

  std::optional<std::vector<CompoundEntry>> Directory(uint32_t first) {
    // The directory's chain: every sector once, within the file and the table.
    std::vector<uint8_t> dir, buf;
    std::vector<bool> seen(m_sectorCount, false);
    for (uint32_t s = first; s != kEndOfChain;) {
      if (s >= m_sectorCount || s >= m_fat.size() || seen[s]) return std::nullopt;
      seen[s] = true;
      if (!ReadSector(s, buf)) return std::nullopt;
      dir.insert(dir.end(), buf.begin(), buf.end());
      if (dir.size() / 128 > kMaxDirectoryEntries) return std::nullopt;
      s = m_fat[s];
    }
    const uint32_t count = uint32_t(dir.size() / 128);
    if (count == 0 || dir[0x42] != 5) return std::nullopt;
    auto entryAt = [&](uint32_t i) { return dir.data() + size_t(i) * 128; };
    // The root's children form a tree through left and right siblings; walk it without
    // recursion and visit each entry once, whatever the links say.
    std::vector<CompoundEntry> out;
    std::vector<bool> visited(count, false);
    std::vector<uint32_t> todo{Le32(entryAt(0) + 0x4C)};
    while (!todo.empty()) {
      uint32_t i = todo.back();
      todo.pop_back();
      if (i >= count || visited[i] || i == 0) continue;
      visited[i] = true;
      const uint8_t* e = entryAt(i);
      uint16_t nameBytes = Le16(e + 0x40);
      if (nameBytes > 64) nameBytes = 64;
      CompoundEntry entry;
      for (uint16_t k = 0; k + 1 < nameBytes; k += 2) {
        char16_t c = char16_t(Le16(e + k));
        if (c == 0) break;
        entry.name += c;
      }
      entry.type = e[0x42];
      out.push_back(std::move(entry));
      todo.push_back(Le32(e + 0x44));
      todo.push_back(Le32(e + 0x48));
    }
    return out;
  }

  int m_fd;
  uint64_t m_size;
  uint32_t m_sector = 512;
  uint32_t m_sectorCount = 0;
  std::vector<uint32_t> m_fat;
};

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

}  // namespace

std::optional<std::vector<CompoundEntry>> ReadCompoundRoot(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::vector<CompoundEntry>> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 512) {
    CompoundReader reader(fd, uint64_t(st.st_size));
    out = reader.Root();
  }
  ::close(fd);
  return out;
}

bool HasCompoundStream(const std::vector<CompoundEntry>& root, std::u16string_view name) {
  for (const auto& e : root) {
    if (e.type != 2 || e.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = FoldAscii(e.name[i]) == FoldAscii(name[i]);
    if (same) return true;
  }
  return false;
}

bool IsOfficeDocument(const std::string& path) {
  auto root = ReadCompoundRoot(path);
  if (!root) return false;
  return HasCompoundStream(*root, u"WordDocument") || HasCompoundStream(*root, u"Book") ||
         HasCompoundStream(*root, u"WorkBook");
}

}  // namespace nvk::file_browser
