#include "platform/gui/ShellInfo.h"

#include <QApplication>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QStyle>

#include "platform/gui/Window.h"

namespace nvk::gui {

std::string GetFileTypeText(const std::string& fileName) {
  QMimeDatabase db;
  QMimeType type = db.mimeTypeForFile(QString::fromUtf8(fileName.c_str()), QMimeDatabase::MatchExtension);
  return type.comment().toStdString();
}

QImage GetShellIcon(ShellIconKind kind, const std::string& fileName, int size) {
  EnsureApplication();
  size = size <= 24 ? 16 : (size <= 40 ? 32 : 48);
  QIcon icon;
  QStyle::StandardPixmap fallback = QStyle::SP_FileIcon;
  switch (kind) {
    case ShellIconKind::File: {
      QMimeDatabase db;
      QMimeType type = db.mimeTypeForFile(QString::fromUtf8(fileName.c_str()), QMimeDatabase::MatchExtension);
      icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
      break;
    }
    case ShellIconKind::Folder:
      icon = QIcon::fromTheme(QStringLiteral("folder"));
      fallback = QStyle::SP_DirIcon;
      break;
    case ShellIconKind::Drive:
      icon = QIcon::fromTheme(QStringLiteral("drive-harddisk"));
      fallback = QStyle::SP_DriveHDIcon;
      break;
  }
  if (icon.isNull()) icon = QApplication::style()->standardIcon(fallback);
  QImage image = icon.pixmap(size, size).toImage();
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
