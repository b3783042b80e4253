// Type texts and icons by file name, without reading any file.
#include <gtest/gtest.h>

#include "platform/gui/ShellInfo.h"
#include "tests/platform/gui/GuiTestSupport.h"

namespace {

using nvk::gui::ShellIconKind;

TEST(ShellInfoTest, TypeTextsComeFromTheNameAlone) {
  nvk::guitest::StartUi();
  struct Case {
    const char* name;
    const char* contains;
  };
  const Case cases[] = {{"photo.JPG", "JPEG"}, {"report.pdf", "PDF"}, {"/no/such/folder/notes.txt", "text"}};
  for (const Case& c : cases) {
    const std::string text = nvk::gui::GetFileTypeText(c.name);
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.name << ": " << text;
  }
  EXPECT_FALSE(nvk::gui::GetFileTypeText("no-extension").empty());
}

TEST(ShellInfoTest, IconsComeInTheThreeSizesForFilesFoldersAndDrives) {
  nvk::guitest::StartUi();
  for (ShellIconKind kind : {ShellIconKind::File, ShellIconKind::Folder, ShellIconKind::Drive}) {
    for (int size : {16, 32, 48}) {
      QImage icon = nvk::gui::GetShellIcon(kind, "a.txt", size);
      ASSERT_EQ(icon.size(), QSize(size, size)) << static_cast<int>(kind) << " " << size;
      int opaque = 0;
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) opaque += qAlpha(icon.pixel(x, y)) > 0;
      }
      EXPECT_GT(opaque, size) << "an icon with something on it";
    }
  }
  EXPECT_EQ(nvk::gui::GetShellIcon(ShellIconKind::File, "x", 20).size(), QSize(16, 16));
}

}  // namespace
