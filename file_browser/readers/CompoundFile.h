// A small read-only reader of compound files (the container of .doc and .xls documents): the
// header, the allocation table through its DIFAT, the names of the root storage's streams, and
// the bytes of one stream (from the regular sectors or the mini stream).
// Every index and chain is checked: loops, indices past the end and short reads refuse the file
// or cut the stream, never trusted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nvk::file_browser {

struct CompoundEntry {
  std::u16string name;
  uint8_t type = 0;  // 1 storage, 2 stream, 5 root
  uint32_t start = 0;
  uint64_t size = 0;
};

enum class CompoundRead {
  Ok,
  Capped,   // the stream is larger than the cap: the first cap bytes are given
  Damaged,  // its chain ends early, loops or leaves the file: the bytes before the fault are given
  Missing,  // no such stream
};

// A compound file opened for reading streams, from a file or from bytes in memory (which must
// outlive it). One thread at a time: the mini stream is loaded on first use.
class CompoundFile {
 public:
  CompoundFile();
  ~CompoundFile();
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  // False when the file is no sound compound file.
  bool Open(const std::string& path);
  bool OpenBytes(std::string_view bytes);

  // The entries directly below the root storage.
  const std::vector<CompoundEntry>& Root() const;
  // The stream of that name below the root (compared without ASCII case); null when none.
  const CompoundEntry* FindStream(std::u16string_view name) const;
  // At most cap bytes of the stream's data.
  CompoundRead ReadStream(std::u16string_view name, size_t cap, std::string& out) const;

  class Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// The entries directly below the root storage; nothing when the file is no sound compound file.
std::optional<std::vector<CompoundEntry>> ReadCompoundRoot(const std::string& path);

// Whether a root entry is a stream of that name, compared without regard to (ASCII) case.
bool HasCompoundStream(const std::vector<CompoundEntry>& root, std::u16string_view name);

// A compound file with a "WordDocument", "Book" or "Workbook" stream.
bool IsOfficeDocument(const std::string& path);
bool IsOfficeDocumentBytes(std::string_view bytes);

}  // namespace nvk::file_browser
