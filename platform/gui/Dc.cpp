/*
 * Carries out GDI-style drawing calls on a QPainter. Selecting an object or colour only stores it;
 * the drawing methods build the Qt pen, brush or font when they run, so a selected object has to
 * stay alive until another replaces it. The clip region is kept here as well as in the painter,
 * because DrawTextA narrows it for a while. Text is broken into lines with its "&" marks still in,
 * then stripped, shortened, measured and drawn.
 */
#include "platform/gui/Dc.h"

#include <QFontMetrics>
#include <QPolygon>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Right and bottom lie just outside the rectangle, so the size is a plain difference: left 2 and
// right 10 give 8 columns, the last at 9.
QRect ToQRect(const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

// One line as it is drawn: the visible text and the position of the character "&" marked.
struct ShownLine {
  QString text;
  int underline = -1;
};

// Removes the prefix marks of one line: "&x" marks x, "&&" is one "&", a last lone "&" goes.
ShownLine StripPrefix(const QString& raw, bool noPrefix) {
  ShownLine out;
  if (noPrefix) {
    out.text = raw;
    return out;
  }
  for (int i = 0; i < raw.size(); ++i) {
    if (raw[i] == QLatin1Char('&')) {
      if (i + 1 >= raw.size()) break;
      ++i;
      // Taken before the character is added, so it is an index into the visible text: "A&bc"
      // becomes "Abc" with 1. A later mark in the line replaces an earlier one.
      if (raw[i] != QLatin1Char('&')) out.underline = static_cast<int>(out.text.size());
    }
    out.text += raw[i];
  }
  return out;
}

int ShownWidth(const QFontMetrics& m, const QString& raw, bool noPrefix) {
  return m.horizontalAdvance(StripPrefix(raw, noPrefix).text);
}

// East Asian text has no blanks: a line may break before or after any of its characters, as
// GDI breaks it on Japanese systems.
bool BreaksAnywhere(QChar c) {
  // Surrogate halves fall outside these ranges, so a pair stays together inside one word.
  const char16_t u = c.unicode();
  return (u >= 0x3000 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFFEF);
}

// Greedy breaking at blanks (and around East Asian characters): a line takes words while they
// fit; a word wider than the whole width stands alone on its line.
std::vector<QString> BreakWords(const QFontMetrics& m, const QString& line, int width, bool noPrefix) {
  // Each pass takes a word and the blanks after it, so i moves on every time. With room for "aa
  // bb", the text "aa bb cc" gives "aa bb" and "cc". The "&" marks stay in the pieces for the
  // caller to strip.
  std::vector<QString> out;
  QString current;
  int i = 0;
  const int n = static_cast<int>(line.size());
  while (i < n) {
    int start = i;
    if (BreaksAnywhere(line[i])) {
      ++i;
    } else {
      while (i < n && line[i] != QLatin1Char(' ') && !BreaksAnywhere(line[i])) ++i;
    }
    QString word = line.mid(start, i - start);
    int blanks = i;
    while (i < n && line[i] == QLatin1Char(' ')) ++i;
    QString spacing = line.mid(blanks, i - blanks);
    QString candidate = current + word;
    if (!current.isEmpty() && ShownWidth(m, candidate, noPrefix) > width) {
      // The blanks at a break belong to neither line.
      while (current.endsWith(QLatin1Char(' '))) current.chop(1);
      out.push_back(current);
      current = word;
    } else {
      current = candidate;
    }
    current += spacing;
  }
  while (current.endsWith(QLatin1Char(' '))) current.chop(1);
  // An empty input also ends here and gives one empty line, which keeps its height.
  out.push_back(current);
  return out;
}

ShownLine Ellipsize(const QFontMetrics& m, ShownLine line, int width) {
  if (m.horizontalAdvance(line.text) <= width) return line;
  const QString dots = QStringLiteral("...");
  // The longest start that fits with the dots, found by halving: a long text in a narrow
  // rectangle would otherwise be measured once per character it loses.
  qsizetype fits = 0;
  // The whole text is known not to fit, and a start of 0 is never measured: when not even one
  // character fits, the dots stand alone, even if they are too wide.
  qsizetype tooLong = line.text.size();
  // With 10 characters of which 6 fit, mid goes 5, 7, 6 and the search ends with fits at 6.
  while (tooLong - fits > 1) {
    const qsizetype mid = fits + (tooLong - fits) / 2;
    if (m.horizontalAdvance(line.text.left(mid) + dots) <= width) fits = mid;
    else tooLong = mid;
  }
  QString text = line.text.left(fits);
  // Never leave half a surrogate pair behind.
  if (!text.isEmpty() && text.back().isHighSurrogate()) text.chop(1);
  // A marked character that was cut off must not leave its underline beneath the dots.
  if (line.underline >= text.size()) line.underline = -1;
  line.text = text + dots;
  return line;
}

}  // namespace

Dc::Dc(QPainter* painter, const QRect& bounds)
    : m_painter(painter), m_ownPainter(false), m_bounds(bounds), m_clip(bounds) {
  m_painter->setRenderHint(QPainter::Antialiasing, false);
  m_painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
}

Dc::Dc(QImage* image)
    : m_painter(new QPainter(image)), m_ownPainter(true), m_image(image), m_bounds(image->rect()),
      m_clip(image->rect()) {
  m_painter->setRenderHint(QPainter::Antialiasing, false);
  m_painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
}

Dc::~Dc() {
  if (m_ownPainter) {
    // The painter has to finish before its image goes. Members are destroyed after this body, so
    // m_ownImage is still there.
    m_painter->end();
    delete m_painter;
  }
}

std::unique_ptr<Dc> Dc::CreateMemoryDc(int width, int height) {
  // A QImage with a zero side is null and cannot be painted on, so each side is at least 1.
  auto image = std::make_unique<QImage>(std::max(width, 1), std::max(height, 1), QImage::Format_RGB32);
  image->fill(Qt::white);
  auto dc = std::make_unique<Dc>(image.get());
  // Moving the pointer leaves the image at the same address, so the painter and m_image stay
  // valid.
  dc->m_ownImage = std::move(image);
  return dc;
}

HFONT Dc::SelectObject(HFONT font) {
  HFONT old = m_font;
  m_font = font;
  return old;
}

HPEN Dc::SelectObject(HPEN pen) {
  HPEN old = m_pen;
  m_pen = pen;
  return old;
}

HBRUSH Dc::SelectObject(HBRUSH brush) {
  HBRUSH old = m_brush;
  m_brush = brush;
  return old;
}

COLORREF Dc::SetTextColor(COLORREF color) { return std::exchange(m_textColor, color); }
COLORREF Dc::SetBkColor(COLORREF color) { return std::exchange(m_bkColor, color); }
int Dc::SetBkMode(int mode) { return std::exchange(m_bkMode, mode); }

QFont Dc::CurrentFont() const {
  if (m_font) return m_font->font;
  static const QFont stock = MakeGdiQFont(16, FW_NORMAL, false, "Arial");
  return stock;
}

QPen Dc::MakePen() const {
  if (m_pen && m_pen->style == PS_NULL) return QPen(Qt::NoPen);
  QPen pen(ToQColor(m_pen ? m_pen->color : 0));
  int width = m_pen ? m_pen->width : 1;
  pen.setWidth(width <= 1 ? 0 : width);  // width 0 is Qt's exact one-pixel pen
  if (m_pen && m_pen->style == PS_DASH) pen.setStyle(Qt::DashLine);
  if (m_pen && m_pen->style == PS_DOT) pen.setStyle(Qt::DotLine);
  // The end point is left out by LineTo itself; the pen draws both ends of what it is given.
  pen.setCapStyle(Qt::SquareCap);
  return pen;
}

void Dc::FillRect(const RECT& rc, COLORREF color) {
  if (rc.right <= rc.left || rc.bottom <= rc.top) return;
  m_painter->fillRect(ToQRect(rc), ToQColor(color));
}

void Dc::FillRect(const RECT& rc, HBRUSH brush) {
  // Null fills nothing here, whereas Rectangle, RoundRect and Polygon take a null selected brush
  // as white.
  if (!brush || brush->hollow) return;
  FillRect(rc, brush->color);
}

void Dc::GradientFill(const RECT& rc, COLORREF from, COLORREF to, bool vertical) {
  const int n = vertical ? rc.Height() : rc.Width();
  if (n <= 0 || rc.Width() <= 0 || rc.Height() <= 0) return;
  // Signed arithmetic lets a channel fall as well as rise: from 200 to 100 over 4 lines gives 200,
  // 175, 150, 125. The last line stops one step short of the end colour.
  auto mix = [n](unsigned a, unsigned b, int i) {
    return static_cast<unsigned>(static_cast<int64_t>(a) + (static_cast<int64_t>(b) - static_cast<int64_t>(a)) * i / n);
  };
  // Only the lines the context can show are filled: a damaged rectangle may be vast.
  const int first = std::max(0, vertical ? m_bounds.top() - rc.top : m_bounds.left() - rc.left);
  // QRect's bottom and right are the last pixels inside, hence the + 1. The index still counts
  // from the edge of rc, so skipped lines do not shift the colours.
  const int last = std::min(n, vertical ? m_bounds.bottom() + 1 - rc.top : m_bounds.right() + 1 - rc.left);
  for (int i = first; i < last; ++i) {
    QColor c(mix(GetRValue(from), GetRValue(to), i), mix(GetGValue(from), GetGValue(to), i),
             mix(GetBValue(from), GetBValue(to), i));
    if (vertical) {
      m_painter->fillRect(QRect(rc.left, rc.top + i, rc.Width(), 1), c);
    } else {
      m_painter->fillRect(QRect(rc.left + i, rc.top, 1, rc.Height()), c);
    }
  }
}

void Dc::MoveToEx(int x, int y, POINT* previous) {
  if (previous) *previous = m_pos;
  m_pos = POINT{x, y};
}

void Dc::LineTo(int x, int y) {
  const POINT from = m_pos;
  // The position moves to the full end point although the line stops short, so the next LineTo
  // starts on the pixel left out here.
  m_pos = POINT{x, y};
  if (from.x == x && from.y == y) return;
  // GDI leaves out the end point; step one pixel back along the major axis.
  const int dx = x - from.x;
  const int dy = y - from.y;
  int ex = x;
  int ey = y;
  // The longer axis gives up one pixel and the other coordinate is scaled to match: (0, 0) to (10,
  // 5) is drawn to (9, 5 * 9 / 10), which is (9, 4).
  if (std::abs(dx) >= std::abs(dy)) {
    ex -= (dx > 0) - (dx < 0);
    ey = from.y + (dy * (ex - from.x)) / (dx == 0 ? 1 : dx);
  } else {
    ey -= (dy > 0) - (dy < 0);
    ex = from.x + (dx * (ey - from.y)) / (dy == 0 ? 1 : dy);
  }
  m_painter->setPen(MakePen());
  m_painter->drawLine(from.x, from.y, ex, ey);
}

void Dc::Polyline(const POINT* points, int count) {
  if (!points || count < 2) return;
  // Each inner point is painted by the segment that starts there, and the last point is left out.
  // The current position is put back afterwards, so this call does not move it.
  POINT saved = m_pos;
  MoveToEx(points[0].x, points[0].y);
  for (int i = 1; i < count; ++i) LineTo(points[i].x, points[i].y);
  m_pos = saved;
}

void Dc::Polygon(const POINT* points, int count) {
  if (!points || count < 2) return;
  QPolygon poly;
  for (int i = 0; i < count; ++i) poly << QPoint(points[i].x, points[i].y);
  m_painter->setPen(MakePen());
  if (m_brush && !m_brush->hollow) {
    m_painter->setBrush(ToQColor(m_brush->color));
  } else if (m_brush) {
    m_painter->setBrush(Qt::NoBrush);
  } else {
    m_painter->setBrush(Qt::white);  // the stock brush
  }
  m_painter->drawPolygon(poly);
}

void Dc::Rectangle(int left, int top, int right, int bottom) {
  if (right <= left || bottom <= top) return;
  RECT inner{left, top, right, bottom};
  // The fill goes down first and the outline covers its edge; with a PS_NULL pen the fill alone
  // remains.
  if (!m_brush || !m_brush->hollow) FillRect(inner, m_brush ? m_brush->color : RGB(255, 255, 255));
  QPen pen = MakePen();
  if (pen.style() == Qt::NoPen) return;
  m_painter->setPen(pen);
  m_painter->setBrush(Qt::NoBrush);
  // A one-pixel outline reaches one pixel beyond the size given, so a width of 10 is passed as 9
  // and covers pixels 0 to 9, like the fill.
  m_painter->drawRect(QRect(left, top, right - left - 1, bottom - top - 1));
}

void Dc::RoundRect(int left, int top, int right, int bottom, int ellipseWidth, int ellipseHeight) {
  if (right <= left || bottom <= top) return;
  m_painter->setPen(MakePen());
  if (m_brush && m_brush->hollow) {
    m_painter->setBrush(Qt::NoBrush);
  } else {
    m_painter->setBrush(ToQColor(m_brush ? m_brush->color : RGB(255, 255, 255)));
  }
  // The arguments are the full width and height of the corner ellipse, while Qt takes radii: 9
  // gives 4.5.
  m_painter->drawRoundedRect(QRect(left, top, right - left - 1, bottom - top - 1), ellipseWidth / 2.0,
                             ellipseHeight / 2.0);
}

COLORREF Dc::GetPixel(int x, int y) const {
  if (!m_image || !m_image->rect().contains(x, y)) return CLR_INVALID;
  return FromQColor(m_image->pixelColor(x, y));
}

bool Dc::BitBlt(int x, int y, int width, int height, const Dc& source, int sx, int sy) {
  // Only a context with an image can be copied from; a widget's context as source draws nothing.
  if (!source.m_image) return false;
  m_painter->drawImage(QRect(x, y, width, height), *source.m_image, QRect(sx, sy, width, height));
  return true;
}

void Dc::DrawImage(const QImage& image, const RECT& target) { DrawImage(image, target, image.rect()); }

void Dc::DrawImage(const QImage& image, const RECT& target, const QRect& source) {
  if (image.isNull() || target.Width() <= 0 || target.Height() <= 0) return;
  m_painter->drawImage(ToQRect(target), image, source);
}

void Dc::DrawDisabledImage(const QImage& image, int x, int y) {
  if (image.isNull()) return;
  // The work is done on a copy, so the caller's image stays as it is. The conversion guarantees
  // rows of 32-bit QRgb values, which the cast below depends on.
  QImage grey = image.convertToFormat(QImage::Format_ARGB32);
  for (int row = 0; row < grey.height(); ++row) {
    auto* line = reinterpret_cast<QRgb*>(grey.scanLine(row));
    for (int col = 0; col < grey.width(); ++col) {
      QRgb p = line[col];
      int g = qGray(p);
      // Black becomes 128, 100 becomes 178 and white 255, so the result stays within a byte.
      g = 128 + g / 2;  // lightened, as disabled icons look
      line[col] = qRgba(g, g, g, qAlpha(p));
    }
  }
  m_painter->drawImage(QPoint(x, y), grey);
}

void Dc::ApplyClip() {
  m_clipped = true;
  m_painter->setClipRegion(m_clip);
}

int Dc::ExcludeClipRect(int left, int top, int right, int bottom) {
  // Calls add up until ResetClip, each working on what the last one left. The result is 1 when
  // nothing remains to draw on, otherwise 3.
  m_clip = m_clip.subtracted(QRegion(QRect(left, top, right - left, bottom - top)));
  ApplyClip();
  return m_clip.isEmpty() ? 1 : 3;
}

int Dc::IntersectClipRect(int left, int top, int right, int bottom) {
  m_clip = m_clip.intersected(QRegion(QRect(left, top, right - left, bottom - top)));
  ApplyClip();
  return m_clip.isEmpty() ? 1 : 3;
}

void Dc::ResetClip() {
  m_clip = QRegion(m_bounds);
  m_clipped = false;
  m_painter->setClipping(false);
}

bool Dc::TextOutA(int x, int y, std::string_view text) {
  QFont font = CurrentFont();
  QFontMetrics m(font);
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  m_painter->setFont(font);
  // The background covers the same box that GetTextExtent reports, and goes first so that it
  // cannot hide the text.
  if (m_bkMode == OPAQUE) {
    m_painter->fillRect(QRect(x, y, m.horizontalAdvance(s), m.ascent() + m.descent()), ToQColor(m_bkColor));
  }
  m_painter->setPen(ToQColor(m_textColor));
  // y is the top of the cell, while Qt places text by its baseline, hence the ascent. Unlike
  // DrawTextA, "&" gets no special treatment.
  m_painter->drawText(x, y + m.ascent(), s);
  return true;
}

SIZE Dc::GetTextExtent(std::string_view text) const {
  QFontMetrics m(CurrentFont());
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  return SIZE{m.horizontalAdvance(s), m.ascent() + m.descent()};
}

TEXTMETRIC Dc::GetTextMetrics() const {
  QFontMetrics m(CurrentFont());
  TEXTMETRIC tm;
  tm.tmAscent = m.ascent();
  tm.tmDescent = m.descent();
  tm.tmHeight = tm.tmAscent + tm.tmDescent;
  // The part of the cell beyond the character size: a cell of 18 at pixel size 16 gives 2.
  tm.tmInternalLeading = std::max(0, tm.tmHeight - CurrentFont().pixelSize());
  tm.tmExternalLeading = std::max(0, m.leading());
  tm.tmAveCharWidth = m.averageCharWidth();
  tm.tmMaxCharWidth = m.maxWidth();
  return tm;
}

int Dc::DrawTextA(std::string_view text, RECT* rc, unsigned format) {
  if (!rc) return 0;
  const QFont font = CurrentFont();
  const QFontMetrics m(font);
  const bool noPrefix = (format & DT_NOPREFIX) != 0;
  const bool single = (format & DT_SINGLELINE) != 0;
  const bool wordBreak = (format & DT_WORDBREAK) != 0 && !single;
  const int width = rc->right - rc->left;
  QString all = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));

  std::vector<QString> raw;
  if (single) {
    // Line breaks are dropped, not turned into blanks: "a\nb" shows as "ab".
    all.remove(QLatin1Char('\r'));
    all.remove(QLatin1Char('\n'));
    raw.push_back(all);
  } else {
    all.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QStringList parts = all.split(QLatin1Char('\n'));
    // A closing line break adds no line: "a\n" is one line, "a\n\n" two. An empty text keeps its
    // single empty part and has the height of one line.
    if (parts.size() > 1 && parts.back().isEmpty()) parts.removeLast();
    for (const QString& p : parts) {
      if (wordBreak) {
        for (QString& w : BreakWords(m, p, width, noPrefix)) raw.push_back(std::move(w));
      } else {
        raw.push_back(p);
      }
    }
  }

  std::vector<ShownLine> lines;
  int widest = 0;
  for (const QString& r : raw) {
    ShownLine line = StripPrefix(r, noPrefix);
    if (format & DT_END_ELLIPSIS) line = Ellipsize(m, line, width);
    widest = std::max(widest, m.horizontalAdvance(line.text));
    lines.push_back(std::move(line));
  }
  const int lineHeight = m.ascent() + m.descent();
  const int total = lineHeight * static_cast<int>(lines.size());

  if (format & DT_CALCRECT) {
    // The given width grows only when a line that cannot be broken is wider: 100 with a word of
    // 130 gives 130. Without word breaking the rectangle takes the widest line exactly.
    if (wordBreak) {
      rc->right = rc->left + std::max(width, widest);
    } else {
      rc->right = rc->left + widest;
    }
    rc->bottom = rc->top + total;
    return total;
  }

  int y = rc->top;
  // A rectangle 30 high with a line of 16 starts the text 7 down. DT_BOTTOM is tested second and
  // wins when both are set.
  if (single && (format & DT_VCENTER)) y = rc->top + (rc->bottom - rc->top - lineHeight) / 2;
  if (single && (format & DT_BOTTOM)) y = rc->bottom - lineHeight;

  m_painter->save();
  if (!(format & DT_NOCLIP)) {
    // setClipRegion replaces the painter's clip, so the standing region has to be intersected in;
    // otherwise text would reach into excluded areas.
    QRegion clip = m_clip.intersected(QRegion(QRect(rc->left, rc->top, width, rc->bottom - rc->top)));
    m_painter->setClipRegion(clip);
  }
  m_painter->setFont(font);
  const QColor textColor = ToQColor(m_textColor);
  for (const ShownLine& line : lines) {
    const int w = m.horizontalAdvance(line.text);
    int x = rc->left;
    if (format & DT_CENTER) x = rc->left + (width - w) / 2;
    else if (format & DT_RIGHT) x = rc->right - w;
    if (m_bkMode == OPAQUE) m_painter->fillRect(QRect(x, y, w, lineHeight), ToQColor(m_bkColor));
    m_painter->setPen(textColor);
    m_painter->drawText(x, y + m.ascent(), line.text);
    // The underline is a filled rectangle just below the baseline, so it is one pixel thick at any
    // font size. Its start is the width of the text before the marked character.
    if (line.underline >= 0 && line.underline < line.text.size()) {
      const int ux = x + m.horizontalAdvance(line.text.left(line.underline));
      const int uw = m.horizontalAdvance(line.text.mid(line.underline, 1));
      m_painter->fillRect(QRect(ux, y + m.ascent() + 1, std::max(uw, 1), 1), textColor);
    }
    y += lineHeight;
  }
  m_painter->restore();
  if (m_clipped) m_painter->setClipRegion(m_clip);
  return total;
}
