// The browser harness's preview dialogs: each page of the preview dialog (a picture's image and
// hex pages, a text's text and hex pages, the image page at actual size) and the rich-text
// dialog, offscreen, in English, German and Japanese, with the language's layout texts and
// pictures. Each render is saved under the test output folder beside the browser's renders, for
// a person to look at, and compared with its golden image (tests/fixtures/gui/Golden.h).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>

#include <tinyxml.h>

#include <cstdlib>
#include <fstream>

#include "file_browser/FileSelCtrlConfig.h"
#include "file_browser/preview/PreviewHost.h"
#include "file_browser/preview/RichTextDialog.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/preview/PreviewTestSupport.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/gui/Golden.h"
#include "tests/fixtures/Tool.h"

namespace nvk::test::previewharness {
namespace {

using nvk::file_browser::PreviewDialog;
using nvk::file_browser::PreviewPage;
using nvk::file_browser::RichTextDialog;

struct HarnessLanguage {
  const char* folder;  // the browser's language folder
  int index;
  const char* file;
};

// Names the language in the test's name and messages.
void PrintTo(const HarnessLanguage& language, std::ostream* os) { *os << language.folder; }

class PreviewDialogsHarness : public ::testing::TestWithParam<HarnessLanguage> {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    program = std::make_unique<nvk::skintest::ProgramFolder>();
    CUiResManager::Instance().SetLanguage(GetParam().index, GetParam().file);
    languageFolder = previewtest::BrowserLanguageFolder(GetParam().folder);
    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile((languageFolder + "FileSelCtrl.xml").c_str(), TIXML_ENCODING_UTF8));
    FileSelCtrl::PreviewTexts layoutTexts;
    layoutTexts.Load(doc.RootElement());
    texts = nvk::file_browser::DialogTextsFrom(layoutTexts);
    outDir = nvk::skintest::RuntimeDir() + "../test-output/browser-harness/";
    QDir().mkpath(QString::fromStdString(outDir));
  }
  void TearDown() override {
    CUiResManager::Instance().SetLanguage(0, "English.dat");
    program.reset();
  }
  // Saves the render; the frame, the caption band and the dialog's size must be there.
  void Save(const QImage& render, QSize size, const std::string& name) {
    EXPECT_EQ(render.size(), size) << name;
    if (render.size() != size) return;
    EXPECT_EQ(render.pixel(0, 0) & 0xFFFFFF, 0x778DA9u) << name;
    EXPECT_EQ(render.pixel(size.width() / 2, 30) & 0xFFFFFF, 0xF1F1F1u) << name;
    EXPECT_TRUE(render.save(QString::fromStdString(outDir + name + ".png"))) << name;
    // A binary file's hex page is left out: how its bytes column shows bytes that are not text
    // is the hex view's own test.
    if (name.find(".png-hex") == std::string::npos) {
      EXPECT_TRUE(nvk::guitest::MatchesGolden(render, "tests/file_browser/views", name));
    }
  }

  std::unique_ptr<nvk::skintest::ProgramFolder> program;
  std::string languageFolder;
  nvk::file_browser::PreviewDialogTexts texts;
  std::string outDir;
};

TEST_P(PreviewDialogsHarness, RenderEachPage) {
  const std::string lang = GetParam().folder;
  nvk::test::TempDir dir;
  const std::string picture = dir / "holiday.png";
  nvk::test::RunTool({"convert", "-size", "900x500", "gradient:#2B77DF-#F4F4F4", "-fill", "#DF772B", "-define", "png:exclude-chunk=date,time", "-draw",
                      "circle 450,250 450,120", picture});
  {
    std::ofstream out(dir / "notes.txt");
    for (int i = 0; i < 200; ++i) out << "Line " << i << " of the recovered notes, with a tab\tand more text\n";
  }
  struct Shot {
    std::string path, name;
    int kind;
    std::vector<std::string> pages;
  };
  const std::vector<Shot> shots = {
      {picture, "holiday.png", 0, {"image", "hex"}},
      {dir / "notes.txt", "notes.txt", 1, {"text", "hex"}},
  };
  for (const Shot& shot : shots) {
    SCOPED_TRACE(shot.name);
    PreviewDialog dialog(nullptr, texts);
    dialog.SetFile(shot.path, shot.name);
    dialog.SetKind(shot.kind);
    dialog.SetLanguageFolder(languageFolder);
    previewtest::RunOpen<PreviewDialog>(dialog, [&](PreviewDialog& d) {
      const std::vector<std::string> tabs = d.TabTexts();
      EXPECT_EQ(tabs.size(), 2u);
      EXPECT_EQ(tabs.front(), shot.kind == 0 ? texts.image : texts.text);
      EXPECT_EQ(tabs.back(), texts.hex);
      for (size_t page = 0; page < shot.pages.size(); ++page) {
        d.SelectTab(int(page));
        previewtest::Pump();
        Save(d.Render(), QSize(670, 470), "preview-" + lang + "-" + shot.name + "-" + shot.pages[page]);
      }
      if (shot.kind == 0) {
        d.SelectTab(0);
        QTest::mouseClick(d.ActualSizeButton(), Qt::LeftButton, {}, QPoint(5, 5));
        previewtest::Pump();
        Save(d.Render(), QSize(670, 470), "preview-" + lang + "-" + shot.name + "-actual-size");
      }
      return false;
    });
  }
  std::string rtf = "{\\rtf1\\ansi\\ansicpg1252 ";
  for (int i = 0; i < 60; ++i) rtf += "Caf\\'e9 letter, paragraph " + std::to_string(i) + "\\par ";
  rtf += "}";
  std::ofstream(dir / "letter.rtf", std::ios::binary) << rtf;
  RichTextDialog rich(dir / "letter.rtf", "letter.rtf");
  previewtest::RunOpen<RichTextDialog>(rich, [&](RichTextDialog& d) {
    previewtest::Pump();
    Save(d.Render(), QSize(RichTextDialog::kClientWidth, RichTextDialog::kClientHeight + kCaptionHeight),
         "preview-" + lang + "-rich-text");
    return false;
  });
}

INSTANTIATE_TEST_SUITE_P(Languages, PreviewDialogsHarness,
                         ::testing::Values(HarnessLanguage{"Eng", 0, "English.dat"}, HarnessLanguage{"Ger", 1, "Deutsch.dat"},
                                           HarnessLanguage{"Jpn", 4, "Japanese.dat"}),
                         [](const ::testing::TestParamInfo<HarnessLanguage>& info) { return std::string(info.param.folder); });

}  // namespace
}  // namespace nvk::test::previewharness
