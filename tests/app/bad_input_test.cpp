// The main dialog and every dialog of the main program, built and painted over damaged copies of
// the layout, the language file, the settings and the browser's layout file: missing items skip
// their steps, missing keys give empty texts; nothing crashes, leaks or hangs.
#include <filesystem>

#include "app/core/WarningText.h"
#include "app/dialogs/Dialogs.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"

namespace {

namespace fs = std::filesystem;
using nvk::apptest::AppFixture;
using nvk::apptest::BoxRecorder;
using nvk::guitest::PumpFor;

// Each case writes one damaged file among good ones into the fixture's program folder, reloads the
// language, then opens the windows in turn. There are few value checks: a case passes mainly by
// getting through every window without a crash or a hang.
class BadInputTest : public AppFixture {};

std::string Damaged(const std::string& text, nvk::test::ByteFlipper& flipper) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  if (bytes.empty()) return text;
  switch (flipper.Below(3)) {
    case 0: flipper.Flip(bytes, 1 + flipper.Below(16)); break;
    case 1: bytes.resize(flipper.TruncatedLength(bytes.size())); break;
    default: flipper.PlantEdgeValue(bytes); break;
  }
  return std::string(bytes.begin(), bytes.end());
}

template <typename D>
void OpenAndClose(D& dialog) {
  // Queued before DoModal because that call returns only after EndDialog; the zero-delay timer
  // fires inside the modal loop, while the captured dialog is still alive.
  QTimer::singleShot(0, [&] {
    PumpFor(20);
    (void)dialog.Render();
    dialog.EndDialog(2);
  });
  dialog.DoModal();
}

TEST_F(BadInputTest, DamagedDataFilesNeverBreakTheWindows) {
  const std::string runtime = nvk::skintest::RuntimeDir();
  const std::string layout = nvk::skintest::ShippedLayout();
  const std::string english = nvk::test::ReadAll(runtime + "English.dat");
  const std::string browserLayout = nvk::test::ReadAll(runtime + "Resource/Eng/FileSelCtrl.xml");
  const std::string config = "[register]\r\nLanguage=0\r\nLanguageName=English.dat\r\nReadReg=1\r\nCanSwitchLanguage=1\r\nShowTip=1\r\n";
  // An empty source would come back from Damaged unchanged, and its cases would then test nothing.
  ASSERT_FALSE(layout.empty());
  ASSERT_FALSE(english.empty());
  ASSERT_FALSE(browserLayout.empty());
  BoxRecorder boxes;
  // The seed is fixed, but the cases share one flipper, so repeating case 9 needs the draws of
  // cases 0 to 8 first.
  nvk::test::ByteFlipper flipper(0x41A11);
  const size_t cases = nvk::test::FuzzCases(24);
  for (size_t i = 0; i < cases; ++i) {
    SCOPED_TRACE(i);
    // One file is damaged per case and the other three are written whole: i = 6 gives target 2,
    // the settings.
    const int target = static_cast<int>(i % 4);
    folder.WriteLayout(target == 0 ? Damaged(layout, flipper) : layout);
    // Removing the name first makes the stream create a new file; if the name were a link, opening
    // it would overwrite the link's target.
    fs::remove(folder.Dir() / "English.dat");
    std::ofstream(folder.Dir() / "English.dat", std::ios::binary) << (target == 1 ? Damaged(english, flipper) : english);
    WriteConfig(target == 2 ? Damaged(config, flipper) : config);
    const std::string warning = folder.Dir() / "FileSelCtrl.xml";
    std::ofstream(warning, std::ios::binary | std::ios::trunc) << (target == 3 ? Damaged(browserLayout, flipper) : browserLayout);
    nvk::ini::ClearCache();
    CUiResManager::Instance().SetLanguage(0, "English.dat");

    std::string text = nvk::app::ReadUncompletedWarning(warning);
    // 259 * 4 = 1036 bytes: 259 characters at UTF-8's longest, four bytes each.
    EXPECT_LE(text.size(), 259u * 4);

    WithMainDialog([](CQRMUIDlg& d) {
      (void)d.Render();
      // 200 comes twice, so its command is also handled after 201 has run. SendMessage returns
      // once the command is handled, so Reset below follows all five.
      for (UINT id : {200u, 201u, 200u, 202u, 203u}) {
        SendMessage(d.GetHwnd(), WM_COMMAND, id, reinterpret_cast<LPARAM>(d.FileTypeScreen().GetHwnd()));
      }
      d.FileTypeScreen().Reset();
      (void)nvk::gui::RenderWindow(d.FileTypeScreen().GetHwnd());
      (void)nvk::gui::RenderWindow(d.TipStrip().GetHwnd());
    });
    AboutDlg about(nullptr);
    OpenAndClose(about);
    CheckUpdate update(nullptr);
    OpenAndClose(update);
    RecoveryTipInScanDlg tip(nullptr);
    OpenAndClose(tip);
    // No timer ends this dialog: the watched flag is already 0 when DoModal starts, and the case
    // goes on only once the dialog closes. Declared before the dialog, the flag outlives it.
    std::atomic<int> flag{0};
    FreezeTipDlg busy(nullptr);
    busy.watched = &flag;
    busy.DoModal();
    UiCtrl::TipInfoWnd info;
    nvk::guitest::RecordingWindow parent;
    parent.Create(nullptr, 0, 0, 700, 500, WS_POPUP | WS_VISIBLE);
    info.Create(parent.GetHwnd(), nullptr, 10, 10, 446, 138, 0);
    info.ShowTip("TipDeep");
    (void)nvk::gui::RenderWindow(info.GetHwnd());
    info.HideTip();
  }
}

}  // namespace
