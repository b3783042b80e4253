// Temporary names in the private folder: distinct names, a 0700 folder under $TMPDIR, the
// variants removed, never a link followed, and the folder gone with all it holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/TempNames.h"

namespace {

TEST(TempNames, PrivateFolderDistinctNamesVariantsAndRemoval) {
  const std::filesystem::path base = std::filesystem::temp_directory_path() / ("nvk-tn-" + std::to_string(::getpid()));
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

}  // namespace
