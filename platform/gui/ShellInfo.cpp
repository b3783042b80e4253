/*
 * Describes file types and makes square icons for files, folders and drives. The file type is
 * matched by extension in Qt's MIME database. An icon is looked up in the desktop's theme first,
 * then in the current widget style, and is finally brought to one of three fixed sizes. One shared
 * switch turns the theme step off.
 */
#include "platform/gui/ShellInfo.h"

#include <QApplication>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QStyle>

#include <atomic>

#include "platform/gui/Window.h"

namespace nvk::gui {

std::string GetFileTypeText(const std::string& fileName) {
  QMimeDatabase db;
  QMimeType type = db.mimeTypeForFile(QString::fromUtf8(fileName.c_str()), QMimeDatabase::MatchExtension);
  return type.comment().toStdString();
}

namespace {
// Atomic, so it may be switched from a thread other than the one making icons.
std::atomic<bool> g_styleOnly{false};
}  // namespace

void SetShellIconsFromStyleOnly(bool styleOnly) { g_styleOnly = styleOnly; }

QImage GetShellIcon(ShellIconKind kind, const std::string& fileName, int size) {
  EnsureApplication();
  // 24 and below give 16, 25 to 40 give 32, and anything larger gives 48.
  size = size <= 24 ? 16 : (size <= 40 ? 32 : 48);
  QIcon icon;
  QStyle::StandardPixmap fallback = QStyle::SP_FileIcon;
  auto themed = [](const char* name) { return g_styleOnly ? QIcon() : QIcon::fromTheme(QString::fromLatin1(name)); };
  switch (kind) {
    case ShellIconKind::File: {
      QMimeDatabase db;
      QMimeType type = db.mimeTypeForFile(QString::fromUtf8(fileName.c_str()), QMimeDatabase::MatchExtension);
      // The exact type's icon is preferred and the generic one of its family comes next; a null
      // icon is left for the style below to fill.
      if (!g_styleOnly) icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
      break;
    }
    case ShellIconKind::Folder:
      icon = themed("folder");
      fallback = QStyle::SP_DirIcon;
      break;
    case ShellIconKind::Drive:
      icon = themed("drive-harddisk");
      fallback = QStyle::SP_DriveHDIcon;
      break;
    case ShellIconKind::OpenFolder:
      icon = themed("folder-open");
      fallback = QStyle::SP_DirOpenIcon;
      break;
    case ShellIconKind::RemovableDrive:
      icon = themed("drive-removable-media");
      fallback = QStyle::SP_DriveFDIcon;
      break;
    case ShellIconKind::NetworkDrive:
      icon = themed("folder-remote");
      fallback = QStyle::SP_DriveNetIcon;
      break;
    case ShellIconKind::Computer:
      icon = themed("computer");
      fallback = QStyle::SP_ComputerIcon;
      break;
    case ShellIconKind::Home:
      icon = themed("user-home");
      fallback = QStyle::SP_DirHomeIcon;
      break;
    case ShellIconKind::Desktop:
      icon = themed("user-desktop");
      fallback = QStyle::SP_DesktopIcon;
      break;
    case ShellIconKind::LinkOverlay:
      icon = themed("emblem-symbolic-link");
      fallback = QStyle::SP_FileLinkIcon;
      break;
  }
  if (icon.isNull()) icon = QApplication::style()->standardIcon(fallback);
  QImage image = icon.pixmap(size, size).toImage();
  // An icon may come back in another size. A 32 by 16 picture asked for at 48 is scaled to 48 by
  // 24 and drawn 12 pixels down, with transparent bands above and below.
  if (image.size() != QSize(size, size)) {
    image = image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage square(size, size, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    QPainter p(&square);
    p.drawImage((size - image.width()) / 2, (size - image.height()) / 2, image);
    image = square;
  }
  return image.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace nvk::gui
