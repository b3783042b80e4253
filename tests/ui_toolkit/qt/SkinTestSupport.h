// Shared by the skinned items' tests: a program folder made of the runnable tree's language
// files and pictures with a layout of the test's own, and a gallery section holding every kind
// of item in every look.
#pragma once

#include <QDir>
#include <QFile>
#include <QImage>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/ProgramDir.h"
#include "platform/gui/Window.h"
#include "tests/fixtures/TempDir.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/UiItems.h"
#include "ui_toolkit/qt/UiSdkWndBase.h"

namespace nvk::skintest {

// Falls back to the current directory when the variable is unset. The result ends in a slash, so
// callers append a bare file name to it.
inline std::string RuntimeDir() {
  const char* v = std::getenv("NVK_RUNTIME_DIR");
  return std::string(v ? v : ".") + "/";
}

// The shipped layout document.
inline std::string ShippedLayout() { return nvk::test::ReadAll(RuntimeDir() + "Resource.xml"); }

// Ids of the gallery, by kind and look.
enum GalleryId {
  // The values must equal the id attributes in kGallerySection. Each row fixes its first value and
  // the rest count up, so kDefaultDisabled is 13 and the next row starts at 14; an enumerator
  // inserted in the middle would shift those after it away from their elements.
  kDefault0 = 10, kDefault1, kDefault2, kDefaultDisabled,
  kPlain0 = 14, kPlain1, kPlain2, kPlainDisabled,
  kWide = 18, kColored = 19,
  kPic0 = 20, kPic1, kPic2, kPicDisabled,
  kLink0 = 30, kLink1, kLink2, kLinkCut, kLinkAddress,
  kTitle = 40, kLabel = 41,
  kBoxOff = 50, kBoxOn = 51,
  kTile0 = 60, kTileOver, kTilePressed, kTileRadio, kRootOver, kRootPartly, kTileBoth,
};

// 720 by 460: the items above the bottom band of 50.
inline const char* kGallerySection = R"(
  <Gallery>
    <b id="10" type="3" left="10" top="10" right="90" bottom="38" caption="OK" normal="350" over="199" click="201" disable="202"/>
    <b id="11" type="3" left="100" top="10" right="180" bottom="38" caption="OK" normal="350" over="199" click="201" disable="202"/>
    <b id="12" type="3" left="190" top="10" right="270" bottom="38" caption="OK" normal="350" over="199" click="201" disable="202"/>
    <b id="13" type="3" left="280" top="10" right="360" bottom="38" caption="OK" normal="350" over="199" click="201" disable="202"/>
    <b id="14" type="3" left="370" top="10" right="450" bottom="38" caption="Cancel"/>
    <b id="15" type="3" left="460" top="10" right="540" bottom="38" caption="Cancel"/>
    <b id="16" type="3" left="550" top="10" right="630" bottom="38" caption="Cancel"/>
    <b id="17" type="3" left="640" top="10" right="715" bottom="38" caption="Cancel" normal="204" over="203" disable="205"/>
    <b id="18" type="3" left="10" top="48" right="310" bottom="76" caption="caption"/>
    <b id="19" type="3" left="320" top="48" right="470" bottom="74" caption="YES" nColor="16777215"/>
    <p id="20" type="6" left="10" top="86" right="34" bottom="110" normal="390" over="391" click="392" disable="393"/>
    <p id="21" type="6" left="40" top="86" right="64" bottom="110" normal="390" over="391" click="392" disable="393"/>
    <p id="22" type="6" left="70" top="86" right="94" bottom="110" normal="390" over="391" click="392" disable="393"/>
    <p id="23" type="6" left="100" top="86" right="124" bottom="110" normal="390" over="391" click="392" disable="393"/>
    <l id="30" type="4" left="140" top="88" right="0" bottom="108" caption="MaximizeTip" url="helpUrl" color="0x777777"/>
    <l id="31" type="4" left="250" top="88" right="0" bottom="108" caption="MaximizeTip" url="helpUrl" color="777777"/>
    <l id="32" type="4" left="360" top="88" right="0" bottom="108" caption="MaximizeTip" url="helpUrl"/>
    <l id="33" type="4" left="470" top="88" right="0" bottom="108" caption="RestoreTip" url="helpUrl" MaxRight="520"/>
    <l id="34" type="4" left="10" top="118" right="0" bottom="138" url="helpUrl"/>
    <s id="40" type="5" left="420" top="116" right="0" bottom="144" caption="caption" beTitle="1" color="0x554433"/>
    <s id="41" type="5" left="10" top="148" right="0" bottom="168" caption="LostDesc" color="0x0000C0"/>
    <c id="50" type="7" left="300" top="150" right="460" bottom="168" caption="Cancel"/>
    <c id="51" type="7" left="480" top="150" right="640" bottom="168" caption="OK"/>
    <t id="60" type="2" left="10" top="180" right="340" bottom="240" caption1="LostDesc" caption2="caption" normal="380" over="381"/>
    <t id="61" type="2" left="360" top="180" right="690" bottom="240" caption1="LostDesc" caption2="caption" normal="380" over="381"/>
    <t id="62" type="2" left="10" top="250" right="340" bottom="310" caption1="LostDesc" caption2="caption" normal="380" over="381"/>
    <t id="63" type="2" left="360" top="250" right="690" bottom="310" caption1="LostDesc" caption2="FreeOf" normal="380" over="381" radio="1"/>
    <t id="64" type="2" left="10" top="320" right="340" bottom="345" caption1="caption" normal="380" over="381" root="1"/>
    <t id="65" type="2" left="360" top="320" right="690" bottom="345" caption1="caption" root="1"/>
    <t id="66" type="2" left="10" top="350" right="340" bottom="405" caption1="FreeOf" caption2="LostDesc" normal="380" over="381"/>
  </Gallery>
)";

// The search runs from the end, so the sections become the last children of the root element. A
// layout without the closing tag comes back unchanged, with the sections left out.
inline std::string WithSections(const std::string& layout, const std::string& sections) {
  std::string out = layout;
  const size_t end = out.rfind("</Resource>");
  if (end != std::string::npos) out.insert(end, sections);
  return out;
}

// The program folder of a test: the runnable tree's language files and pictures, and a layout.
class ProgramFolder {
 public:
  ProgramFolder() {
    // Links instead of copies: the test reads the runnable tree's own files, so it must not write
    // through these names. Only Resource.xml is a separate file of this folder.
    for (const char* name : {"English.dat", "Deutsch.dat", "French.dat", "Spanish.dat", "Japanese.dat", "Portuguesa(Br).dat"}) {
      QFile::link(QString::fromStdString(RuntimeDir() + name), QString::fromStdString(m_dir / name));
    }
    QFile::link(QString::fromStdString(RuntimeDir() + "Pictures"), QString::fromStdString(m_dir / "Pictures"));
    nvk::platform::SetModuleDirOverride(m_dir.path());
    CUiResManager::Instance().SetResourceModule(nullptr);
    WriteLayout(WithSections(ShippedLayout(), kGallerySection));
    // The language is chosen last, when the override already names this folder and the links and
    // the layout are in it.
    CUiResManager::Instance().SetLanguage(0, "English.dat");
  }
  // The body runs before m_dir is destroyed, so English.dat can still be reached through the
  // override when the language is set back. The override is cleared after that, before the folder
  // goes, and later tests do not inherit its path.
  ~ProgramFolder() {
    CUiResManager::Instance().SetLanguage(0, "English.dat");
    nvk::platform::SetModuleDirOverride("");
    ResetLayoutDocument();
    CUiResManager::Instance().SetResourceModule(nullptr);
  }
  // The object stands for process-wide settings. A copy's destructor would reset them while the
  // first object was still in use.
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  // The stream is a temporary that closes at the end of its statement, so the whole text is on
  // disk before the layout document is reset. Binary mode keeps damaged bytes exactly as given.
  // Call this before opening the dialog that is to use the new layout.
  void WriteLayout(const std::string& text) {
    std::ofstream(m_dir / "Resource.xml", std::ios::binary | std::ios::trunc) << text;
    ResetLayoutDocument();
  }
  const nvk::test::TempDir& Dir() const { return m_dir; }

 private:
  nvk::test::TempDir m_dir;
};

// Masking drops the alpha byte, so an opaque white pixel compares equal to 0xFFFFFF. The point
// must lie inside the image.
inline QRgb At(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }
// A COLORREF holds red in its lowest byte while QRgb holds blue there, so the channels are
// swapped: 0xA98D77 becomes 0x778DA9. The mask removes the alpha that qRgb sets, to match At.
inline QRgb FromColorRef(COLORREF c) { return qRgb(GetRValue(c), GetGValue(c), GetBValue(c)) & 0xFFFFFF; }

}  // namespace nvk::skintest

namespace nvk::skintest {

// A window that keeps the commands posted to it.
class CommandSink : public nvk::gui::Window {
 public:
  // A command is recorded first and then still passed on to the base window, so the sink does not
  // change how messages are handled. Both parameters are narrowed to int.
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_COMMAND) commands.emplace_back(static_cast<int>(wParam), static_cast<int>(lParam));
    return Window::WndProc(message, wParam, lParam);
  }
  std::vector<std::pair<int, int>> commands;
};

}  // namespace nvk::skintest
