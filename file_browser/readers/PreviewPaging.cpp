#include "file_browser/readers/PreviewPaging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <new>

namespace nvk::file_browser {

namespace {

// Length of the valid UTF-8 sequence at data[0..avail), or 0 when it is not one.
size_t ValidUtf8Length(const uint8_t* d, size_t avail) {
  if (avail == 0) return 0;
  uint8_t b = d[0];
  if (b < 0x80) return 1;
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < n) return 0;
  if (d[1] < lo || d[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (d[i] < 0x80 || d[i] > 0xBF) return 0;
  return n;
}

constexpr uint32_t kParityBit = 0x80000000u;

}  // namespace

std::string BytesToUtf8(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size;) {
    size_t n = ValidUtf8Length(data + i, size - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(data + i), n);
      i += n;
    }
  }
  return out;
}

PreviewPageModel::~PreviewPageModel() {
  if (m_fd >= 0) ::close(m_fd);
}

bool PreviewPageModel::Open(const std::string& path) {
  Reset();
  m_path = path;
  if (!Load()) {
    Reset();
    return false;
  }
  return true;
}

void PreviewPageModel::Reset() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  std::vector<uint8_t>().swap(m_window);
  m_capacity = m_start = m_end = 0;
  m_lineCount = 0;
  m_linesPerPage = 1;
  m_fileSize = 0;
}

void PreviewPageModel::SetViewLines(uint32_t lines) {
  if (m_lineCount != 0) m_linesPerPage = std::max<uint32_t>(lines, 1);
}

bool PreviewPageModel::LoadFirstWindow() {
  m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_fd < 0) return false;
  struct stat st{};
  if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxFileSize) return false;
  m_fileSize = static_cast<uint32_t>(st.st_size);
  m_capacity = std::min(m_fileSize, kWindowSize);
  try {
    m_window.assign(m_capacity, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_start = m_end = 0;
  ssize_t got = m_capacity ? ::pread(m_fd, m_window.data(), m_capacity, 0) : 0;
  if (got < 0) return false;
  m_end = static_cast<uint32_t>(got);
  return true;
}

int64_t PreviewPageModel::EnsureWindow(uint32_t offset, uint32_t length) {
  if (offset >= m_start && uint64_t{offset} + length <= m_end) return offset - m_start;
  if (m_fd < 0 || length > m_capacity) return -1;
  size_t done = 0;
  while (done < m_capacity) {
    ssize_t got = ::pread(m_fd, m_window.data() + done, m_capacity - done, off_t(offset) + off_t(done));
    if (got <= 0) break;
    done += size_t(got);
  }
  m_start = offset;
  m_end = offset + static_cast<uint32_t>(done);
  return done >= length ? 0 : -1;
}

void PreviewPageModel::ClampRange(uint32_t& first, uint32_t& end) const {
  if (uint64_t{first} + m_linesPerPage > m_lineCount)
    first = m_lineCount > m_linesPerPage ? m_lineCount - m_linesPerPage : 0;
  end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + m_linesPerPage, m_lineCount));
}

// ---- hex page ----

bool HexPageModel::Load() {
  if (!LoadFirstWindow()) return false;
  m_lineCount = m_fileSize / 16 + (m_fileSize % 16 ? 1 : 0);
  return true;
}

void HexPageModel::SetViewLines(uint32_t lines) {
  PreviewPageModel::SetViewLines(lines > 1 ? lines - 1 : 1);
}

uint32_t HexPageModel::OffsetToLine(uint32_t offset) {
  return offset >= m_fileSize ? 0 : offset / 16;
}

uint32_t HexPageModel::LineToOffset(uint32_t line) {
  return line >= m_lineCount ? 0 : line * 16;
}

std::string HexPageModel::FormatPage(uint32_t first) {
  uint32_t end = 0;
  ClampRange(first, end);
  std::string out = "Offset  \t\t\t0\t1\t2\t3\t4\t5\t6\t7\t8\t9\tA\tB\tC\tD\tE\tF\n";
  char buf[16];
  for (uint32_t line = first; line < end; ++line) {
    uint32_t offset = line * 16;
    // The full-row form only when bytes follow the row; the last row always takes the short form.
    uint32_t n = uint64_t{offset} + 16 < m_fileSize ? 16 : m_fileSize - offset;
    int64_t at = EnsureWindow(offset, n);
    if (at < 0) continue;
    const uint8_t* bytes = WindowData() + at;
    std::snprintf(buf, sizeof buf, "%08X\t\t", offset);
    out += buf;
    for (uint32_t i = 0; i < 16; ++i) {
      if (i < n) {
        std::snprintf(buf, sizeof buf, n == 16 && uint64_t{offset} + 16 < m_fileSize && i == 15 ? "%02X" : "%02X\t", bytes[i]);
        out += buf;
      } else {
        out += " \t";
      }
    }
    if (n == 16 && uint64_t{offset} + 16 < m_fileSize) out += "\t\t";
    else out += "\t";
    for (uint32_t i = 0; i < n; ++i) {
      // Only printable ASCII stands for itself, as in any hex view: control bytes would draw as
      // boxes or move the text, and a byte above 0x7F is no character of its own.
      const uint8_t b = bytes[i];
      out += (b >= 0x20 && b < 0x7F) ? char(b) : '.';
    }
    out += "\t\n";
  }
  return out;
}

// ---- text page ----

namespace {

// The parity of the run of bytes >= 0x80 that ends a block, given the parity before it.
bool TrailingOddRun(const uint8_t* data, size_t n, bool oddBefore) {
  size_t t = 0;
  while (t < n && data[n - 1 - t] >= 0x80) ++t;
  return t == n ? (oddBefore != ((n & 1) != 0)) : (t & 1) != 0;
}

}  // namespace

bool TextPageModel::NextLine(LineState& state) {
  const uint32_t s = state.start;
  const uint32_t mark = s == 0 ? 0 : s - 1;
  // The byte at which the line is cut when no line break comes first.
  const uint64_t cutAt = uint64_t(mark) + 159;
  bool odd = state.oddRun;
  for (uint32_t p = s; m_fileSize > 0 && p < m_fileSize - 1;) {
    const int64_t at = EnsureWindow(p, 1);
    if (at < 0) return false;
    // The bytes the window holds from p, up to the cut: a line break among them ends the line.
    const uint32_t run = std::min<uint32_t>(WindowEnd() - p, (m_fileSize - 1) - p);
    const uint32_t scan = uint32_t(std::min<uint64_t>(run, cutAt - p + 1));
    const uint8_t* data = WindowData() + at;
    if (const void* nl = std::memchr(data, '\n', scan)) {
      const uint32_t x = p + uint32_t(static_cast<const uint8_t*>(nl) - data);
      if (x != cutAt) {
        state = {x + 1, false};
        return true;
      }
    }
    odd = TrailingOddRun(data, scan, odd);
    p += scan;
    if (uint64_t(p) - 1 != cutAt) continue;
    p = uint32_t(cutAt);
    // Does the cut fall inside a valid UTF-8 sequence that begins on this line?
    for (uint32_t j = 0; j < 4 && j <= p - s; ++j) {
      uint32_t q = p - j;
      uint32_t avail = std::min<uint32_t>(4, m_fileSize - q);
      int64_t qa = EnsureWindow(q, avail);
      if (qa < 0) break;
      const uint8_t* d = WindowData() + qa;
      if (d[0] < 0xC0) continue;  // continuation or ASCII: look further back
      size_t n = ValidUtf8Length(d, avail);
      if (n > j) {
        uint32_t next = (n == j + 1) ? p + 1 : q;
        bool parity = (n == j + 1) ? odd : (((p - q + 1) & 1) ? !odd : odd);
        if (next > s) {
          state = {next, parity};
          return true;
        }
      }
      break;
    }
    if (odd) state = {p, false};  // the run before p is even once p is given back
    else state = {p + 1, odd};
    return true;
  }
  return false;
}

bool TextPageModel::Load() {
  if (!LoadFirstWindow()) return false;
  m_checkpoints.clear();
  if (m_fileSize == 0) {
    m_lineCount = 0;
    return true;
  }
  LineState st;
  uint32_t count = 1;
  m_checkpoints.push_back(0);
  auto added = [&] {
    if (count % kCheckpointStep == 0) m_checkpoints.push_back(st.start | (st.oddRun ? kParityBit : 0));
    ++count;
  };
  for (;;) {
    // Short lines inside the window end at their line break, as NextLine would find it; only
    // lines that reach the cut or the window's end take the general step.
    if (st.start < m_fileSize - 1) {
      const int64_t at = EnsureWindow(st.start, 1);
      if (at >= 0) {
        const uint8_t* data = WindowData() + at;
        const uint32_t base = st.start;
        const uint32_t n = std::min<uint32_t>(WindowEnd() - base, (m_fileSize - 1) - base);
        uint32_t i = 0;
        while (i < n) {
          if (data[i] == '\n') {
            // A run of empty lines, counted at once; the kept starts are those of every 64th.
            uint32_t j = i;
            while (j < n && data[j] == '\n') ++j;
            const uint32_t lines = j - i;
            const uint32_t first = (count + kCheckpointStep - 1) / kCheckpointStep * kCheckpointStep;
            for (uint64_t c = first; c < uint64_t(count) + lines; c += kCheckpointStep) {
              m_checkpoints.push_back(base + i + uint32_t(c - count) + 1);
            }
            count += lines;
            i = j;
            st = {base + i, false};
            continue;
          }
          // A break at or past the 159th byte after the line's start (158th for later lines)
          // meets the cut first.
          const uint32_t limit = (base + i == 0) ? 159 : 158;
          // Empty lines are common enough (a file of nothing but breaks) to skip the search.
          const void* nl = data[i] == '\n' ? data + i : std::memchr(data + i, '\n', std::min(n - i, limit));
          if (nl == nullptr) break;
          i = uint32_t(static_cast<const uint8_t*>(nl) - data) + 1;
          st = {base + i, false};
          added();
        }
      }
    }
    if (!NextLine(st)) break;
    added();
  }
  m_checkpoints.shrink_to_fit();
  m_lineCount = count;
  return true;
}

uint32_t TextPageModel::StartOf(uint32_t line) {
  if (line >= m_lineCount) return m_fileSize;
  size_t ci = line / kCheckpointStep;
  if (ci >= m_checkpoints.size()) return m_fileSize;
  LineState st{m_checkpoints[ci] & ~kParityBit, (m_checkpoints[ci] & kParityBit) != 0};
  for (uint32_t i = uint32_t(ci) * kCheckpointStep; i < line; ++i)
    if (!NextLine(st)) return m_fileSize;
  return st.start;
}

uint32_t TextPageModel::LineToOffset(uint32_t line) {
  if (line >= m_lineCount || m_checkpoints.empty()) return 0;
  return StartOf(line);
}

uint32_t TextPageModel::OffsetToLine(uint32_t offset) {
  if (offset >= m_fileSize || m_checkpoints.empty()) return 0;
  auto it = std::upper_bound(m_checkpoints.begin(), m_checkpoints.end(), offset,
                             [](uint32_t off, uint32_t e) { return off < (e & ~kParityBit); });
  size_t ci = size_t(it - m_checkpoints.begin()) - 1;  // entry 0 is line 0 at offset 0
  uint32_t line = uint32_t(ci) * kCheckpointStep;
  LineState st{m_checkpoints[ci] & ~kParityBit, (m_checkpoints[ci] & kParityBit) != 0};
  while (line + 1 < m_lineCount) {
    LineState next = st;
    if (!NextLine(next) || next.start > offset) break;
    st = next;
    ++line;
  }
  return line;
}

std::string TextPageModel::FormatPage(uint32_t first) {
  uint32_t end = 0;
  ClampRange(first, end);
  std::string out;
  if (first >= end) return out;
  uint32_t start = StartOf(first);
  size_t ci = first / kCheckpointStep;
  LineState st{start, false};
  // Recover the parity of the first line from a walk; StartOf walked it already, walk again.
  if (ci < m_checkpoints.size()) {
    st = {m_checkpoints[ci] & ~kParityBit, (m_checkpoints[ci] & kParityBit) != 0};
    for (uint32_t i = uint32_t(ci) * kCheckpointStep; i < first; ++i)
      if (!NextLine(st)) break;
  }
  for (uint32_t line = first; line < end; ++line) {
    uint32_t s = st.start;
    uint32_t e = m_fileSize;
    bool more = line + 1 < m_lineCount && NextLine(st);
    if (more) e = st.start;
    if (e > s && e - s <= 161) {
      int64_t at = EnsureWindow(s, e - s);
      if (at >= 0) {
        uint8_t text[162] = {};
        std::copy_n(WindowData() + at, e - s, text);
        for (uint32_t i = 0; i < e - s; ++i)
          if (text[i] < 30) text[i] = ' ';
        out += BytesToUtf8(text, e - s);
        out += '\n';
      }
    }
    if (!more) break;
  }
  return out;
}

}  // namespace nvk::file_browser
