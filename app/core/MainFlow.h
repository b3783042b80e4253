// The main dialog's decisions without a window: which screen is the page, the dialog's size,
// the step strip, the import item and the refresh flag, for every command and device change.
// The dialog carries out what comes back, in the order the fields are listed.
#pragma once

#include <string>

#include "platform/DeviceMonitor.h"

namespace nvk::app {

inline constexpr unsigned CMD_SHOW_LOCATIONS = 200;
inline constexpr unsigned CMD_BACK_TO_FILETYPES = 201;
inline constexpr unsigned CMD_START_SCAN = 202;
inline constexpr unsigned CMD_GO_HOME = 203;
inline constexpr unsigned CMD_IMPORT_SCAN_RESULT = 299;
inline constexpr unsigned CMD_EXIT = 148;
inline constexpr unsigned CMD_MENU = 177;
inline constexpr unsigned kHelpCommand = 0xE146;
inline constexpr unsigned WM_REFRESH_LOCATIONS = 0x1C19;
inline constexpr unsigned WM_VOLUME_REMOVED = 0x1C1A;
inline constexpr unsigned WM_DEVICES_CHANGED = 0x1C1B;

inline constexpr int kBaseWidth = 900;
inline constexpr int kBaseHeight = 565;
inline constexpr int kLargeWidth = 1000;
inline constexpr int kLargeHeight = 700;

enum class MainPage { FileType, Location, Results };
// Who sent a command: the main dialog tells its screens' windows apart by handle.
enum class Sender { FileTypeScreen, LocationScreen, ResultsScreen, Other };

struct MainState {
  MainPage page = MainPage::FileType;
  int width = kBaseWidth;
  int height = kBaseHeight;
  int step = 0;  // the step strip's step, never below 0
  bool tipVisible = false;
  bool importEnabled = true;
  bool refreshLocations = false;
  bool maximized = false;
};

struct CommandEffects {
  bool handled = false;            // a command of the table
  bool resized = false;            // the size changed (without moving)
  bool centre = false;             // centre the dialog (home from maximised)
  bool maximizeChanged = false;    // OnMaximizeChanged(0)
  bool hideResults = false;
  bool prepareLocation = false;    // the location screen prepares itself
  bool postRefreshToLocation = false;  // command 203 posted to the location screen
  bool startScan = false;
  bool resetScreens = false;       // file-type and loss-reason screens reset
  bool toggleMaximizeButtons = false;
  bool runImport = false;          // ImportScanResult, then ApplyImportResult
  bool runExit = false;            // ExitNow
  bool runMenu = false;            // OnClickMenu
  bool repaintCaption = false;
  bool pageChanged = false;
};

// The command table. 0xE146 and unknown ids change nothing.
CommandEffects ApplyMainCommand(MainState& state, unsigned id, Sender sender);
// After ImportScanResult: success makes the results screen the page at the large size (the
// results screen does not fit the base size), with the import item disabled.
CommandEffects ApplyImportResult(MainState& state, bool loaded);

struct DeviceEffects {
  bool postRefresh = false;        // WM_REFRESH_LOCATIONS to the dialog
  bool postVolumeRemoved = false;  // WM_VOLUME_REMOVED with the letter 0
  bool postDevicesChanged = false; // WM_DEVICES_CHANGED
};
// A device change: the location screen refreshes now when it shows, else the flag asks the next
// command 200 to refresh it.
DeviceEffects ApplyDeviceChange(MainState& state, const nvk::platform::DeviceChange& change);

// The language switch of the menu sets the flag too.
void NoteLanguageSwitched(MainState& state);

// Menu commands 100..199 switch to the language of index id - 100 when one of the listed
// files has that index; -1 otherwise.
int MenuLanguageIndex(unsigned id, size_t languageFiles);

// The import path's extension test: the last four characters, lower-cased, are ".rsf"; a path
// shorter than that is not one.
bool IsRsfPath(const std::string& path);

}  // namespace nvk::app
