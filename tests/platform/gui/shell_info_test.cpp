// Type texts and icons by file name, without reading any file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyle>

#include "platform/gui/ShellInfo.h"
#include "tests/platform/gui/GuiTestSupport.h"

namespace {

using nvk::gui::ShellIconKind;

// The third path points into a folder that does not exist, so its text can only come from the
// name. The capital JPG checks that the extension is matched without regard to case.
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
  // The wording for a name without an extension is left open; it just must not be empty.
  EXPECT_FALSE(nvk::gui::GetFileTypeText("no-extension").empty());
}

TEST(ShellInfoTest, IconsComeInTheThreeSizesForFilesFoldersAndDrives) {
  nvk::guitest::StartUi();
  for (ShellIconKind kind : {ShellIconKind::File, ShellIconKind::Folder, ShellIconKind::Drive, ShellIconKind::OpenFolder,
                             ShellIconKind::RemovableDrive, ShellIconKind::NetworkDrive, ShellIconKind::Computer,
                             ShellIconKind::Home, ShellIconKind::Desktop, ShellIconKind::LinkOverlay}) {
    for (int size : {16, 32, 48}) {
      QImage icon = nvk::gui::GetShellIcon(kind, "a.txt", size);
      // This has to stop the test, because the loops below read pixels up to size and would leave
      // the bounds of a smaller image.
      ASSERT_EQ(icon.size(), QSize(size, size)) << static_cast<int>(kind) << " " << size;
      int opaque = 0;
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) opaque += qAlpha(icon.pixel(x, y)) > 0;
      }
      // At size 16 this asks for at least 17 of the 256 pixels to be non-transparent, so a blank
      // image fails.
      EXPECT_GT(opaque, size) << "an icon with something on it";
    }
  }
  // 20 is not one of the three sizes and falls back to 16.
  EXPECT_EQ(nvk::gui::GetShellIcon(ShellIconKind::File, "x", 20).size(), QSize(16, 16));
}

TEST(ShellInfoTest, PinnedToTheStyleTheIconsAreItsStandardOnes) {
  nvk::guitest::StartUi();
  // The setting outlives the call and would reach later tests, so it is turned off again at the
  // end.
  nvk::gui::SetShellIconsFromStyleOnly(true);
  const std::pair<ShellIconKind, QStyle::StandardPixmap> pairs[] = {
      {ShellIconKind::Folder, QStyle::SP_DirIcon},          {ShellIconKind::OpenFolder, QStyle::SP_DirOpenIcon},
      {ShellIconKind::Drive, QStyle::SP_DriveHDIcon},       {ShellIconKind::RemovableDrive, QStyle::SP_DriveFDIcon},
      {ShellIconKind::NetworkDrive, QStyle::SP_DriveNetIcon}, {ShellIconKind::Computer, QStyle::SP_ComputerIcon},
      {ShellIconKind::Home, QStyle::SP_DirHomeIcon},        {ShellIconKind::Desktop, QStyle::SP_DesktopIcon},
      {ShellIconKind::LinkOverlay, QStyle::SP_FileLinkIcon}};
  for (const auto& [kind, standard] : pairs) {
    // QImage comparison also looks at the pixel format, hence the conversion to ARGB32 before
    // comparing.
    const QImage expected = QApplication::style()->standardIcon(standard).pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(nvk::gui::GetShellIcon(kind, "", 16), expected) << static_cast<int>(kind);
  }
  nvk::gui::SetShellIconsFromStyleOnly(false);
}

}  // namespace
