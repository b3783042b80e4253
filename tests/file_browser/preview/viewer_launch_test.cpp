// LaunchViewer with a stand-in xdg-open that records what it was given: hostile display names
// arrive as one absolute path inside the private folder, nothing runs, the copy's bytes equal the
// recovered file's, and the folder goes when the program ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "file_browser/preview/ViewerLaunch.h"
#include "platform/MemoryFolder.h"
#include "platform/Opener.h"
#include "tests/fixtures/DocumentSamples.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace nvk::file_browser {
namespace {

std::string ViewerSample(const std::string& name) {
  for (const auto& s : test::DocumentSamples()) {
    if (s.name == name) return s.bytes;
  }
  return {};
}

void WriteViewerFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A stand-in for xdg-open that writes its arguments, its uid and the file it got, then exits
// with the given status.
std::string MakeStub(const std::string& dir, int status) {
  const std::string path = dir + "/xdg-open-" + std::to_string(status);
  std::ofstream(path) << "#!/bin/sh\n"
                         "{ echo \"$#\"; for a in \"$@\"; do printf 'ARG:%s\\n' \"$a\"; done; id -u; } > '"
                      << dir << "/log'\n"
                      << "cat -- \"$1\" > '" << dir << "/data'\n"
                      << "exit " << status << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

class ViewerLaunch : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::SetXdgOpenPath("");
    ViewerCopies::Instance().RemoveAll();
  }
};

TEST_F(ViewerLaunch, HostileNamesArriveAsOnePrivatePath) {
  test::TempDir dir;
  const std::string doc = ViewerSample("letter.doc");
  ASSERT_FALSE(doc.empty());
  WriteViewerFile(dir / "recovered.tmp", doc);
  platform::SetXdgOpenPath(MakeStub(dir.path(), 0));
  struct Row {
    std::string display;
    std::string fileName;
  };
  const Row rows[] = {
      {"a b;$(touch x)|\"c\".doc", "a b;$(touch x)|\"c\".doc"},
      {"-rf", "-rf.doc"},
      {"../../etc/x.doc", ".._.._etc_x.doc"},
      // The content decides the extension, not the name.
      {"report.xls", "report.doc"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.display);
    std::filesystem::remove(dir / "log");
    EXPECT_EQ(LaunchViewer(dir / "recovered.tmp", r.display, false), ViewerResult::Opened);
    const std::string folder = ViewerCopies::Instance().Folder();
    ASSERT_FALSE(folder.empty());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    // Copies of found files live in memory, never on a disk that may be the one recovered.
    EXPECT_TRUE(platform::IsMemoryBackedFolder(folder)) << folder;
    const std::string log = test::ReadAll(dir / "log");
    EXPECT_EQ(log, "1\nARG:" + folder + "/" + r.fileName + "\n" + std::to_string(::getuid()) + "\n");
    EXPECT_EQ(test::ReadAll(dir / "data"), doc);
    ASSERT_EQ(::lstat((folder + "/" + r.fileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // Nothing in the names ran.
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_FALSE(std::filesystem::exists("x"));
  EXPECT_FALSE(std::filesystem::exists(ViewerCopies::Instance().Folder() + "/x"));
}

TEST_F(ViewerLaunch, ContentChecksExtensionsAndFailures) {
  test::TempDir dir;
  WriteViewerFile(dir / "sheet.tmp", ViewerSample("sheet.xls"));
  WriteViewerFile(dir / "slides.tmp", ViewerSample("slides.ppt"));
  WriteViewerFile(dir / "text.tmp", "plain text");
  test::RunTool({"python3", "-c",
                 "import sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                 "z.writestr('[Content_Types].xml', '<Types/>')\n"
                 "z.writestr('xl/workbook.xml', '<workbook/>')\n"
                 "z.close()\n",
                 dir / "book.tmp"});
  EXPECT_EQ(ViewerExtension(dir / "sheet.tmp"), ".xls");
  EXPECT_EQ(ViewerExtension(dir / "slides.tmp"), "");
  EXPECT_EQ(ViewerExtension(dir / "book.tmp"), ".xlsx");
  EXPECT_EQ(ViewerExtension(dir / "text.tmp"), "");

  platform::SetXdgOpenPath(MakeStub(dir.path(), 0));
  // Without the skip, only compound files with a Word or Excel stream are handed over.
  EXPECT_EQ(LaunchViewer(dir / "slides.tmp", "slides.doc", false), ViewerResult::NotDocument);
  EXPECT_EQ(LaunchViewer(dir / "text.tmp", "text.doc", false), ViewerResult::NotDocument);
  EXPECT_FALSE(std::filesystem::exists(dir / "log"));
  EXPECT_EQ(LaunchViewer(dir / "book.tmp", "Budget.xlsx", true), ViewerResult::Opened);
  EXPECT_NE(test::ReadAll(dir / "log").find("/Budget.xlsx\n"), std::string::npos);
  EXPECT_EQ(LaunchViewer(dir / "sheet.tmp", "Budget.xls", false), ViewerResult::Opened);
  // The second copy of one name is numbered, never written over.
  EXPECT_EQ(LaunchViewer(dir / "sheet.tmp", "Budget.xls", false), ViewerResult::Opened);
  EXPECT_NE(test::ReadAll(dir / "log").find("/Budget (2).xls\n"), std::string::npos);

  // xdg-open saying no, and xdg-open missing.
  platform::SetXdgOpenPath(MakeStub(dir.path(), 4));
  EXPECT_EQ(LaunchViewer(dir / "sheet.tmp", "a.xls", false), ViewerResult::OpenerFailed);
  platform::SetXdgOpenPath(dir / "no-such-xdg-open");
  EXPECT_EQ(LaunchViewer(dir / "sheet.tmp", "a.xls", false), ViewerResult::OpenerFailed);
  // The opener takes regular files of the viewer folder only.
  const std::string folder = ViewerCopies::Instance().Folder();
  EXPECT_EQ(platform::ClassifyOpenTarget((folder + "/Budget.xls").c_str()), platform::OpenTarget::ViewerFile);
  EXPECT_EQ(platform::ClassifyOpenTarget((dir / "sheet.tmp").c_str()), platform::OpenTarget::Refused);
  EXPECT_EQ(platform::ClassifyOpenTarget((folder + "/missing.xls").c_str()), platform::OpenTarget::Refused);
  ::symlink((dir / "sheet.tmp").c_str(), (folder + "/link.xls").c_str());
  EXPECT_EQ(platform::ClassifyOpenTarget((folder + "/link.xls").c_str()), platform::OpenTarget::Refused);
}

TEST_F(ViewerLaunch, CopiesGoWhenTheProgramEnds) {
  test::TempDir dir;
  WriteViewerFile(dir / "sheet.tmp", ViewerSample("sheet.xls"));
  platform::SetXdgOpenPath(MakeStub(dir.path(), 0));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool ok = LaunchViewer(dir / "sheet.tmp", "a.xls", false) == ViewerResult::Opened;
    std::ofstream(dir / "folder") << ViewerCopies::Instance().Folder();
    std::exit(ok ? 0 : 1);  // runs the static destructors, as the program's end does
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string folder = test::ReadAll(dir / "folder");
  ASSERT_FALSE(folder.empty());
  EXPECT_NE(test::ReadAll(dir / "log").find(folder + "/a.xls"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace nvk::file_browser
