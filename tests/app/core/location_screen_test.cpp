// The location screen's tiles and choices over hand-made survey findings.
#include <cstring>
#include <list>

#include "app/core/Format.h"
#include "app/core/LocationScreenCore.h"
#include "model/scan/RecoveryGraph.h"

namespace {

using nvk::app::LocationChoice;
using nvk::app::LocationEntry;
using nvk::app::LocationScreenCore;

// Records live in a list (stable addresses), as the survey keeps them.
struct LocFakeSurvey {
  std::list<SurveyVolumeRecord> records;
  SurveyVolumeRecord* Add(const std::string& label) {
    records.emplace_back();
    // Copies at most the size of the label field, so the 4096-byte label used further down is cut
    // there. A text as long as the field fills it and leaves no terminating zero, so readers of a
    // label have to stop at the field's end.
    std::memcpy(records.back().label, label.data(), std::min(label.size(), sizeof(records.back().label)));
    return &records.back();
  }
};

// The defaults describe a half-used volume. The tests make a mounted volume by giving a mount
// point, a volume on an image disk by giving only an image name, and an unmounted one by leaving
// both empty.
LocationEntry LocVolume(SurveyVolumeRecord* r, const std::string& mount, const std::string& image = "",
                        bool usb = false, std::string size = "1.00 GB free of 2.00 GB", float used = 50) {
  LocationEntry e;
  e.record = r;
  e.mountPoint = mount;
  e.imageName = image;
  e.usb = usb;
  e.sizeText = std::move(size);
  e.usedPercent = used;
  return e;
}

// The two languages differ in "LostDesc", which the language switch test relies on, while
// "Desktop" reads the same in both. Keys left out here, such as "ChainCut", come back as
// themselves through MakeEnv.
std::map<std::string, std::map<std::string, std::string>> LocTexts() {
  return {{"en",
           {{"Drive", "Drive"}, {"LocalDisk", "Local Disk"}, {"Desktop", "Desktop"},
            {"Libraries", "Libraries"}, {"Documents", "Documents"}, {"LostDesc", "Lost Partition"},
            {"UnknownDrive", "Unknown Drive"}, {"CommonFolder", "Common Folders"},
            {"HardDiskDriver", "Hard Disk Drives"}, {"LostDiskDriver", "Lost Partitions"}}},
          {"de",
           {{"Drive", "Laufwerk"}, {"LocalDisk", "Lokaler Datenträger"}, {"Desktop", "Desktop"},
            {"Libraries", "Bibliotheken"}, {"Documents", "Dokumente"},
            {"LostDesc", "Nicht zugeordnet"}, {"UnknownDrive", "Unbekanntes Laufwerk"},
            {"CommonFolder", "Gemeinsame Ordner"}, {"HardDiskDriver", "Festplatten"},
            {"LostDiskDriver", "Verlorene Partitionen"}}}};
}

class LocationCoreFixture : public ::testing::Test {
 protected:
  // The language and its texts are copied into the callbacks, but the folders, mounts and
  // deadRecord are read through this at each call. A test may therefore change those members after
  // the Env was made, and a core must not outlive the fixture.
  LocationScreenCore::Env MakeEnv(const std::string& lang = "en") {
    LocationScreenCore::Env env;
    auto texts = LocTexts()[lang];
    // A key without an entry is returned unchanged, so a missing text shows up in a title or size
    // instead of vanishing.
    env.text = [texts](const char* key) {
      auto it = texts.find(key);
      return it == texts.end() ? std::string(key) : it->second;
    };
    env.languageIndex = [lang] { return lang == "en" ? 0 : 1; };
    // A null record counts as a disk that does not answer, just like deadRecord.
    env.diskAnswers = [this](const SurveyVolumeRecord* r) { return r != nullptr && r != deadRecord; };
    // Keeps the keys of the questions so that a test can compare them, and answers 1 at once.
    env.ask = [this](const std::string& key, int) {
      asked.push_back(key);
      return 1;
    };
    env.desktopFolder = [this] { return desktop; };
    env.documentsFolder = [this] { return documents; };
    env.libraryFolders = [this] { return libraries; };
    // Picks the longest mount that is the path itself or a parent folder of it. With "/" and
    // "/media/usb", the path "/media/usb/Pictures" matches both and the longer one wins. The added
    // slash keeps "/homes" from matching "/home", and "/" is left as it is because "//" would
    // match no ordinary path.
    env.mountOfPath = [this](const std::string& path) {
      std::string best;
      for (const auto& m : mounts)
        if ((path == m || path.rfind(m == "/" ? "/" : m + "/", 0) == 0) && m.size() > best.size())
          best = m;
      return best;
    };
    return env;
  }
  LocFakeSurvey survey;
  SurveyVolumeRecord* deadRecord = nullptr;
  std::vector<std::string> asked;
  std::string desktop = "/home/ann/Desktop";
  std::string documents = "/home/ann/Documents";
  // With the default mounts the first two folders lie on "/" and the third on the USB volume. The
  // map iterates in path order, so Documents comes before Music.
  std::map<std::string, int> libraries{{"/home/ann/Documents", 1}, {"/home/ann/Music", 1},
                                        {"/media/usb/Pictures", 1}};
  std::vector<std::string> mounts{"/", "/media/usb"};
};

// A flat copy of one tile with its group number, so that the whole screen can be compared as one
// list, order included.
struct LocTileRow {
  int group;
  int kind;
  std::string title;
  std::string size;
  bool selected;
};

// Walks groups 0, 1 and 2 in turn, so the rows are sorted by group and then by a tile's place in
// its group.
std::vector<LocTileRow> LocRows(const LocationScreenCore& core) {
  std::vector<LocTileRow> rows;
  for (int g = 0; g < 3; ++g)
    for (const auto& t : core.Group(g).tiles) rows.push_back({g, t.kind, t.title, t.sizeText, t.selected});
  return rows;
}

// The empty description makes gmock build one from the matcher's name and parameters, which is
// what a failure prints.
MATCHER_P5(IsLocTile, group, kind, title, size, selected, "") {
  return arg.group == group && arg.kind == kind && arg.title == title && arg.size == size &&
         arg.selected == selected;
}

// Covers one volume of each sort: the system volume, a USB stick, an unmounted volume, one on an
// image disk and an unallocated area. The desktop and documents folders lie on "/", which has a
// record here, so both common tiles appear.
TEST_F(LocationCoreFixture, RecordsMakeGroupsKindsTitlesAndSelection) {
  SurveyVolumeRecord* root = survey.Add("system");
  SurveyVolumeRecord* usb = survey.Add("STICK");
  SurveyVolumeRecord* loose = survey.Add("");
  SurveyVolumeRecord* img = survey.Add("DATA");
  SurveyVolumeRecord* gap = survey.Add("Lost Partition-1");
  LocationScreenCore core(MakeEnv());
  // The unmounted volume is passed among the volumes and still lands in group 2, ahead of the area
  // from the second list. The image volume has no mount point either, but its image name keeps it
  // among the drives.
  core.Build({LocVolume(root, "/"), LocVolume(usb, "/media/usb", "", true),
              LocVolume(loose, "", "", false, "500.00 MB", 0), LocVolume(img, "", "disk.img")},
             {LocVolume(gap, "", "", false, "1.00 GB", 0)}, nullptr);
  using ::testing::ElementsAre;
  // An empty label is worded "Local Disk", and the unmounted volume gets "(*)" where others show a
  // mount point or image. The unallocated area keeps its label and gains a trailing space. The
  // tile mounted at "/" is selected by Build itself, without a click.
  EXPECT_THAT(LocRows(core),
              ElementsAre(IsLocTile(0, 5, "Desktop", "", false),
                          IsLocTile(0, 4, "Libraries", "", false),
                          IsLocTile(1, 1, "system (/)", "1.00 GB free of 2.00 GB", true),
                          IsLocTile(1, 2, "STICK (/media/usb)", "1.00 GB free of 2.00 GB", false),
                          IsLocTile(1, 0, "DATA (disk.img)", "1.00 GB free of 2.00 GB", false),
                          IsLocTile(2, 3, "Local Disk (*)", "500.00 MB", false),
                          IsLocTile(2, 3, "Lost Partition-1 ", "1.00 GB", false)));
  EXPECT_TRUE(core.ScanEnabled());
  EXPECT_EQ(core.SelectedGroup(), nvk::app::kGroupDrives);
  // Groups 1 and 2 carry their number of tiles in the title; the common folders carry none.
  EXPECT_EQ(core.Group(1).TitleText(MakeEnv().text), "Hard Disk Drives (3)");
  EXPECT_EQ(core.Group(2).TitleText(MakeEnv().text), "Lost Partitions (2)");
  EXPECT_EQ(core.Group(0).TitleText(MakeEnv().text), "Common Folders");
  // The unallocated area shows a full bar; an unmounted volume with a longer text does not.
  const auto& lostTiles = core.Group(2).tiles;
  EXPECT_TRUE(lostTiles[1].FullBar());
  // 187 is the full width, reached although this entry has 0 percent used.
  EXPECT_EQ(lostTiles[1].BarFillWidth(), 187);
  // Half of 187 is 93.5, and the fraction is dropped.
  EXPECT_EQ(core.Group(1).tiles[0].BarFillWidth(), 93);
}

// The only volume is mounted at "/srv". No tile is mounted at "/", so Build selects none, and the
// desktop's mount "/" matches no record, so group 0 stays empty too.
TEST_F(LocationCoreFixture, NoSystemVolumeSelectsNothingUntilATileIsPressed) {
  SurveyVolumeRecord* a = survey.Add("A");
  LocationScreenCore core(MakeEnv());
  core.Build({LocVolume(a, "/srv")}, {}, nullptr);
  EXPECT_FALSE(core.ScanEnabled());
  EXPECT_TRUE(core.Group(0).tiles.empty());
  RecoveryGraph graph;
  // -1 is the result without a selected tile; a disk that does not answer gives -2 instead.
  EXPECT_EQ(core.DoClickScan(graph), -1);
  core.OnTileClicked(1, 0);
  EXPECT_TRUE(core.ScanEnabled());
  EXPECT_TRUE(core.Group(1).tiles[0].selected);
}

// Checks the grid arithmetic: tiles are 250 by 58, columns start 280 apart from x = 66, and rows
// start 80 apart.
TEST_F(LocationCoreFixture, SevenTilesMakeRowsOfThreeAndScroll) {
  std::vector<LocationEntry> volumes;
  for (int i = 0; i < 7; ++i) volumes.push_back(LocVolume(survey.Add("v" + std::to_string(i)), "/m" + std::to_string(i)));
  LocationScreenCore core(MakeEnv());
  core.Build(volumes, {}, nullptr);
  const auto& tiles = core.Group(1).tiles;
  ASSERT_EQ(tiles.size(), 7u);
  // The third column starts at 66 + 2 * 280 = 626 and ends 250 further on, at 876.
  EXPECT_EQ(tiles[2].rect, (nvk::app::LocationRect{626, 0, 876, 58}));
  // Index 3 wraps to the first column of the second row, hence top 80; index 6 likewise gets top
  // 160.
  EXPECT_EQ(tiles[3].rect, (nvk::app::LocationRect{66, 80, 316, 138}));
  EXPECT_EQ(tiles[6].rect, (nvk::app::LocationRect{66, 160, 316, 218}));
  const int client = core.Group(1).ContainerHeight();
  EXPECT_EQ(client, 210);
  // Seven tiles take three rows of 80, which is 240. That is more than the 210 the container
  // offers, so a scroll bar is needed, while a height of 300 would hold them all.
  EXPECT_EQ(core.Group(1).ContentHeight(client), 240);
  EXPECT_TRUE(core.Group(1).NeedsScrollBar(client));
  // The maximum here is 160, two row heights, and not the 30 by which the content exceeds the
  // container.
  EXPECT_EQ(core.Group(1).ScrollMax(client), 160);
  EXPECT_FALSE(core.Group(1).NeedsScrollBar(300));
}

// The order of the toggles matters, since each expectation builds on the state the earlier toggles
// left behind.
TEST_F(LocationCoreFixture, CollapseAndExpandMoveTheGroupsBelow) {
  LocationScreenCore core(MakeEnv());
  core.Build({}, {}, nullptr);
  EXPECT_EQ(core.Group(1).top, 120);
  core.OnGroupToggled(0);
  EXPECT_FALSE(core.Group(0).expanded);
  EXPECT_EQ(core.Group(1).top, 40);
  // Group 1 moved up by 80, from 120 to 40, and its container takes up that room: 290 against the
  // 210 it has with group 0 open.
  EXPECT_EQ(core.Group(1).ContainerHeight(), 290);
  core.OnGroupToggled(1);
  // Group 0 is still collapsed at this point, so both groups above group 2 are closed.
  EXPECT_EQ(core.Group(2).top, 150);
  // Opening both again has to restore the first layout exactly, with no offset left over from the
  // collapsed state.
  core.OnGroupToggled(1);
  core.OnGroupToggled(0);
  EXPECT_EQ(core.Group(1).top, 120);
  EXPECT_EQ(core.Group(2).top, 360);
  // Toggling the last group leaves its own top alone, because a toggle moves only what lies below.
  core.OnGroupToggled(2);
  EXPECT_EQ(core.Group(2).top, 360);
}

// The group and index choose the tile to press and lang the texts; the remaining fields are what
// DoClickScan must deliver for it.
struct LocClickCase {
  const char* name;
  int group, index;
  const char* lang;
  int kind;
  std::vector<std::string> keys;
  std::string label;
  uint32_t hint;
};

// Presses one tile per case on a freshly built core, so no selection carries over. Group 0 holds
// desktop and libraries, group 1 the volumes "/", "/home" and "/media/usb" in that order, and
// group 2 the unmounted volume followed by the unallocated area.
TEST_F(LocationCoreFixture, DoClickScanHandsEachTileKindToTheDriver) {
  // The desktop lives on a /home volume, the documents too; music and a USB folder do not
  // share the documents' volume except music.
  mounts = {"/", "/home", "/media/usb"};
  SurveyVolumeRecord* root = survey.Add("system");
  SurveyVolumeRecord* home = survey.Add("home");
  // The label is empty on purpose: the expected "Drive /media/usb" comes from the mount point, not
  // from a volume name.
  SurveyVolumeRecord* usb = survey.Add("");
  SurveyVolumeRecord* loose = survey.Add("old");
  SurveyVolumeRecord* gap = survey.Add("Lost Partition-1");
  const std::vector<LocationEntry> volumes{LocVolume(root, "/"), LocVolume(home, "/home"),
                                           LocVolume(usb, "/media/usb", "", true), LocVolume(loose, "")};
  const std::vector<LocationEntry> lost{LocVolume(gap, "", "", false, "1.00 GB", 0)};
  // Only folder tiles carry keys. These are paths from the root of the volume, so
  // "/home/ann/Desktop" on "/home" becomes "/ann/Desktop", with "/LostFiles" added at the end. The
  // libraries leave out "/media/usb/Pictures" and list Documents once, although it is both the
  // documents folder and a library. In German the label is a space and the mount point, even for
  // the desktop tile; the unmounted volume has no mount point and gives two spaces. The hint is 1
  // just for the tiles of the lost group.
  const std::vector<LocClickCase> cases{
      {"desktop", 0, 0, "en", 5, {"/ann/Desktop", "/LostFiles"}, "Desktop", 0},
      {"libraries", 0, 1, "en", 4, {"/ann/Documents", "/ann/Music", "/LostFiles"}, "Documents", 0},
      {"system", 1, 0, "en", 1, {}, "Drive /", 0},
      {"usb", 1, 2, "en", 2, {}, "Drive /media/usb", 0},
      {"unmounted", 2, 0, "en", 3, {}, "Unknown Drive", 1},
      {"gap", 2, 1, "en", 3, {}, "Lost Partition-1 ", 1},
      {"home in German", 1, 1, "de", 0, {}, " /home", 0},
      {"desktop in German", 0, 0, "de", 5, {"/ann/Desktop", "/LostFiles"}, " /home", 0},
      {"unmounted in German", 2, 0, "de", 3, {}, "  ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocationScreenCore core(MakeEnv(c.lang));
    core.Build(volumes, lost, nullptr);
    core.OnTileClicked(c.group, c.index);
    RecoveryGraph graph;
    LocationChoice choice;
    // Stops the case on failure, since the checks below read a choice that is filled only by a
    // successful call.
    ASSERT_EQ(core.DoClickScan(graph, &choice), 0);
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.keys, c.keys);
    EXPECT_EQ(choice.label, c.label);
    EXPECT_EQ(choice.hint, c.hint);
    // The graph has to agree with the returned choice: the hint goes to dwLossReason, the label to
    // strLocationName and the tile's kind to dwSelectionExtra.
    EXPECT_EQ(graph.dwLossReason.load(), c.hint);
    EXPECT_EQ(graph.strLocationName, c.label);
    // Compares addresses, not contents, so the graph must hold the very record the tile points to.
    EXPECT_EQ(graph.GetFirstSelected(), core.Group(c.group).tiles[c.index].record);
    EXPECT_EQ(graph.dwSelectionExtra, static_cast<uint32_t>(c.kind));
  }
  // The desktop tile holds the /home record, not "/".
  LocationScreenCore core(MakeEnv());
  core.Build(volumes, lost, nullptr);
  // Both mounts contain the desktop path; the longer "/home" wins in mountOfPath.
  EXPECT_EQ(core.Group(0).tiles[0].record, home);
}

// Only the entry with chainCut set gets the addition; the volume beside it keeps its size text
// unchanged.
TEST_F(LocationCoreFixture, VolumeOfACutChainSaysSoAfterItsSize) {
  LocationEntry cut = LocVolume(survey.Add("late"), "/late");
  cut.chainCut = true;
  LocationScreenCore core(MakeEnv());
  core.Build({LocVolume(survey.Add("early"), "/early"), cut}, {}, nullptr);
  EXPECT_EQ(core.Group(1).tiles[0].sizeText, "1.00 GB free of 2.00 GB");
  // The last word is the text key itself, because LocTexts has no entry for it.
  EXPECT_EQ(core.Group(1).tiles[1].sizeText, "1.00 GB free of 2.00 GB ChainCut");
}

// The desktop and documents folders lie on "/home", which is mounted but not among the entries.
// They must not fall back to the "/" record, since their keys would then be looked up on the wrong
// volume. The "/" tile is still selected, so scanning stays possible without common tiles.
TEST_F(LocationCoreFixture, FolderOnAVolumeThatIsNoRecordMakesNoTile) {
  mounts = {"/", "/home"};
  SurveyVolumeRecord* root = survey.Add("system");
  LocationScreenCore core(MakeEnv());
  core.Build({LocVolume(root, "/")}, {}, nullptr);
  EXPECT_TRUE(core.Group(0).tiles.empty());
  EXPECT_TRUE(core.ScanEnabled());
}

// The tile exists and is selected, so the call gets past the -1 case and fails only when
// diskAnswers turns the record down.
TEST_F(LocationCoreFixture, DiskThatStoppedAnsweringGivesNotAvailable) {
  SurveyVolumeRecord* root = survey.Add("system");
  deadRecord = root;
  LocationScreenCore core(MakeEnv());
  core.Build({LocVolume(root, "/")}, {}, nullptr);
  RecoveryGraph graph;
  // Puts a selection into the graph beforehand; without it the last check would hold even if
  // DoClickScan never cleared the graph.
  graph.SelectPartition(root, 1);
  EXPECT_EQ(core.DoClickScan(graph), -2);
  // The key is compared letter for letter, so its spelling has to stay the same here and in the
  // core.
  EXPECT_EQ(asked, std::vector<std::string>{"NotAvalible"});
  EXPECT_EQ(graph.GetFirstSelected(), nullptr);
}

// Goes through both refusals and the one accepted refresh: refused while a survey runs, accepted
// when none does, and refused again while the accepted one is pending.
TEST_F(LocationCoreFixture, RefreshDuringTheSurveyIsIgnored) {
  SurveyVolumeRecord* root = survey.Add("system");
  LocationScreenCore core(MakeEnv());
  core.Build({LocVolume(root, "/")}, {}, nullptr);
  // A refused refresh must leave the tiles standing, as the next line checks.
  EXPECT_FALSE(core.BeginRefresh(true));
  EXPECT_EQ(core.Group(1).tiles.size(), 1u);
  // An accepted refresh drops the tiles at once and marks the group busy, so the title counts 0
  // until the tiles are built again.
  EXPECT_TRUE(core.BeginRefresh(false));
  EXPECT_TRUE(core.Group(1).tiles.empty());
  EXPECT_TRUE(core.Group(1).busy);
  EXPECT_EQ(core.Group(1).TitleText(MakeEnv().text), "Hard Disk Drives (0)");
  EXPECT_FALSE(core.BeginRefresh(false));  // the timer runs until the survey is done again
  RecoveryGraph graph;
  // The selected "/" tile went away with the others, so there is no location left to scan.
  EXPECT_EQ(core.DoClickScan(graph), -1);
}

// Feeds each text through both ways it can reach the screen, as a volume label and as part of a
// mount point, and checks the titles and the label handed to the driver.
TEST_F(LocationCoreFixture, HostileLabelsAndMountPointsAreShownCleanAndBounded) {
  // Covers bytes that are not valid UTF-8, control characters, path dots, long texts and a
  // three-byte sequence cut after two bytes.
  const std::vector<std::string> hostile{
      std::string("\xff\xfe\x80 bad", 7), std::string(100, 'x'), "tab\there\nnl",
      "../../etc", std::string(4096, 'M'), std::string("\xe2\x82", 2)};
  for (const auto& text : hostile) {
    LocFakeSurvey s;
    SurveyVolumeRecord* r = s.Add(text);
    LocationScreenCore core(MakeEnv("de"));
    core.Build({LocVolume(r, "/" + text)}, {LocVolume(s.Add(text), "", "", false, "1 GB", 0)}, nullptr);
    // The mount point is never just "/" here, so Build selects no tile and the click is needed
    // before DoClickScan.
    core.OnTileClicked(1, 0);
    for (int g = 1; g < 3; ++g) {
      const auto& t = core.Group(g).tiles.at(0);
      // A title that SanitizeUtf8 returns unchanged is already in the form that function produces.
      EXPECT_EQ(nvk::app::SanitizeUtf8(t.title), t.title);
      // size() counts bytes, not characters. The label is cut by its field, but the 4096-byte
      // mount point arrives in full, so the core has to shorten it.
      EXPECT_LE(t.title.size(), 400u);
      // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative
      // and fail the comparison on valid UTF-8.
      for (unsigned char ch : t.title) EXPECT_GE(ch, 0x20);
    }
    RecoveryGraph graph;
    LocationChoice choice;
    ASSERT_EQ(core.DoClickScan(graph, &choice), 0);
    EXPECT_EQ(nvk::app::SanitizeUtf8(choice.label), choice.label);
    EXPECT_LE(choice.label.size(), 400u);
  }
}

// A language switch words every tile again: an unallocated area takes the new word and keeps its
// counter; names that are no such word-counter pair stay; the selection stays.
TEST_F(LocationCoreFixture, LanguageSwitchRenamesUnallocatedAreasAndKeepsTheRest) {
  SurveyVolumeRecord* root = survey.Add("system");
  SurveyVolumeRecord* loose = survey.Add("");
  struct Row {
    const char* label;
    const char* german;
  };
  // "Lost Partition-12" is the old word, a dash and a counter, so it becomes "Nicht
  // zugeordnet-12". "-3" lacks the word and "NoCounter" the counter, so both keep their names. An
  // empty label is worded as a local disk. The trailing space belongs to the title of each of
  // these tiles.
  const std::vector<Row> rows{{"Lost Partition-1", "Nicht zugeordnet-1 "},
                              {"Lost Partition-12", "Nicht zugeordnet-12 "},
                              {"-3", "-3 "},
                              {"NoCounter", "NoCounter "},
                              {"", "Lokaler Datenträger "}};
  std::vector<LocationEntry> lost;
  for (const Row& r : rows) lost.push_back(LocVolume(survey.Add(r.label), "", "", false, "1.00 GB", 0));
  LocationScreenCore core(MakeEnv());
  core.Build({LocVolume(root, "/"), LocVolume(loose, "", "", false, "500.00 MB", 0)}, lost, nullptr);
  // The unmounted volume takes index 0 of the lost group, so index 2 is the second row, "Lost
  // Partition-12".
  core.OnTileClicked(nvk::app::kGroupLost, 2);
  const LocationScreenCore::Env german = MakeEnv("de");
  // Only the two language callbacks are replaced. The tiles are then worded again by ReloadText,
  // without a new Build, which would choose the selection afresh.
  core.EnvForTest().text = german.text;
  core.EnvForTest().languageIndex = german.languageIndex;
  core.ReloadText();
  const auto& tiles = core.Group(nvk::app::kGroupLost).tiles;
  // One more than the rows, for the unmounted volume that stands in front; this is also why the
  // loop reads tiles[i + 1].
  ASSERT_EQ(tiles.size(), rows.size() + 1);
  EXPECT_EQ(tiles[0].title, "Lokaler Datenträger (*)");
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(tiles[i + 1].title, rows[i].german) << rows[i].label;
    EXPECT_EQ(tiles[i + 1].kind, nvk::app::kTileLost);
  }
  EXPECT_TRUE(tiles[2].selected);
  EXPECT_EQ(core.Group(nvk::app::kGroupDrives).tiles.at(0).title, "system (/)");
  // And back: the English word again, counters kept.
  core.EnvForTest().text = MakeEnv().text;
  core.ReloadText();
  EXPECT_EQ(core.Group(nvk::app::kGroupLost).tiles[1].title, "Lost Partition-1 ");
  EXPECT_EQ(core.Group(nvk::app::kGroupLost).tiles[2].title, "Lost Partition-12 ");
}

// The mount point is removed only where it ends at a path separator. "/homes/ann" therefore comes
// back whole for "/home", and the mount point itself becomes "/" instead of an empty key.
TEST(LocationCoreKeys, FolderKeysAreTakenFromTheVolumeRoot) {
  EXPECT_EQ(LocationScreenCore::KeyOnVolume("/home/ann/Desktop", "/home"), "/ann/Desktop");
  EXPECT_EQ(LocationScreenCore::KeyOnVolume("/home/ann/Desktop", "/"), "/home/ann/Desktop");
  EXPECT_EQ(LocationScreenCore::KeyOnVolume("/homes/ann", "/home"), "/homes/ann");
  EXPECT_EQ(LocationScreenCore::KeyOnVolume("/home", "/home"), "/");
}

}  // namespace

// ---- over a real survey of two kit disk images ---------------------------------------------

#include "storage/SurveyText.h"
#include "storage/SystemSurvey.h"
#include "tests/app/core/SurveyTestDisks.h"
#include "tests/fixtures/Images.h"

namespace location_survey_test {

using nvk::test::KitImage;

// Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole text is
// returned.
std::string LocBase(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Runs the real survey over two image files and builds the screen from its snapshot, so the
// titles, the lost area and the records come from parsed disks instead of hand-made entries.
TEST(LocationOverSurvey, ImageDiskVolumesAreDrivesUnderTheImageNamesAndTheGapIsLost) {
  const KitImage a = nvk::test::SurveyTestDiskMbr();
  const KitImage b = nvk::test::SurveyTestDiskGpt();
  SurveyOptions options;
  // Leaves the start to StartDiskSurvey below, after the options are complete.
  options.startAtOnce = false;
  // The images are captured by reference; they are declared before the survey and so outlive it.
  options.diskList = [&] { return nvk::platform::ParseDiskImageList(a.path + ":512," + b.path + ":4096"); };
  // A path that does not exist keeps the mounts of the machine running the test out of the result.
  options.mountInfoPath = "/nonexistent/mountinfo";
  CSystemSurvey survey(std::move(options));
  survey.StartDiskSurvey();
  // The snapshot is taken only after the survey has finished, otherwise volumes could still be
  // missing from it.
  survey.WaitDone();
  LocationScreenCore::Env env;
  // The lost areas are named by the survey's own text.
  env.text = [](const char* key) {
    return std::string(key) == "LostDesc" ? nvk::storage::SurveyText(key) : std::string(key);
  };
  env.languageIndex = [] { return 0; };
  // Empty folder paths stand for a user without desktop, documents or libraries. The callbacks not
  // set here keep what Env starts with.
  env.desktopFolder = [] { return std::string(); };
  env.documentsFolder = [] { return std::string(); };
  env.libraryFolders = [] { return std::map<std::string, int>(); };
  LocationScreenCore core(env);
  core.BuildFromSnapshot(survey.GetSnapshot());
  std::vector<std::string> titles;
  for (const auto& t : core.Group(nvk::app::kGroupDrives).tiles) {
    titles.push_back(t.title);
    EXPECT_EQ(t.kind, nvk::app::kTileDrive);
    EXPECT_FALSE(t.sizeText.empty());
  }
  const std::string na = LocBase(a.path), nb = LocBase(b.path);
  // The tiles follow the order of the disk list and, within a disk, the order of its volumes.
  EXPECT_EQ(titles, (std::vector<std::string>{"LOCFAT16 (" + na + ")", "LOCEXT3 (" + na + ")",
                                              "LOCFAT32 (" + nb + ")", "LOCEXT2 (" + nb + ")"}));
  // The tail of the GPT disk above 204800 sectors is the one lost area.
  const auto& lost = core.Group(nvk::app::kGroupLost).tiles;
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].kind, nvk::app::kTileLost);
  EXPECT_EQ(lost[0].title.back(), ' ');
  EXPECT_FALSE(core.ScanEnabled());  // no "/" among image disks
  // A lost-area tile asks for a complete scan; the driver gets a record whose disk answers.
  core.OnTileClicked(nvk::app::kGroupLost, 0);
  RecoveryGraph graph;
  LocationChoice choice;
  ASSERT_EQ(core.DoClickScan(graph, &choice), 0);
  EXPECT_EQ(choice.hint, 1u);
  EXPECT_EQ(choice.label, lost[0].title);
  // The second choice goes into the same graph and LocationChoice, so the hint of 1 left by the
  // lost area has to be overwritten with 0.
  core.OnTileClicked(nvk::app::kGroupDrives, 1);
  ASSERT_EQ(core.DoClickScan(graph, &choice), 0);
  EXPECT_EQ(choice.label, "Drive " + na);
  EXPECT_EQ(choice.hint, 0u);
  // Compares only the first seven characters, the length of "LOCEXT3", so whatever follows the
  // label in the name is left open.
  EXPECT_EQ(RecoveryGraph::LocationName(*graph.GetFirstSelected()).substr(0, 7), "LOCEXT3");
}

}  // namespace location_survey_test

// ---- as root: a loop device mounted read-only at a path with a space ------------------------

#include <unistd.h>

#include "platform/DiskAccess.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/Mounts.h"
#include "tests/fixtures/TempDir.h"

namespace location_loop_test {

using nvk::test::KitImage;
using nvk::test::kMiB;

TEST(LocationOverLoopDevice, MountedVolumeShowsItsMountPointAndAFakeHomesDesktopBindsToIt) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  nvk::test::Content c;
  c.Dir("/ann/Desktop").File("/ann/Desktop/note.txt", nvk::test::TextBytes(21, 500));
  const KitImage ext3 = nvk::test::MakeExt({.version = 3, .sizeBytes = 8 * kMiB, .label = "LOOPEXT3"}, c);
  nvk::test::TempDir dir;
  // The kernel writes a space in mountinfo as \040, so the title matches this path only if the
  // escape has been decoded.
  const std::string mountPoint = dir / "my disk";
  std::filesystem::create_directories(mountPoint);
  nvk::test::LoopDevice loop(ext3.path, 512, true);
  nvk::test::RunTool({"mount", "-o", "ro", "-t", "ext3", loop.path(), mountPoint});
  // Declared after the loop device and the directory and therefore destroyed before them: the
  // unmount comes first, then the device and the folder can go. It also runs when an ASSERT leaves
  // the test early, and a failing umount is tolerated.
  struct Unmount {
    std::string at;
    ~Unmount() { nvk::test::RunTool({"umount", at}, {.allowFailure = true}); }
  } unmount{mountPoint};

  SurveyOptions options;
  options.startAtOnce = false;
  const std::string device = loop.path();
  // Narrows the machine's real disk list to the one loop device, so its other disks make no tiles.
  // The device path is captured by value because the callback moves into the survey with the
  // options.
  options.diskList = [device] {
    std::vector<nvk::platform::DiskListEntry> mine;
    for (const auto& e : nvk::platform::GetDiskList())
      if (e.path == device) mine.push_back(e);
    return mine;
  };
  CSystemSurvey survey(std::move(options));
  survey.StartDiskSurvey();
  survey.WaitDone();
  LocationScreenCore::Env env;
  env.text = [](const char* key) { return std::string(key); };
  env.languageIndex = [] { return 0; };
  env.desktopFolder = [mountPoint] { return mountPoint + "/ann/Desktop"; };
  env.documentsFolder = [] { return std::string(); };
  env.libraryFolders = [] { return std::map<std::string, int>(); };
  LocationScreenCore core(env);
  core.BuildFromSnapshot(survey.GetSnapshot());
  core.SetSurveyDone(true);
  const auto& drives = core.Group(nvk::app::kGroupDrives).tiles;
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].title, "LOOPEXT3 (" + mountPoint + ")");
  EXPECT_EQ(drives[0].letter, mountPoint);
  // The desktop below the mount point belongs to that volume's record, keyed from its root.
  const auto& common = core.Group(nvk::app::kGroupCommon).tiles;
  ASSERT_FALSE(common.empty());
  EXPECT_EQ(common[0].kind, nvk::app::kTileDesktop);
  // The same pointer, not an equal copy: pressing the desktop tile must select the volume that the
  // drive tile stands for.
  EXPECT_EQ(common[0].record, drives[0].record);
  core.OnTileClicked(nvk::app::kGroupCommon, 0);
  RecoveryGraph graph;
  LocationChoice choice;
  ASSERT_EQ(core.DoClickScan(graph, &choice), 0);
  // The mount point, space included, is cut from the folder's path, leaving the key as seen from
  // the root of the image.
  EXPECT_EQ(choice.keys, (std::vector<std::string>{"/ann/Desktop", "/LostFiles"}));
  EXPECT_EQ(choice.label, "Desktop");
  EXPECT_EQ(RecoveryGraph::LocationName(*graph.GetFirstSelected()), "LOOPEXT3 (" + mountPoint + ")");
}

}  // namespace location_loop_test
