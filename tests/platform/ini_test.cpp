/*
 * Writes INI files byte by byte into temporary folders, reads them back through the
 * GetPrivateProfile calls and the nvk::ini functions, and compares the results with tables of
 * expected values. Render turns one rules text into six layouts, so the same expectations run over
 * each of them, and Get adds a check of the buffer's end to the narrow string call. The write
 * tests compare the file's bytes, not only the value that was set. Look-ups may be answered from a
 * parsed copy that outlives a call, so some tests change the file between two reads and others
 * clear the cache first.
 */
#include "platform/Ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/charset/Utf.h"
#include "tests/fixtures/TempDir.h"

namespace {

using nvk::test::TempDir;

// Returns void because ASSERT_TRUE needs that. A failure leaves only this function, so the calling
// test goes on. An existing file is rewritten in place and stays the same file, which the cache
// test relies on.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Reads in binary so that line ends come back as they are. A missing file gives an empty string.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Adds no byte order mark; callers that want one put it in front themselves.
std::string Utf16Le(const std::string& utf8) { return nvk::utf::Utf8ToUtf16Le(utf8); }

// Calls the narrow function with exactly the given size and returns what it wrote. The length it
// reported goes to the caller through the optional pointer.
std::string Get(const char* section, const char* key, const char* def, const std::string& path,
                uint32_t size = 256, uint32_t* length = nullptr) {
  // One byte more than the function is told about: with size 4 the buffer has 5 bytes, and the '#'
  // in the last one must survive.
  std::vector<char> buffer(size + 1, '#');
  const uint32_t n =
      GetPrivateProfileStringA(section, key, def, buffer.data(), size, path.c_str());
  if (length != nullptr) *length = n;
  EXPECT_EQ(buffer[size], '#') << "wrote past the buffer";
  // With size 0 there is no room even for the terminator, so there is nothing to read and a marker
  // is returned instead.
  if (size == 0) return "<untouched>";
  // The reported length must point at the terminator, so it does not count it.
  EXPECT_EQ(buffer[n], '\0');
  return std::string(buffer.data(), n);
}

// One file exercising every matching rule; written in each layout a settings file comes in.
const char* const kRulesFile =
    "; a comment before any section\n"
    "Orphan=before any section\n"
    "[General]\n"
    "Name=plain\n"
    "  Spaced   =   value with inner  blanks \t \n"
    "DQ=\"quoted value\"\n"
    "SQ=' single '\n"
    "Mixed=\"not matching'\n"
    "OnlyQuote=\"\n"
    "Empty=\n"
    "Dup=first\n"
    "dup=second\n"
    "NoEquals\n"
    ";Commented=yes\n"
    "Eq=a=b=c\n"
    "Japanese=日本語\n"
    "Num1=  55zz\n"
    "Num2=-12\n"
    "Num3=0x1F\n"
    "Num4=abc\n"
    "Num5=+7\n"
    "Num6=  -0X10\n"
    "Num7=4294967297\n"
    "Num8=\"42\"\n"
    "\n"
    "[general]\n"
    "Late=in the second section of that name\n"
    "[  Padded Section  ]\n"
    "Key=padded\n"
    "[Unclosed\n"
    "Key2=after the unclosed header\n";

enum class Layout { kLf, kCrLf, kUtf8Bom, kUtf16Bom, kUtf16NoBom, kUtf16NoBomCrLf };

// Puts the text into one of the layouts. The text must use bare line feeds, since a carriage
// return is set before each of them for the CRLF forms. Of the UTF-16 forms only kUtf16NoBom keeps
// bare line feeds.
std::string Render(const std::string& text, Layout layout) {
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  switch (layout) {
    case Layout::kLf: return text;
    case Layout::kCrLf: return crlf;
    case Layout::kUtf8Bom: return "\xEF\xBB\xBF" + crlf;
    case Layout::kUtf16Bom: return "\xFF\xFE" + Utf16Le(crlf);
    case Layout::kUtf16NoBom: return Utf16Le(text);
    case Layout::kUtf16NoBomCrLf: return Utf16Le(crlf);
  }
  return text;
}

// Carries nothing but the layout, which each test hands to Render.
class IniRules : public ::testing::TestWithParam<Layout> {};

// Asks for each row through the buffer call and through nvk::ini. Some rows depend on their
// neighbours in the text: "[Unclosed" has no bracket at its end and opens no section, so Key2
// still belongs to "Padded Section", and "Late" is not found because it stands in the second
// section named general.
TEST_P(IniRules, StringLookupsFollowTheWindowsRules) {
  TempDir dir;
  const std::string path = dir / "rules.ini";
  WriteBytes(path, Render(kRulesFile, GetParam()));
  // Makes the look-ups parse the file just written instead of using a copy from an earlier test.
  nvk::ini::ClearCache();

  struct Row {
    const char* name;
    const char* section;
    const char* key;
    const char* def;
    const char* expected;
  };
  const Row rows[] = {
      {"plain value", "General", "Name", "d", "plain"},
      {"names without ASCII case", "gEnErAL", "NAME", "d", "plain"},
      {"blanks around the names asked for", "  General\t", " Name ", "d", "plain"},
      {"blanks around names and values in the file", "General", "Spaced", "d",
       "value with inner  blanks"},
      {"double quotes removed", "General", "DQ", "d", "quoted value"},
      {"single quotes removed, inner blanks kept", "General", "SQ", "d", " single "},
      {"quotes that do not pair stay", "General", "Mixed", "d", "\"not matching'"},
      {"a lone quote stays", "General", "OnlyQuote", "d", "\""},
      {"empty value is not the default", "General", "Empty", "d", ""},
      {"first of two keys wins", "General", "DUP", "d", "first"},
      {"key line without '=' reads as missing", "General", "NoEquals", "d", "d"},
      {"comment line is no key", "General", ";Commented", "d", "d"},
      {"value keeps later '='", "General", "Eq", "d", "a=b=c"},
      {"UTF-8 text", "General", "Japanese", "d", "日本語"},
      {"first section of a name wins", "General", "Late", "d", "d"},
      {"blanks inside brackets", "padded section", "Key", "d", "padded"},
      {"unclosed header is a key line", "Padded Section", "Key2", "d",
       "after the unclosed header"},
      {"key before any section unreachable", "", "Orphan", "d", "d"},
      {"missing key: default without trailing blanks", "General", "Nope", "dflt \t ", "dflt"},
      {"default keeps leading blanks", "General", "Nope", "  lead", "  lead"},
      {"missing section", "Nowhere", "Name", "dflt", "dflt"},
      {"null default", "General", "Nope", nullptr, ""},
  };
  for (const Row& r : rows) {
    uint32_t n = 0;
    EXPECT_EQ(Get(r.section, r.key, r.def, path, 256, &n), r.expected) << r.name;
    // The length counts bytes and not characters: the Japanese value has three characters and
    // gives 9.
    EXPECT_EQ(n, strlen(r.expected)) << r.name;
    // A std::string cannot be built from a null pointer, so the null default is passed as an empty
    // one here.
    EXPECT_EQ(nvk::ini::GetString(r.section, r.key, r.def ? r.def : "", path), r.expected)
        << r.name;
  }
}

// Reading stops at the first character that does not fit, so "55zz" gives 55 and "abc" gives 0.
// Hexadecimal is taken with a sign too: "-0X10" is -16. Num7 is 2^32 + 1 and wraps round to 1. The
// quotes around 42 are removed before it is read.
TEST_P(IniRules, IntegersAreReadAsWindowsReadsThem) {
  TempDir dir;
  const std::string path = dir / "rules.ini";
  WriteBytes(path, Render(kRulesFile, GetParam()));
  nvk::ini::ClearCache();
  struct Row {
    const char* key;
    int32_t expected;
  };
  const Row rows[] = {
      {"Num1", 55},  {"Num2", -12}, {"Num3", 31}, {"Num4", 0},   {"Num5", 7},
      {"Num6", -16}, {"Num7", 1},   {"Num8", 42}, {"Name", 0},   {"Empty", -5},
      {"Nope", -5},  {"NoEquals", -5},
  };
  for (const Row& r : rows) {
    // The default is -5 so that it differs from 0: text that is no number gives 0, while an empty
    // value, a missing key or a line without '=' gives the default.
    EXPECT_EQ(GetPrivateProfileIntA("General", r.key, -5, path.c_str()), r.expected) << r.key;
    EXPECT_EQ(nvk::ini::GetInt("GENERAL", r.key, -5, path), r.expected) << r.key;
    const std::u16string key = nvk::utf::Utf8ToUtf16(r.key);
    // The wide call differs only in its names; the path stays narrow.
    EXPECT_EQ(GetPrivateProfileIntW(u"general", key.c_str(), -5, path.c_str()), r.expected)
        << r.key;
  }
  EXPECT_EQ(GetPrivateProfileIntA("Nowhere", "Num1", 9, path.c_str()), 9);
  // A missing file gives the default just as a missing section does.
  EXPECT_EQ(GetPrivateProfileIntA("General", "Num1", 9, (dir / "missing.ini").c_str()), 9);
}

// Runs both parameterised tests once for each layout.
INSTANTIATE_TEST_SUITE_P(Layouts, IniRules,
                         ::testing::Values(Layout::kLf, Layout::kCrLf, Layout::kUtf8Bom,
                                           Layout::kUtf16Bom, Layout::kUtf16NoBom,
                                           Layout::kUtf16NoBomCrLf));

// The size includes the terminator, so size 4 leaves room for "pla". The Japanese value takes 3
// bytes a character: size 7 holds both, size 6 leaves 5 bytes and thus one character, and size 3
// leaves 2 bytes and none.
TEST(Ini, ResultsAreCutToTheBufferOnCharacterBoundaries) {
  TempDir dir;
  const std::string path = dir / "cut.ini";
  WriteBytes(path, "[S]\nAscii=plain\nJp=日本\n");
  struct Row {
    const char* key;
    uint32_t size;
    const char* expected;
  };
  const Row rows[] = {
      {"Ascii", 6, "plain"},  // exactly fits with its terminator
      {"Ascii", 4, "pla"},
      {"Ascii", 1, ""},
      {"Jp", 7, "日本"},
      {"Jp", 6, "日"},  // the second character would be cut in half
      {"Jp", 3, ""},
      {"Missing", 3, "de"},  // the default is cut the same way
  };
  for (const Row& r : rows) {
    // Starts at a value no row expects, so a length that was not set is noticed.
    uint32_t n = 99;
    EXPECT_EQ(Get("S", r.key, "default", path, r.size, &n), r.expected)
        << r.key << " size " << r.size;
    EXPECT_EQ(n, strlen(r.expected));
  }
  uint32_t n = 99;
  EXPECT_EQ(Get("S", "Ascii", "d", path, 0, &n), "<untouched>");
  EXPECT_EQ(n, 0u);

  // Wide: a surrogate pair is never split.
  const std::u16string wide = u"a\U0001F600b";
  WriteBytes(path, "\xFF\xFE" + Utf16Le("[S]\r\nE=" + nvk::utf::Utf16ToUtf8(wide) + "\r\n"));
  char16_t buffer[8];
  EXPECT_EQ(GetPrivateProfileStringW(u"S", u"E", u"", buffer, 3, path.c_str()), 1u);
  EXPECT_EQ(std::u16string(buffer), u"a");
  EXPECT_EQ(GetPrivateProfileStringW(u"S", u"E", u"", buffer, 4, path.c_str()), 3u);
  EXPECT_EQ(std::u16string(buffer), u"a\U0001F600");
}

TEST(Ini, NullSectionOrKeyListsNames) {
  TempDir dir;
  const std::string path = dir / "list.ini";
  WriteBytes(path, "[One]\nA=1\nBee=2\nC\n[Two]\n");
  char buffer[64];
  uint32_t n = GetPrivateProfileStringA(nullptr, nullptr, "d", buffer, sizeof(buffer), path.c_str());
  // The names come one after another, each ended by a zero, with one more zero after the last. The
  // returned 8 leaves out that final zero, hence n + 1. The expected text needs its length spelled
  // out because of the zeros inside it.
  EXPECT_EQ(std::string(buffer, n + 1), std::string("One\0Two\0\0", 9));
  // The key line "C" has no '=' and reads as missing in a look-up, but its name is listed.
  n = GetPrivateProfileStringA("one", nullptr, "d", buffer, sizeof(buffer), path.c_str());
  EXPECT_EQ(std::string(buffer, n + 1), std::string("A\0Bee\0C\0\0", 9));
  // Too small: cut to size - 2 and closed with two zeros.
  memset(buffer, '#', sizeof(buffer));
  n = GetPrivateProfileStringA("one", nullptr, "d", buffer, 6, path.c_str());
  EXPECT_EQ(n, 4u);
  // Size 6 keeps four characters, "A", a zero and "Be", then come the two closing zeros. The
  // seventh byte still holds the '#' from the memset, so nothing was written past the size.
  EXPECT_EQ(std::string(buffer, 7), std::string("A\0Be\0\0#", 7));
  char16_t wide[16];
  n = GetPrivateProfileStringW(u"ONE", nullptr, u"", wide, 16, path.c_str());
  EXPECT_EQ(std::u16string(wide, n + 1), std::u16string(u"A\0Bee\0C\0\0", 9));
  // A missing file lists nothing.
  n = GetPrivateProfileStringA(nullptr, nullptr, "d", buffer, sizeof(buffer),
                               (dir / "none").c_str());
  // The default "d" is not used for a list: the result is empty and the buffer starts with a zero.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(buffer[0], '\0');
}

// The language files: UTF-16LE with or without a BOM, "\n" kept as the two characters backslash
// and n (the program turns them into line breaks itself), Japanese text.
TEST(Ini, Utf16LanguageFilesWithAndWithoutBom) {
  TempDir dir;
  const std::string text =
      "[Language]\r\n"
      "Name=日本語\r\n"
      "Msg=最初の行\\n二行目 \\n\r\n"
      "Emoji=\"\xF0\x9F\x98\x80 ok\"\r\n"
      "Count=12\r\n";
  // Both rounds expect the same texts, so the file without a mark has to be recognised as UTF-16
  // from its content.
  for (bool bom : {true, false}) {
    SCOPED_TRACE(bom ? "with BOM" : "without BOM");
    const std::string path = dir / (bom ? "bom.lng" : "nobom.lng");
    WriteBytes(path, (bom ? "\xFF\xFE" : "") + Utf16Le(text));
    // The value must come back with the backslash and the n as two characters, also at its very
    // end.
    EXPECT_EQ(nvk::ini::GetStringW(u"language", u"Msg", u"", path), u"最初の行\\n二行目 \\n");
    EXPECT_EQ(nvk::ini::GetStringW(u"Language", u"Name", u"", path), u"日本語");
    EXPECT_EQ(nvk::ini::GetStringW(u"Language", u"Emoji", u"", path), u"\U0001F600 ok");
    // Blanks at the end of a default are removed in the wide form as well.
    EXPECT_EQ(nvk::ini::GetStringW(u"Language", u"Missing", u"默认  ", path), u"默认");
    EXPECT_EQ(nvk::ini::GetString("Language", "Msg", "", path), "最初の行\\n二行目 \\n");
    EXPECT_EQ(GetPrivateProfileIntW(u"Language", u"Count", 0, path.c_str()), 12);
    char16_t buffer[64];
    const uint32_t n =
        GetPrivateProfileStringW(u"Language", u"Name", u"", buffer, 64, path.c_str());
    EXPECT_EQ(std::u16string(buffer, n), u"日本語");
  }
}

// One edit with the whole file before and after it. An empty before means that there is no file
// yet, a null value deletes the key, and a null key deletes the section.
struct EditCase {
  const char* name;
  std::string before;
  const char* section;
  const char* key;
  const char* value;
  std::string after;
};

// Every line the edit does not touch stays byte for byte: comments, odd spacing, line ends.
TEST(Ini, WritesChangeOnlyTheLineConcerned) {
  // The spacing is uneven on purpose: blanks after a header, around '=' and before a key. An edit
  // that rewrote the file from parsed values would lose them.
  const std::string base =
      "; settings\r\n"
      "[Main]  \r\n"
      "  Alpha =  1  \r\n"
      "\tBeta=two\r\n"
      "; trailing comment\r\n"
      "\r\n"
      "[Other]\r\n"
      "Gamma = \"q\"\r\n";
  // The rows fix where and how a line is added. A new key goes after the section's last line that
  // is not blank, so "Delta" lands under the comment and before the empty line. Added lines take
  // the file's own line end and encoding; a new file gets CRLF. If the last line has no end, one
  // is added first, or the new key would run into it.
  const EditCase cases[] = {
      {"replace keeps key spelling and spacing", base, "MAIN", "alpha", "9",
       "; settings\r\n[Main]  \r\n  Alpha =  9\r\n\tBeta=two\r\n; trailing comment\r\n\r\n"
       "[Other]\r\nGamma = \"q\"\r\n"},
      {"replace in the last section", base, "Other", "Gamma", "x y",
       "; settings\r\n[Main]  \r\n  Alpha =  1  \r\n\tBeta=two\r\n; trailing comment\r\n\r\n"
       "[Other]\r\nGamma = x y\r\n"},
      {"new key after the section's last line, blank line kept", base, "Main", "Delta", "4",
       "; settings\r\n[Main]  \r\n  Alpha =  1  \r\n\tBeta=two\r\n; trailing comment\r\n"
       "Delta=4\r\n\r\n[Other]\r\nGamma = \"q\"\r\n"},
      {"new section at the end", base, "New", "K", "v", base + "[New]\r\nK=v\r\n"},
      {"delete a key", base, "Main", "Beta", nullptr,
       "; settings\r\n[Main]  \r\n  Alpha =  1  \r\n; trailing comment\r\n\r\n"
       "[Other]\r\nGamma = \"q\"\r\n"},
      {"delete a section", base, "main", nullptr, nullptr,
       "; settings\r\n[Other]\r\nGamma = \"q\"\r\n"},
      {"delete a missing key changes nothing", base, "Main", "Nope", nullptr, base},
      {"LF file gets LF lines", "[A]\nx=1\n", "A", "y", "2", "[A]\nx=1\ny=2\n"},
      {"no final line end", "[A]\nx=1", "A", "y", "2", "[A]\nx=1\ny=2\n"},
      {"no final line end, new section", "[A]\nx=1", "B", "y", "2", "[A]\nx=1\n[B]\ny=2\n"},
      {"key line without '=' gains a value", "[A]\r\nflag\r\n", "A", "FLAG", "on",
       "[A]\r\nflag=on\r\n"},
      {"empty value replaced", "[A]\nk=\nz=1\n", "A", "k", "v", "[A]\nk=v\nz=1\n"},
      {"first of duplicate keys replaced", "[A]\nk=1\nk=2\n", "A", "k", "3", "[A]\nk=3\nk=2\n"},
      {"UTF-8 BOM kept", "\xEF\xBB\xBF[A]\r\nk=1\r\n", "A", "k", "日本",
       "\xEF\xBB\xBF[A]\r\nk=日本\r\n"},
      {"new file", "", "Sec", "Key", "Val", "[Sec]\r\nKey=Val\r\n"},
      {"UTF-16 without BOM stays UTF-16", Utf16Le("[A]\r\nk=1\r\n; c\r\n"), "A", "n", "新",
       Utf16Le("[A]\r\nk=1\r\n; c\r\nn=新\r\n")},
      {"UTF-16 with BOM, replace", "\xFF\xFE" + Utf16Le("[A]\r\nk = 1\r\n"), "a", "K", "二",
       "\xFF\xFE" + Utf16Le("[A]\r\nk = 二\r\n")},
      {"UTF-16 odd last byte dropped on append", Utf16Le("[A]\r\nk=1\r\n") + "x", "B", "k", "2",
       Utf16Le("[A]\r\nk=1\r\n[B]\r\nk=2\r\n")},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "edit.ini";
    // For the new file case nothing is created, so the write itself has to make the file.
    if (!c.before.empty()) WriteBytes(path, c.before);
    ASSERT_TRUE(WritePrivateProfileStringA(c.section, c.key, c.value, path.c_str()));
    EXPECT_EQ(ReadBytes(path), c.after);
    // No temporary file is left beside it.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      (void)e;
      ++entries;
    }
    // The one entry is the INI file itself; a second would be a leftover.
    EXPECT_EQ(entries, c.before.empty() && c.value == nullptr ? 0u : 1u);
    if (c.key != nullptr && c.value != nullptr) {
      // Reads the value back as a caller would. Deletions are left out, since they have no value
      // to compare.
      EXPECT_EQ(nvk::ini::GetString(c.section, c.key, "missing", path), c.value);
    }
  }
}

// Each refused row would read back as something else. A line break would split the value into two
// lines, "a=b" would be cut at its first '=', a key that starts with ';' or '[' would read as a
// comment or a header, and "A\n[B]" would open a second section. A null section gives the key no
// place to go.
TEST(Ini, WritesThatCouldNotBeReadBackAreRefused) {
  TempDir dir;
  const std::string path = dir / "refuse.ini";
  const std::string before = "[A]\nk=1\n";
  WriteBytes(path, before);
  struct Row {
    const char* section;
    const char* key;
    const char* value;
  };
  const Row rows[] = {
      {"A", "k", "two\nlines"}, {"A", "k", "cr\rhere"}, {"A", "a=b", "1"},
      {"A", " ;c", "1"},        {"A", "[x]", "1"},      {"A\n[B]", "k", "1"},
      {nullptr, "k", "1"},
  };
  for (const Row& r : rows) {
    EXPECT_FALSE(WritePrivateProfileStringA(r.section, r.key, r.value, path.c_str()))
        << (r.key ? r.key : "") << "=" << (r.value ? r.value : "");
  }
  // Compared once after the whole table, so a refusal that still touched the file is noticed.
  EXPECT_EQ(ReadBytes(path), before);
  // A write does not create missing folders, and a folder in the file's place makes it fail too.
  EXPECT_FALSE(WritePrivateProfileStringA("A", "k", "1", (dir / "no/such/folder.ini").c_str()));
  EXPECT_FALSE(WritePrivateProfileStringA("A", "k", "1", dir.path().c_str()));
}

TEST(Ini, WriteKeepsTheFileModeAndReplacesTheFileWhole) {
  TempDir dir;
  const std::string path = dir / "mode.ini";
  WriteBytes(path, "[A]\nk=1\n");
  // Gives the file a mode of its own, since the replacement is a new file and must have the mode
  // copied to it.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // A reader holding the old file keeps seeing it whole: the new content is a new file.
  int oldFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(oldFd, 0);
  ASSERT_TRUE(WritePrivateProfileStringA("A", "k", "2", path.c_str()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, which stat returns in the same field.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  char old[16] = {};
  // The old content is 8 bytes long. The descriptor still refers to the replaced file, so it must
  // give the old value. The array is zero-filled, which ends the string for the comparison below.
  EXPECT_EQ(pread(oldFd, old, sizeof(old), 0), 8);
  EXPECT_STREQ(old, "[A]\nk=1\n");
  close(oldFd);
  EXPECT_EQ(ReadBytes(path), "[A]\nk=2\n");
}

// Look-ups come from a parsed copy; it must follow every change of the file.
TEST(Ini, CachedCopyFollowsChangesToTheFile) {
  TempDir dir;
  const std::string path = dir / "cache.ini";
  WriteBytes(path, "[A]\nk=1\n");
  // This first look-up fills the cache; without it the later steps would not test whether a stale
  // copy is dropped.
  EXPECT_EQ(nvk::ini::GetString("A", "k", "", path), "1");
  // Our own write.
  ASSERT_TRUE(WritePrivateProfileStringA("A", "k", "2", path.c_str()));
  EXPECT_EQ(nvk::ini::GetString("A", "k", "", path), "2");
  // Someone else's write of a different size.
  WriteBytes(path, "[A]\nk=three\n");
  EXPECT_EQ(nvk::ini::GetString("A", "k", "", path), "three");
  // Same size, written in place: only the modification time tells.
  WriteBytes(path, "[A]\nk=fours\n");
  // UTIME_OMIT leaves the access time alone. The modification time is set to a fixed value,
  // because a rewrite straight after the last one might otherwise fall on the same clock tick.
  // "three" and "fours" have the same length, so the size does not help.
  timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(nvk::ini::GetString("A", "k", "", path), "fours");
  // Same size and same time, but another file renamed over it.
  const std::string other = dir / "other.ini";
  WriteBytes(other, "[A]\nk=fiver\n");
  // Gives the new file the very time the cached one has. With the size equal as well, the look-up
  // has to notice that the path now leads to another file.
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(nvk::ini::GetString("A", "k", "", path), "fiver");
  // Removed: the default again.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The cached copy must not outlive the file, so the default is returned.
  EXPECT_EQ(nvk::ini::GetString("A", "k", "gone", path), "gone");
}

struct BadCase {
  const char* name;
  std::string bytes;
  const char* section;
  const char* key;
  std::string expected;  // "<default>" for the default
};

TEST(Ini, DamagedFilesGiveDefaultsOrTheTextBeforeTheDamage) {
  // The value is 10485760 bytes long. The line after it shows that reading goes on behind an
  // oversized line.
  const std::string bigLine = "[S]\nbig=" + std::string(10u << 20, 'x') + "\nafter=1\n";
  // Half a surrogate pair and each invalid UTF-8 byte turn into U+FFFD, written here as EF BF BD.
  // A NUL cuts its line short but not the file, so k2 is still found, while a header cut before
  // its ']' opens no section. Texts with a NUL inside are built with an explicit length, because a
  // plain literal would end at the first one.
  const BadCase cases[] = {
      {"odd-length UTF-16", "\xFF\xFE" + Utf16Le("[S]\r\nk=value") + "v", "S", "k", "value"},
      {"lone high surrogate", "\xFF\xFE" + Utf16Le("[S]\r\nk=a") + std::string("\x00\xD8", 2) +
                                  Utf16Le("b\r\n"),
       "S", "k", "a\xEF\xBF\xBD" "b"},
      {"lone low surrogate at the end", "\xFF\xFE" + Utf16Le("[S]\r\nk=a") +
                                            std::string("\x00\xDC", 2),
       "S", "k", "a\xEF\xBF\xBD"},
      {"NUL ends the line", std::string("[S]\nk=ab\0cd\nk2=x\n", 18), "S", "k", "ab"},
      {"line after a NUL still read", std::string("[S]\nk=ab\0cd\nk2=x\n", 18), "S", "k2", "x"},
      {"NUL in a UTF-16 line", "\xFF\xFE" + Utf16Le("[S]\r\nk=ab") + std::string("\0\0", 2) +
                                   Utf16Le("cd\r\n"),
       "S", "k", "ab"},
      {"NUL inside a section header", std::string("[S\0]\nk=1\n", 9), "S", "k", "<default>"},
      {"no final line end", "[S]\nk=last", "S", "k", "last"},
      {"invalid UTF-8 replaced", "[S]\nk=a\xC0\xAF" "b\xFF\n", "S", "k",
       "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"10 MB line, the line after it", bigLine, "S", "after", "1"},
      {"empty file", "", "S", "k", "<default>"},
      {"BOM only", "\xFF\xFE", "S", "k", "<default>"},
      {"half a BOM", "\xFF", "S", "k", "<default>"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "bad.ini";
    WriteBytes(path, c.bytes);
    // The marker stands for the default passed in the look-up, so a value that was really read
    // cannot be confused with it.
    const std::string expected = c.expected == "<default>" ? "dflt" : c.expected;
    EXPECT_EQ(nvk::ini::GetString(c.section, c.key, "dflt", path), expected);
  }

  TempDir dir;
  const std::string path = dir / "big.ini";
  WriteBytes(path, bigLine);
  const std::string big = nvk::ini::GetString("S", "big", "", path);
  EXPECT_GT(big.size(), 1000u);
  // The exact cut is left open: between 1001 and 1048576 of the 10485760 characters may be kept,
  // and what is kept must be the line's own text.
  EXPECT_LE(big.size(), 1u << 20) << "a damaged line must not be kept whole";
  EXPECT_EQ(big.find_first_not_of('x'), std::string::npos);
}

// Millions of tiny lines would cost far more memory than their bytes: such a file is read only
// up to a limit of lines, and never rewritten, since a key past the limit could not be found.
TEST(Ini, FilesOfVeryManyLinesAreReadInPartAndNotRewritten) {
  TempDir dir;
  const std::string path = dir / "many.ini";
  std::string text = "[S]\n";
  // With the header this makes 300001 lines. The checks put the limit somewhere after k100000 and
  // before k299999 without fixing its value.
  for (int i = 0; i < 300000; ++i) text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  WriteBytes(path, text);
  EXPECT_EQ(nvk::ini::GetString("S", "k5", "", path), "5");
  EXPECT_EQ(nvk::ini::GetString("S", "k100000", "", path), "100000");
  EXPECT_EQ(nvk::ini::GetString("S", "k299999", "dflt", path), "dflt");
  // Refused although k5 lies within the part that is read: the file as a whole is over the limit.
  // The bytes are compared afterwards to show that nothing was cut off.
  EXPECT_FALSE(WritePrivateProfileStringA("S", "k5", "changed", path.c_str()));
  EXPECT_EQ(ReadBytes(path), text);
}

TEST(Ini, SpecialFilesAtThePathGiveDefaults) {
  TempDir dir;
  const std::string fifo = dir / "fifo.ini";
  // Opening a pipe for reading normally waits until someone opens it for writing, and here nobody
  // does.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Must not block waiting for a writer.
  EXPECT_EQ(nvk::ini::GetString("S", "k", "dflt", fifo), "dflt");
  // The write is refused as well, so the pipe is not replaced by a regular file.
  EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "v", fifo.c_str()));
  EXPECT_EQ(nvk::ini::GetString("S", "k", "dflt", dir.path()), "dflt");
  // A null path counts as a missing file, and so does an empty one.
  EXPECT_EQ(GetPrivateProfileIntA("S", "k", 3, nullptr), 3);
  EXPECT_EQ(nvk::ini::GetString("S", "k", "dflt", ""), "dflt");
}

// Random bytes: no crash, nothing read that was not there, and a write keeps every byte of the
// damaged file in front of what it adds.
TEST(Ini, BinaryGarbageIsSurvivedAndKeptOnWrite) {
  // The fixed seed gives the same files on each run, so the round number in a failure message is
  // enough to find the bytes again.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Between 0 and 4999 bytes, so empty files and odd lengths come up too.
    std::string bytes(rng() % 5000, '\0');
    const bool textish = round % 2 == 0;
    for (char& b : bytes) {
      // Half the rounds lean on the characters that give a file its structure.
      static const char kStructural[] = "[]=;\r\n \"'\0";
      // In even rounds about one byte in three is structural. The subtraction leaves out the
      // literal's own terminator but keeps the zero written at its end, so NUL is one of the ten
      // choices.
      b = textish && rng() % 3 == 0 ? kStructural[rng() % (sizeof(kStructural) - 1)]
                                    : static_cast<char>(rng());
    }
    TempDir dir;
    const std::string path = dir / "garbage.ini";
    WriteBytes(path, bytes);
    // The buffers are small, so long results have to be cut. What the calls return does not matter
    // here; they only have to come back.
    char buffer[32];
    (void)GetPrivateProfileStringA("S", "k", "", buffer, sizeof(buffer), path.c_str());
    (void)GetPrivateProfileStringA(nullptr, nullptr, "", buffer, sizeof(buffer), path.c_str());
    char16_t wide[32];
    (void)GetPrivateProfileStringW(u"S", nullptr, u"", wide, 32, path.c_str());
    (void)GetPrivateProfileIntA("S", "k", 0, path.c_str());
    // Every fifth round makes 40 writes, and since 5 is odd both kinds of rounds are among them.
    if (round % 5 != 0) continue;  // each write syncs the disk: a sample is enough
    ASSERT_TRUE(WritePrivateProfileStringA("Zz Fresh", "key", "value", path.c_str()));
    const std::string after = ReadBytes(path);
    // Only a half UTF-16 unit at the very end may be dropped.
    const bool whole = after.compare(0, bytes.size(), bytes) == 0;
    // Applies to odd lengths only. A file taken for UTF-16 may lose its last single byte, because
    // the added text must start on a whole unit; the bytes before it must be unchanged.
    const bool lessHalfUnit = bytes.size() % 2 == 1 &&
                              after.compare(0, bytes.size() - 1, bytes, 0, bytes.size() - 1) == 0;
    EXPECT_TRUE(whole || lessHalfUnit);
    // Whatever the garbage held, the new section must be found again, here under names in another
    // case.
    EXPECT_EQ(nvk::ini::GetString("zz fresh", "KEY", "", path), "value");
  }
}

}  // namespace
