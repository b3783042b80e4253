#include "storage/ImageFileDevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ByteReader.h"
#include "platform/Log.h"
#include "platform/codec/Compressor.h"

namespace nvk::storage {

namespace {

constexpr uint32_t kSectorsPerBlock = 256;
constexpr uint32_t kHeaderBytes = 512;

// A descriptor read with pread; the device owns it.
class CFdReader final : public nvk::platform::IDiskReader {
 public:
  explicit CFdReader(int fd) : m_fd(fd) {}
  ~CFdReader() override { Close(); }
  int64_t ReadAt(void* buffer, size_t bytes, uint64_t offset) override {
    if (m_fd < 0) return -EBADF;
    for (;;) {
      const ssize_t n = ::pread(m_fd, buffer, bytes, static_cast<off_t>(offset));
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }
  int64_t ReadAtDirect(void* buffer, size_t bytes, uint64_t offset) override {
    return ReadAt(buffer, bytes, offset);
  }
  bool Reopen() override { return false; }
  void Close() override {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  bool IsOpen() const override { return m_fd >= 0; }

 private:
  int m_fd;
};

bool ReadExactly(nvk::platform::IDiskReader& reader, void* buffer, size_t bytes, uint64_t offset) {
  int err = 0;
  return nvk::platform::ReadFully(reader, buffer, bytes, offset, &err, false) == bytes;
}

// A regular file's size from its descriptor; false for anything else (FIFO, folder, device).
bool RegularFileSize(int fd, uint64_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

CImageFile::CImageFile(std::string mainPath, ImageReaderWrap wrap)
    : m_mainPath(std::move(mainPath)), m_wrap(std::move(wrap)) {}

CImageFile::~CImageFile() {
  m_part.reset();
  m_main.reset();
  if (m_dirFd >= 0) ::close(m_dirFd);
}

std::unique_ptr<nvk::platform::IDiskReader> CImageFile::Wrap(int fd, ImageFileRole role,
                                                             uint32_t part) const {
  std::unique_ptr<nvk::platform::IDiskReader> reader = std::make_unique<CFdReader>(fd);
  if (m_wrap) reader = m_wrap(std::move(reader), role, part);
  return reader;
}

int CImageFile::OpenInFolder(const std::string& name, bool follow) const {
  if (m_dirFd < 0 || name.empty()) return -1;
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!follow) flags |= O_NOFOLLOW;
  return ::openat(m_dirFd, name.c_str(), flags);
}

std::string CImageFile::PartListName(const std::string& mainPath) {
  const size_t slash = mainPath.rfind('/');
  const std::string name = slash == std::string::npos ? mainPath : mainPath.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return name.substr(0, dot + 1) + "kvp";
}

std::string CImageFile::PartBaseName(const std::string& line) {
  if (line.find('\0') != std::string::npos) return {};
  const size_t cut = line.find_last_of("\\/");
  std::string base = cut == std::string::npos ? line : line.substr(cut + 1);
  if (base == "." || base == "..") return {};
  return base;
}

std::vector<std::string> CImageFile::SplitListLines(const std::string& text, size_t maxLines) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size() && lines.size() < maxLines) {
    size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string::npos ? text.size() : lf + 1;
    if (end - pos > kMaxListLine) break;  // a line this long names no part file
    std::string line = text.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(std::move(line));
    pos = end;
  }
  return lines;
}

bool CImageFile::ReadList(std::vector<std::string>* lines) {
  lines->clear();
  const std::string name = PartListName(m_mainPath);
  if (name.empty()) return false;
  const int fd = OpenInFolder(name, true);
  if (fd < 0) return false;
  uint64_t size = 0;
  if (!RegularFileSize(fd, &size)) {
    ::close(fd);
    return false;
  }
  auto reader = Wrap(fd, ImageFileRole::PartList, 0);
  // Enough for K lines of the longest allowed length; anything beyond names no part. The read
  // goes to the end or the bound, whatever size the file claimed when it was opened.
  const size_t bound = static_cast<size_t>(kMaxParts) * (kMaxListLine + 1);
  std::string text(bound, '\0');
  int err = 0;
  const size_t got = nvk::platform::ReadFully(*reader, text.data(), text.size(), 0, &err, false);
  text.resize(got);
  *lines = SplitListLines(text, kMaxParts);
  return true;
}

bool CImageFile::OpenMain() {
  const size_t slash = m_mainPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : m_mainPath.substr(0, slash));
  m_dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_dirFd < 0) return false;
  const std::string mainName = slash == std::string::npos ? m_mainPath : m_mainPath.substr(slash + 1);
  const int fd = OpenInFolder(mainName, true);
  if (fd < 0) return false;
  uint64_t mainSize = 0;
  if (!RegularFileSize(fd, &mainSize)) {
    ::close(fd);
    return false;
  }
  m_main = Wrap(fd, ImageFileRole::Main, 0);

  uint8_t header[kHeaderBytes];
  if (!ReadExactly(*m_main, header, sizeof header, 0)) {
    LogError("Disk image %s: the header cannot be read", m_mainPath.c_str());
    return false;
  }
  const ByteReader h(header, sizeof header);
  const uint32_t sectorSize = h.U32(256);
  m_sectorSize = (sectorSize >= 512 && sectorSize <= 4096 && sectorSize % 512 == 0) ? sectorSize : 512;
  m_method = h.U32(260);
  const uint32_t parts = h.U32(268);
  const uint32_t blocks = h.U32(272);
  if (parts == 0 || parts > kMaxParts || blocks == 0 ||
      kHeaderBytes + 4ull * blocks > mainSize) {
    LogError("Disk image %s: unusable header (parts %u, blocks %u, main file %llu bytes)",
             m_mainPath.c_str(), parts, blocks, static_cast<unsigned long long>(mainSize));
    return false;
  }
  m_table.resize(blocks);
  if (!ReadExactly(*m_main, m_table.data(), 4ull * blocks, kHeaderBytes)) {
    LogError("Disk image %s: the block table cannot be read", m_mainPath.c_str());
    m_table.clear();
    return false;
  }
  for (uint32_t& v : m_table) v = ByteReader(&v, sizeof v).U32(0);
  m_partBlocks.resize(parts);
  m_partFirstBlock.assign(parts + 1, 0);
  for (uint32_t k = 0; k < parts; ++k) {
    m_partBlocks[k] = h.U32(276 + 4 * k);
    m_partFirstBlock[k + 1] = m_partFirstBlock[k] + m_partBlocks[k];
  }
  if (m_partFirstBlock[parts] != blocks)
    LogError("Disk image %s: the parts hold %llu blocks, the header says %u", m_mainPath.c_str(),
             static_cast<unsigned long long>(m_partFirstBlock[parts]), blocks);
  m_partCount = parts;
  m_blockCount = blocks;

  std::vector<std::string> lines;
  if (!ReadList(&lines)) LogError("Disk image %s: the part list cannot be read", m_mainPath.c_str());
  m_partNames.assign(parts, std::string());
  for (uint32_t k = 0; k < parts && k < lines.size(); ++k) m_partNames[k] = PartBaseName(lines[k]);
  return true;
}

int32_t CImageFile::PartOfBlock(uint32_t block) const {
  if (block >= m_blockCount) return -1;
  for (uint32_t k = 0; k < m_partCount; ++k)
    if (block < m_partFirstBlock[k + 1]) return static_cast<int32_t>(k);
  return -1;
}

bool CImageFile::GetBlockLocation(uint32_t block, uint64_t maxBytes, uint64_t* offset,
                                  uint32_t* size) const {
  const int32_t k = PartOfBlock(block);
  if (k < 0) return false;
  // A part's first block starts at 0 whatever the offsets before it say.
  const uint32_t start = block == m_partFirstBlock[static_cast<size_t>(k)] ? 0 : m_table[block - 1];
  const uint32_t end = m_table[block];
  if (end < start || end - start > maxBytes) return false;
  *offset = kHeaderBytes + static_cast<uint64_t>(start);
  *size = end - start;
  return true;
}

bool CImageFile::OpenPart(uint32_t k) {
  if (m_openPart >= 0 && static_cast<uint32_t>(m_openPart) == k && m_part) return true;
  m_part.reset();
  m_openPart = -1;
  m_partSize = 0;
  if (k >= m_partNames.size()) return false;
  const int fd = OpenInFolder(m_partNames[k], false);
  if (fd < 0) return false;
  uint64_t size = 0;
  if (!RegularFileSize(fd, &size)) {
    ::close(fd);
    return false;
  }
  m_part = Wrap(fd, ImageFileRole::Part, k);
  m_partSize = size;
  m_openPart = static_cast<int32_t>(k);
  return true;
}

bool CImageFile::ReadPart(void* buffer, uint64_t offset, uint32_t length) {
  if (!m_part) return false;
  return ReadExactly(*m_part, buffer, length, offset);
}

bool CImageFile::CheckComplete() {
  if (m_dirFd < 0 || m_partCount == 0 || m_blockCount == 0) return false;
  std::vector<std::string> lines;
  if (!ReadList(&lines) || lines.size() < m_partCount) return false;
  for (uint32_t k = 0; k < m_partCount; ++k) {
    const int fd = OpenInFolder(PartBaseName(lines[k]), false);
    if (fd < 0) return false;
    uint64_t size = 0;
    const bool regular = RegularFileSize(fd, &size);
    ::close(fd);
    if (!regular) return false;
  }
  return true;
}

}  // namespace nvk::storage

using nvk::storage::CImageFile;

CImageFileDeviceWithDecompress::CImageFileDeviceWithDecompress(const char* path)
    : CImageFileDeviceWithDecompress(path, nullptr) {}

CImageFileDeviceWithDecompress::CImageFileDeviceWithDecompress(const char* path,
                                                               nvk::storage::ImageReaderWrap wrap)
    : m_path(path ? path : "") {
  m_pReader = std::make_unique<CImageFile>(m_path, std::move(wrap));
  m_usable = m_pReader->OpenMain();
  m_nSectorSize = m_pReader->GetSectorSize();
  if (!m_usable) return;
  m_pDecompressor = CreateDecompressor(static_cast<int32_t>(m_pReader->GetCompressionMethod()));
  m_u64TotalSectors = static_cast<uint64_t>(m_pReader->GetBlockCount()) * 256;
  m_nParts = m_pReader->GetPartCount();
  m_partBlocks = m_pReader->GetPartBlockCounts();
}

CImageFileDeviceWithDecompress::~CImageFileDeviceWithDecompress() {
  DestroyDecompressor(m_pDecompressor);
}

uint64_t CImageFileDeviceWithDecompress::CompressedBound() const {
  // A stored block is at most a block; a compressed one at most a block plus what the codecs
  // add to data they cannot shrink.
  const uint64_t cap = 256ull * m_nSectorSize;
  return m_pDecompressor ? cap + cap / 8 + 4096 : cap;
}

uint32_t CImageFileDeviceWithDecompress::GetSectorSize() {
  return m_pReader ? m_pReader->GetSectorSize() : 512;
}

BOOL CImageFileDeviceWithDecompress::IsImageComplete() {
  if (!m_usable) return 0;
  CAutoLock lock(&m_lock);
  return m_pReader->CheckComplete() ? 1 : 0;
}

bool CImageFileDeviceWithDecompress::DecodeTo(uint32_t block, uint8_t* out, uint32_t* produced) {
  const uint32_t cap = 256 * m_nSectorSize;
  const bool last = block + 1 == m_pReader->GetBlockCount();
  const uint64_t bound = CompressedBound();
  uint64_t offset = 0;
  uint32_t size = 0;
  const int32_t part = m_pReader->PartOfBlock(block);
  if (part < 0 || !m_pReader->GetBlockLocation(block, bound, &offset, &size)) return false;
  if (!m_pReader->OpenPart(static_cast<uint32_t>(part))) return false;
  if (offset + size > m_pReader->OpenPartSize()) return false;
  if (!m_pDecompressor) {
    if (size < cap && !last) return false;
    if (!m_pReader->ReadPart(out, offset, size)) return false;
    *produced = size;
    return true;
  }
  m_compressed.resize(size);
  if (!m_pReader->ReadPart(m_compressed.data(), offset, size)) return false;
  IDecompressor& d = *m_pDecompressor;
  if (d.Init() < 0) return false;
  d.SetInput(m_compressed.data(), size);
  d.SetOutput(out, cap);
  const int32_t endCode =
      DecompressStreamEndCode(static_cast<int32_t>(m_pReader->GetCompressionMethod()));
  int32_t rc = 0;
  uint32_t lastAvail = UINT32_MAX;
  // One call normally finishes a block; more are made only while they make progress.
  for (int i = 0; i < 64; ++i) {
    rc = d.Decompress();
    if (rc < 0 || rc == endCode) break;
    const uint32_t avail = d.GetAvailOut();
    if (avail == lastAvail) break;  // no progress: the stream cannot end here
    lastAvail = avail;
  }
  const uint32_t made = cap - d.GetAvailOut();
  d.End();
  if (rc != endCode) return false;
  if (made < cap && !last) return false;
  *produced = made;
  return true;
}

bool CImageFileDeviceWithDecompress::IsHeld(uint32_t block) const {
  return m_held[0].block == block || m_held[1].block == block;
}

const CImageFileDeviceWithDecompress::HeldBlock* CImageFileDeviceWithDecompress::LoadBlock(
    uint32_t block) {
  for (HeldBlock& h : m_held)
    if (h.block == block) {
      h.stamp = ++m_clock;
      return &h;
    }
  HeldBlock& slot = m_held[0].stamp <= m_held[1].stamp ? m_held[0] : m_held[1];
  slot.block = -1;
  slot.data.resize(256ull * m_nSectorSize);
  if (!DecodeTo(block, slot.data.data(), &slot.bytes)) return nullptr;
  slot.block = block;
  slot.stamp = ++m_clock;
  return &slot;
}

BOOL CImageFileDeviceWithDecompress::ReadSectors(void* buffer, int64_t first, int64_t count) {
  return ReadSectorsWithReport(buffer, first, count, nullptr);
}

BOOL CImageFileDeviceWithDecompress::ReadSectorsWithReport(void* buffer, int64_t first,
                                                           int64_t count, CZeroFillReport* report) {
  if (report) report->Clear();
  const int64_t total = static_cast<int64_t>(m_u64TotalSectors);
  const uint32_t size = GetSectorSize();
  size_t bytes = 0;
  if (first < 0 || count < 0 || first > total || count > total ||
      !nvk::storage::SectorBytes(count, size, &bytes))
    return 0;
  CAutoLock lock(&m_lock);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const int64_t n = std::min(count, total - first);
  CZeroFillReport zeroed;
  for (int64_t s = first; s < first + n;) {
    const uint32_t block = static_cast<uint32_t>(s / 256);
    const int64_t blockEnd = (static_cast<int64_t>(block) + 1) * 256;
    const int64_t pieceEnd = std::min(blockEnd, first + n);
    uint8_t* dst = out + static_cast<size_t>(s - first) * size;
    const size_t pieceBytes = static_cast<size_t>(pieceEnd - s) * size;
    // A whole block that is not held goes straight into the caller's buffer: one copy less,
    // and a block read whole is seldom wanted again.
    if (s % 256 == 0 && pieceEnd == blockEnd && !IsHeld(block)) {
      uint32_t produced = 0;
      if (DecodeTo(block, dst, &produced)) {
        if (produced < pieceBytes) std::memset(dst + produced, 0, pieceBytes - produced);
      } else {
        std::memset(dst, 0, pieceBytes);
        zeroed.Add(s, pieceEnd);
      }
      s = pieceEnd;
      continue;
    }
    const HeldBlock* held = LoadBlock(block);
    if (!held) {
      std::memset(dst, 0, pieceBytes);
      zeroed.Add(s, pieceEnd);
    } else {
      const size_t from = static_cast<size_t>(s % 256) * size;
      const size_t have = from < held->bytes ? std::min<size_t>(held->bytes - from, pieceBytes) : 0;
      if (have) std::memcpy(dst, held->data.data() + from, have);
      if (have < pieceBytes) std::memset(dst + have, 0, pieceBytes - have);
    }
    s = pieceEnd;
  }
  // Past the image's end: nothing is there, which is no damage.
  if (count > n) std::memset(out + static_cast<size_t>(n) * size, 0, static_cast<size_t>(count - n) * size);
  const bool damaged = !zeroed.Empty();
  if (report) *report = std::move(zeroed);
  if (damaged && !nvk::storage::GetSkipUnreadableSectors()) return 0;
  return 1;
}

void CImageFileDeviceWithDecompress::GetKnownUnreadable(int64_t first, int64_t count,
                                                        CZeroFillReport* out) {
  if (!out) return;
  out->Clear();
  if (first < 0 || count <= 0 || !m_usable) return;
  const int64_t total = static_cast<int64_t>(m_u64TotalSectors);
  const int64_t end = first > total - count ? total : first + count;
  CAutoLock lock(&m_lock);
  const uint64_t bound = CompressedBound();
  for (int64_t s = first; s < end;) {
    const uint32_t block = static_cast<uint32_t>(s / 256);
    const int64_t pieceEnd = std::min<int64_t>((static_cast<int64_t>(block) + 1) * 256, end);
    uint64_t offset = 0;
    uint32_t bytes = 0;
    // Blocks the table alone shows unreadable: in no part, or with no sound location.
    if (!m_pReader->GetBlockLocation(block, bound, &offset, &bytes)) out->Add(s, pieceEnd);
    s = pieceEnd;
  }
}
