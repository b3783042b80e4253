// Target folders and files for recovered data: name cleaning, descriptor-relative creation that
// never follows a planted link, paths longer than the system limit, holes and times.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/FileTime.h"
#include "platform/TargetFiles.h"
#include "tests/fixtures/TempDir.h"

namespace fs = std::filesystem;
using namespace nvk::platform;

TEST(TargetNames, CleaningKeepsNamesInsideOnePart) {
  std::string longUtf8;
  while (longUtf8.size() < 400) longUtf8 += "\xe2\x82\xac";  // three bytes each
  struct Case {
    std::string in, plain, strict;
  };
  // The long UTF-8 case shows that the cut keeps the extension and never splits a character: 255
  // bytes less 4 for ".txt" leave 251, and 83 whole characters of three bytes fill 249 of them. A
  // name without an extension is cut at exactly 255.
  const Case cases[] = {
      {"report.doc", "report.doc", "report.doc"},
      {"..", "_", "_"},
      {".", "_", "_"},
      {"", "_", "_"},
      {"a/b/../c", "a_b_.._c", "a#b#..#c"},
      {std::string("nul\0in", 6), "nul_in", "nul_in"},
      {"tab\tand\nnewline\x7f", "tab_and_newline_", "tab_and_newline_"},
      {"C:\\dir|*?<>\"x", "C:\\dir|*?<>\"x", "C##dir######x"},
      {longUtf8 + ".txt", longUtf8.substr(0, 249) + ".txt", longUtf8.substr(0, 249) + ".txt"},
      {std::string(300, 'a'), std::string(255, 'a'), std::string(255, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanNamePart(c.in), c.plain);
    EXPECT_EQ(CleanNamePartStrict(c.in), c.strict);
    EXPECT_LE(CleanNamePart(c.in).size(), kMaxNamePartBytes);
  }
}

TEST(TargetNames, WindowsFormAvoidsDeviceNamesAndTrailingDotsAndSpaces) {
  struct Case {
    std::string in, windows;
  };
  // A device name counts up to the first dot, in either case and with spaces before the dot, and
  // the "_" goes in front of that dot. COM0, COM10 and a device name used as an extension stay as
  // they are. Trailing dots and spaces are replaced one for one, after the cut: 300 letters and a
  // space lose the space to the cut, while 254 letters and a space fit in 255 bytes and end in
  // "_".
  const Case cases[] = {
      {"report.doc", "report.doc"},
      {"CON", "CON_"},
      {"con.txt", "con_.txt"},
      {"Nul.tar.gz", "Nul_.tar.gz"},
      {"aux .txt", "aux _.txt"},
      {"COM1", "COM1_"},
      {"lpt9.x", "lpt9_.x"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"x.CON", "x.CON"},
      {"conin$", "conin$"},
      {"dots...", "dots___"},
      {"space. ", "space__"},
      {"LPT1.", "LPT1_"},
      {"a:b", "a#b"},
      {"..", "_"},
      {std::string(254, 'a') + " ", std::string(254, 'a') + "_"},
      {std::string(300, 'a') + " ", std::string(255, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = CleanNamePartWindows(c.in);
    EXPECT_EQ(once, c.windows);
    EXPECT_EQ(CleanNamePartWindows(once), once);  // a retry with it ends
    EXPECT_LE(once.size(), kMaxNamePartBytes);
  }
  // Only these errors speak against the name itself. A taken name, a full target, missing rights
  // or an overlong name must not count as a refused name.
  for (int err : {EINVAL, ENOENT, EILSEQ}) EXPECT_TRUE(IsNameRefused(err)) << err;
  for (int err : {EEXIST, ENOSPC, EACCES, ENAMETOOLONG}) EXPECT_FALSE(IsNameRefused(err)) << err;
}

TEST(TargetNames, CreateErrorsMapToTheSystemNumbers) {
  EXPECT_EQ(CreateErrorCode(EEXIST), 80u);
  EXPECT_EQ(CreateErrorCode(ENOENT), 3u);
  EXPECT_EQ(CreateErrorCode(ENAMETOOLONG), 206u);
  // An errno without a number of its own passes through unchanged.
  EXPECT_EQ(CreateErrorCode(EACCES), static_cast<uint32_t>(EACCES));
  // These errors concern the space or the device as a whole, so they are kept apart from those
  // below, which concern a single name or entry.
  for (int err : {ENOSPC, EDQUOT, EFBIG, EIO, EROFS}) EXPECT_TRUE(IsTargetFailure(err)) << err;
  for (int err : {EEXIST, ENOENT, ENAMETOOLONG, EINVAL, EACCES}) EXPECT_FALSE(IsTargetFailure(err)) << err;
}

TEST(TargetDir, CreationNeverFollowsOrReplacesWhatHasTheName) {
  nvk::test::TempDir tmp;
  nvk::test::TempDir outside;
  TargetDir dir;
  // With true the missing folders made, by and open are created on the way; the other tests pass
  // false for a folder that exists.
  ASSERT_EQ(dir.OpenPath(tmp / "made/by/open", true), 0);
  EXPECT_EQ(dir.Path(), tmp / "made/by/open");
  std::ofstream(outside / "victim") << "keep";
  fs::create_symlink(outside / "victim", tmp / "made/by/open/link");
  // A plain O_CREAT open would follow a dangling link and create the missing file outside, so this
  // case needs an exclusive creation to fail.
  fs::create_symlink(outside / "nothing", tmp / "made/by/open/dangling");
  fs::create_directory_symlink(outside.path(), tmp / "made/by/open/dirlink");
  std::ofstream(tmp / "made/by/open/file") << "old";
  TargetFile f;
  for (const char* name : {"link", "dangling", "dirlink", "file"}) EXPECT_EQ(dir.CreateFile(name, &f), EEXIST) << name;
  // The missing result object is reported even though the name is taken as well.
  EXPECT_EQ(dir.MakeSubdir("dirlink", nullptr), EBADF);
  TargetDir sub;
  EXPECT_EQ(dir.MakeSubdir("dirlink", &sub), EEXIST);
  EXPECT_NE(dir.OpenSubdir("dirlink", &sub), 0);  // a link is never entered
  EXPECT_EQ(dir.RemoveFile("link"), 0);           // removes the link, not its target
  std::ifstream in(outside / "victim");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  // The first byte of "old" is still there, so the refused creation did not truncate the file.
  EXPECT_EQ(std::ifstream(tmp / "made/by/open/file").get(), 'o');
  EXPECT_EQ(dir.CreateFile("new", &f), 0);
  EXPECT_EQ(dir.CreateFile("new", &f), EEXIST);
}

TEST(TargetDir, PathsLongerThanTheSystemLimitAreMadeRelativeToFolders) {
  nvk::test::TempDir tmp;
  TargetDir dir;
  ASSERT_EQ(dir.OpenPath(tmp.path(), false), 0);
  // Each name fits the 255-byte limit for one part, but 24 levels of 251 bytes with the slash add
  // 6024 bytes, well over a PATH_MAX of 4096. A call given the full path would fail, so each step
  // has to work from the open parent folder.
  const std::string part(250, 'p');
  std::vector<TargetDir> levels;
  levels.push_back(std::move(dir));
  for (int i = 0; i < 24; ++i) {
    TargetDir next;
    ASSERT_EQ(levels.back().MakeSubdir(part, &next), 0) << i;
    // The new level is added only after its parent has made it, because growing the vector may
    // move the elements.
    levels.push_back(std::move(next));
  }
  EXPECT_GT(levels.back().Path().size(), static_cast<size_t>(PATH_MAX));
  TargetFile f;
  ASSERT_EQ(levels.back().CreateFile("deep.txt", &f), 0);
  ASSERT_EQ(f.Write("deep", 4), 0);
  f.Close();
  EXPECT_TRUE(levels.back().Exists("deep.txt"));
  EXPECT_EQ(levels.back().RemoveFile("deep.txt"), 0);
}

TEST(TargetFile, HolesStaySparseAndTimesComeFromFileTime) {
  nvk::test::TempDir tmp;
  TargetDir dir;
  ASSERT_EQ(dir.OpenPath(tmp.path(), false), 0);
  TargetFile f;
  ASSERT_EQ(dir.CreateFile("s", &f), 0);
  ASSERT_EQ(f.Write("head", 4), 0);
  // The hole is 4 GiB, so an offset kept in 32 bits would wrap to zero and fail the position check
  // below.
  ASSERT_EQ(f.SkipHole(1ull << 32), 0);
  ASSERT_EQ(f.Write("tail", 4), 0);
  ASSERT_EQ(f.SkipHole(1000), 0);
  EXPECT_EQ(f.Position(), 4 + (1ull << 32) + 4 + 1000);
  // No data follows the last hole, so the size is set from the position to make the file include
  // those 1000 bytes.
  ASSERT_EQ(f.SetSize(f.Position()), 0);
  // File times count in steps of 100 ns; the nanoseconds here are a multiple of 100, so they come
  // back exactly.
  const uint64_t write = nvk::time::UnixToFileTime(1234567890, 987654300);
  ASSERT_EQ(f.SetTimes(nullptr, &write), 0);
  f.Close();
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "s").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 4 + (1ull << 32) + 4 + 1000);
  // st_blocks counts units of 512 bytes, so less than 32 KiB is allocated for a file of over 4
  // GiB.
  EXPECT_LT(st.st_blocks, 64);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654300);
  EXPECT_NE(st.st_atim.tv_sec, 1234567890);  // not given, left alone
  EXPECT_EQ(f.Write("x", 1), EBADF);
}

TEST(TargetFile, CloseAndSyncReportWhatTheTargetRefusesLate) {
  nvk::test::TempDir work;
  TargetDir dir;
  ASSERT_EQ(dir.OpenPath(work.path(), false), 0);
  TargetFile file;
  ASSERT_EQ(dir.CreateFile("late.bin", &file), 0);
  ASSERT_EQ(file.Write("abc", 3), 0);
  // The hook is asked by kind of call: an errno makes that call report the error, and 0 lets it
  // pass. The sync below therefore succeeds while the close fault is still set.
  SetTargetFaultHookForTest([](TargetCall call) { return call == TargetCall::kClose ? EIO : 0; });
  EXPECT_EQ(file.Close(), EIO);
  EXPECT_FALSE(file.IsOpen());  // closed all the same
  EXPECT_EQ(file.Close(), 0);   // nothing left to close
  EXPECT_EQ(dir.SyncFileSystem(), 0);
  SetTargetFaultHookForTest([](TargetCall call) { return call == TargetCall::kSyncFileSystem ? EDQUOT : 0; });
  EXPECT_EQ(dir.SyncFileSystem(), EDQUOT);
  // The hook belongs to no single object, so it has to be taken out here or it would reach later
  // tests.
  SetTargetFaultHookForTest(nullptr);
  EXPECT_EQ(dir.SyncFileSystem(), 0);
  TargetDir closed;
  EXPECT_EQ(closed.SyncFileSystem(), EBADF);
}

TEST(ProgramStart, TheFileSizeSignalIsIgnoredBeforeMain) {
  // A write past the file-size limit then fails with EFBIG instead of ending the program.
  struct sigaction current {};
  // A null new action only queries, so the test sees what was set up before it ran and changes
  // nothing.
  ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}
