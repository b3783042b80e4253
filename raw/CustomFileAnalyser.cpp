/*
 * Recognises file types that the user describes in small signature files. The analyser's
 * constructor has CCustomHeaderManage::Load read the folder; for each file a CScriptProcess takes
 * the text apart line by line, and a CCustomHeader keeps the extension and the byte tests if the
 * whole file is valid. MatchHeader then compares a sector with these signatures in load order, and
 * the first whose tests all hold gives the extension that UserTypeIdFor turns into a type id. A
 * script needs Open or OpenText first, then Validate, before its signs are read, because
 * GetNextSign reports a bad line and the end alike.
 */
#include "raw/CustomFileAnalyser.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "model/filter/FileTypes.h"
#include "model/scan/RawFileInfo.h"
#include "platform/FileIo.h"
#include "platform/Log.h"
#include "platform/ProgramDir.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string Upper(std::string s) {
  for (char& c : s) c = UpperAscii(c);
  return s;
}

bool EqualNoCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

// Capital letters only: ParseHex folds its text to upper case before it asks.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

// ---- CScriptProcess ----

BOOL CScriptProcess::Open(const char* path) {
  Close();
  const int fd = nvk::platform::OpenRegularFileForReading(path);
  if (fd < 0) return 0;
  // One byte more than allowed tells a too long file from a full one.
  std::string buffer(kMaxScriptBytes + 1, '\0');
  size_t got = 0;
  // One read may return fewer bytes than asked, so reading goes on until the buffer is full or a
  // read returns 0.
  while (got < buffer.size()) {
    const int64_t n = nvk::platform::ReadFileOnce(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      nvk::platform::CloseFile(fd);
      return 0;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  nvk::platform::CloseFile(fd);
  buffer.resize(got);
  OpenText(buffer);
  return 1;
}

void CScriptProcess::OpenText(const std::string& content) {
  // bytes keeps the one extra byte for the size check in Validate, while text, which the line
  // methods read, stops at 1024 bytes or at the first zero byte. Without a zero byte find returns
  // npos, and min falls back to the whole head.
  bytes = content.substr(0, std::min(content.size(), kMaxScriptBytes + 1));
  const std::string head = bytes.substr(0, std::min(bytes.size(), kMaxScriptBytes));
  text = head.substr(0, std::min(head.size(), head.find('\0')));
  open = true;
  failReason.clear();
  failLine = 0;
}

void CScriptProcess::Close() {
  open = false;
  bytes.clear();
  text.clear();
}

void CScriptProcess::Fail(int line, const char* reason) {
  failLine = line;
  failReason = reason;
}

BOOL CScriptProcess::GetLine(int n, std::string& line) const {
  if (n < 0) return 0;
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    const size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) return 0;
    pos = end + 2;
  }
  const size_t end = text.find("\r\n", pos);
  line = Trim(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
  return 1;
}

std::string CScriptProcess::GetKeyword(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return std::string();
  return Trim(line.substr(0, colon));
}

// Tries just the first place where key occurs, with its case as given, and allows nothing but
// blanks between it and the '='. A quoted value keeps its quotes and runs to the last quote of the
// line, so it may hold blanks; any other ends at the first blank. "OFFSET = 0x10 TYPE=BYTE" gives
// 0x10 for OFFSET. A missing key and a missing value both give an empty string.
std::string CScriptProcess::GetKeyValue(const std::string& line, const char* key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::string();
  const size_t eq = line.find('=', at);
  if (eq == std::string::npos) return std::string();
  std::string name = line.substr(at, eq - at);
  while (!name.empty() && IsBlank(name.back())) name.pop_back();
  if (name != key) return std::string();
  size_t i = eq + 1;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i < line.size() && line[i] == '"') {
    const size_t last = line.rfind('"');
    return line.substr(i, last - i + 1);
  }
  const size_t end = line.find_first_of(" \t\n", i);
  return line.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

BOOL CScriptProcess::ParseHex(const std::string& raw, uint32_t& value) {
  // The prefix and one to eight digits, so the value cannot overflow 32 bits. Each digit moves the
  // earlier ones up by four bits: 0x1F0 goes through 1 and 0x1F to 0x1F0, which is 496.
  if (raw.size() < 3 || raw.size() > 10) return 0;
  const std::string s = Upper(raw);
  if (s[0] != '0' || s[1] != 'X') return 0;
  uint32_t v = 0;
  for (size_t i = 2; i < s.size(); ++i) {
    if (!IsHexDigit(s[i])) return 0;
    v = (v << 4) | static_cast<uint32_t>(s[i] <= '9' ? s[i] - '0' : s[i] - 'A' + 10);
  }
  value = v;
  return 1;
}

BOOL CScriptProcess::ParseFileInfo(const std::string& line, std::string& extension) {
  const std::string v = GetKeyValue(line, "EXTNAME");
  if (v.size() < 2) return 0;
  // The first and last characters are taken to be the quotes.
  const std::string inner = v.substr(1, v.size() - 2);
  if (inner.empty() || inner.size() > kMaxExtension) return 0;
  extension = Upper(inner);
  return 1;
}

BOOL CScriptProcess::ParseLength(const std::string& type, const std::string& v, uint32_t& length) {
  // An unquoted value ends at a blank, so "0x50, 0x4B" arrives here as "0x50,". The comma at its
  // end refuses it; otherwise the test would shrink to its first byte.
  if (type.empty() || v.empty() || v.back() == ',') return 0;
  size_t n = 0;
  if (EqualNoCase(type, "CHAR")) {
    if (v.size() < 2) return 0;
    n = v.size() - 2;
  } else if (EqualNoCase(type, "BYTE")) {
    // One item, plus one for each run of commas: both "0x50,0x4B" and "0x50,,0x4B" give 2.
    n = 1;
    size_t lastItem = 0;
    for (size_t i = 0; i < v.size();) {
      if (v[i] == ',') {
        ++n;
        ++i;
        while (i < v.size() && (IsBlank(v[i]) || v[i] == ',')) ++i;
        lastItem = i;
      } else {
        ++i;
      }
    }
    // Only the last item is held to 4 characters.
    if (v.size() - lastItem > 4) return 0;
  } else {
    return 0;
  }
  if (n > kMaxTestBytes) return 0;
  length = static_cast<uint32_t>(n);
  return 1;
}

BOOL CScriptProcess::ParseChars(const std::string& v, SIGN& sign) {
  std::string s = v;
  const size_t first = s.find('"');
  if (first == std::string::npos) return 0;
  // Taking out the opening quote moves the rest down by one, so the index of the closing quote
  // equals the number of characters before it: "PK" in quotes leaves PK and a quote, and last is
  // 2.
  s.erase(first, 1);
  const size_t last = s.rfind('"');
  if (last == std::string::npos) return 0;
  if (last > kMaxTestBytes) return 0;
  std::memcpy(sign.value, s.data(), last);
  return 1;
}

BOOL CScriptProcess::ParseBytes(const std::string& v, SIGN& sign) {
  size_t stored = 0;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (IsBlank(v[i]) || v[i] == ',')) ++i;
    if (i >= v.size()) break;
    size_t e = i;
    while (e < v.size() && !IsBlank(v[e]) && v[e] != ',') ++e;
    uint32_t item = 0;
    // The count is checked before the store below, so a seventeenth item refuses the list.
    if (!ParseHex(v.substr(i, e - i), item) || item > 0xFF || stored >= kMaxTestBytes) return 0;
    sign.value[stored++] = static_cast<uint8_t>(item);
    i = e;
  }
  return 1;
}

BOOL CScriptProcess::ParseValue(const std::string& type, const std::string& v, SIGN& sign) {
  // LoadFrom reuses one SIGN for all lines; without this, bytes of a longer earlier value would
  // stay behind a shorter one.
  std::memset(sign.value, 0, sizeof(sign.value));
  if (EqualNoCase(type, "CHAR")) return ParseChars(v, sign);
  if (EqualNoCase(type, "BYTE")) return ParseBytes(v, sign);
  return 0;
}

BOOL CScriptProcess::ParseSign(const std::string& line, SIGN& sign) {
  if (line.empty()) return 0;
  uint32_t offset = 0;
  // A missing OFFSET gives an empty string, which ParseHex refuses. An offset of at most 496 and a
  // length of at most 16 end a test at byte 512 or before, which lets CCustomHeader::Match compare
  // without a bounds check.
  if (!ParseHex(GetKeyValue(line, "OFFSET"), offset) || offset > kMaxOffset) return 0;
  const std::string type = GetKeyValue(line, "TYPE");
  const std::string value = GetKeyValue(line, "VALUE");
  uint32_t length = 0;
  if (!ParseLength(type, value, length)) return 0;
  if (!ParseValue(type, value, sign)) return 0;
  // Set only once every part has parsed. On failure offset and length keep their old values,
  // though value may already be overwritten.
  sign.offset = offset;
  sign.length = length;
  return 1;
}

BOOL CScriptProcess::CheckLine(const std::string& line) {
  const std::string keyword = GetKeyword(line);
  if (EqualNoCase(keyword, "FILEINFO")) {
    std::string extension;
    return ParseFileInfo(line, extension);
  }
  if (EqualNoCase(keyword, "FILESIGN")) {
    SIGN scratch;
    return ParseSign(line, scratch);
  }
  return EqualNoCase(keyword, "REMARK") ? 1 : 0;
}

BOOL CScriptProcess::Validate() {
  if (!open) {
    Fail(0, "not open");
    return 0;
  }
  if (bytes.size() > kMaxScriptBytes) {
    Fail(0, "longer than 1024 bytes");
    return 0;
  }
  std::string line;
  for (int n = 0; GetLine(n, line); ++n) {
    if (!CheckLine(line)) {
      // Lines count from 0 here and from 1 in the report. An empty line has no keyword and fails,
      // so a text that ends in CRLF is refused at its empty last line.
      Fail(n + 1, line.empty() ? "empty line" : "invalid line");
      return 0;
    }
  }
  return 1;
}

BOOL CScriptProcess::GetExtName(std::string& extension) {
  std::string line;
  for (int n = 0; GetLine(n, line); ++n) {
    // The first FILEINFO line decides: a bad one ends the search, and later ones are not looked
    // at.
    if (EqualNoCase(GetKeyword(line), "FILEINFO")) {
      if (ParseFileInfo(line, extension)) return 1;
      Fail(n + 1, "invalid FILEINFO line");
      return 0;
    }
  }
  Fail(0, "no FILEINFO line");
  return 0;
}

int CScriptProcess::GetFirstSignPos() {
  std::string line;
  for (int n = 0; GetLine(n, line); ++n) {
    if (EqualNoCase(GetKeyword(line), "FILESIGN")) return n;
  }
  return -1;
}

BOOL CScriptProcess::GetNextSign(int& pos, SIGN& sign) {
  std::string line;
  for (int n = std::max(pos, 0); GetLine(n, line); ++n) {
    if (EqualNoCase(GetKeyword(line), "FILESIGN")) {
      // pos moves on before the parse, so a caller can continue behind a line that fails. When no
      // FILESIGN line is left, pos stays as it was.
      pos = n + 1;
      return ParseSign(line, sign);
    }
  }
  return 0;
}

// ---- CCustomHeader ----

BOOL CCustomHeader::LoadFrom(CScriptProcess& script) {
  tests.clear();
  std::memset(extension, 0, sizeof(extension));
  std::string ext;
  if (!script.Validate() || !script.GetExtName(ext)) {
    failReason = script.FailReason();
    failLine = script.FailLine();
    script.Close();
    return 0;
  }
  // At most 16 characters go into the zeroed 256-byte array, so a terminator always follows them.
  std::memcpy(extension, ext.data(), std::min(ext.size(), CScriptProcess::kMaxExtension));
  // Validate has parsed every FILESIGN line by now, so a 0 from GetNextSign can only mean that
  // none is left. A file without such lines still loads, with no tests.
  int pos = 0;
  SIGN sign;
  while (script.GetNextSign(pos, sign)) tests.push_back(sign);
  script.Close();
  return 1;
}

BOOL CCustomHeader::Load(const char* path) {
  CScriptProcess script;
  if (!script.Open(path)) {
    failReason = "cannot be opened as a regular file";
    failLine = 0;
    return 0;
  }
  return LoadFrom(script);
}

BOOL CCustomHeader::LoadText(const std::string& bytes) {
  CScriptProcess script;
  script.OpenText(bytes);
  return LoadFrom(script);
}

BOOL CCustomHeader::Match(const uint8_t* sector) const {
  // Without this check a signature that has no tests would match every sector.
  if (tests.empty() || sector == nullptr) return 0;
  for (const SIGN& t : tests) {
    if (std::memcmp(sector + t.offset, t.value, t.length) != 0) return 0;
  }
  return 1;
}

void CCustomHeader::GetExtension(char out[256]) const { std::memcpy(out, extension, sizeof(extension)); }

// ---- CCustomHeaderManage ----

namespace {

bool EndsWithFhs(const std::string& name) {
  if (name.size() < 4) return false;
  return EqualNoCase(name.substr(name.size() - 4), ".fhs");
}

// ASCII case folded first, then the bytes: a fixed precedence whatever order the folder lists.
bool NameBefore(const std::string& a, const std::string& b) {
  const std::string fa = Upper(a);
  const std::string fb = Upper(b);
  if (fa != fb) return fa < fb;
  return a < b;
}

}  // namespace

BOOL CCustomHeaderManage::Load(const std::string& folder) {
  Clear();
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (EndsWithFhs(name)) names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end(), NameBefore);
  const std::string base = (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
  for (const std::string& name : names) {
    // A listed name has no '/', so every path stays inside the folder. Anything but a regular
    // file (after its links) is passed over before it is opened: opening a device can act.
    const std::string path = base + name;
    // A name that fails stat or is not a regular file is skipped without a log line, but it still
    // counts for the result, which tells whether names were found and not whether any signature
    // loaded.
    struct stat st {};
    auto header = std::make_unique<CCustomHeader>();
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (header->Load(path.c_str())) {
      headers.push_back(std::move(header));
    } else {
      LogInfo("Signature file %s ignored (line %d): %s", name.c_str(), header->FailLine(),
              header->FailReason().c_str());
    }
  }
  return names.empty() ? 0 : 1;
}

BOOL CCustomHeaderManage::Match(const uint8_t* sector, char extension[256]) const {
  for (const auto& h : headers) {
    if (h->Match(sector)) {
      h->GetExtension(extension);
      return 1;
    }
  }
  return 0;
}

void CCustomHeaderManage::Clear() { headers.clear(); }

// ---- CustomFileAnalyser ----

std::string GetScriptFolder() { return GetModuleDir() + "CustomFileScript"; }

namespace nvk::raw {

uint32_t UserTypeIdFor(const char* extension) {
  // Ids fill from the bottom up, so the first empty slot ends the search: with ABC at 1000 and XYZ
  // at 1001, "xyz" gives 1001 and a new extension takes 1002.
  for (uint32_t id = kFirstUserFileType; id < kFileTypeTableSize; ++id) {
    const char* known = GetFileTypeExtension(id);
    if (known[0] == '\0') {
      RegisterUserFileType(id, extension);
      return id;
    }
    if (EqualNoCase(known, extension)) return id;
  }
  static std::atomic<bool> logged{false};
  // exchange lets just the first caller log; otherwise a full table could add a line for each
  // matching sector.
  if (!logged.exchange(true)) {
    LogInfo("User-defined file types: all ids 1000 to 1999 are taken; %s is not recognised", extension);
  }
  return 0;
}

}  // namespace nvk::raw

// The folder is read once, here. If it is missing, the analyser simply holds no signatures.
CustomFileAnalyser::CustomFileAnalyser() : IRawFileAnalyser(-1) { manage.Load(GetScriptFolder()); }

BOOL CustomFileAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  char extension[256] = {};
  if (!manage.Match(pSector, extension)) return 0;
  const uint32_t id = nvk::raw::UserTypeIdFor(extension);
  // With no id left the sector is not claimed, and pInfo stays untouched.
  if (id == 0) return 0;
  pInfo->SetTypeId(id);
  return 1;
}
