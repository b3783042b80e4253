// The icon cache: its keys, a failed lookup, and lookups from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "file_browser/FileSelIconManager.h"

using namespace FileSelCtrl;

namespace {

// Shell source whose answers can be told from the key: the type text repeats it, so a test can
// read back which key the cache asked for. The counters show how many lookups got past the cache.
// They are atomic, as is `failing`, because the threaded test calls in from eight threads. While
// `failing` is set, file and path lookups are still counted but return false and leave `out`
// untouched.
class FakeShellInfo : public IShellInfoSource {
 public:
  std::atomic<int> fileAsks{0}, pathAsks{0};
  std::atomic<bool> failing{false};
  bool LookupFileType(const std::string& key, IconEntry* out) override {
    ++fileAsks;
    if (failing) return false;
    out->index = static_cast<int>(key.size());
    out->typeText = key.empty() ? "File" : key + " file";
    return true;
  }
  bool LookupPath(const std::string& path, IconEntry* out) override {
    ++pathAsks;
    if (failing) return false;
    out->index = 3;
    out->typeText = "Folder " + path;
    return true;
  }
  bool LookupDrive(IconEntry* out) override {
    out->index = 8;
    out->typeText = "Drive";
    return true;
  }
  int AddExtensionIcon(const std::string&, int fallback) override { return fallback + 1; }
};

TEST(IconManager, KeysShareEntries) {
  FakeShellInfo shell;
  CFileSelIconManager icons(&shell);
  const IconEntry* a = icons.LookupName("IMG.JPG");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, icons.LookupName("photo.jpg"));
  EXPECT_EQ(a->typeText, "jpg file");
  EXPECT_EQ(icons.LookupName("a.tar.gz")->typeText, "gz file");
  EXPECT_EQ(icons.LookupName("x"), icons.LookupName("x."));
  EXPECT_EQ(icons.LookupName("x")->typeText, "File");
  // Five different names make three questions: "jpg", "gz" and the empty key, which "x" and "x."
  // share. Case is folded, and only the part after the last dot counts.
  EXPECT_EQ(shell.fileAsks.load(), 3);
  // Paths share an entry across letter case and a trailing slash, so the source is asked once.
  EXPECT_EQ(icons.LookupPath("/media/Disk/"), icons.LookupPath("/media/disk"));
  EXPECT_EQ(shell.pathAsks.load(), 1);
  EXPECT_EQ(icons.GetDriveEntry(), icons.GetDriveEntry());
  EXPECT_EQ(icons.AddExtensionIcon("jpg", 4), 5);
}

TEST(IconManager, FailedLookupStoresNothing) {
  FakeShellInfo shell;
  CFileSelIconManager icons(&shell);
  shell.failing = true;
  EXPECT_EQ(icons.LookupName("a.doc"), nullptr);
  EXPECT_EQ(icons.LookupPath("/x"), nullptr);
  EXPECT_EQ(icons.Size(), 0u);
  shell.failing = false;
  EXPECT_NE(icons.LookupName("a.doc"), nullptr);
  // One ask for the failed lookup and one for the repeat: a failure is not remembered, so a name
  // can succeed later.
  EXPECT_EQ(shell.fileAsks.load(), 2);
  CFileSelIconManager none(nullptr);
  EXPECT_EQ(none.LookupName("a.doc"), nullptr);
}

TEST(IconManager, EightThreadsAtOnce) {
  FakeShellInfo shell;
  CFileSelIconManager icons(&shell);
  const std::vector<std::string> names = {"a.jpg", "B.JPG", "c.png", "d", "e.", "f.tar.gz", "g.mp3", "h.Doc"};
  // One map per thread, sized before the threads start. Each thread writes only its own, so no
  // lock is needed, and the maps are compared after the joins.
  std::vector<std::map<std::string, const IconEntry*>> seen(8);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int round = 0; round < 200; ++round)
        for (size_t i = 0; i < names.size(); ++i) {
          // Thread t begins at name t, so the threads ask for different keys at the same moment
          // and meet on the same ones in changing order.
          const std::string& n = names[(i + static_cast<size_t>(t)) % names.size()];
          const IconEntry* e = icons.LookupName(n);
          ASSERT_NE(e, nullptr);
          // emplace keeps the pointer from the first round, so later rounds check that an entry
          // does not move while other threads add theirs.
          auto [it, fresh] = seen[static_cast<size_t>(t)].emplace(n, e);
          ASSERT_EQ(it->second, e);  // one entry per key, stable
          (void)fresh;
          icons.LookupPath("/folder/" + std::to_string(round % 4));
        }
    });
  go = true;
  for (auto& th : threads) th.join();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[static_cast<size_t>(t)], seen[0]);
  EXPECT_EQ(seen[0]["a.jpg"], seen[0]["B.JPG"]);
  EXPECT_EQ(seen[0]["d"], seen[0]["e."]);
  EXPECT_EQ(icons.Size(), 6u + 4u);  // jpg png "" gz mp3 doc, four folders
}

}  // namespace
