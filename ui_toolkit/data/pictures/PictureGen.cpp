// Draws the program's own pictures, deterministically, into Pictures/<type>/<id>.png beside the
// program, with a manifest of ids, sizes and colour keys and a contact sheet for review.
//
//   picture_gen <pictures folder> <contact sheet .png>
//   picture_gen --browser <resource folder>     (the file browser's strips, per language)
//
// Every picture is drawn for the background it sits on: a picture drawn without a colour key
// carries that background in its corners, and a colour-keyed one has exactly its key colour as
// background. Only QImage and QPainter are used (no fonts), so no display or font set is needed.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

struct Picture {
  int id;
  int width;
  int height;
  QColor background;
  bool keyed;  // drawn with its background as the colour key
  std::function<void(QPainter&, const QRect&)> draw;
  // The resource type's folder: "2" (bitmaps, kept lossless as PNG) or "JPEG".
  const char* type = "2";
};

const QColor kFooter(0xF4, 0xF4, 0xF4);
const QColor kCaption(0xF1, 0xF1, 0xF1);
const QColor kWhite(0xFF, 0xFF, 0xFF);
const QColor kSkinBlue(43, 119, 223);
const QColor kSkinGrey(119, 141, 169);
const QColor kGlyph(85, 98, 114);

// A push button of 80×28: rounded corners within the left 25 and right 5 columns, and columns 5
// to 74 alike, so that the three-part stretch of wide buttons shows no seam.
std::function<void(QPainter&, const QRect&)> PushButton(QColor top, QColor bottom, QColor border) {
  return [=](QPainter& p, const QRect& r) {
    p.setRenderHint(QPainter::Antialiasing, true);
    QLinearGradient g(0, 0, 0, r.height());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    QPainterPath path;
    path.addRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    p.setPen(QPen(border, 1));
    p.setBrush(g);
    p.drawPath(path);
  };
}

std::function<void(QPainter&, const QRect&)> CheckBox(bool checked) {
  return [=](QPainter& p, const QRect& r) {
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(kSkinGrey, 1));
    p.setBrush(checked ? kSkinBlue : kWhite);
    p.drawRect(r.adjusted(0, 0, -1, -1));
    if (checked) {
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setPen(QPen(kWhite, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(QVector<QPointF>{{3, 6.5}, {5.5, 9}, {10, 3.5}});
    }
  };
}

// Check marks of the selection tiles, keyed on white: no antialiasing, so that no edge pixel is
// a blend with the key; the tick is off-white so that it is not keyed away.
std::function<void(QPainter&, const QRect&)> TileMark(int kind) {
  return [=](QPainter& p, const QRect& r) {
    p.setRenderHint(QPainter::Antialiasing, false);
    const QColor tick(0xFE, 0xFE, 0xFE);
    if (kind == 0) {  // unchecked
      p.setPen(QPen(kSkinGrey, 1));
      p.setBrush(QColor(0xF7, 0xF7, 0xF7));
      p.drawEllipse(r.adjusted(1, 1, -2, -2));
      return;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(kSkinBlue);
    p.drawEllipse(r.adjusted(1, 1, -2, -2));
    p.setPen(QPen(tick, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    if (kind == 1) {  // checked
      p.drawPolyline(QVector<QPoint>{{5, 9}, {8, 12}, {13, 6}});
    } else {  // partly checked
      p.drawLine(5, 9, 12, 9);
    }
  };
}

enum class Glyph { Close, Maximize, Restore, Minimize, Menu };

// Caption buttons, 16×16 on the caption band: state 0 normal, 1 over, 2 click, 3 disabled.
std::function<void(QPainter&, const QRect&)> CaptionButton(Glyph glyph, int state) {
  return [=](QPainter& p, const QRect& r) {
    p.setRenderHint(QPainter::Antialiasing, false);
    if (state == 1 || state == 2) {
      p.setPen(Qt::NoPen);
      p.setBrush(state == 1 ? QColor(0xDD, 0xE2, 0xE8) : QColor(0xC4, 0xCC, 0xD6));
      p.drawRect(r);
    }
    const QColor ink = state == 3 ? QColor(0xBE, 0xBE, 0xBE) : kGlyph;
    p.setPen(QPen(ink, 1));
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
      case Glyph::Close:
        p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::FlatCap));
        p.drawLine(4, 4, 12, 12);
        p.drawLine(12, 4, 4, 12);
        break;
      case Glyph::Maximize:
        p.drawRect(3, 3, 9, 9);
        p.drawLine(3, 4, 12, 4);
        break;
      case Glyph::Restore:
        p.drawRect(5, 2, 8, 7);
        p.fillRect(3, 5, 9, 8, state == 1 ? QColor(0xDD, 0xE2, 0xE8) : state == 2 ? QColor(0xC4, 0xCC, 0xD6) : kCaption);
        p.drawRect(3, 5, 8, 7);
        break;
      case Glyph::Minimize:
        p.fillRect(4, 11, 8, 2, ink);
        break;
      case Glyph::Menu:
        for (int y : {4, 7, 10}) p.fillRect(3, y, 10, 2, ink);
        break;
    }
  };
}

void ProgramIcon(QPainter& p, const QRect& r) {
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(kSkinBlue);
  p.drawRoundedRect(QRectF(r).adjusted(1, 1, -1, -1), 4, 4);
  p.setBrush(kWhite);
  p.drawEllipse(QPointF(12, 12), 7, 7);
  p.setBrush(kSkinBlue);
  p.drawEllipse(QPointF(12, 12), 2, 2);
  p.setPen(QPen(kSkinBlue, 1.5));
  p.drawLine(QPointF(14, 14), QPointF(18, 18));
}

void MessageIcon(QPainter& p, const QRect& r) {
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(kSkinBlue);
  p.drawEllipse(QRectF(r).adjusted(2, 2, -2, -2));
  p.setBrush(kWhite);
  p.drawRoundedRect(QRectF(23.5, 11, 7, 22), 3, 3);
  p.drawEllipse(QRectF(23.5, 36, 7, 7));
}

// The icon of a selection tile, 32×32 keyed on white: a disk, brighter when the tile is hovered.
std::function<void(QPainter&, const QRect&)> TileIcon(bool over) {
  return [=](QPainter& p, const QRect&) {
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(over ? kSkinBlue : kSkinGrey, 1));
    p.setBrush(over ? QColor(0xDC, 0xEA, 0xFB) : QColor(0xEC, 0xEF, 0xF3));
    p.drawRect(3, 7, 25, 17);
    p.setBrush(over ? kSkinBlue : kSkinGrey);
    p.drawRect(6, 18, 4, 3);
    p.setPen(QPen(over ? kSkinBlue : kGlyph, 1));
    p.drawLine(13, 19, 24, 19);
  };
}

// A location tile's picture, 26×25 on white (the tile stretches it into its 26×25 place): a disk
// for the drive kinds (0-3: volume, system volume, USB volume, lost area), a folder for the
// libraries and the desktop (4, 5); blue when the tile is selected. Never black: the tile draws
// it with black as its key.
std::function<void(QPainter&, const QRect&)> LocationTileIcon(int kind, bool selected) {
  return [=](QPainter& p, const QRect&) {
    p.setRenderHint(QPainter::Antialiasing, false);
    const QColor accent[] = {QColor(0x70, 0x81, 0x9A), QColor(0xDF, 0x77, 0x2B), QColor(0x5A, 0xA0, 0x3A),
                             QColor(0xFE, 0xAD, 0x10), QColor(0x3A, 0x8A, 0xC0), QColor(0x50, 0x9A, 0xD0)};
    const QColor line = selected ? kSkinBlue : kSkinGrey;
    if (kind <= 3) {
      p.setPen(QPen(line, 1));
      p.setBrush(selected ? QColor(0xDC, 0xEA, 0xFB) : QColor(0xEC, 0xEF, 0xF3));
      p.drawRect(1, 6, 23, 14);
      p.setPen(Qt::NoPen);
      p.setBrush(accent[kind]);
      p.drawRect(4, 15, 4, 3);
      p.setBrush(line);
      p.drawRect(11, 16, 10, 1);
      if (kind == 3) {  // a lost area: the disk drawn dashed
        p.setPen(QPen(QColor(0xFF, 0xFF, 0xFF), 1, Qt::DashLine));
        p.setBrush(Qt::NoBrush);
        p.drawRect(1, 6, 23, 14);
      }
    } else {
      p.setPen(QPen(line, 1));
      p.setBrush(accent[kind]);
      p.drawRect(1, 4, 9, 3);
      p.setBrush(selected ? accent[kind].lighter(115) : accent[kind]);
      p.drawRect(1, 7, 23, 15);
    }
  };
}

// A picture button of 24×24 keyed on white, by state: normal, over, click, disabled.
std::function<void(QPainter&, const QRect&)> PicButton(int state) {
  return [=](QPainter& p, const QRect&) {
    p.setRenderHint(QPainter::Antialiasing, false);
    const QColor fill[] = {kSkinGrey, kSkinBlue, QColor(30, 94, 184), QColor(0xD0, 0xD0, 0xD0)};
    p.setPen(Qt::NoPen);
    p.setBrush(fill[state]);
    p.drawEllipse(QRect(2, 2, 19, 19));
    p.setBrush(QColor(0xFE, 0xFE, 0xFE));
    p.drawRect(10, 6, 3, 8);
    p.drawRect(10, 16, 3, 3);
  };
}


// ---- the main program's pictures

// The window icon: the caption icon's drawing at 48×48.
void BigProgramIcon(QPainter& p, const QRect& r) {
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(kSkinBlue);
  p.drawRoundedRect(QRectF(r).adjusted(2, 2, -2, -2), 8, 8);
  p.setBrush(kWhite);
  p.drawEllipse(QPointF(24, 24), 14, 14);
  p.setBrush(kSkinBlue);
  p.drawEllipse(QPointF(24, 24), 4, 4);
  p.setPen(QPen(kSkinBlue, 3));
  p.drawLine(QPointF(28, 28), QPointF(36, 36));
}

// The caption's import button: a tray with an arrow, 16×16 by state.
std::function<void(QPainter&, const QRect&)> ImportButton(int state) {
  return [=](QPainter& p, const QRect& r) {
    p.setRenderHint(QPainter::Antialiasing, false);
    if (state == 1 || state == 2) {
      p.setPen(Qt::NoPen);
      p.setBrush(state == 1 ? QColor(0xDD, 0xE2, 0xE8) : QColor(0xC4, 0xCC, 0xD6));
      p.drawRect(r);
    }
    const QColor ink = state == 3 ? QColor(0xBE, 0xBE, 0xBE) : kGlyph;
    p.setPen(QPen(ink, 1));
    p.drawLine(3, 10, 3, 13);
    p.drawLine(3, 13, 12, 13);
    p.drawLine(12, 13, 12, 10);
    p.fillRect(7, 2, 2, 7, ink);
    p.drawLine(5, 7, 7, 9);
    p.drawLine(10, 7, 8, 9);
  };
}

// The step strip's band: a light gradient with a step marker, drawn at 899×70 as JPEG.
std::function<void(QPainter&, const QRect&)> StepBand(int step) {
  return [=](QPainter& p, const QRect& r) {
    p.setRenderHint(QPainter::Antialiasing, true);
    QLinearGradient g(0, 0, r.width(), 0);
    g.setColorAt(0, QColor(0xEA, 0xF2, 0xFD));
    g.setColorAt(1, QColor(0xFF, 0xFF, 0xFF));
    p.fillRect(r, g);
    p.setPen(Qt::NoPen);
    p.setBrush(kSkinBlue);
    p.drawEllipse(QPointF(28, 44), 10, 10);
    // The step's number in white strokes: "1" or "2".
    p.setPen(QPen(kWhite, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (step == 0) {
      p.drawPolyline(QVector<QPointF>{{25.5, 40}, {28.5, 37.5}, {28.5, 50.5}});
    } else {
      QPainterPath two;
      two.moveTo(24.5, 40.5);
      two.cubicTo(24.5, 35.5, 32, 35.5, 31.5, 40.5);
      two.lineTo(24.5, 50.5);
      two.lineTo(32, 50.5);
      p.drawPath(two);
    }
    p.setPen(QPen(QColor(0xD6, 0xE2, 0xF0), 1));
    p.drawLine(0, r.height() - 1, r.width(), r.height() - 1);
  };
}

// The About banner: the program's colours with a large magnifier over a disk.
void AboutBanner(QPainter& p, const QRect& r) {
  p.setRenderHint(QPainter::Antialiasing, true);
  QLinearGradient g(0, 0, r.width(), r.height());
  g.setColorAt(0, QColor(43, 119, 223));
  g.setColorAt(1, QColor(30, 86, 170));
  p.fillRect(r, g);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 60));
  p.drawRoundedRect(QRectF(380, 18, 110, 52), 6, 6);
  p.setBrush(kWhite);
  p.drawEllipse(QPointF(50, 42), 26, 26);
  p.setBrush(kSkinBlue);
  p.drawEllipse(QPointF(50, 42), 8, 8);
  p.setPen(QPen(kWhite, 6, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(68, 60), QPointF(82, 74));
}

// The update check's spinner: twelve 30×30 frames side by side, keyed on white.
void Spinner(QPainter& p, const QRect&) {
  p.setRenderHint(QPainter::Antialiasing, false);
  for (int frame = 0; frame < 12; ++frame) {
    for (int dot = 0; dot < 12; ++dot) {
      const double angle = dot * 3.14159265358979 / 6;
      const int cx = frame * 30 + 15 + static_cast<int>(10 * std::sin(angle));
      const int cy = 15 - static_cast<int>(10 * std::cos(angle));
      const int age = (frame - dot + 12) % 12;
      const int shade = 60 + age * 15;
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(shade / 3, shade / 2 + 40, 220 - age * 4));
      p.drawRect(cx - 2, cy - 2, 4, 4);
    }
  }
}

enum class Badge { Failed, Newest, Available, Info, Warning };

// Round badges of the dialogs: a cross, a tick, an arrow, an "i" or a "!".
std::function<void(QPainter&, const QRect&)> BadgeIcon(Badge badge) {
  return [=](QPainter& p, const QRect& r) {
    p.setRenderHint(QPainter::Antialiasing, true);
    const QColor fill = badge == Badge::Failed ? QColor(214, 69, 65)
                        : badge == Badge::Newest ? QColor(46, 160, 67)
                        : badge == Badge::Warning ? QColor(230, 150, 20) : kSkinBlue;
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(r).adjusted(2, 2, -2, -2));
    const double w = r.width();
    const double h = r.height();
    p.setPen(QPen(kWhite, w / 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    switch (badge) {
      case Badge::Failed:
        p.drawLine(QPointF(w * 0.35, h * 0.35), QPointF(w * 0.65, h * 0.65));
        p.drawLine(QPointF(w * 0.65, h * 0.35), QPointF(w * 0.35, h * 0.65));
        break;
      case Badge::Newest:
        p.drawPolyline(QVector<QPointF>{{w * 0.3, h * 0.52}, {w * 0.45, h * 0.67}, {w * 0.72, h * 0.37}});
        break;
      case Badge::Available:
        p.drawLine(QPointF(w * 0.5, h * 0.28), QPointF(w * 0.5, h * 0.68));
        p.drawPolyline(QVector<QPointF>{{w * 0.33, h * 0.52}, {w * 0.5, h * 0.7}, {w * 0.67, h * 0.52}});
        break;
      case Badge::Info:
        p.drawLine(QPointF(w * 0.5, h * 0.45), QPointF(w * 0.5, h * 0.72));
        p.drawPoint(QPointF(w * 0.5, h * 0.3));
        break;
      case Badge::Warning:
        p.drawLine(QPointF(w * 0.5, h * 0.26), QPointF(w * 0.5, h * 0.56));
        p.drawPoint(QPointF(w * 0.5, h * 0.72));
        break;
    }
  };
}

// The warning strip's close button: four 28×28 states side by side on the strip's colour.
void WarningClose(QPainter& p, const QRect&) {
  p.setRenderHint(QPainter::Antialiasing, true);
  const QColor fills[] = {QColor(0xF9, 0xE2, 0xB8), QColor(0xF5, 0xD0, 0x8C), QColor(0xE8, 0xB8, 0x60), QColor(0xF9, 0xE2, 0xB8)};
  const QColor inks[] = {kGlyph, kGlyph, QColor(40, 40, 40), QColor(0xBE, 0xBE, 0xBE)};
  for (int state = 0; state < 4; ++state) {
    const double x = state * 28;
    p.setPen(Qt::NoPen);
    p.setBrush(fills[state]);
    p.drawEllipse(QRectF(x + 4, 4, 20, 20));
    p.setPen(QPen(inks[state], 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(x + 10, 10), QPointF(x + 18, 18));
    p.drawLine(QPointF(x + 18, 10), QPointF(x + 10, 18));
  }
}

enum class Kind { Pictures, Music, Office, Video, Email, Other };

// The file-type tiles' icons, 32×32 keyed on white: grey, or blue when hovered or chosen.
std::function<void(QPainter&, const QRect&)> KindIcon(Kind kind, bool over) {
  return [=](QPainter& p, const QRect&) {
    p.setRenderHint(QPainter::Antialiasing, false);
    const QColor ink = over ? kSkinBlue : kSkinGrey;
    const QColor light = over ? QColor(0xDC, 0xEA, 0xFB) : QColor(0xEC, 0xEF, 0xF3);
    p.setPen(QPen(ink, 1));
    p.setBrush(light);
    switch (kind) {
      case Kind::Pictures:
        p.drawRect(3, 6, 25, 20);
        p.setBrush(ink);
        p.drawPolygon(QPolygon(QVector<QPoint>{{5, 24}, {13, 13}, {19, 20}, {22, 16}, {26, 24}}));
        p.drawEllipse(20, 9, 4, 4);
        break;
      case Kind::Music:
        p.setBrush(ink);
        p.drawEllipse(6, 20, 7, 6);
        p.drawEllipse(18, 17, 7, 6);
        p.drawRect(12, 6, 1, 17);
        p.drawRect(24, 4, 1, 16);
        p.drawRect(12, 4, 13, 3);
        break;
      case Kind::Office:
        p.drawRect(7, 3, 18, 25);
        for (int y : {9, 13, 17, 21}) p.drawLine(10, y, 22, y);
        break;
      case Kind::Video:
        p.drawRect(3, 7, 25, 18);
        p.setBrush(ink);
        for (int x : {5, 11, 17, 23}) {
          p.drawRect(x, 8, 2, 2);
          p.drawRect(x, 22, 2, 2);
        }
        p.drawPolygon(QPolygon(QVector<QPoint>{{13, 12}, {13, 20}, {19, 16}}));
        break;
      case Kind::Email:
        p.drawRect(3, 8, 25, 17);
        p.drawLine(3, 8, 15, 18);
        p.drawLine(28, 8, 16, 18);
        break;
      case Kind::Other:
        p.drawRect(3, 10, 25, 16);
        p.drawRect(3, 6, 10, 4);
        break;
    }
  };
}

std::vector<Picture> AllPictures() {
  std::vector<Picture> all;
  // Push buttons: the default look (200 normal, 199 over, 201 click; 350 marks the look and
  // looks like 200), the plain look (204, 203, 205) and the shared disabled picture 202.
  auto button = [&](int id, QColor top, QColor bottom, QColor border) {
    all.push_back({id, 80, 28, kFooter, false, PushButton(top, bottom, border)});
  };
  button(200, QColor(60, 137, 238), QColor(35, 104, 204), QColor(29, 90, 180));
  button(350, QColor(60, 137, 238), QColor(35, 104, 204), QColor(29, 90, 180));
  button(199, QColor(92, 160, 246), QColor(52, 124, 222), QColor(29, 90, 180));
  button(201, QColor(30, 94, 184), QColor(24, 80, 160), QColor(20, 70, 140));
  button(204, QColor(136, 157, 184), QColor(110, 131, 158), QColor(96, 114, 138));
  button(203, QColor(158, 177, 201), QColor(126, 147, 174), QColor(96, 114, 138));
  button(205, QColor(98, 117, 142), QColor(86, 103, 126), QColor(74, 89, 110));
  button(202, QColor(0xE4, 0xE4, 0xE4), QColor(0xDA, 0xDA, 0xDA), QColor(0xC8, 0xC8, 0xC8));
  all.push_back({193, 13, 13, kWhite, false, CheckBox(false)});
  all.push_back({195, 13, 13, kWhite, false, CheckBox(true)});
  all.push_back({519, 18, 18, kWhite, true, TileMark(0)});
  all.push_back({518, 18, 18, kWhite, true, TileMark(1)});
  all.push_back({517, 18, 18, kWhite, true, TileMark(2)});
  // Caption buttons, four states each. Maximise, restore and the import button sit at 600-611:
  // 267-269 are pictures of their own (the progress strip's paused mark, the update check's
  // "newest" badge, the target folder's note) and 282-288 the location tiles' selected icons.
  const std::pair<Glyph, int> captions[] = {{Glyph::Close, 260}, {Glyph::Maximize, 600}, {Glyph::Restore, 604},
                                            {Glyph::Minimize, 272}, {Glyph::Menu, 276}};
  for (const auto& [glyph, first] : captions) {
    for (int state = 0; state < 4; ++state) {
      all.push_back({first + state, 16, 16, kCaption, false, CaptionButton(glyph, state)});
    }
  }
  // The location tiles' pictures by kind, normal and selected.
  const int tileNormal[6] = {226, 254, 287, 253, 252, 250};
  const int tileSelected[6] = {283, 286, 288, 285, 284, 282};
  for (int kind = 0; kind < 6; ++kind) {
    all.push_back({tileNormal[kind], 26, 25, kWhite, false, LocationTileIcon(kind, false)});
    all.push_back({tileSelected[kind], 26, 25, kWhite, false, LocationTileIcon(kind, true)});
  }
  all.push_back({380, 32, 32, kWhite, true, TileIcon(false)});
  all.push_back({381, 32, 32, kWhite, true, TileIcon(true)});
  for (int state = 0; state < 4; ++state) all.push_back({390 + state, 24, 24, kWhite, true, PicButton(state)});
  all.push_back({245, 24, 24, kCaption, false, ProgramIcon});
  all.push_back({361, 54, 54, kWhite, false, MessageIcon});
  // The main program's own: window icon, import button, step strip, About, update check, tips
  // and the preview warning.
  all.push_back({128, 48, 48, kCaption, false, BigProgramIcon});
  for (int state = 0; state < 4; ++state) all.push_back({608 + state, 16, 16, kCaption, false, ImportButton(state)});
  all.push_back({500, 899, 70, kWhite, false, StepBand(0), "JPEG"});
  all.push_back({501, 899, 70, kWhite, false, StepBand(1), "JPEG"});
  all.push_back({320, 521, 84, kWhite, false, AboutBanner});
  all.push_back({347, 360, 30, kWhite, true, Spinner});
  all.push_back({324, 52, 52, kWhite, false, BadgeIcon(Badge::Failed)});
  // The update check's badges sit on its white body, "newest" 46 pixels square where the others
  // take 52.
  all.push_back({268, 46, 46, kWhite, false, BadgeIcon(Badge::Newest)});
  all.push_back({321, 52, 52, kWhite, false, BadgeIcon(Badge::Available)});
  all.push_back({293, 65, 65, kWhite, false, BadgeIcon(Badge::Info)});
  all.push_back({493, 28, 28, QColor(0xF9, 0xE2, 0xB8), false, BadgeIcon(Badge::Warning)});
  // The target folder dialog's note mark, keyed on black as the dialog draws it.
  all.push_back({269, 16, 16, QColor(0, 0, 0), true, BadgeIcon(Badge::Warning)});
  all.push_back({492, 112, 28, QColor(0xF9, 0xE2, 0xB8), false, WarningClose});
  // The preview dialog's picture buttons, light so that the dark caption drawn over them reads:
  // "Recovery" in blue, 90 wide, and 130 wide for the longer German word; "Close" in grey. Each by
  // state: normal, over, click, disabled. German "Close" takes the push buttons above.
  const int recovery[4] = {375, 373, 377, 378};
  const int recoveryWide[4] = {385, 384, 386, 383};
  const int close[4] = {374, 372, 376, 370};
  const QColor blueTop[4] = {QColor(0xF2, 0xF7, 0xFE), QColor(0xFF, 0xFF, 0xFF), QColor(0xC8, 0xDC, 0xF5), QColor(0xF4, 0xF4, 0xF4)};
  const QColor blueBottom[4] = {QColor(0xC8, 0xDC, 0xF5), QColor(0xDC, 0xEA, 0xFB), QColor(0xA9, 0xC6, 0xEC), QColor(0xE6, 0xE6, 0xE6)};
  const QColor blueBorder[4] = {QColor(0x5B, 0x85, 0xC0), QColor(43, 119, 223), QColor(0x3C, 0x64, 0xA0), QColor(0xC8, 0xC8, 0xC8)};
  const QColor greyTop[4] = {QColor(0xFA, 0xFA, 0xFA), QColor(0xFF, 0xFF, 0xFF), QColor(0xD8, 0xDD, 0xE3), QColor(0xF4, 0xF4, 0xF4)};
  const QColor greyBottom[4] = {QColor(0xDD, 0xE1, 0xE6), QColor(0xE8, 0xEC, 0xF1), QColor(0xC2, 0xC9, 0xD2), QColor(0xE6, 0xE6, 0xE6)};
  const QColor greyBorder[4] = {QColor(0x9A, 0xA6, 0xB4), QColor(119, 141, 169), QColor(0x76, 0x84, 0x96), QColor(0xC8, 0xC8, 0xC8)};
  for (int state = 0; state < 4; ++state) {
    all.push_back({recovery[state], 90, 28, kWhite, false, PushButton(blueTop[state], blueBottom[state], blueBorder[state])});
    all.push_back({recoveryWide[state], 130, 28, kWhite, false, PushButton(blueTop[state], blueBottom[state], blueBorder[state])});
    all.push_back({close[state], 80, 28, kWhite, false, PushButton(greyTop[state], greyBottom[state], greyBorder[state])});
  }
  const Kind kinds[] = {Kind::Pictures, Kind::Music, Kind::Office, Kind::Video, Kind::Email, Kind::Other};
  for (int i = 0; i < 6; ++i) {
    all.push_back({400 + 2 * i, 32, 32, kWhite, true, KindIcon(kinds[i], false)});
    all.push_back({401 + 2 * i, 32, 32, kWhite, true, KindIcon(kinds[i], true)});
  }
  return all;
}

// Digits of 3×5 cells, for the contact sheet's labels without any font.
void DrawNumber(QImage& sheet, int x, int y, int value) {
  static const char* const kDigits[10] = {"111101101101111", "010110010010111", "111001111100111",
                                          "111001111001111", "101101111001001", "111100111001111",
                                          "111100111101111", "111001001001001", "111101111101111",
                                          "111101111001111"};
  const std::string text = std::to_string(value);
  for (char c : text) {
    const char* bits = kDigits[c - '0'];
    for (int i = 0; i < 15; ++i) {
      if (bits[i] == '1') {
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) sheet.setPixel(x + (i % 3) * 2 + dx, y + (i / 3) * 2 + dy, qRgb(0, 0, 0));
        }
      }
    }
    x += 8;
  }
}

}  // namespace

// The file browser's strips (BrowserPictureGen.cpp).
int WriteBrowserPictures(const QString& resourceDir);

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--browser") return WriteBrowserPictures(QString::fromLocal8Bit(argv[2]));
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <pictures folder> <contact sheet .png>\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out + "/2");
  QDir().mkpath(out + "/JPEG");
  std::vector<Picture> all = AllPictures();
  // One file per id and type: a second picture of an id would silently replace the first.
  std::set<std::pair<int, std::string>> taken;
  for (const Picture& pic : all) {
    if (!taken.insert({pic.id, pic.type}).second) {
      std::fprintf(stderr, "picture %d of type %s is drawn twice\n", pic.id, pic.type);
      return 1;
    }
  }
  std::string manifest = "# id type width height key (the colour key, or - for none)\n";
  const int cell = 100;
  const int perRow = 8;
  QImage sheet(cell * perRow, cell * static_cast<int>((all.size() + perRow - 1) / perRow), QImage::Format_RGB32);
  sheet.fill(QColor(0xD0, 0xD0, 0xD0));
  int index = 0;
  for (const Picture& pic : all) {
    QImage image(pic.width, pic.height, QImage::Format_RGB32);
    image.fill(pic.background);
    {
      QPainter p(&image);
      pic.draw(p, image.rect());
    }
    const bool jpeg = std::string(pic.type) == "JPEG";
    const QString path = out + "/" + pic.type + "/" + QString::number(pic.id) + (jpeg ? ".jpg" : ".png");
    if (!image.save(path, jpeg ? "JPG" : "PNG", jpeg ? 92 : -1)) {
      std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
      return 1;
    }
    char line[96];
    std::snprintf(line, sizeof line, "%d %s %d %d %s\n", pic.id, pic.type, pic.width, pic.height,
                  pic.keyed ? QString::asprintf("%06X", pic.background.rgb() & 0xFFFFFF).toLatin1().constData() : "-");
    manifest += line;
    const int cx = (index % perRow) * cell;
    const int cy = (index / perRow) * cell;
    {
      QPainter p(&sheet);
      // Large pictures are shown shrunk to their cell.
      const QImage shown = image.width() > 84 || image.height() > 70 ? image.scaled(84, 70, Qt::KeepAspectRatio, Qt::SmoothTransformation) : image;
      p.drawImage(QPoint(cx + 8, cy + 22), shown);
    }
    DrawNumber(sheet, cx + 8, cy + 6, pic.id);
    ++index;
  }
  // A picture an older build drew under an id since given up would still load: gone.
  for (const char* type : {"2", "JPEG"}) {
    QDir folder(out + "/" + type);
    for (const QString& name : folder.entryList(QDir::Files)) {
      bool ok = false;
      const int id = name.section('.', 0, 0).toInt(&ok);
      if (!ok || !taken.count({id, type})) folder.remove(name);
    }
  }
  FILE* f = std::fopen((out + "/pictures.txt").toLocal8Bit().constData(), "wb");
  if (!f) return 1;
  std::fputs(manifest.c_str(), f);
  std::fclose(f);
  if (!sheet.save(QString::fromLocal8Bit(argv[2]), "PNG")) return 1;
  return 0;
}
