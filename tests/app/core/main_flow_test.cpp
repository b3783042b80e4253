// The main dialog's command table, device reactions and menu and import decisions.
#include "app/core/MainFlow.h"

namespace {

using namespace nvk::app;

struct FlowStep {
  unsigned id;
  Sender sender;
};

// The fields after the steps describe the state once all steps have run; lastPostsRefresh looks at
// the effects of the last step alone.
struct FlowCase {
  const char* what;
  MainState start;
  std::vector<FlowStep> steps;
  MainPage page;
  int width, height, step;
  bool tip, importEnabled;
  bool lastPostsRefresh;
};

// Gets there by the real command instead of setting fields, so the size 1000x700, the step 2 and
// the visible tip come along as the table below expects them.
MainState AtLocation() {
  MainState s;
  ApplyMainCommand(s, CMD_SHOW_LOCATIONS, Sender::FileTypeScreen);
  return s;
}

MainState AtResults() {
  MainState s = AtLocation();
  ApplyMainCommand(s, CMD_START_SCAN, Sender::LocationScreen);
  return s;
}

// The same id acts differently by sender, so most ids appear both from their own screen and from
// Sender::Other.
TEST(MainCommandTable, PageSizeStepImportAndPosts) {
  MainState flagged;
  flagged.refreshLocations = true;
  MainState maximized = AtResults();
  // Set by hand, since the test reaches this state without a command for it.
  maximized.maximized = true;
  // Command 200 raises the step from 0 to 2 with either sender, but resizes only for the file-type
  // screen. From another sender 201 takes off one step, 2 to 1, and keeps page and size; at step 0
  // it stays at 0. 203 goes back to step 0 and 900x565 whatever the state was before.
  const FlowCase cases[] = {
      {"200 from the file-type screen", MainState{}, {{200, Sender::FileTypeScreen}},
       MainPage::Location, 1000, 700, 2, true, false, false},
      {"200 from another sender keeps the size", MainState{}, {{200, Sender::Other}},
       MainPage::Location, 900, 565, 2, true, false, false},
      {"201 from the location screen", AtLocation(), {{201, Sender::LocationScreen}},
       MainPage::FileType, 900, 565, 0, true, true, false},
      {"201 from another sender steps back once, keeps the page", AtLocation(),
       {{201, Sender::Other}}, MainPage::Location, 1000, 700, 1, true, false, false},
      {"202 from the location screen", AtLocation(), {{202, Sender::LocationScreen}},
       MainPage::Results, 1000, 700, 2, false, false, false},
      {"202 from another sender keeps the page", AtLocation(), {{202, Sender::Other}},
       MainPage::Location, 1000, 700, 2, true, false, false},
      {"203 home", AtResults(), {{203, Sender::ResultsScreen}}, MainPage::FileType, 900, 565, 0,
       false, true, false},
      {"step never below 0", MainState{}, {{201, Sender::Other}, {203, Sender::Other}},
       MainPage::FileType, 900, 565, 0, false, true, false},
      {"refresh flag posts 203 to the location page", flagged, {{200, Sender::FileTypeScreen}},
       MainPage::Location, 1000, 700, 2, true, false, true},
      {"home from maximised: centred 900x565", maximized, {{203, Sender::ResultsScreen}},
       MainPage::FileType, 900, 565, 0, false, true, false},
      {"unknown ids change nothing", AtLocation(), {{204, Sender::Other}, {0xE146, Sender::Other}, {1, Sender::Other}},
       MainPage::Location, 1000, 700, 2, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MainState s = c.start;
    CommandEffects last;
    // Each step overwrites the effects, so only those of the last command reach the check below.
    for (const auto& step : c.steps) last = ApplyMainCommand(s, step.id, step.sender);
    EXPECT_EQ(s.page, c.page);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.step, c.step);
    EXPECT_EQ(s.tipVisible, c.tip);
    EXPECT_EQ(s.importEnabled, c.importEnabled);
    EXPECT_EQ(last.postRefreshToLocation, c.lastPostsRefresh);
  }
  // The table compares the state but not the one-time effects of leaving a maximised window, so
  // these are checked here on a copy of the same start.
  MainState s = maximized;
  auto fx = ApplyMainCommand(s, CMD_GO_HOME, Sender::ResultsScreen);
  EXPECT_TRUE(fx.centre);
  EXPECT_TRUE(fx.maximizeChanged);
  EXPECT_FALSE(s.maximized);
  EXPECT_TRUE(fx.resetScreens);
}

TEST(MainCommandTable, UnknownIdsHaveNoEffect) {
  for (unsigned id : {0u, 1u, 147u, 204u, 298u, 300u, 0xE146u}) {
    // A new state for each id, so that an effect cannot stem from the id before it.
    MainState s;
    auto fx = ApplyMainCommand(s, id, Sender::Other);
    EXPECT_FALSE(fx.handled) << id;
    EXPECT_FALSE(fx.pageChanged || fx.resized || fx.runMenu || fx.runExit || fx.runImport) << id;
  }
  // One state serves all three commands, as each call returns its own effects.
  MainState s;
  EXPECT_TRUE(ApplyMainCommand(s, CMD_EXIT, Sender::Other).runExit);
  EXPECT_TRUE(ApplyMainCommand(s, CMD_MENU, Sender::Other).runMenu);
  EXPECT_TRUE(ApplyMainCommand(s, CMD_IMPORT_SCAN_RESULT, Sender::Other).runImport);
}

// The switch happens on the results page, so the flag has to survive going home. The first 200
// posts the refresh and clears the flag; a second 200 after stepping back must not post again.
TEST(MainCommandTable, LanguageSwitchMakesTheNext200RefreshTheLocations) {
  MainState s = AtResults();
  NoteLanguageSwitched(s);
  ApplyMainCommand(s, CMD_GO_HOME, Sender::ResultsScreen);
  auto fx = ApplyMainCommand(s, CMD_SHOW_LOCATIONS, Sender::FileTypeScreen);
  EXPECT_TRUE(fx.postRefreshToLocation);
  EXPECT_FALSE(s.refreshLocations);
  ApplyMainCommand(s, CMD_BACK_TO_FILETYPES, Sender::LocationScreen);
  EXPECT_FALSE(ApplyMainCommand(s, CMD_SHOW_LOCATIONS, Sender::FileTypeScreen).postRefreshToLocation);
}

// The failed import runs first on the same state, which shows that it leaves page and import
// button alone and that a later successful import still works.
TEST(MainCommandTable, ImportSizesTheResultsPage) {
  MainState s;
  auto failed = ApplyImportResult(s, false);
  EXPECT_EQ(s.page, MainPage::FileType);
  EXPECT_FALSE(failed.pageChanged);
  EXPECT_TRUE(s.importEnabled);
  auto loaded = ApplyImportResult(s, true);
  EXPECT_EQ(s.page, MainPage::Results);
  EXPECT_TRUE(loaded.pageChanged);
  EXPECT_EQ(s.width, 1000);
  EXPECT_EQ(s.height, 700);
  EXPECT_FALSE(s.importEnabled);
}

// On another page a change only sets the flag, which the next 200 turns into a refresh. On the
// location page the refresh is posted at once and the flag stays clear, otherwise the list would
// be refreshed twice.
TEST(MainDeviceChanges, RefreshNowOnTheLocationPageElseTheFlag) {
  nvk::platform::DeviceChange arrival{true, false, true};
  nvk::platform::DeviceChange removal{false, true, true};
  MainState home;
  auto fx = ApplyDeviceChange(home, arrival);
  EXPECT_FALSE(fx.postRefresh);
  EXPECT_TRUE(home.refreshLocations);
  EXPECT_FALSE(fx.postVolumeRemoved);
  EXPECT_TRUE(fx.postDevicesChanged);
  MainState location = AtLocation();
  fx = ApplyDeviceChange(location, removal);
  EXPECT_TRUE(fx.postRefresh);
  EXPECT_FALSE(location.refreshLocations);
  EXPECT_TRUE(fx.postVolumeRemoved);
  MainState none;
  // A change with no field set must not even raise the flag.
  fx = ApplyDeviceChange(none, nvk::platform::DeviceChange{});
  EXPECT_FALSE(fx.postRefresh || fx.postVolumeRemoved || fx.postDevicesChanged || none.refreshLocations);
}

// A language id is 100 plus the index and must lie below the number of languages: with 6 of them
// 105 gives 5, while 106 would give 6 and is refused.
TEST(MainMenuAndImport, LanguageIdsAndRsfPaths) {
  EXPECT_EQ(MenuLanguageIndex(100, 6), 0);
  EXPECT_EQ(MenuLanguageIndex(105, 6), 5);
  EXPECT_EQ(MenuLanguageIndex(106, 6), -1);
  EXPECT_EQ(MenuLanguageIndex(199, 6), -1);
  EXPECT_EQ(MenuLanguageIndex(99, 6), -1);
  // Index 100 would fit a list of 200 languages, but the id 200 is beyond the language range and
  // belongs to a command.
  EXPECT_EQ(MenuLanguageIndex(200, 200), -1);
  EXPECT_EQ(MenuLanguageIndex(101, 0), -1);
  // Only the last four characters count, in either case. Thus ".rsf" alone passes, while texts
  // shorter than four characters give false.
  struct PathCase {
    const char* path;
    bool rsf;
  } paths[] = {{"/home/a/scan.rsf", true}, {"/x/SCAN.RSF", true}, {"a.Rsf", true},
               {".rsf", true}, {"rsf", false}, {"sf", false}, {"", false},
               {"/x/scan.rsf.bak", false}, {"/x/scanrsf", false}};
  for (const auto& p : paths) EXPECT_EQ(IsRsfPath(p.path), p.rsf) << p.path;
}

}  // namespace
