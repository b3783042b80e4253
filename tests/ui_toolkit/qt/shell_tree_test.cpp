// The target-folder tree on screen: what it shows at the dialog's size, the paths it hands the
// client, how it expands, and that a dead network server never holds up the UI thread.
#include <gtest/gtest.h>

#include <QTest>
#include <QTreeWidget>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/MessageQueue.h"
#include "platform/gui/ShellInfo.h"
#include "platform/gui/Window.h"
#include "storage/SystemSurvey.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/Mounts.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/gui/Golden.h"
#include "tests/ui_toolkit/qt/SkinTestSupport.h"
#include "ui_toolkit/qt/ShellTreeCtrl.h"

namespace shell_tree_test {

namespace fs = std::filesystem;
using nvk::gui::TVE_COLLAPSE;
using nvk::gui::TVE_EXPAND;
using nvk::gui::TVI_ROOT;
using nvk::ui::ShellItemKind;
// Passed to PopulateTree. With kFoldersOnly a file such as x.zip gets no item; with kFilesToo it
// comes in as a leaf without a button.
constexpr BOOL kFoldersOnly = 1;
constexpr BOOL kFilesToo = 0;

// The target-folder dialog's part: it keeps the last path the tree handed it.
class PathClient : public nvk::gui::Window {
 public:
  // The tree calls this through the member pointer that Open registers, so its signature has to
  // stay the one LPFUNTREESELCHANGED expects. Every call is kept, not only the last, so that tests
  // can count the calls as well as read paths.back().
  void SetPath(std::string path) {
    paths.push_back(std::move(path));
  }
  std::vector<std::string> paths;
};

// A gate a fake network call waits at until the test opens it.
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  // Counts every call that ever entered Pass and is not lowered when one leaves, so a test can
  // wait until an exact number of calls has arrived.
  int waiting = 0;
  // The caller is counted before it waits, under the same lock, so Waiting() already includes a
  // call that is held up. Nothing sets open back to false, so calls that come after Open pass
  // straight through.
  void Pass() {
    std::unique_lock<std::mutex> l(lock);
    ++waiting;
    // The condition covers both a wake-up without cause and a gate that was opened before this
    // call arrived.
    cv.wait(l, [&] { return open; });
  }
  // The flag is set under the lock: otherwise a caller that has just found the gate shut, but does
  // not sleep yet, could miss the notification. Several workers may wait at once, hence
  // notify_all.
  void Open() {
    std::lock_guard<std::mutex> l(lock);
    open = true;
    cv.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> l(lock);
    return waiting;
  }
};

// A namespace on disk: a home with a desktop holding a few folders, a "volume" folder standing
// for a mounted disk and another for a network share.
struct FixtureNamespace {
  nvk::test::TempDir dir;
  std::string home, desktop, volume, share;
  // The lambdas from Seams copy this pointer, so the gate lives as long as one of them does, even
  // after the fixture itself is gone.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // Seams() copies this flag, and the mount points that follow from fixedMountPoints, into its
  // lambdas. Set both before calling Seams; a later change does not reach seams already made.
  bool networkBlocks = false;
  // Mount points that exist nowhere but read the same in every run (for the golden image).
  bool fixedMountPoints = false;
  // The names bring out the sorting: by plain bytes Projects would come before photos10, and
  // photos10 before photos9, while the tree is expected to show photos9, photos10, Projects.
  FixtureNamespace() {
    home = dir / "ann";
    desktop = home + "/Desktop";
    volume = dir / "vol";
    share = dir / "share";
    for (const std::string& d : {desktop + "/Projects/2024", desktop + "/a.b", desktop + "/empty",
                                 desktop + "/photos10", desktop + "/photos9", volume + "/data",
                                 share + "/remote", home + "/.config"})
      fs::create_directories(d);
    std::ofstream(desktop + "/x.zip") << "PK";
    // The link leads out of the desktop into the volume folder, so the resolved path differs
    // plainly from the link's own path.
    fs::create_directory_symlink(volume + "/data", desktop + "/to data");
  }
  // With fixed mount points the table names places where this fixture makes no folder. A test that
  // opens a drive or asks for its real path needs the flag off.
  std::string Volume() const { return fixedMountPoints ? "/mnt/data" : volume; }
  std::string Share() const { return fixedMountPoints ? "/net/share" : share; }
  // Lines in the form of /proc/self/mountinfo: mount id, parent id, major:minor, root, mount
  // point, options, a dash, then type, source and super options. Of these five mounts the tree is
  // expected to show three: the root, the volume and the share.
  std::string Table() const {
    return "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
           "21 20 8:2 / " + Volume() + " rw - ext4 /dev/sda2 rw\n"
           "22 20 0:50 / " + Share() + " rw - nfs4 srv:/e rw\n"
           "23 20 0:21 / /proc rw - proc proc rw\n"
           "24 20 7:0 / /snap/x ro - squashfs /dev/loop0 ro\n";
  }
  // Starts from the system's own functions and replaces those whose answers would depend on the
  // machine. Each lambda captures copies and never this, because a worker or the tree may still
  // hold it after the fixture is destroyed.
  nvk::ui::ShellFolderSeams Seams() {
    nvk::ui::ShellFolderSeams s = nvk::ui::SystemShellFolderSeams();
    // This folder is never made, so a lookup of the invented device numbers 8:1 and 8:2 cannot
    // land on the entries of real disks.
    s.sysfs.sysDevBlock = dir / "no-sysfs";
    const std::string table = Table();
    s.mounts = [table] { return nvk::platform::ParseMountInfo(table); };
    const std::string h = home;
    s.desktop = [h] {
      nvk::platform::DesktopUser user;
      user.name = "ann";
      user.home = h;
      return nvk::ui::FindDesktopNamespace(user, nvk::platform::ParseUserDirs("", h));
    };
    const std::string sh = Share();
    auto g = gate;
    const bool blocks = networkBlocks;
    // A plain prefix test: the share and whatever lies below it count as network. No local fixture
    // folder may therefore have a path that begins with the share's.
    auto onShare = [sh](const std::string& p) { return p.rfind(sh, 0) == 0; };
    // The two texts differ so that a test can tell the share's answer by its 9.00 GB. The gate
    // comes first: while it is shut, no text is written.
    s.spaceText = [g, blocks, onShare](const std::string& path, std::string* text) {
      if (blocks && onShare(path)) g->Pass();
      *text = onShare(path) ? "9.00 GB free of 10.00 GB" : "1.50 GB free of 2.00 GB";
      return 0;
    };
    // Copied before the member is replaced, so that the wrapper below calls the system's function
    // and not itself.
    auto real = s.realPath;
    s.realPath = [g, blocks, onShare, real](const std::string& path, std::string* out) {
      if (blocks && onShare(path)) g->Pass();
      return real(path, out);
    };
    // The errors are chosen by folder name rather than by file modes, since root may list a folder
    // whatever its mode. The folders themselves exist, so the tree shows them and fails only on
    // expansion.
    s.lister = [g, blocks, onShare](const std::string& folder, bool files, const std::vector<std::string>& network,
                                    std::vector<nvk::ui::RawDirEntry>* out) {
      if (blocks && onShare(folder)) g->Pass();
      if (folder.find("locked-eacces") != std::string::npos) return EACCES;
      if (folder.find("locked-eio") != std::string::npos) return EIO;
      return nvk::ui::ListFolderEntries(folder, files, network, out);
    };
    return s;
  }
};

// A test builds a FixtureNamespace, hands its seams to Open and then drives the tree. The
// namespace is a local of the test body and is gone before TearDown destroys the tree, which works
// because the seams hold copies.
class ShellTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    nvk::msg::OpenQueue();
    // Put back in TearDown, so that the setting does not carry over into tests that run later in
    // the same process.
    nvk::gui::SetShellIconsFromStyleOnly(true);
  }
  void TearDown() override {
    // The tree goes before the client: its control is a child of the client's window, and its
    // callback holds a plain pointer to the client.
    tree.reset();
    client.reset();
    nvk::gui::SetShellIconsFromStyleOnly(false);
  }
  // As the target-folder dialog makes it.
  void Open(nvk::ui::ShellFolderSeams seams) {
    client = std::make_unique<PathClient>();
    client->Create(nullptr, 100, 100, 600, 280, WS_POPUP | WS_VISIBLE);
    tree = std::make_unique<CShellTreeCtrl>(std::move(seams));
    // The rectangle gives left, top, right and bottom: 563 - 23 = 540 wide and 241 - 17 = 224
    // high, the size the rendered image must have.
    ASSERT_NE(tree->CreateControl(client->GetHwnd(), RECT{23, 17, 563, 241}, 1000), nullptr);
    tree->SetBkColor(RGB(255, 255, 255));
    // Registered before anything is selected, so that selecting the root at the end of Open
    // already reaches the client. The cast turns a PathClient member into one of the base class
    // and is valid only because the object passed along is a PathClient.
    tree->SetSelChangedCallback(static_cast<LPFUNTREESELCHANGED>(&PathClient::SetPath), client.get());
    tree->PopulateTree(kFoldersOnly);
    tree->ExpandMyComputer();
    HTREEITEM root = tree->GetChildItem(TVI_ROOT);
    if (root) tree->SelectItem(root);
  }
  // Lists direct children in the order shown. A folder that was not expanded yet has no child
  // items, so it gives an empty list just as an empty folder does.
  std::vector<std::string> ChildTexts(HTREEITEM parent) const {
    std::vector<std::string> out;
    for (HTREEITEM c = tree->GetChildItem(parent); c; c = tree->GetNextSiblingItem(c)) out.push_back(tree->GetItemText(c));
    return out;
  }
  // Compares only the beginning, because a drive's text goes on after the mount point with padding
  // and its space text. The first match wins: "photos" would find photos9. Null when nothing
  // matches.
  HTREEITEM Child(HTREEITEM parent, const std::string& prefix) const {
    for (HTREEITEM c = tree->GetChildItem(parent); c; c = tree->GetNextSiblingItem(c))
      if (tree->GetItemText(c).rfind(prefix, 0) == 0) return c;
    return nullptr;
  }
  // Declared before the tree, so that plain member destruction also takes the tree first.
  std::unique_ptr<PathClient> client;
  std::unique_ptr<CShellTreeCtrl> tree;
};

TEST_F(ShellTreeTest, TheDialogsTreeShowsTheNamespaceAndHandsRealPaths) {
  nvk::skintest::ProgramFolder program;
  FixtureNamespace ns;
  ns.fixedMountPoints = true;
  Open(ns.Seams());
  HTREEITEM root = tree->GetChildItem(TVI_ROOT);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(tree->GetItemText(root), "Desktop");
  // The home and Computer stand first, then the folders, sorted without regard to case and with
  // digits compared as numbers. x.zip is absent because Open asks for folders only.
  EXPECT_EQ(ChildTexts(root), (std::vector<std::string>{"ann", "Computer", "a.b", "empty", "photos9", "photos10",
                                                        "Projects", "to data"}));
  ASSERT_EQ(client->paths.size(), 1u) << "selecting the root reports it";
  EXPECT_EQ(client->paths[0], fs::canonical(ns.desktop).string());

  HTREEITEM computer = tree->GetComputerItem();
  ASSERT_EQ(Child(root, "Computer"), computer);
  const std::vector<std::string> drives = ChildTexts(computer);
  ASSERT_EQ(drives.size(), 3u) << "/, the volume and the share; no proc, no read-only squashfs";
  EXPECT_EQ(drives[0].rfind("/ ", 0), 0u);
  EXPECT_NE(drives[0].find("1.50 GB free of 2.00 GB"), std::string::npos);
  EXPECT_EQ(tree->GetShellItem(Child(computer, ns.Share()))->kind, ShellItemKind::kNetworkDrive);
  EXPECT_TRUE(nvk::msg::WaitPumping([&] { return tree->GetItemText(Child(computer, ns.Share())) != ns.Share(); }, 20000))
      << "filled in from the worker";

  // The space text stands at 160 pixels whatever the label.
  const QFontMetrics metrics(tree->Tree()->font());
  const std::string slash = drives[0];
  const std::string label = slash.substr(0, slash.find("1.50"));
  // The label is padded up to the column where the space text starts. It reaches that column, and
  // with its last character removed it falls short, so the padding is the least that will do.
  EXPECT_GE(metrics.horizontalAdvance(QString::fromStdString(label)), nvk::ui::kDriveSpaceColumn);
  EXPECT_LT(metrics.horizontalAdvance(QString::fromStdString(label.substr(0, label.size() - 1))), nvk::ui::kDriveSpaceColumn);

  // Offscreen, at the dialog's size.
  QTest::qWait(50);
  nvk::msg::DispatchPending();
  const QImage shown = nvk::gui::RenderWindow(tree->GetHwnd());
  EXPECT_EQ(shown.size(), QSize(540, 224));
  EXPECT_TRUE(nvk::guitest::MatchesGolden(shown, "tests/ui_toolkit/qt", "shell_tree"));

  // The user expands and selects, as QTest clicks and keys do.
  QTreeWidget* widget = tree->Tree();
  HTREEITEM link = Child(root, "to data");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(tree->GetItemOverlay(link), CShellTreeCtrl::kLinkOverlay);
  // The handle is the address of the Qt item under another type, so the cast gives access to its
  // rectangle and its expanded state.
  auto* linkItem = reinterpret_cast<QTreeWidgetItem*>(link);
  // The click is aimed at the item's rectangle in the viewport; for an item scrolled out of view
  // that point would lie outside and the click would miss.
  widget->scrollToItem(linkItem);
  QTest::mouseClick(widget->viewport(), Qt::LeftButton, {}, widget->visualItemRect(linkItem).center());
  ASSERT_FALSE(client->paths.empty());
  EXPECT_EQ(client->paths.back(), fs::canonical(ns.volume + "/data").string()) << "the link resolved";
  QTest::keyClick(widget, Qt::Key_Right);
  EXPECT_TRUE(linkItem->isExpanded());
  EXPECT_EQ(ChildTexts(link), std::vector<std::string>{}) << "an empty folder";
  EXPECT_FALSE(tree->ItemHasChildIndicator(link)) << "its button went";

  // The client is still called, with an empty string, so it does not go on holding the link's
  // path.
  tree->SelectItem(computer);
  EXPECT_EQ(client->paths.back(), "") << "Computer has no path";
}

// Without a desktop user the tree starts at root's own home: hidden folders are left out, and a
// folder chosen before is reached by opening the folders down to it (a hidden one is not).
TEST_F(ShellTreeTest, WithoutADesktopUserHiddenFoldersAreLeftOutAndAPathIsReached) {
  nvk::skintest::ProgramFolder program;
  FixtureNamespace ns;
  fs::create_directories(ns.desktop + "/.hidden/inner");
  fs::create_directories(ns.desktop + "/Projects/2024/.cache");
  // With a desktop user hidden folders are shown and can be reached, without one they are not.
  // Each round makes its own tree, so that folders opened in the first cannot help the second.
  for (bool without : {false, true}) {
    SCOPED_TRACE(without);
    nvk::ui::ShellFolderSeams seams = ns.Seams();
    seams.withoutDesktopUser = without;
    Open(seams);
    HTREEITEM root = tree->GetChildItem(TVI_ROOT);
    ASSERT_NE(root, nullptr);
    const std::vector<std::string> texts = ChildTexts(root);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), ".hidden"), without ? 0 : 1);
    EXPECT_EQ(tree->WithoutDesktopUser(), without);
    // A folder some levels down is opened to and found; one on the way hidden is not.
    HTREEITEM deep = tree->ExpandToPath(ns.desktop + "/Projects/2024");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(tree->GetShellItem(deep)->path, ns.desktop + "/Projects/2024");
    EXPECT_EQ(tree->ExpandToPath(ns.desktop + "/Projects/2024/.cache") != nullptr, !without);
    EXPECT_EQ(tree->ExpandToPath(ns.desktop + "/missing/folder"), nullptr);
    EXPECT_EQ(tree->ExpandToPath("relative/path"), nullptr);
    // A path below "/" only, reached through "Computer".
    HTREEITEM slash = tree->ExpandToPath("/");
    ASSERT_NE(slash, nullptr);
    EXPECT_EQ(tree->GetShellItem(slash)->path, "/");
    // Open assigns the new client first, which would destroy the old one while the old tree still
    // points to it. Resetting here keeps the order tree, then client.
    tree.reset();
    client.reset();
  }
}

TEST_F(ShellTreeTest, ExpansionListsOnceAndFailingFoldersLoseTheirButton) {
  nvk::skintest::ProgramFolder program;
  FixtureNamespace ns;
  for (const char* d : {"locked-eacces", "locked-eio", "gone"}) fs::create_directories(ns.desktop + "/" + d);
  // The byte FF never occurs in valid UTF-8. The escape ends at the slash, which is no hexadecimal
  // digit.
  fs::create_directories(ns.desktop + "/bad\xff/inner");
  Open(ns.Seams());
  HTREEITEM root = tree->GetChildItem(TVI_ROOT);
  // Four ways to end up without children: two errors from the lister, a folder that vanished, and
  // one that is really empty. The tree does not look inside before expanding, so each has a button
  // until then.
  for (const char* d : {"locked-eacces", "locked-eio", "gone", "empty"}) {
    HTREEITEM item = Child(root, d);
    ASSERT_NE(item, nullptr) << d;
    EXPECT_TRUE(tree->ItemHasChildIndicator(item)) << d << ": a button before looking";
    if (std::string(d) == "gone") fs::remove(ns.desktop + "/gone");
    tree->Expand(item, TVE_EXPAND);
    EXPECT_EQ(tree->GetChildItem(item), nullptr) << d;
    EXPECT_FALSE(tree->ItemHasChildIndicator(item)) << d;
  }
  // Enumerated once: a folder made after the first expansion does not appear.
  HTREEITEM projects = Child(root, "Projects");
  tree->Expand(projects, TVE_EXPAND);
  EXPECT_EQ(ChildTexts(projects), std::vector<std::string>{"2024"});
  fs::create_directories(ns.desktop + "/Projects/2025");
  tree->Expand(projects, TVE_COLLAPSE);
  tree->Expand(projects, TVE_EXPAND);
  EXPECT_EQ(ChildTexts(projects), std::vector<std::string>{"2024"});
  // A name that is not UTF-8 shows replaced and hands back its real bytes.
  HTREEITEM bad = Child(root, "bad");
  ASSERT_NE(bad, nullptr);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character; the single bad byte became
  // one of them.
  EXPECT_EQ(tree->GetItemText(bad), "bad\xEF\xBF\xBD");
  tree->SelectItem(bad);
  struct stat st {};
  // Shows that the handed path still leads to the folder; one rebuilt from the shown text would
  // name something that does not exist.
  EXPECT_EQ(stat(client->paths.back().c_str(), &st), 0);
  EXPECT_EQ(client->paths.back(), fs::canonical(ns.desktop).string() + "/bad\xff");
  // A drive hands its mount point, resolved.
  HTREEITEM vol = Child(tree->GetComputerItem(), ns.volume);
  ASSERT_NE(vol, nullptr);
  tree->SelectItem(vol);
  EXPECT_EQ(client->paths.back(), fs::canonical(ns.volume).string());
  EXPECT_EQ(tree->GetShellItem(vol)->kind, ShellItemKind::kFixedDrive);
  // PopulateTree again starts over, handing out nothing while the old items go.
  const size_t handed = client->paths.size();
  tree->PopulateTree(kFoldersOnly);
  EXPECT_EQ(client->paths.size(), handed);
  // Handles taken before PopulateTree belong to items that are gone, so the root is fetched again.
  // Projects was expanded earlier; that it has no children now shows it is a new, unopened item.
  root = tree->GetChildItem(TVI_ROOT);
  EXPECT_EQ(tree->GetNextSiblingItem(root), nullptr);
  EXPECT_NE(Child(root, "Projects"), nullptr);
  EXPECT_EQ(tree->GetChildItem(Child(root, "Projects")), nullptr);
  // Files as leaves when not folders only.
  tree->PopulateTree(kFilesToo);
  root = tree->GetChildItem(TVI_ROOT);
  HTREEITEM zip = Child(root, "x.zip");
  ASSERT_NE(zip, nullptr);
  EXPECT_FALSE(tree->ItemHasChildIndicator(zip));
}

TEST_F(ShellTreeTest, ComputersNameFollowsTheLanguage) {
  nvk::skintest::ProgramFolder program;
  // The resource manager is one shared instance, so the test goes back to English at its end for
  // the tests that follow.
  CUiResManager::Instance().SetLanguage(2, "French.dat");
  FixtureNamespace ns;
  Open(ns.Seams());
  EXPECT_EQ(tree->GetItemText(tree->GetComputerItem()), "Ordinateur");
  CUiResManager::Instance().SetLanguage(0, "English.dat");
}

TEST_F(ShellTreeTest, ADeadNetworkServerNeverHoldsTheTreeAndItsLateAnswersAreDropped) {
  FixtureNamespace ns;
  ns.networkBlocks = true;
  Open(ns.Seams());  // fills the tree and expands Computer: the share's space text is asked
  HTREEITEM computer = tree->GetComputerItem();
  HTREEITEM share = Child(computer, ns.share);
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(tree->GetItemText(share), ns.share) << "no space text yet";
  const size_t before = client->paths.size();
  tree->SelectItem(share);
  tree->Expand(share, TVE_EXPAND);
  EXPECT_EQ(client->paths.size(), before) << "the real path is still on its way";
  EXPECT_EQ(tree->GetChildItem(share), nullptr);
  // The three calls are the space text asked when Computer was expanded, the real path from
  // SelectItem and the listing from Expand. None can leave the shut gate, so a count of 3 means
  // all of them are held up at the same time.
  ASSERT_TRUE(nvk::msg::WaitPumping([&] { return ns.gate->Waiting() == 3; }, 20000));
  // The tree hands out only a weak pointer. Locking it while the tree still lives lets the test
  // count dropped answers after the tree is gone.
  std::shared_ptr<nvk::ui::NetworkAnswers> box = tree->NetworkAnswerBox().lock();
  ASSERT_NE(box, nullptr);
  // All three calls are still blocked here and the gate opens only afterwards, so a destructor
  // that waited for its workers would hang on this line.
  tree.reset();
  client.reset();
  ns.gate->Open();
  ASSERT_TRUE(nvk::msg::WaitPumping([&] { return box->Dropped() == 3; }, 20000));
  // Only the workers and this test held the box: once they are done, it goes with the test's.
  std::weak_ptr<nvk::ui::NetworkAnswers> weak = box;
  box.reset();
  ASSERT_TRUE(nvk::msg::WaitPumping([&] { return weak.expired(); }, 20000));
}

TEST_F(ShellTreeTest, ASlowNetworkServersAnswersFillTheTreeWhenTheyCome) {
  FixtureNamespace ns;
  ns.networkBlocks = true;
  Open(ns.Seams());
  HTREEITEM share = Child(tree->GetComputerItem(), ns.share);
  ASSERT_NE(share, nullptr);
  tree->SelectItem(share);
  tree->Expand(share, TVE_EXPAND);
  ns.gate->Open();
  // The three answers may come in any order, so the wait ends only when the child, the real path
  // and the space text are all there.
  ASSERT_TRUE(nvk::msg::WaitPumping([&] {
    return tree->GetChildItem(share) != nullptr && !client->paths.empty() &&
           client->paths.back() == fs::canonical(ns.share).string() &&
           tree->GetItemText(share).find("9.00 GB") != std::string::npos;
  }, 20000)) << (tree->GetChildItem(share) != nullptr) << " " << (client->paths.empty() ? "-" : client->paths.back()) << " "
             << tree->GetItemText(share);
  EXPECT_EQ(ChildTexts(share), std::vector<std::string>{"remote"});
  EXPECT_TRUE(tree->GetShellItem(tree->GetChildItem(share))->network) << "below a share, still the worker's";
  // A selection answered after the user moved on is not handed out.
  HTREEITEM remote = tree->GetChildItem(share);
  tree->SelectItem(remote);
  tree->SelectItem(tree->GetComputerItem());
  // The condition never holds, so messages are pumped for the whole time, which gives the late
  // answer for "remote" its chance to arrive. The last path must still be the empty one of
  // Computer.
  nvk::msg::WaitPumping([] { return false; }, 200);
  EXPECT_EQ(client->paths.back(), "");
}

// A real ext2 volume, mounted: it shows under "Computer" with the survey's space text, and goes
// when it is mounted read-only.
TEST_F(ShellTreeTest, AMountedKitVolumeShowsWithItsSpaceAndGoesWhenReadOnly) {
  ASSERT_EQ(geteuid(), 0u) << "mounting needs root";
  FixtureNamespace ns;
  const nvk::test::KitImage ext = nvk::test::MakeExt({.version = 2, .sizeBytes = 8 * nvk::test::kMiB});
  const std::string image = ns.dir / "ext2.img";
  // The loop device is opened for writing, so it gets a copy and the kit's image stays as it is.
  nvk::test::WritableCopy(ext, image);
  nvk::test::LoopDevice loop(image, 512, /*readOnly=*/false);
  // The kernel writes the space in this name as \040 in its mount table, so finding the drive by
  // its plain path also checks the decoding.
  const std::string mnt = ns.dir / "mnt point";
  fs::create_directories(mnt);
  nvk::test::RunTool({"mount", "-t", "ext2", loop.path(), mnt});
  // Unmounts however the test body is left, a failed ASSERT included. Being declared after the
  // loop device and the namespace, it is destroyed before them, so the volume is unmounted before
  // they go.
  struct Unmount {
    std::string at;
    ~Unmount() { nvk::test::RunTool({"umount", at}, {.allowFailure = true}); }
  } unmount{mnt};
  nvk::ui::ShellFolderSeams seams = ns.Seams();
  // This volume is real, so the mount table, the space text and sysfs are the system's again; the
  // desktop is still the fixture's.
  seams.mounts = [] { return nvk::platform::ReadMountInfo(); };
  seams.spaceText = [](const std::string& path, std::string* text) { return ::FormatDriveSpaceText(path, text, nullptr); };
  seams.sysfs = nvk::ui::SysfsPaths();
  Open(seams);
  HTREEITEM item = Child(tree->GetComputerItem(), mnt);
  ASSERT_NE(item, nullptr) << "the mounted volume is listed";
  std::string space;
  ASSERT_EQ(::FormatDriveSpaceText(mnt, &space, nullptr), 0);
  const std::string text = tree->GetItemText(item);
  // The text is the mount point, padding and the space text, so both ends are compared and the
  // padding between them is left open.
  EXPECT_EQ(text.substr(text.size() - space.size()), space);
  EXPECT_EQ(text.substr(0, mnt.size()), mnt);
  EXPECT_EQ(tree->GetShellItem(item)->kind, ShellItemKind::kFixedDrive);

  nvk::test::RunTool({"mount", "-o", "remount,ro", mnt});
  // The tree is filled again so that the mount table is read after the remount; the Computer item
  // is fetched anew as well.
  tree->PopulateTree(kFoldersOnly);
  tree->ExpandMyComputer();
  EXPECT_EQ(Child(tree->GetComputerItem(), mnt), nullptr) << "a read-only mount takes no file";
}

}  // namespace shell_tree_test
