// A small read-only reader of ZIP packages (the container of .docx and .xlsx documents): the
// central directory, and one entry at a time inflated through zlib into a capped buffer. Every
// offset and size is checked against the file; an entry's output stops at its declared size and
// at the caller's cap, so that a lying size or a deflate bomb costs no more than the cap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nvk::file_browser {

struct ZipEntry {
  std::string name;
  uint16_t method = 0;  // 0 stored, 8 deflated; others are not read
  uint32_t packedSize = 0;
  uint32_t size = 0;
  uint32_t localOffset = 0;
};

enum class ZipRead {
  Ok,
  Capped,   // the entry is larger than the cap: the first cap bytes are given
  Damaged,  // a bad header, offset or stream: what was inflated before the fault is given
  Missing,  // no such entry, or a method we do not read
};

class ZipPackage {
 public:
  static constexpr uint32_t kMaxEntries = 65535;
  static constexpr uint64_t kMaxFileSize = 0x6400000;  // 100 MiB, the preview's limit

  ZipPackage() = default;
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  // False when the file cannot be read or has no sound central directory.
  bool Open(const std::string& path);
  const std::vector<ZipEntry>& Entries() const { return m_entries; }
  // The entry of that name (exact, else without regard to ASCII case); null when none.
  const ZipEntry* Find(const std::string& name) const;
  // At most cap bytes of the entry's data.
  ZipRead Read(const ZipEntry& entry, size_t cap, std::string& out) const;

 private:
  bool ReadAt(uint64_t offset, void* buffer, size_t length) const;
  bool ParseDirectory();

  int m_fd = -1;
  uint64_t m_size = 0;
  std::vector<ZipEntry> m_entries;
};

// Whether the file starts as a ZIP archive does ("PK\3\4").
bool HasZipSignature(const std::string& path);

}  // namespace nvk::file_browser
