#include "platform/Ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/charset/Utf.h"

namespace {

// Settings files are small; anything far larger is damaged or hostile. Reading stops at this size
// (the text before it still counts), and the writer refuses such a file rather than cut it.
constexpr size_t kMaxFileBytes = 16u << 20;
// Text kept of one line; the rest of a longer line is ignored.
constexpr size_t kMaxLineUnits = 64u << 10;
// Lines read of one file. Each costs far more memory than its bytes when lines are short, so a
// file of millions of tiny lines is read only this far.
constexpr size_t kMaxLines = 1u << 17;
// Parsed files kept in memory, and the largest file worth keeping.
constexpr size_t kMaxCachedFiles = 16;
constexpr size_t kMaxCachedFileBytes = 4u << 20;

enum class Encoding { kUtf8, kUtf16Le };

bool IsBlank(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Names asked for are compared as names in the file are: blanks around them do not count.
std::string FoldName(std::string_view text) {
  text = TrimRight(text);
  while (!text.empty() && IsBlank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return Fold(text);
}

std::string_view StripQuotes(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// One line of a file, in units of its encoding (bytes or UTF-16 units) counted after the BOM.
struct Line {
  enum class Kind { kOther, kSection, kKey };
  Kind kind = Kind::kOther;
  size_t begin = 0;       // first unit
  size_t textEnd = 0;     // end of the line's text, where its CR LF or LF starts
  size_t end = 0;         // after the line break
  size_t valueBegin = 0;  // keys with '=': where the value starts (blanks after '=' skipped)
  bool hasValue = false;  // a key line without '=' has no value and reads as missing
  std::string name;       // UTF-8, trimmed
  std::string value;      // UTF-8, trimmed, quotes still on
};

struct Document {
  Encoding encoding = Encoding::kUtf8;
  size_t bomBytes = 0;
  std::vector<Line> lines;
  bool complete = true;  // false when lines past kMaxLines were left unread
};

std::string Decode(std::string_view units) { return nvk::utf::SanitizeUtf8(units); }
std::string Decode(std::u16string_view units) { return nvk::utf::Utf16ToUtf8(units); }

template <typename Unit>
bool SplitLines(std::basic_string_view<Unit> text, std::vector<Line>* lines) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (lines->size() >= kMaxLines) return false;
    Line line;
    line.begin = pos;
    size_t brk = text.find(Unit('\n'), pos);
    line.end = brk == std::basic_string_view<Unit>::npos ? text.size() : brk + 1;
    line.textEnd = brk == std::basic_string_view<Unit>::npos ? text.size() : brk;
    if (line.textEnd < line.end && line.textEnd > line.begin && text[line.textEnd - 1] == Unit('\r')) {
      --line.textEnd;
    }
    pos = line.end;

    // Damage ends the usable text: a NUL, or a line far longer than any setting.
    size_t stop = line.textEnd;
    if (stop - line.begin > kMaxLineUnits) stop = line.begin + kMaxLineUnits;
    const size_t nul = text.substr(line.begin, stop - line.begin).find(Unit('\0'));
    if (nul != std::basic_string_view<Unit>::npos) stop = line.begin + nul;

    size_t s = line.begin;
    while (s < stop && IsBlank(text[s])) ++s;
    size_t e = stop;
    while (e > s && IsBlank(text[e - 1])) --e;
    if (s == e || text[s] == Unit(';')) {
      lines->push_back(std::move(line));
      continue;
    }
    if (text[s] == Unit('[')) {
      size_t close = text.substr(s, e - s).rfind(Unit(']'));
      if (close != std::basic_string_view<Unit>::npos && close > 0) {
        size_t ns = s + 1, ne = s + close;
        while (ns < ne && IsBlank(text[ns])) ++ns;
        while (ne > ns && IsBlank(text[ne - 1])) --ne;
        line.kind = Line::Kind::kSection;
        line.name = Decode(text.substr(ns, ne - ns));
        lines->push_back(std::move(line));
        continue;
      }
      // No closing bracket: read as a key line, as Windows does.
    }
    line.kind = Line::Kind::kKey;
    size_t eq = text.substr(s, e - s).find(Unit('='));
    size_t ke = eq == std::basic_string_view<Unit>::npos ? e : s + eq;
    while (ke > s && IsBlank(text[ke - 1])) --ke;
    line.name = Decode(text.substr(s, ke - s));
    if (eq != std::basic_string_view<Unit>::npos) {
      line.hasValue = true;
      size_t vs = s + eq + 1;
      while (vs < e && IsBlank(text[vs])) ++vs;
      line.valueBegin = vs;
      line.value = Decode(text.substr(vs, e - vs));
    }
    lines->push_back(std::move(line));
  }
  return true;
}

// UTF-16LE is recognised by a BOM, or by its content: settings files are mostly ASCII, which in
// UTF-16LE puts a zero in the high byte of most units and almost never in the low byte.
Encoding DetectEncoding(std::string_view raw, size_t* bomBytes) {
  *bomBytes = 0;
  if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") {
    *bomBytes = 3;
    return Encoding::kUtf8;
  }
  if (raw.size() >= 2 && raw.substr(0, 2) == "\xFF\xFE") {
    *bomBytes = 2;
    return Encoding::kUtf16Le;
  }
  const size_t pairs = std::min<size_t>(raw.size(), 4096) / 2;
  size_t highZero = 0, lowZero = 0;
  for (size_t i = 0; i < pairs; ++i) {
    const bool lo = raw[2 * i] == '\0', hi = raw[2 * i + 1] == '\0';
    if (hi && !lo) ++highZero;
    if (lo && !hi) ++lowZero;
  }
  if (pairs > 0 && highZero * 4 >= pairs && highZero > lowZero * 2) return Encoding::kUtf16Le;
  return Encoding::kUtf8;
}

Document ParseDocument(std::string_view raw) {
  Document doc;
  doc.encoding = DetectEncoding(raw, &doc.bomBytes);
  if (doc.encoding == Encoding::kUtf8) {
    doc.complete = SplitLines<char>(raw.substr(doc.bomBytes), &doc.lines);
  } else {
    // An odd last byte is half a unit: damage, so the text ends before it.
    const std::u16string units =
        nvk::utf::Utf16LeToUnits(raw.data() + doc.bomBytes, (raw.size() - doc.bomBytes) & ~size_t{1});
    doc.complete = SplitLines<char16_t>(units, &doc.lines);
  }
  return doc;
}

// What look-ups need of a file; immutable once built, shared by every thread that reads it.
struct Parsed {
  struct Key {
    std::string name;
    std::string value;  // quotes already removed
    bool hasValue;
  };
  struct Section {
    std::string name;
    std::vector<Key> keys;
    std::unordered_map<std::string, size_t> byName;  // folded name -> first key of that name
  };
  std::vector<Section> sections;
  std::unordered_map<std::string, size_t> byName;  // folded name -> first section of that name
};

std::shared_ptr<const Parsed> BuildParsed(const Document& doc) {
  auto parsed = std::make_shared<Parsed>();
  Parsed::Section* current = nullptr;
  for (const Line& line : doc.lines) {
    if (line.kind == Line::Kind::kSection) {
      parsed->sections.push_back({line.name, {}, {}});
      current = &parsed->sections.back();
      parsed->byName.emplace(Fold(line.name), parsed->sections.size() - 1);
    } else if (line.kind == Line::Kind::kKey && current != nullptr) {
      // Keys before the first section belong to no section and cannot be asked for.
      current->keys.push_back({line.name, std::string(StripQuotes(line.value)), line.hasValue});
      current->byName.emplace(Fold(line.name), current->keys.size() - 1);
    }
  }
  return parsed;
}

// ---- Reading files --------------------------------------------------------------------------

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtimeNs = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const struct stat& st) {
  Stamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO planted at the path from blocking us.
int OpenRegular(const char* path, struct stat* st) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Reads up to limit bytes; false on a read error.
bool ReadUpTo(int fd, size_t limit, std::string* out) {
  out->clear();
  char chunk[65536];
  while (out->size() < limit) {
    const size_t want = std::min(sizeof(chunk), limit - out->size());
    ssize_t n = read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

struct CacheEntry {
  Stamp stamp;
  std::shared_ptr<const Parsed> parsed;
  uint64_t lastUse = 0;
};

std::mutex g_cacheLock;
std::unordered_map<std::string, CacheEntry> g_cache;
uint64_t g_useClock = 0;

void CacheStore(const std::string& path, const Stamp& stamp, std::shared_ptr<const Parsed> parsed) {
  if (stamp.size < 0 || static_cast<uint64_t>(stamp.size) > kMaxCachedFileBytes) return;
  std::lock_guard<std::mutex> guard(g_cacheLock);
  if (g_cache.size() >= kMaxCachedFiles && g_cache.find(path) == g_cache.end()) {
    auto oldest = g_cache.begin();
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    g_cache.erase(oldest);
  }
  g_cache[path] = CacheEntry{stamp, std::move(parsed), ++g_useClock};
}

// The parsed file, or null when it is missing or cannot be read (every look-up then gives its
// default). A file is parsed once and kept while its identity, size and time stay the same.
std::shared_ptr<const Parsed> Load(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const std::string key(path);
  const Stamp seen = StampOf(st);
  {
    std::lock_guard<std::mutex> guard(g_cacheLock);
    auto it = g_cache.find(key);
    if (it != g_cache.end() && it->second.stamp == seen) {
      it->second.lastUse = ++g_useClock;
      return it->second.parsed;
    }
  }
  int fd = OpenRegular(path, &st);
  if (fd < 0) return nullptr;
  const Stamp before = StampOf(st);
  std::string raw;
  const bool ok = ReadUpTo(fd, kMaxFileBytes, &raw);
  struct stat after {};
  const bool stable = fstat(fd, &after) == 0 && StampOf(after) == before;
  close(fd);
  if (!ok) return nullptr;
  std::shared_ptr<const Parsed> parsed = BuildParsed(ParseDocument(raw));
  // A file that changed while it was read is used once but not kept.
  if (stable) CacheStore(key, before, parsed);
  return parsed;
}

// ---- Look-ups -------------------------------------------------------------------------------

const Parsed::Section* FindSection(const Parsed& parsed, std::string_view name) {
  auto it = parsed.byName.find(FoldName(name));
  return it == parsed.byName.end() ? nullptr : &parsed.sections[it->second];
}

// The value of section/key, or null when missing (missing file, section or key, or a key line
// without '=').
const std::string* FindValue(const Parsed* parsed, std::string_view section, std::string_view key) {
  if (parsed == nullptr) return nullptr;
  const Parsed::Section* s = FindSection(*parsed, section);
  if (s == nullptr) return nullptr;
  auto it = s->byName.find(FoldName(key));
  if (it == s->byName.end() || !s->keys[it->second].hasValue) return nullptr;
  return &s->keys[it->second].value;
}

// The names of every section (section null) or of every key of a section, each followed by a
// zero, as the enumerating forms of the Windows call return them.
std::vector<std::string> ListNames(const Parsed* parsed, const char* section) {
  std::vector<std::string> names;
  if (parsed == nullptr) return names;
  if (section == nullptr) {
    for (const auto& s : parsed->sections) names.push_back(s.name);
  } else if (const Parsed::Section* s = FindSection(*parsed, section)) {
    for (const auto& k : s->keys) names.push_back(k.name);
  }
  return names;
}

// Longest prefix of at most max units that does not end inside a character.
size_t CutLength(std::string_view text, size_t max) { return nvk::utf::Utf8CutLength(text, max); }
size_t CutLength(std::u16string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  if (max > 0 && text[max - 1] >= 0xD800 && text[max - 1] <= 0xDBFF && text[max] >= 0xDC00 &&
      text[max] <= 0xDFFF) {
    return max - 1;
  }
  return max;
}

template <typename Unit>
uint32_t CopyOut(std::basic_string_view<Unit> text, Unit* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  const size_t n = CutLength(text, size - 1);
  std::copy(text.begin(), text.begin() + static_cast<ptrdiff_t>(n), buffer);
  buffer[n] = Unit(0);
  return static_cast<uint32_t>(n);
}

// A list of zero-terminated names ending in an extra zero. When it does not fit, Windows cuts it
// to size - 2 and ends it with two zeros; the names are cut on character boundaries here.
template <typename Unit>
uint32_t CopyList(const std::vector<std::basic_string<Unit>>& names, Unit* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  if (size == 1) {
    buffer[0] = Unit(0);
    return 0;
  }
  size_t used = 0;
  const size_t room = size - 2;  // leaves space for the two closing zeros
  for (const auto& name : names) {
    if (used >= room) break;
    const size_t n = CutLength(std::basic_string_view<Unit>(name), room - used);
    std::copy(name.begin(), name.begin() + static_cast<ptrdiff_t>(n), buffer + used);
    used += n;
    const bool whole = n == name.size();
    if (!whole || used >= room) {
      buffer[used] = Unit(0);
      buffer[used + 1] = Unit(0);
      return static_cast<uint32_t>(used);
    }
    buffer[used++] = Unit(0);
  }
  buffer[used] = Unit(0);
  return static_cast<uint32_t>(used);
}

std::string TrimmedDefault(const char* value) {
  return value == nullptr ? std::string() : std::string(TrimRight(value));
}

// Shared by the narrow and wide forms; section and key as UTF-8.
std::string LookUp(const Parsed* parsed, std::string_view section, std::string_view key,
                   const std::string& defaultValue) {
  const std::string* value = FindValue(parsed, section, key);
  return value != nullptr ? *value : defaultValue;
}

int32_t ParseInt(std::string_view text, int32_t defaultValue) {
  if (text.empty()) return defaultValue;
  size_t i = 0;
  while (i < text.size() && IsBlank(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Windows accumulates in 32 bits and wraps; unsigned arithmetic keeps that defined here.
  uint32_t value = 0;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    for (i += 2; i < text.size(); ++i) {
      const char c = text[i];
      uint32_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
      else break;
      value = value * 16 + digit;
    }
  } else {
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

std::string ToUtf8(const char16_t* text) {
  return text == nullptr ? std::string() : nvk::utf::Utf16ToUtf8(std::u16string_view(text));
}

// ---- Writing --------------------------------------------------------------------------------

std::mutex g_writeLock;

// Text that would change the file's structure when written back cannot be stored faithfully.
bool Storable(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

std::string Encode(const Document& doc, std::string_view utf8) {
  const std::string clean = nvk::utf::SanitizeUtf8(utf8);
  return doc.encoding == Encoding::kUtf8 ? clean : nvk::utf::Utf8ToUtf16Le(clean);
}

std::string_view FolderOf(const std::string& path, std::string* base) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *base = path;
    return ".";
  }
  *base = path.substr(slash + 1);
  return slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
}

// Writes the whole new content beside the file and renames it over the old one, so a reader
// never sees half a file. Returns the stamp of the new file.
bool ReplaceFile(const std::string& path, const std::string& content, const struct stat* old,
                 Stamp* stamp) {
  std::string base;
  std::string tmp(FolderOf(path, &base));
  if (base.empty()) return false;
  tmp += base.size() <= 200 ? "/." + base + ".XXXXXX" : std::string("/.settings.XXXXXX");
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  const mode_t mode = old != nullptr ? (old->st_mode & 07777) : 0644;
  if (old != nullptr && fchown(fd, old->st_uid, old->st_gid) != 0) {
    // Only root may give the file back to its owner; anyone else already owns the copy.
  }
  ok = fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  struct stat st {};
  ok = ok && fstat(fd, &st) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  *stamp = StampOf(st);
  return true;
}

// The edited raw content: raw[0, from) + insert + raw[to, end).
struct Edit {
  size_t from = 0;
  size_t to = 0;
  std::string insert;
  bool none = true;
};

bool WriteSetting(const char* section, const char* key, const char* value, const char* path) {
  if (section == nullptr || path == nullptr || path[0] == '\0') return false;
  if (!Storable(section) || (key != nullptr && !Storable(key)) ||
      (value != nullptr && !Storable(value))) {
    return false;
  }
  if (key != nullptr) {
    // A key with '=' or one read as a comment or a section could never be read back.
    const std::string_view k = key;
    const size_t first = k.find_first_not_of(" \t\v\f");
    if (k.find('=') != std::string_view::npos ||
        (first != std::string_view::npos && (k[first] == ';' || k[first] == '['))) {
      return false;
    }
  }

  std::lock_guard<std::mutex> guard(g_writeLock);
  std::string raw;
  struct stat st {};
  bool exists = false;
  int fd = OpenRegular(path, &st);
  if (fd >= 0) {
    exists = true;
    const bool ok = static_cast<uint64_t>(st.st_size) <= kMaxFileBytes &&
                    ReadUpTo(fd, kMaxFileBytes + 1, &raw) && raw.size() <= kMaxFileBytes;
    close(fd);
    if (!ok) return false;
  } else if (errno != ENOENT) {
    return false;
  }

  const Document doc = ParseDocument(raw);
  // Edits are made only where the whole file was understood.
  if (!doc.complete) return false;
  const size_t unit = doc.encoding == Encoding::kUtf8 ? 1 : 2;
  auto byteAt = [&](size_t u) { return std::min(raw.size(), doc.bomBytes + u * unit); };
  // New lines end the way the file's first line does; Windows' CR LF for a new file.
  std::string eol = "\r\n";
  if (!doc.lines.empty() && doc.lines[0].end - doc.lines[0].textEnd == 1) eol = "\n";
  const std::string eolBytes = Encode(doc, eol);
  // Text appended after a last line that has no line break must start on a line of its own.
  auto breakBefore = [&](const Line& last) {
    return last.textEnd == last.end ? eolBytes : std::string();
  };

  const std::string wantSection = FoldName(section);
  size_t sectionLine = doc.lines.size();
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    if (doc.lines[i].kind == Line::Kind::kSection && Fold(doc.lines[i].name) == wantSection) {
      sectionLine = i;
      break;
    }
  }
  size_t sectionEnd = sectionLine;  // first line after the section
  if (sectionLine < doc.lines.size()) {
    sectionEnd = sectionLine + 1;
    while (sectionEnd < doc.lines.size() && doc.lines[sectionEnd].kind != Line::Kind::kSection) {
      ++sectionEnd;
    }
  }

  Edit edit;
  if (sectionLine == doc.lines.size()) {
    if (key != nullptr && value != nullptr) {
      edit.none = false;
      // An odd byte after the last whole UTF-16 unit is dropped, or everything after it would
      // be out of step.
      edit.from = doc.lines.empty() ? doc.bomBytes : byteAt(doc.lines.back().end);
      edit.to = raw.size();
      if (!doc.lines.empty()) edit.insert = breakBefore(doc.lines.back());
      edit.insert += Encode(doc, "[" + std::string(section) + "]" + eol + key + "=" + value + eol);
    }
  } else if (key == nullptr) {
    edit.none = false;
    edit.from = byteAt(doc.lines[sectionLine].begin);
    edit.to = sectionEnd < doc.lines.size() ? byteAt(doc.lines[sectionEnd].begin) : raw.size();
  } else {
    const std::string wantKey = FoldName(key);
    size_t keyLine = sectionEnd;
    for (size_t i = sectionLine + 1; i < sectionEnd; ++i) {
      if (doc.lines[i].kind == Line::Kind::kKey && Fold(doc.lines[i].name) == wantKey) {
        keyLine = i;
        break;
      }
    }
    if (keyLine < sectionEnd) {
      const Line& line = doc.lines[keyLine];
      edit.none = false;
      if (value == nullptr) {
        edit.from = byteAt(line.begin);
        edit.to = byteAt(line.end);
      } else if (line.hasValue) {
        // Keep the key as written, its spacing and its line break; only the value changes.
        edit.from = byteAt(line.valueBegin);
        edit.to = byteAt(line.textEnd);
        edit.insert = Encode(doc, value);
      } else {
        edit.from = edit.to = byteAt(line.textEnd);
        edit.insert = Encode(doc, std::string("=") + value);
      }
    } else if (value != nullptr) {
      // After the last line of the section that holds anything, so trailing blank lines stay
      // between this section and the next.
      size_t last = sectionLine;
      for (size_t i = sectionLine + 1; i < sectionEnd; ++i) {
        if (doc.lines[i].kind != Line::Kind::kOther || doc.lines[i].textEnd > doc.lines[i].begin) {
          last = i;
        }
      }
      edit.none = false;
      edit.from = edit.to = byteAt(doc.lines[last].end);
      edit.insert = breakBefore(doc.lines[last]) + Encode(doc, std::string(key) + "=" + value + eol);
    }
  }
  if (edit.none) return true;
  // A value written again as it stands changes nothing: the file is left alone (it may lie on
  // the volume being recovered, where every rewrite takes a free block).
  if (exists && edit.to - edit.from == edit.insert.size() && raw.compare(edit.from, edit.to - edit.from, edit.insert) == 0) {
    return true;
  }

  std::string content;
  content.reserve(raw.size() + edit.insert.size());
  content.append(raw, 0, edit.from);
  content += edit.insert;
  content.append(raw, edit.to, std::string::npos);

  Stamp stamp;
  if (!ReplaceFile(path, content, exists ? &st : nullptr, &stamp)) return false;
  CacheStore(path, stamp, BuildParsed(ParseDocument(content)));
  return true;
}

}  // namespace

uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                                  char* buffer, uint32_t size, const char* path) {
  if (buffer == nullptr || size == 0) return 0;
  const std::shared_ptr<const Parsed> parsed = Load(path);
  if (section == nullptr || key == nullptr) {
    return CopyList<char>(ListNames(parsed.get(), section), buffer, size);
  }
  const std::string text = LookUp(parsed.get(), section, key, TrimmedDefault(defaultValue));
  return CopyOut<char>(text, buffer, size);
}

int32_t GetPrivateProfileIntA(const char* section, const char* key, int32_t defaultValue,
                              const char* path) {
  if (section == nullptr || key == nullptr) return defaultValue;
  const std::shared_ptr<const Parsed> parsed = Load(path);
  return ParseInt(LookUp(parsed.get(), section, key, std::string()), defaultValue);
}

bool WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* path) {
  return WriteSetting(section, key, value, path);
}

uint32_t GetPrivateProfileStringW(const char16_t* section, const char16_t* key,
                                  const char16_t* defaultValue, char16_t* buffer, uint32_t size,
                                  const char* path) {
  if (buffer == nullptr || size == 0) return 0;
  const std::shared_ptr<const Parsed> parsed = Load(path);
  if (section == nullptr || key == nullptr) {
    const std::string sectionUtf8 = ToUtf8(section);
    std::vector<std::u16string> names;
    for (const auto& name : ListNames(parsed.get(), section ? sectionUtf8.c_str() : nullptr)) {
      names.push_back(nvk::utf::Utf8ToUtf16(name));
    }
    return CopyList<char16_t>(names, buffer, size);
  }
  std::u16string def = defaultValue != nullptr ? std::u16string(defaultValue) : std::u16string();
  while (!def.empty() && IsBlank(def.back())) def.pop_back();
  const std::string* value = FindValue(parsed.get(), ToUtf8(section), ToUtf8(key));
  const std::u16string text = value != nullptr ? nvk::utf::Utf8ToUtf16(*value) : def;
  return CopyOut<char16_t>(text, buffer, size);
}

int32_t GetPrivateProfileIntW(const char16_t* section, const char16_t* key, int32_t defaultValue,
                              const char* path) {
  if (section == nullptr || key == nullptr) return defaultValue;
  const std::shared_ptr<const Parsed> parsed = Load(path);
  return ParseInt(LookUp(parsed.get(), ToUtf8(section), ToUtf8(key), std::string()), defaultValue);
}

namespace nvk::ini {

std::string GetString(const std::string& section, const std::string& key,
                      const std::string& defaultValue, const std::string& path) {
  const std::shared_ptr<const Parsed> parsed = Load(path.c_str());
  return LookUp(parsed.get(), section, key, std::string(TrimRight(defaultValue)));
}

std::u16string GetStringW(const std::u16string& section, const std::u16string& key,
                          const std::u16string& defaultValue, const std::string& path) {
  const std::shared_ptr<const Parsed> parsed = Load(path.c_str());
  const std::string* value =
      FindValue(parsed.get(), nvk::utf::Utf16ToUtf8(section), nvk::utf::Utf16ToUtf8(key));
  if (value != nullptr) return nvk::utf::Utf8ToUtf16(*value);
  std::u16string def = defaultValue;
  while (!def.empty() && IsBlank(def.back())) def.pop_back();
  return def;
}

int32_t GetInt(const std::string& section, const std::string& key, int32_t defaultValue,
               const std::string& path) {
  const std::shared_ptr<const Parsed> parsed = Load(path.c_str());
  return ParseInt(LookUp(parsed.get(), section, key, std::string()), defaultValue);
}

bool WriteString(const std::string& section, const std::string& key, const std::string& value,
                 const std::string& path) {
  return WriteSetting(section.c_str(), key.c_str(), value.c_str(), path.c_str());
}

void ClearCache() {
  std::lock_guard<std::mutex> guard(g_cacheLock);
  g_cache.clear();
}

}  // namespace nvk::ini
