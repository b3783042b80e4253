// The plain file object: modes against what is at the path, line reading and writing, closed
// objects, non-ASCII names and the exclusive create.
#include "storage/PlainFile.h"

#include "tests/fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Keeps a missing file (nullopt) apart from an empty one (""), which ModeTable needs to tell
// kNothingCreated from kCreated.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;  // follows links: a dangling one is missing
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // An empty file inserts no characters, which sets failbit on s, but str() still returns "".
  s << in.rdbuf();
  return s.str();
}

// The stream's destructor flushes and closes the file on return, so a CPlainFile opened afterwards
// finds the data in place.
void WriteWhole(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

const std::uint8_t* Bytes(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

// What is at the path before the open is tried.
enum class State { kExists, kMissing, kLinkToFile, kDanglingLink, kFolder };
// What the file behind the name holds afterwards (for links: the link's target).
enum class Effect { kUnchanged, kTruncated, kCreated, kNothingCreated };

// Must differ from the mode values that the table hands to Open, including 0xFFFFFFFF, or that row
// would run CreateExclusive instead.
constexpr std::uint32_t kExclusive = 0xFFFF'FFFE;  // marks the exclusive-create entry in the table

// One attempt to open: the mode, what is at the path beforehand, whether the open succeeds and
// what it does to the file.
struct ModeCase {
  std::uint32_t mode;
  State state;
  bool opens;
  Effect effect;
};

const char* StateName(State s) {
  switch (s) {
    case State::kExists: return "existing file";
    case State::kMissing: return "missing";
    case State::kLinkToFile: return "symbolic link to a file";
    case State::kDanglingLink: return "dangling symbolic link";
    case State::kFolder: return "folder";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new State has no case.
  return "?";
}

// Each row gets its own folder, so nothing carries over. The row sets up the path, opens it,
// checks the result and the effect on disk, and then, if the open succeeded, tries one write and
// one read.
TEST(PlainFile, ModeTable) {
  using S = State;
  using E = Effect;
  // Modes 0, 1 and 2 need an existing file and keep its content. Mode 3 creates or truncates, mode
  // 4 creates or keeps, and mode 5 fails even on an existing file. These modes follow links, so
  // mode 3 on a dangling link creates the link's target.
  const ModeCase cases[] = {
      {0, S::kExists, true, E::kUnchanged},          {0, S::kMissing, false, E::kNothingCreated},
      {0, S::kLinkToFile, true, E::kUnchanged},      {0, S::kDanglingLink, false, E::kNothingCreated},
      {0, S::kFolder, false, E::kUnchanged},
      {1, S::kExists, true, E::kUnchanged},          {1, S::kMissing, false, E::kNothingCreated},
      {1, S::kLinkToFile, true, E::kUnchanged},      {1, S::kDanglingLink, false, E::kNothingCreated},
      {1, S::kFolder, false, E::kUnchanged},
      {2, S::kExists, true, E::kUnchanged},          {2, S::kMissing, false, E::kNothingCreated},
      {2, S::kLinkToFile, true, E::kUnchanged},      {2, S::kDanglingLink, false, E::kNothingCreated},
      {3, S::kExists, true, E::kTruncated},          {3, S::kMissing, true, E::kCreated},
      {3, S::kLinkToFile, true, E::kTruncated},      {3, S::kDanglingLink, true, E::kCreated},
      {3, S::kFolder, false, E::kUnchanged},
      {4, S::kExists, true, E::kUnchanged},          {4, S::kMissing, true, E::kCreated},
      {4, S::kLinkToFile, true, E::kUnchanged},      {4, S::kDanglingLink, true, E::kCreated},
      {4, S::kFolder, false, E::kUnchanged},
      {5, S::kExists, false, E::kUnchanged},         {5, S::kMissing, false, E::kNothingCreated},
      {5, S::kLinkToFile, false, E::kUnchanged},     {5, S::kDanglingLink, false, E::kNothingCreated},
      {0xFFFFFFFF, S::kMissing, false, E::kNothingCreated},
      // A symbolic link never redirects an exclusive create, dangling or not.
      {kExclusive, S::kExists, false, E::kUnchanged},     {kExclusive, S::kMissing, true, E::kCreated},
      {kExclusive, S::kLinkToFile, false, E::kUnchanged}, {kExclusive, S::kDanglingLink, false, E::kNothingCreated},
      {kExclusive, S::kFolder, false, E::kUnchanged},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(std::string("mode ") + (c.mode == kExclusive ? "exclusive" : std::to_string(c.mode)) +
                 ", " + StateName(c.state));
    nvk::test::TempDir dir;
    const std::string name = dir / "name";
    // The file whose content tells the effect: the name itself, or the link's target.
    std::string subject = name;
    switch (c.state) {
      case State::kExists: WriteWhole(name, "hello"); break;
      case State::kMissing: break;
      case State::kLinkToFile:
        subject = dir / "target";
        WriteWhole(subject, "hello");
        fs::create_symlink(subject, name);
        break;
      // The target is named but not made, so ReadWhole(subject) gives nullopt unless the open
      // creates it through the link.
      case State::kDanglingLink:
        subject = dir / "target";
        fs::create_symlink(subject, name);
        break;
      case State::kFolder: fs::create_directory(name); break;
    }

    CPlainFile f;
    const bool opened = c.mode == kExclusive ? f.CreateExclusive(name.c_str()) : f.Open(name.c_str(), c.mode);
    EXPECT_EQ(opened, c.opens);
    EXPECT_EQ(static_cast<bool>(f.IsOpen()), c.opens);
    // The last error is zero exactly when the open succeeded, so a success must not leave an old
    // code behind and a failure must set one.
    EXPECT_EQ(f.GetLastError() == 0, c.opens);

    // Read before the Write below, so that the content shows the effect of the open alone. A
    // folder has no content to read and is checked with is_directory instead.
    const std::optional<std::string> content = c.state == State::kFolder ? std::nullopt : ReadWhole(subject);
    switch (c.effect) {
      case Effect::kUnchanged:
        if (c.state == State::kFolder) {
          EXPECT_TRUE(fs::is_directory(name));
        } else {
          EXPECT_EQ(content, std::optional<std::string>("hello"));
        }
        break;
      case Effect::kTruncated: EXPECT_EQ(content, std::optional<std::string>("")); break;
      case Effect::kCreated: EXPECT_EQ(content, std::optional<std::string>("")); break;
      case Effect::kNothingCreated: EXPECT_EQ(content, std::nullopt); break;
    }
    // symlink_status looks at the link itself, whereas a check that follows links would pass even
    // if a regular file had taken its place.
    if (c.state == State::kLinkToFile || c.state == State::kDanglingLink) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(name))) << "the link itself is never replaced";
    }
    if (!c.opens) continue;

    // Access as the mode says: mode 0 cannot write, mode 1 cannot read.
    const bool canWrite = c.mode != 0;
    // The exclusive marker is neither 0 nor 1, so a file from CreateExclusive is expected to be
    // both readable and writable.
    const bool canRead = c.mode != 1;
    EXPECT_EQ(static_cast<bool>(f.Write("Z", 1)), canWrite);
    f.SeekToBegin();
    char byte = 0;
    // content predates the write: in a writable mode the "Z" guarantees a byte to read, while mode
    // 0 depends on the "hello" already there. Mode 1 has data too but must still read 0 bytes.
    const bool hasData = canWrite || content.value_or("").size() > 0;
    EXPECT_EQ(f.Read(&byte, 1), canRead && hasData ? 1u : 0u);
  }
}

// A failed Open does not fall back to the file held before: both the bad mode 5 and the null name
// leave the object closed. None of the opens here may change the content.
TEST(PlainFile, OpenClosesTheFileItHeld) {
  nvk::test::TempDir dir;
  WriteWhole(dir / "a", "aaa");
  CPlainFile f((dir / "a").c_str(), 0);
  ASSERT_TRUE(f.IsOpen());
  EXPECT_FALSE(f.Open((dir / "a").c_str(), 5));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_TRUE(f.Open((dir / "a").c_str(), 2));
  EXPECT_FALSE(f.Open(nullptr, 0));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(ReadWhole(dir / "a"), std::optional<std::string>("aaa"));
}

// One file read to its end through repeated ReadLine calls with the same max.
struct ReadLineCase {
  const char* what;
  std::string content;
  std::uint32_t max;
  std::vector<std::string> lines;  // what each call returns, until one returns 0
};

// ReadLine stops after an LF or after max bytes, whichever comes first, and the next call goes on
// from there. With "abc\nx" and max 3 the calls give "abc", then the LF alone, then "x".
TEST(PlainFile, ReadLineTable) {
  const ReadLineCase cases[] = {
      {"CR LF line then a tail", "ab\r\ncd", 270, {"ab\r\n", "cd"}},
      {"line longer than max, no LF", "abcdef", 3, {"abc", "def"}},
      {"LF exactly at max", "abc\n", 4, {"abc\n"}},
      {"LF just past max", "abc\nx", 3, {"abc", "\n", "x"}},
      {"empty lines", "\n\n", 5, {"\n", "\n"}},
      {"empty file", "", 5, {}},
      {"max 0 reads nothing", "abc", 0, {}},
      {"NUL bytes are data", std::string("a\0b\n", 4), 10, {std::string("a\0b\n", 4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nvk::test::TempDir dir;
    WriteWhole(dir / "f", c.content);
    CPlainFile f((dir / "f").c_str(), 0);
    ASSERT_TRUE(f.IsOpen());
    // Makes one call more than there are lines; the extra call must return 0. For the empty file
    // and for max 0 it is the only call.
    for (std::size_t i = 0; i <= c.lines.size(); ++i) {
      // Exactly max + 1 bytes, so that AddressSanitizer sees any write past them.
      std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[c.max + 1]);
      std::memset(buf.get(), 0xAA, c.max + 1);
      const std::uint32_t n = f.ReadLine(buf.get(), c.max);
      // A call that returns 0 must not even write a terminator, so the whole buffer still holds
      // the 0xAA fill.
      if (i == c.lines.size()) {
        EXPECT_EQ(n, 0u);
        for (std::uint32_t k = 0; k <= c.max; ++k) EXPECT_EQ(buf[k], 0xAA) << "a call that reads nothing leaves the buffer";
        break;
      }
      // Stops the test on a wrong count, because n is used below as the length and as an index
      // into buf.
      ASSERT_EQ(n, c.lines[i].size());
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.get()), n), c.lines[i]);
      // When n equals max the terminator lands in buf[max], which is why callers must provide max
      // + 1 bytes.
      EXPECT_EQ(buf[n], 0) << "terminated after the bytes read";
      // Nothing past the terminator may change: with max 10 and 4 bytes read, bytes 5 to 10 keep
      // the fill.
      for (std::uint32_t k = n + 1; k <= c.max; ++k) EXPECT_EQ(buf[k], 0xAA);
    }
  }
}

struct WriteLineCase {
  std::string text;
  bool ok;
  std::string written;
};

// WriteLine appends CR LF unless the text already ends with that pair. A lone CR or LF does not
// count as an ending, so "ab\n" becomes "ab\n\r\n", and empty text succeeds without writing
// anything.
TEST(PlainFile, WriteLineTable) {
  const WriteLineCase cases[] = {
      {"a\r\n", true, "a\r\n"},
      {"x", true, "x\r\n"},
      {"", true, ""},
      {"ab\n", true, "ab\n\r\n"},
      {"ab\r", true, "ab\r\r\n"},
      {"\r\n", true, "\r\n"},
      {"\n", true, "\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    nvk::test::TempDir dir;
    {
      // The inner scope destroys f, and so closes the file, before ReadWhole looks at it.
      CPlainFile f((dir / "f").c_str(), 3);
      ASSERT_TRUE(f.IsOpen());
      EXPECT_EQ(static_cast<bool>(f.WriteLine(Bytes(c.text.data()), static_cast<std::uint32_t>(c.text.size()))), c.ok);
    }
    EXPECT_EQ(ReadWhole(dir / "f"), std::optional<std::string>(c.written));
  }
  // Mode 0 cannot write: the line fails.
  nvk::test::TempDir dir;
  // Mode 0 does not create files, so the file must exist first; otherwise WriteLine would fail
  // because nothing is open.
  WriteWhole(dir / "r", "");
  CPlainFile f((dir / "r").c_str(), 0);
  EXPECT_FALSE(f.WriteLine(Bytes("x"), 1));
}

// Three ways to have no open file, never opened, failed to open and closed twice, must give the
// same failure values and leave the caller's buffers and variables untouched.
TEST(PlainFile, ClosedObjectGivesFailureValues) {
  nvk::test::TempDir dir;
  CPlainFile never;
  CPlainFile failed((dir / "missing").c_str(), 0);
  WriteWhole(dir / "f", "data");
  CPlainFile closed((dir / "f").c_str(), 2);
  ASSERT_TRUE(closed.IsOpen());
  closed.Close();
  closed.Close();
  for (CPlainFile* f : {&never, &failed, &closed}) {
    EXPECT_FALSE(f->IsOpen());
    char buf[8] = "unset";
    EXPECT_EQ(f->Read(buf, 4), 0u);
    EXPECT_FALSE(f->Write("x", 1));
    EXPECT_FALSE(f->WriteLine(Bytes("x"), 1));
    std::uint8_t line[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(f->ReadLine(line, 4), 0u);
    EXPECT_EQ(line[0], 7);
    EXPECT_FALSE(f->Seek(0));
    // Nothing is checked here; the calls only have to be harmless without an open file.
    f->SeekToBegin();
    f->SeekToEnd();
    std::uint64_t value = 42;
    EXPECT_FALSE(f->QueryPosition(&value));
    // Zero is a valid position, so failure is reported as UINT64_MAX.
    EXPECT_EQ(f->GetPosition(), UINT64_MAX);
    EXPECT_FALSE(f->GetSize(&value));
    // Neither QueryPosition nor GetSize may write to its output when it fails.
    EXPECT_EQ(value, 42u);
    EXPECT_FALSE(f->Flush());
    EXPECT_STREQ(buf, "unset");
  }
  // The file had been opened writable, so a Write that still reached it after Close would show up
  // here.
  EXPECT_EQ(ReadWhole(dir / "f"), std::optional<std::string>("data"));
}

TEST(PlainFile, PositionSizeAndSeek) {
  nvk::test::TempDir dir;
  CPlainFile f((dir / "f").c_str(), 4);
  ASSERT_TRUE(f.Write("0123456789", 10));
  std::uint64_t v = 0;
  ASSERT_TRUE(f.GetSize(&v));
  EXPECT_EQ(v, 10u);
  EXPECT_EQ(f.GetPosition(), 10u);
  // Reading 3 bytes from offset 4 gives "456" and leaves the position at 7.
  ASSERT_TRUE(f.Seek(4));
  char buf[3] = {};
  EXPECT_EQ(f.Read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "456");
  ASSERT_TRUE(f.QueryPosition(&v));
  EXPECT_EQ(v, 7u);
  EXPECT_FALSE(f.QueryPosition(nullptr));
  EXPECT_FALSE(f.GetSize(nullptr));
  f.SeekToEnd();
  EXPECT_EQ(f.GetPosition(), 10u);
  EXPECT_EQ(f.Read(buf, 3), 0u);
  EXPECT_FALSE(f.Seek(UINT64_MAX)) << "an offset beyond what the system can address fails";
  EXPECT_TRUE(f.Flush());
  // Mode 4 on the existing file keeps it; writing at the start overwrites in place.
  f.Close();
  ASSERT_TRUE(f.Open((dir / "f").c_str(), 4));
  // Opening in mode 4 puts the position at the start, not the end, so "ab" replaces "01" and the
  // other eight bytes stay.
  ASSERT_TRUE(f.Write("ab", 2));
  f.Close();
  EXPECT_EQ(ReadWhole(dir / "f"), std::optional<std::string>("ab23456789"));
}

TEST(PlainFile, NonAsciiNameIsTheNameOnDisk) {
  nvk::test::TempDir dir;
  // The literal is split before "e-" because a hex escape takes in every hex digit that follows,
  // and "e" is one.
  const std::string leaf = "Gr\xC3\xBC\xC3\x9F" "e-\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80.txt";
  const std::string path = dir / leaf;
  {
    CPlainFile f(path.c_str(), 3);
    ASSERT_TRUE(f.IsOpen());
    ASSERT_TRUE(f.Write("payload", 7));
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Compares the whole listing, so a changed name or a second entry would both fail.
  ASSERT_EQ(names, std::vector<std::string>{leaf});
  CPlainFile r(path.c_str(), 0);
  char buf[16] = {};
  EXPECT_EQ(r.Read(buf, sizeof(buf)), 7u);
  EXPECT_STREQ(buf, "payload");
  // The exclusive create works on the same kind of name, and refuses it once it exists.
  CPlainFile x;
  EXPECT_TRUE(x.CreateExclusive((dir / ("new-" + leaf)).c_str()));
  // x still holds the file it just created; the refusal must come from the existing path and
  // report EEXIST.
  EXPECT_FALSE(x.CreateExclusive(path.c_str()));
  EXPECT_EQ(x.GetLastError(), EEXIST);
}

}  // namespace
