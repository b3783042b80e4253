// Temporary names in the private folder: distinct names, a 0700 folder under $TMPDIR when that
// lives in memory (never on a disk), the variants removed, never a link followed, and the folder
// gone with all it holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/MemoryFolder.h"
#include "platform/TempNames.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace {

// A tmpfs of the test's own, unmounted at the end.
struct MemoryMount {
  std::string dir;
  bool mounted = false;
  MemoryMount(const std::string& where, const char* type) : dir(where) {
    ::mkdir(dir.c_str(), 0755);
    mounted = ::mount(type, dir.c_str(), type, 0, nullptr) == 0;
  }
  ~MemoryMount() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

// $TMPDIR restored at the end of a test.
struct SavedTmpdir {
  std::string saved;
  bool had = false;
  SavedTmpdir() {
    if (const char* old = std::getenv("TMPDIR"); old != nullptr) {
      saved = old;
      had = true;
    }
  }
  ~SavedTmpdir() {
    if (had) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
  }
};

TEST(TempNames, PrivateFolderDistinctNamesVariantsAndRemoval) {
  nvk::test::RequireRoot("a tmpfs mount");
  nvk::test::TempDir host;
  MemoryMount memory(host / "mem", "tmpfs");
  ASSERT_TRUE(memory.mounted);
  const std::filesystem::path base = memory.dir + "/nvk-tn";
  std::filesystem::create_directories(base);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", base.c_str(), 1);
  {
    CTempPathNameSignle names;
    const std::string a = names.MakeTempName();
    const std::string b = names.MakeTempName();
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    const std::string folder = names.GetFolder();
    EXPECT_EQ(std::filesystem::path(folder).parent_path(), base);
    EXPECT_EQ(std::filesystem::path(a).parent_path(), folder);
    EXPECT_EQ(std::filesystem::path(a).filename().string().rfind("~@!", 0), 0u);
    EXPECT_EQ(std::filesystem::path(a).extension(), ".tmp");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Names are only names: nothing is made until the writer creates the file exclusively.
    EXPECT_FALSE(std::filesystem::exists(a));

    // The variants go; a link planted under a variant's name is removed, not followed.
    const std::string stem = a.substr(0, a.size() - 4);
    std::ofstream(a) << "x";
    std::ofstream(stem + ".doc") << "x";
    const std::string victim = (base / "victim").string();
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::symlink(victim.c_str(), (stem + ".xls").c_str()), 0);
    names.DeleteVariants(a);
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_FALSE(std::filesystem::exists(stem + ".doc"));
    EXPECT_FALSE(std::filesystem::is_symlink(stem + ".xls"));
    EXPECT_TRUE(std::filesystem::exists(victim));
    names.DeleteVariants("");

    // The end of the program takes the folder with whatever is left in it.
    std::filesystem::create_directories(folder + "/sub");
    std::ofstream(folder + "/sub/left") << "x";
    std::ofstream(b) << "x";
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove_all(base);
  if (saved.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved.c_str(), 1);
  }
}

// Copies of found files are read back only: on a disk they would take free clusters of what may
// be the volume being recovered. A $TMPDIR on a disk is passed over for a folder in memory.
TEST(TempNames, ATemporaryFolderOnADiskIsNeverUsed) {
  SavedTmpdir keep;
  nvk::test::TempDir onDisk;
  if (nvk::platform::IsMemoryBackedFolder(onDisk.path())) GTEST_SKIP() << "the test folder lives in memory";
  setenv("TMPDIR", onDisk.path().c_str(), 1);
  CTempPathNameSignle names;
  const std::string name = names.MakeTempName();
  const std::string folder = names.GetFolder();
  if (nvk::platform::FindMemoryBackedFolder().empty()) {
    // Nowhere in memory: no copies at all, rather than copies on a disk.
    EXPECT_EQ(name, "");
    EXPECT_EQ(folder, "");
  } else {
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(nvk::platform::IsMemoryBackedFolder(folder)) << folder;
    EXPECT_NE(std::filesystem::path(folder).parent_path(), std::filesystem::path(onDisk.path()));
  }
  EXPECT_TRUE(std::filesystem::is_empty(onDisk.path()));
}

TEST(MemoryFolder, OnlyFoldersOfFileSystemsInMemoryPass) {
  nvk::test::RequireRoot("tmpfs and ramfs mounts");
  nvk::test::TempDir host;
  MemoryMount tmpfs(host / "tmpfs", "tmpfs");
  MemoryMount ramfs(host / "ramfs", "ramfs");
  ASSERT_TRUE(tmpfs.mounted);
  ASSERT_TRUE(ramfs.mounted);
  std::ofstream(tmpfs.dir + "/file") << "x";
  std::filesystem::create_directories(tmpfs.dir + "/sub");
  ::symlink((tmpfs.dir + "/sub").c_str(), (host / "link").c_str());
  ::symlink(host.path().c_str(), (tmpfs.dir + "/back").c_str());
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {tmpfs.dir, true},
      {tmpfs.dir + "/sub", true},
      {ramfs.dir, true},
      {host / "link", true},             // a link the caller named is followed
      {tmpfs.dir + "/back", nvk::platform::IsMemoryBackedFolder(host.path())},  // to where it points
      {tmpfs.dir + "/file", false},      // not a folder
      {tmpfs.dir + "/missing", false},
      {"/proc", false},                  // no disk, but no memory folder either
      {"relative", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nvk::platform::IsMemoryBackedFolder(c.path), c.want) << c.path;
  }
  // The folder this test's own files live in is on a disk here unless TMPDIR says otherwise.
  if (!nvk::platform::IsMemoryBackedFolder(host.path())) {
    EXPECT_FALSE(nvk::platform::IsMemoryBackedFolder("/"));
  }

  // The candidates start with $TMPDIR and end with /tmp; the first in memory is chosen.
  SavedTmpdir keep;
  setenv("TMPDIR", (tmpfs.dir + "/sub/").c_str(), 1);
  const std::vector<std::string> candidates = nvk::platform::PrivateCopyFolderCandidates();
  ASSERT_GE(candidates.size(), 3u);
  EXPECT_EQ(candidates.front(), tmpfs.dir + "/sub");
  EXPECT_EQ(candidates.back(), "/tmp");
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), "/dev/shm"), candidates.end());
  EXPECT_EQ(nvk::platform::FindMemoryBackedFolder(), tmpfs.dir + "/sub");
  setenv("TMPDIR", host.path().c_str(), 1);
  const std::string found = nvk::platform::FindMemoryBackedFolder();
  if (!found.empty()) {
    EXPECT_TRUE(nvk::platform::IsMemoryBackedFolder(found));
  }
  if (!nvk::platform::IsMemoryBackedFolder(host.path())) {
    EXPECT_NE(found, host.path());
  }
}

}  // namespace
