/*
 * Turns a command or device event into changes of MainState, made in place, and a set of flags for
 * the work that needs a window. Nothing is drawn or posted here, so the caller has to act on the
 * returned flags to keep the dialog in step with the state. The refresh flag links the functions:
 * a language switch, or a device change while another page shows, sets it, and the next command
 * 200 consumes it. An import takes two calls: command 299 asks for the load, and ApplyImportResult
 * applies its outcome.
 */
#include "app/core/MainFlow.h"

namespace nvk::app {
namespace {

void Resize(MainState& state, CommandEffects& fx, int width, int height) {
  state.width = width;
  state.height = height;
  fx.resized = true;
}

void NextStep(MainState& state) { ++state.step; }
void PrevStep(MainState& state) {
  if (state.step > 0) --state.step;
}

void SetPage(MainState& state, CommandEffects& fx, MainPage page) {
  // Compared before the assignment, so setting the page that already shows reports no change.
  if (state.page != page) fx.pageChanged = true;
  state.page = page;
}

}  // namespace

CommandEffects ApplyMainCommand(MainState& state, unsigned id, Sender sender) {
  CommandEffects fx;
  switch (id) {
    case CMD_SHOW_LOCATIONS:
      fx.handled = true;
      if (sender == Sender::FileTypeScreen) Resize(state, fx, kLargeWidth, kLargeHeight);
      state.tipVisible = true;
      // The strip advances twice in this command, here and after the page is set, so 0 becomes 2;
      // going back from the location screen takes both steps off.
      NextStep(state);
      state.importEnabled = false;
      SetPage(state, fx, MainPage::Location);
      fx.prepareLocation = true;
      if (state.refreshLocations) {
        // Cleared as it is handed on, so one pending request gives one refresh.
        state.refreshLocations = false;
        fx.postRefreshToLocation = true;
      }
      NextStep(state);
      fx.repaintCaption = true;
      break;
    case CMD_BACK_TO_FILETYPES:
      fx.handled = true;
      if (sender == Sender::LocationScreen) {
        Resize(state, fx, kBaseWidth, kBaseHeight);
        PrevStep(state);
        SetPage(state, fx, MainPage::FileType);
        state.importEnabled = true;
        fx.repaintCaption = true;
      }
      // The second step back for the location screen (2 to 0); for another sender it is the sole
      // change to the state.
      PrevStep(state);
      break;
    case CMD_START_SCAN:
      fx.handled = true;
      if (sender == Sender::LocationScreen) {
        state.tipVisible = false;
        SetPage(state, fx, MainPage::Results);
        fx.startScan = true;
      }
      fx.toggleMaximizeButtons = true;
      fx.repaintCaption = true;
      break;
    case CMD_GO_HOME:
      fx.handled = true;
      fx.hideResults = true;
      Resize(state, fx, kBaseWidth, kBaseHeight);
      PrevStep(state);
      PrevStep(state);
      SetPage(state, fx, MainPage::FileType);
      state.importEnabled = true;
      fx.resetScreens = true;
      if (state.maximized) {
        state.maximized = false;
        fx.centre = true;
        fx.maximizeChanged = true;
      }
      fx.toggleMaximizeButtons = true;
      fx.repaintCaption = true;
      break;
    case CMD_IMPORT_SCAN_RESULT:
      fx.handled = true;
      fx.runImport = true;
      break;
    case CMD_EXIT:
      fx.handled = true;
      fx.runExit = true;
      break;
    case CMD_MENU:
      fx.handled = true;
      fx.runMenu = true;
      break;
    default:
      break;
  }
  return fx;
}

CommandEffects ApplyImportResult(MainState& state, bool loaded) {
  CommandEffects fx;
  fx.handled = true;
  fx.repaintCaption = true;
  if (!loaded) return fx;
  fx.toggleMaximizeButtons = true;
  state.tipVisible = false;
  if (!state.maximized) Resize(state, fx, kLargeWidth, kLargeHeight);
  SetPage(state, fx, MainPage::Results);
  state.importEnabled = false;
  return fx;
}

DeviceEffects ApplyDeviceChange(MainState& state, const nvk::platform::DeviceChange& change) {
  DeviceEffects fx;
  if (change.arrival || change.removal || change.nodesChanged) {
    if (state.page == MainPage::Location) {
      fx.postRefresh = true;
    } else {
      state.refreshLocations = true;
    }
  }
  // Linux has no drive letters: a removal names none, and the results screen's check ignores
  // the letter 0.
  fx.postVolumeRemoved = change.removal;
  fx.postDevicesChanged = change.nodesChanged;
  return fx;
}

void NoteLanguageSwitched(MainState& state) { state.refreshLocations = true; }

int MenuLanguageIndex(unsigned id, size_t languageFiles) {
  if (id < 100 || id > 199) return -1;
  // With three files, id 102 gives 2 and id 103 gives -1.
  size_t index = id - 100;
  return index < languageFiles ? static_cast<int>(index) : -1;
}

bool IsRsfPath(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) {
    // Folds ASCII letters only, so the result does not depend on the locale: "A.RSF" passes.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".rsf";
}

}  // namespace nvk::app
