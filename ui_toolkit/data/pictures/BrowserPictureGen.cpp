// The file browser's picture strips, drawn into every language folder of the resource folder as
// bitmaps: check states, the four view buttons, sort arrows, the lost-file mark, the date and
// type group icons at 16 and 32 pixels, the scroll-bar strips and the preview's buttons (the
// pane's as PNG). Strips with a colour key are drawn on magenta (255,0,255) without antialiasing at their edges, so that no edge pixel is a
// blend with the key; the 32-pixel group strips carry their key in the top-left pixel.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <functional>

namespace {

const QColor kKey(255, 0, 255);
const QColor kFrame(119, 141, 169);
const QColor kBlue(43, 119, 223);
const QColor kDark(85, 98, 114);
// The command strip's gradient (the layout file's defaults), which the unkeyed buttons sit on.
const QColor kStripTop(0xF1, 0xF7, 0xFF);
const QColor kStripBottom(0xCA, 0xDA, 0xE3);

using Draw = std::function<void(QPainter&, const QRect&, int)>;

QImage Strip(int cellWidth, int height, int count, const QColor& background, const Draw& draw) {
  QImage img(cellWidth * count, height, QImage::Format_RGB32);
  img.fill(background);
  QPainter p(&img);
  for (int i = 0; i < count; ++i) {
    p.save();
    p.setClipRect(QRect(i * cellWidth, 0, cellWidth, height));
    draw(p, QRect(i * cellWidth, 0, cellWidth, height), i);
    p.restore();
  }
  return img;
}

// Check states: 0 unused, 1 unchecked, 2 partly checked, 3 checked; a 12 × 12 box.
void CheckCell(QPainter& p, const QRect& r, int i) {
  if (i == 0) return;
  const QRect box(r.left(), r.top(), 12, 12);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(kFrame);
  p.setBrush(i == 3 ? kBlue : QColor(0xFE, 0xFE, 0xFE));
  p.drawRect(box.adjusted(0, 0, -1, -1));
  if (i == 2) p.fillRect(box.adjusted(3, 3, -3, -3), kBlue);
  if (i == 3) {
    p.setPen(QPen(QColor(0xFE, 0xFE, 0xFE), 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.drawPolyline(QVector<QPoint>{{box.left() + 3, box.top() + 6}, {box.left() + 5, box.top() + 8}, {box.left() + 9, box.top() + 3}});
  }
}

// A view button: normal, under the mouse, checked or pressed, disabled; the glyph by kind.
Draw ViewButton(int kind) {
  return [kind](QPainter& p, const QRect& r, int state) {
    p.setRenderHint(QPainter::Antialiasing, false);
    if (state == 1 || state == 2) {
      QLinearGradient g(0, r.top(), 0, r.bottom());
      g.setColorAt(0, state == 2 ? QColor(0xC8, 0xDC, 0xF5) : QColor(0xFF, 0xFF, 0xFF));
      g.setColorAt(1, state == 2 ? QColor(0xA9, 0xC6, 0xEC) : QColor(0xE3, 0xEE, 0xFA));
      p.setPen(state == 2 ? QColor(0x5B, 0x85, 0xC0) : QColor(0x9C, 0xB7, 0xDB));
      p.setBrush(g);
      p.drawRect(r.adjusted(0, 0, -1, -1));
    }
    const QColor ink = state == 3 ? QColor(0xA8, 0xB0, 0xBA) : kDark;
    const int cx = r.left() + r.width() / 2, cy = r.top() + r.height() / 2;
    p.setPen(ink);
    p.setBrush(Qt::NoBrush);
    switch (kind) {
      case 0:  // preview: an eye-like lens
        p.drawEllipse(QPoint(cx - 1, cy - 1), 5, 5);
        p.drawLine(cx + 3, cy + 3, cx + 7, cy + 7);
        break;
      case 1:  // large icons: four squares
        for (int dy : {-6, 1})
          for (int dx : {-6, 1}) p.fillRect(cx + dx, cy + dy, 5, 5, ink);
        break;
      case 2:  // details: lines
        for (int k = -5; k <= 5; k += 3) {
          p.fillRect(cx - 7, cy + k, 2, 2, ink);
          p.drawLine(cx - 4, cy + k, cx + 7, cy + k);
        }
        break;
      default:  // preview pane: a list with a pane at the right
        p.drawRect(cx - 8, cy - 6, 15, 12);
        p.fillRect(cx + 1, cy - 5, 6, 11, ink);
        break;
    }
  };
}

void ArrowCell(QPainter& p, const QRect& r, int i) {
  if (i == 0) return;
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x8A, 0x8A, 0x8A));
  const int cx = r.left() + r.width() / 2;
  QPolygon tri;
  if (i == 1) tri << QPoint(cx, r.top() + 1) << QPoint(cx - 4, r.top() + 5) << QPoint(cx + 4, r.top() + 5);
  else tri << QPoint(cx, r.top() + 5) << QPoint(cx - 4, r.top() + 1) << QPoint(cx + 4, r.top() + 1);
  p.drawPolygon(tri);
}

void LostCell(QPainter& p, const QRect& r, int) {
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QColor(0x90, 0x10, 0x10));
  p.setBrush(QColor(0xE0, 0x30, 0x30));
  p.drawEllipse(r.adjusted(0, 0, -1, -1));
  p.setPen(QColor(0xFE, 0xFE, 0xFE));
  p.drawLine(r.left() + 4, r.top() + 2, r.left() + 4, r.top() + 4);
  p.drawPoint(r.left() + 4, r.top() + 6);
}

// Date groups: 0 the root (a calendar), 1 a year or month (a page), 2 "Other" (a question).
Draw DateCell(int size) {
  return [size](QPainter& p, const QRect& r, int i) {
    p.setRenderHint(QPainter::Antialiasing, false);
    const int m = size / 8;
    const QRect page = r.adjusted(m, m, -m - 1, -m - 1);
    p.setPen(kDark);
    p.setBrush(QColor(0xFE, 0xFE, 0xFE));
    p.drawRect(page);
    p.fillRect(QRect(page.left() + 1, page.top() + 1, page.width() - 1, std::max(2, size / 5)), i == 2 ? QColor(0x9A, 0x9A, 0x9A) : QColor(0xD0, 0x40, 0x40));
    const int cell = std::max(2, size / 8);
    if (i == 0) {
      for (int y = page.top() + size / 3; y + cell < page.bottom(); y += cell + 1)
        for (int x = page.left() + 2; x + cell < page.right(); x += cell + 1) p.fillRect(x, y, cell - 1, cell - 1, kBlue);
    } else if (i == 1) {
      p.fillRect(QRect(page.center().x() - cell, page.center().y(), 2 * cell, 2 * cell), kBlue);
    } else {
      p.setPen(QPen(kDark, std::max(1, size / 12)));
      p.drawLine(page.center().x(), page.center().y() - size / 8, page.center().x(), page.bottom() - size / 5);
    }
  };
}

// Type groups: 0 the root, then pictures, music, documents, video, e-mail and other files.
Draw TypeCell(int size) {
  static const QColor kColours[7] = {QColor(0xE8, 0xB8, 0x30), QColor(0x3C, 0xA0, 0x50), QColor(0xC0, 0x50, 0xC0),
                                     QColor(0x30, 0x70, 0xD0), QColor(0xD0, 0x60, 0x30), QColor(0x40, 0x90, 0xB0),
                                     QColor(0x80, 0x80, 0x80)};
  return [size](QPainter& p, const QRect& r, int i) {
    p.setRenderHint(QPainter::Antialiasing, false);
    const int m = size / 8;
    if (i == 0) {  // a folder
      p.setPen(QColor(0x9A, 0x70, 0x10));
      p.setBrush(kColours[0]);
      p.drawRect(r.left() + m, r.top() + 2 * m, size - 2 * m - 1, size - 3 * m - 1);
      p.fillRect(r.left() + m, r.top() + m, size / 3, m + 1, kColours[0]);
      return;
    }
    const QRect sheet(r.left() + 2 * m, r.top() + m, size - 4 * m - 1, size - 2 * m - 1);
    p.setPen(kDark);
    p.setBrush(QColor(0xFE, 0xFE, 0xFE));
    p.drawRect(sheet);
    p.fillRect(sheet.adjusted(2, sheet.height() / 2, -1, -2), kColours[i]);
  };
}

// Scroll-bar strips of 9 × 9 cells: vertical second arrow, first arrow, thumb, background,
// unused, then the same for the horizontal bar.
Draw SliderCell(int variant) {
  return [variant](QPainter& p, const QRect& r, int i) {
    p.setRenderHint(QPainter::Antialiasing, false);
    const QColor track(0xF0, 0xF0, 0xF0);
    const QColor body = variant == 0 ? QColor(0xC2, 0xC8, 0xD0) : variant == 1 ? QColor(0xA4, 0xB4, 0xC8) : QColor(0x7C, 0x94, 0xB4);
    p.fillRect(r, track);
    const int k = i % 5;
    const bool vertical = i < 5;
    const int cx = r.left() + 4, cy = r.top() + 4;
    if (k == 2) {
      p.setPen(body.darker(120));
      p.setBrush(body);
      p.drawRect(r.adjusted(1, 1, -2, -2));
    } else if (k == 0 || k == 1) {
      p.setPen(Qt::NoPen);
      p.setBrush(body.darker(140));
      QPolygon tri;
      const bool towardsEnd = k == 0;
      if (vertical) {
        if (towardsEnd) tri << QPoint(cx - 3, cy - 1) << QPoint(cx + 3, cy - 1) << QPoint(cx, cy + 2);
        else tri << QPoint(cx - 3, cy + 1) << QPoint(cx + 3, cy + 1) << QPoint(cx, cy - 2);
      } else {
        if (towardsEnd) tri << QPoint(cx - 1, cy - 3) << QPoint(cx - 1, cy + 3) << QPoint(cx + 2, cy);
        else tri << QPoint(cx + 1, cy - 3) << QPoint(cx + 1, cy + 3) << QPoint(cx - 2, cy);
      }
      p.drawPolygon(tri);
    }
  };
}

// The preview dialog's zoom buttons, 24 x 24 cells on its white strip (normal, under the mouse,
// pressed, disabled): best fit shows a frame with its corners pointing in, actual size "1:1".
Draw ZoomButton(bool bestFit) {
  return [bestFit](QPainter& p, const QRect& r, int state) {
    p.setRenderHint(QPainter::Antialiasing, false);
    if (state == 1 || state == 2) {
      p.setPen(state == 2 ? QColor(0x5B, 0x85, 0xC0) : QColor(0x9C, 0xB7, 0xDB));
      p.setBrush(state == 2 ? QColor(0xC8, 0xDC, 0xF5) : QColor(0xE3, 0xEE, 0xFA));
      p.drawRect(r.adjusted(0, 0, -1, -1));
    }
    const QColor ink = state == 3 ? QColor(0xB8, 0xBE, 0xC6) : kDark;
    const int x = r.left();
    const int y = r.top();
    if (bestFit) {
      p.setPen(ink);
      p.setBrush(Qt::NoBrush);
      p.drawRect(x + 4, y + 4, 15, 15);
      // Corner marks pointing inwards.
      for (const QPoint& c : {QPoint(x + 7, y + 7), QPoint(x + 16, y + 7), QPoint(x + 7, y + 16), QPoint(x + 16, y + 16)}) {
        const int dx = c.x() < x + 12 ? 1 : -1;
        const int dy = c.y() < y + 12 ? 1 : -1;
        p.drawLine(c, QPoint(c.x() + 2 * dx, c.y() + 2 * dy));
        p.fillRect(QRect(c.x() + 2 * dx - (dx < 0 ? 1 : 0), c.y() + 2 * dy - (dy < 0 ? 1 : 0), 2, 2), ink);
      }
    } else {
      // "1:1" in strokes.
      p.fillRect(x + 6, y + 7, 2, 10, ink);
      p.fillRect(x + 5, y + 8, 1, 1, ink);
      p.fillRect(x + 11, y + 9, 2, 2, ink);
      p.fillRect(x + 11, y + 14, 2, 2, ink);
      p.fillRect(x + 16, y + 7, 2, 10, ink);
      p.fillRect(x + 15, y + 8, 1, 1, ink);
    }
  };
}

// The preview pane's button, 85 x 27 cells (normal, under the mouse, pressed, disabled): a plain
// rounded button with a lens at its left; the pane draws the caption.
void PreviewPaneButton(QPainter& p, const QRect& r, int state) {
  p.setRenderHint(QPainter::Antialiasing, true);
  const QColor tops[4] = {QColor(0xFF, 0xFF, 0xFF), QColor(0xF2, 0xF7, 0xFE), QColor(0xC8, 0xDC, 0xF5), QColor(0xF4, 0xF4, 0xF4)};
  const QColor bottoms[4] = {QColor(0xE4, 0xEA, 0xF1), QColor(0xD2, 0xE2, 0xF6), QColor(0xA9, 0xC6, 0xEC), QColor(0xEA, 0xEA, 0xEA)};
  QLinearGradient g(0, r.top(), 0, r.bottom());
  g.setColorAt(0, tops[state]);
  g.setColorAt(1, bottoms[state]);
  p.setPen(state == 3 ? QColor(0xC8, 0xC8, 0xC8) : kFrame);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
  const QColor ink = state == 3 ? QColor(0xB8, 0xBE, 0xC6) : kBlue;
  p.setPen(QPen(ink, 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(r.left() + 11, r.top() + 12), 4, 4);
  p.drawLine(QPointF(r.left() + 14, r.top() + 15), QPointF(r.left() + 18, r.top() + 19));
}

bool Save(const QImage& img, const QString& path) {
  if (img.save(path, "BMP")) return true;
  std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
  return false;
}

}  // namespace

int WriteBrowserPictures(const QString& resourceDir) {
  QImage topLeftKeyed;
  const QImage strips[] = {
      Strip(16, 12, 4, kKey, CheckCell),
      Strip(27, 20, 4, kStripTop, ViewButton(0)),
      Strip(27, 20, 4, kStripTop, ViewButton(1)),
      Strip(27, 20, 4, kStripTop, ViewButton(2)),
      Strip(27, 20, 4, kStripTop, ViewButton(3)),
      Strip(12, 7, 3, kKey, ArrowCell),
      Strip(9, 9, 1, kKey, LostCell),
      Strip(16, 16, 3, kKey, DateCell(16)),
      Strip(32, 32, 3, kKey, DateCell(32)),
      Strip(16, 16, 7, kKey, TypeCell(16)),
      Strip(32, 32, 7, kKey, TypeCell(32)),
      Strip(9, 9, 10, QColor(0xF0, 0xF0, 0xF0), SliderCell(0)),
      Strip(9, 9, 10, QColor(0xF0, 0xF0, 0xF0), SliderCell(1)),
      Strip(9, 9, 10, QColor(0xF0, 0xF0, 0xF0), SliderCell(2)),
  };
  const char* names[] = {"CheckState.bmp", "preview.bmp", "view_row.bmp", "view_list.bmp", "view_preview.bmp",
                         "Arrange.bmp", "LostFile.bmp", "icon_time.bmp", "icon_time_32.bmp", "icon_type.bmp",
                         "icon_type_32.bmp", "slider_normal.bmp", "slider_hover.bmp", "slider_press.bmp"};
  static_assert(sizeof names / sizeof names[0] == 14);
  (void)kStripBottom;
  // The preview's buttons: the dialog's zoom strips and the pane's button (a PNG by its name).
  const QImage bestFit = Strip(24, 24, 4, QColor(0xFF, 0xFF, 0xFF), ZoomButton(true));
  const QImage actualSize = Strip(24, 24, 4, QColor(0xFF, 0xFF, 0xFF), ZoomButton(false));
  const QImage paneButton = Strip(85, 27, 4, QColor(0xFF, 0xFF, 0xFF), PreviewPaneButton);
  for (const char* lang : {"Eng", "Ger", "Fra", "Spa", "Jpn", "Por(Br)"}) {
    const QString folder = resourceDir + "/" + lang + "/";
    QDir().mkpath(folder);
    for (size_t i = 0; i < 14; ++i)
      if (!Save(strips[i], folder + names[i])) return 1;
    if (!Save(bestFit, folder + "bestfit.bmp") || !Save(actualSize, folder + "actualsize.bmp")) return 1;
    if (!paneButton.save(folder + "button-preview.png", "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", (folder + "button-preview.png").toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}
