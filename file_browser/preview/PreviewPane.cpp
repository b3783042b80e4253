/*
 * Shows one list item as a picture or icon with a Preview button and a column of labels and
 * values. SetItem takes a reference, and LoadItem fills the texts, measures and places them, then
 * paints with the icon while a job loads the thumbnail. Install later swaps in the picture and the
 * "Dimension" row and lays out again. Measure has to run before Place whenever texts or font
 * change, because Place and the painting use its stored sizes. Without an item the pane is blank
 * and shows one centred line.
 */
#include "file_browser/preview/PreviewPane.h"

#include <QHelpEvent>
#include <QLinearGradient>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QToolTip>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "file_browser/FileListData.h"
#include "file_browser/LayoutValues.h"
#include "file_browser/ViewRules.h"
#include "file_browser/views/BrowserPictures.h"
#include "file_browser/views/FileListCtrl.h"
#include "file_browser/views/FileSelToolTip.h"
#include "file_browser/views/WndRightView.h"
#include "platform/gui/Popups.h"
#include "platform/gui/ShellInfo.h"

namespace nvk::file_browser {

namespace {

constexpr int kTextGap = 57;  // the button's 27 and the 30 below it
constexpr int kPaneButtonId = 5101;

QString Utf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

}  // namespace

// Fits the picture, then drops what has no room: first the texts, then the button. An empty window
// gives a default placement, and a thumbnail without a size is given the icon box.
PanePlacement PlaceContents(const PanePlaceInput& in) {
  PanePlacement out;
  const int W = in.width;
  const int H = in.height;
  if (W <= 0 || H <= 0) return out;
  int w = in.thumbnail ? in.pictureWidth : kPaneIconBox;
  int h = in.thumbnail ? in.pictureHeight : kPaneIconBox;
  int fw = kPaneIconBox, fh = kPaneIconBox;
  if (in.thumbnail && w > 0 && h > 0) {
    // A window narrower than the margins fits as if it had one pixel to spare.
    const double rx = std::max(double(W - 22), 1.0) / 275.0;
    const double ry = std::max(double(H - in.textHeight - kTextGap - 20), 1.0) / 220.0;
    // r is the divisor from picture size to shown size, against a 275 by 220 frame. With W = 297,
    // rx is 1; a 550 x 220 picture has s = 2, so r = 2 and it shows as 275 x 110.
    const double s = std::max(double(w) / 275.0, double(h) / 220.0);
    const int hMax = std::max(H - 20, 1);
    const int wMax = std::max(W - 20, 1);
    if (in.fitWidth) {
      double r = s / rx;
      fw = int(double(w) / r);
      // A small picture is never enlarged: it keeps its own size and r goes back to 1.
      if (fw > w) {
        fw = w;
        r = 1.0;
      }
      fh = int(double(h) / r);
      // Too tall for the window: r grows by the overflow, so the proportions hold. A 275 x 440
      // picture with W = 297 and H = 196 first gives fh = 220 against hMax = 176; r goes from 2 to
      // 2.5 and the result is 110 x 176.
      if (fh > hMax) {
        r = r * double(fh) / double(hMax);
        fh = hMax;
        fw = int(double(w) / r);
      }
    } else {
      // The same fit led by the height, which first sets aside the text, the button and the
      // margins; the width is then the side that may overflow.
      double r = s / ry;
      fh = int(double(h) / r);
      if (fh > h) {
        fh = h;
        r = 1.0;
      }
      fw = int(double(w) / r);
      if (fw > wMax) {
        r = r * double(fw) / double(wMax);
        fw = wMax;
        fh = int(double(h) / r);
      }
    }
  }
  // Picture, button and text are centred as one block. With H = 357, a text height of 60 and fh =
  // 220, top is 10 and the button stands at 245.
  if (fh <= H - in.textHeight - kTextGap) {
    const int top = (H - (fh + in.textHeight + kTextGap)) / 2;
    const int left = (W - fw) / 2;
    out.picture = QRect(QPoint(left, top), QSize(fw, fh));
    const int bottom = top + fh;
    if (!in.blank) {
      out.buttonShown = true;
      out.button = QPoint((W - kPaneButtonWidth) / 2, bottom + 15);
    }
    const int textTop = kPaneButtonHeight + bottom + 30;
    int labelsLeft = 0;
    int valuesLeft = in.labelWidth + 1;
    // Both columns are centred when they fit: W = 300 with widths 80 and 120 puts labels at 50 and
    // values at 130. Otherwise labels start at the left edge and the values are cut off at the
    // right.
    if (in.labelWidth + in.valueWidth <= W) {
      labelsLeft = (W - in.labelWidth - in.valueWidth) / 2;
      valuesLeft = labelsLeft + in.labelWidth;
    }
    // A QRect made from two points includes both corners, hence the - 1 on the right and bottom.
    out.labels = QRect(QPoint(labelsLeft, textTop), QPoint(W - 1, textTop + in.textHeight - 1));
    out.values = QRect(QPoint(valuesLeft, textTop), QPoint(W - 1, textTop + in.textHeight - 1));
    return out;
  }
  // No room for the texts: labels and values stay empty rectangles, which painting and tips take
  // as nothing to show.
  const int left = (W - fw) / 2;
  int top;
  if (fh <= H - kTextGap) {
    top = (H - (fh + kTextGap)) / 2;
    if (!in.blank) {
      out.buttonShown = true;
      out.button = QPoint((W - kPaneButtonWidth) / 2, top + fh + 15);
    }
  } else {
    // Not even the button fits, so the picture is centred alone.
    top = (H - fh) / 2;
  }
  out.picture = QRect(QPoint(left, top), QSize(fw, fh));
  return out;
}

PreviewPane::PreviewPane(FileSelCtrl::CPreviewPaneJobs::Sources sources, QWidget* parent)
    : QWidget(parent), m_button(new FileSelCtrl::CButtonEx(kPaneButtonId, false, this)) {
  QPointer<PreviewPane> self(this);
  // Results come back through the pane's own queue: a result for a pane that is gone is dropped
  // by Qt, one for an earlier job by the jobs' tag check.
  sources.post = [self](std::function<void()> fn) {
    // Queued, so Install runs from the pane's event loop and not inside the job's call.
    if (self) QMetaObject::invokeMethod(self.data(), std::move(fn), Qt::QueuedConnection);
  };
  sources.install = [this](const FileSelCtrl::PaneThumbnail& result) { Install(result); };
  m_jobs = std::make_unique<FileSelCtrl::CPreviewPaneJobs>(std::move(sources));
  m_button->SetCaption(QStringLiteral("Preview"));
  m_button->resize(kPaneButtonWidth, kPaneButtonHeight);
  m_button->hide();
  m_button->onCommand = [this](int) { OnPreviewButton(); };
  SetLanguageFolder(FileSelCtrl::CFileSelCtrlConfig::GetInstance()->GetLanguageFolder());
  // Qt no longer clears the background first, so paintEvent has to fill the whole rectangle
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
}

void PreviewPane::OnPreviewButton() {
  if (m_button->Enabled() && m_item != nullptr && m_onPreview) m_onPreview(m_item);
}

// The file name is appended directly, so the folder must end with a '/'.
void PreviewPane::SetLanguageFolder(const std::string& folder) {
  // The button keeps a frame of its own when the pictures cannot be read.
  m_buttonImages = FileSelCtrl::LoadPictureStrip(QString::fromStdString(folder + "button-preview.png"),
                                                 kPaneButtonWidth, FileSelCtrl::kNoMask);
  m_button->SetImageList(m_buttonImages.empty() ? nullptr : &m_buttonImages);
  // The pictures' magnifier takes the button's first 20 pixels.
  m_button->SetCaptionClearOf(kPaneButtonMarkRight);
}

// DropItem still uses the jobs to cancel, so they are destroyed after it, and while the pane's
// other members still exist.
PreviewPane::~PreviewPane() {
  DropItem();
  m_jobs.reset();
}

// The shown strings are built from the texts, so a current item is loaded again in full, its
// thumbnail job included.
void PreviewPane::SetTexts(const FileSelCtrl::PreviewTexts& texts) {
  m_texts = texts;
  if (m_item != nullptr) {
    FileSelCtrl::FileList_Item* item = m_item;
    item->AddRef();
    SetItem(item);
    item->Release();
  } else {
    update();
  }
}

void PreviewPane::ApplyLayout() {
  const FileSelCtrl::LayoutValues& lv = FileSelCtrl::GetLayoutValues();
  setFont(FileSelCtrl::FontOfGroup(lv.preview.font));
  // The length is bounded by the array, so a caption that fills it without a terminating zero is
  // not read past its end.
  const size_t n = strnlen(lv.preview.button, sizeof lv.preview.button);
  m_button->SetCaption(QString::fromUtf8(lv.preview.button, static_cast<qsizetype>(n)));
  m_button->SetButtonFont(FileSelCtrl::FontOfGroup(lv.preview.buttonFont));
  SetLanguageFolder(FileSelCtrl::CFileSelCtrlConfig::GetInstance()->GetLanguageFolder());
  // Comes last because it measures the item again, which needs the new font in place.
  SetTexts(lv.texts);
}

void PreviewPane::DropItem() {
  // The job was started on this item's file, so it is cancelled before the item's reference is
  // given up.
  if (m_jobs) m_jobs->Cancel();
  m_thumbnail = QImage();
  if (m_item != nullptr) {
    m_item->Release();
    m_item = nullptr;
  }
}

void PreviewPane::SetItem(FileSelCtrl::FileList_Item* item) {
  // The new reference is taken before the old one is dropped, so setting the item already shown
  // cannot free it in between.
  if (item != nullptr) item->AddRef();
  DropItem();
  m_item = item;
  LoadItem();
}

void PreviewPane::Clear() {
  DropItem();
  m_blank = true;
  // With empty labels Place returns at once, so a resize cannot bring the button back on a blank
  // pane.
  m_labels.clear();
  m_values.clear();
  m_place = PanePlacement{};
  m_button->hide();
  update();
}

// Disabling drops the item, and enabling does not bring it back: SetItem has to be called again.
// The repaint is needed because the blank line's text depends on this flag.
void PreviewPane::SetEnabled(bool enable) {
  m_enabled = enable;
  if (!enable) Clear();
  m_button->Enable(enable);
  if (m_blank) update();
}

void PreviewPane::SetReady(bool ready) {
  m_jobs->SetReady(ready);
  if (!ready) Clear();
}

void PreviewPane::WaitLoaders() { m_jobs->WaitLoaders(); }

std::string PreviewPane::BlankText() const { return m_texts.Get(m_enabled ? "EmptyDir" : "TipOfLoading"); }

// Expects the old item's job and thumbnail to be gone already, as SetItem sees to through
// DropItem. A null item leads to the blank pane.
void PreviewPane::LoadItem() {
  if (m_item == nullptr) {
    Clear();
    return;
  }
  const std::string sizeLabel = m_texts.Get("Size");
  const std::string name = m_item->name;
  if (m_item->file != nullptr) {
    m_sizeText = FileSelCtrl::FormatSize(m_item->size);
    m_timeText = m_item->timeValid ? FileSelCtrl::FormatRowDate(m_item) : m_texts.Get("Unknown");
    const std::string type = m_item->typeEntry ? m_item->typeEntry->typeText : std::string();
    // Three lines for label rows two to four. The name belongs to row one and is kept apart in
    // m_nameLine, because only it is shortened to fit when painted.
    m_values = "   " + m_sizeText + "\n   " + type + "\n   " + m_timeText;
    m_description = name + "\n" + m_sizeText + "\n" + type + "\n" + m_timeText;
    m_icon = nvk::gui::GetShellIcon(nvk::gui::ShellIconKind::File, name, 48);
    // A disabled pane shows the icon and texts but starts no thumbnail job.
    if (m_enabled) m_jobs->Start(m_item->file);
  } else {
    m_values = "   \n   \n   ";
    m_description = name;
    m_icon = nvk::gui::GetShellIcon(nvk::gui::ShellIconKind::Folder, name, 48);
  }
  m_labels = m_texts.Get("Filename") + ": \n" + sizeLabel + ": \n" + m_texts.Get("Type") + ": \n" +
             m_texts.Get("Creation") + ": ";
  m_nameLine = "   " + name;
  Measure();
  // Cleared before Place, which hides the button while the pane is blank.
  m_blank = false;
  Place();
  update();
}

void PreviewPane::Install(const FileSelCtrl::PaneThumbnail& result) {
  // A result that arrives after the item was dropped is ignored.
  if (m_item == nullptr || result.image == nullptr) return;
  ++m_installs;
  const auto& img = *result.image;
  QImage copy(img.width, img.height, QImage::Format_ARGB32);
  // An image that cannot be created, for instance one of zero size, leaves the icon and texts as
  // they were.
  if (copy.isNull()) return;
  for (int y = 0; y < img.height; ++y) {
    // Copied row by row: the source packs its rows at exactly width pixels, while QImage sets its
    // own row stride.
    std::copy_n(img.argb.data() + size_t(y) * size_t(img.width), img.width, reinterpret_cast<uint32_t*>(copy.scanLine(y)));
  }
  m_thumbnail = std::move(copy);
  // The real dimensions, whatever size the copy was kept at.
  char dimension[48];
  std::snprintf(dimension, sizeof dimension, "%d x %d", result.sourceWidth, result.sourceHeight);
  m_labels = m_texts.Get("Filename") + ": \n" + m_texts.Get("Size") + ": \n" + m_texts.Get("Dimension") + ": \n" +
             m_texts.Get("Creation") + ": ";
  // Size and time are the strings LoadItem stored; only the third row changes, from type to
  // dimension.
  m_values = "   " + m_sizeText + "\n   " + dimension + "\n   " + m_timeText;
  m_description = m_item->name + "\n" + m_sizeText + "\n" + dimension + "\n" + m_timeText;
  Measure();
  m_blank = false;
  Place();
  update();
}

// The huge rectangle keeps the text from being wrapped or cut, so these are natural sizes. The
// value column's width also covers the name line.
void PreviewPane::Measure() {
  const QFontMetrics fm(font());
  const QRect labels = fm.boundingRect(QRect(0, 0, 100000, 100000), 0, Utf8(m_labels));
  const QRect values = fm.boundingRect(QRect(0, 0, 100000, 100000), 0, Utf8(m_values));
  const QRect nameLine = fm.boundingRect(QRect(0, 0, 100000, 100000), 0, Utf8(m_nameLine));
  m_labelWidth = labels.width();
  m_valueWidth = std::max(values.width(), nameLine.width());
  // A line whose glyphs come from a fallback font (Japanese labels beside Latin values) is
  // taller than the font's own: every line of both columns takes the tallest line's height.
  m_lineHeight = fm.height();
  int lines = 0;
  for (const std::string* block : {&m_labels, &m_values, &m_nameLine}) {
    for (const QString& line : Utf8(*block).split(QLatin1Char('\n'))) {
      m_lineHeight = std::max(m_lineHeight, fm.boundingRect(QRect(0, 0, 100000, 100000), 0, line).height());
      if (block == &m_labels) ++lines;
    }
  }
  // Four label lines at a tallest line of 18 need at least 72, even if the font reports less for
  // the block.
  m_textHeight = std::max(labels.height(), lines * m_lineHeight);
}

void PreviewPane::Place() {
  if (m_labels.empty()) return;
  PanePlaceInput in;
  in.width = width();
  in.height = height();
  in.thumbnail = !m_thumbnail.isNull();
  in.pictureWidth = m_thumbnail.width();
  in.pictureHeight = m_thumbnail.height();
  in.textHeight = m_textHeight;
  in.labelWidth = m_labelWidth;
  in.valueWidth = m_valueWidth;
  in.blank = m_blank;
  m_place = PlaceContents(in);
  if (m_place.buttonShown) {
    m_button->move(m_place.button);
    m_button->show();
  } else {
    m_button->hide();
  }
}

void PreviewPane::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The text sizes do not depend on the window, so a resize needs no new Measure.
  Place();
}

// Gives the full description only where values are cut off, and an empty string otherwise. In a
// rectangle 150 wide, a value width of 151 gives no tip and 152 does.
std::string PreviewPane::TipAt(const QPoint& p) const {
  const QRect& values = m_place.values;
  if (values.isEmpty() || m_valueWidth <= values.width() + 1 || !values.contains(p)) return {};
  return m_description;
}

bool PreviewPane::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const std::string tip = TipAt(help->pos());
    if (tip.empty()) QToolTip::hideText();
    else QToolTip::showText(help->globalPos(), nvk::gui::PlainTipText(Utf8(tip)), this, m_place.values);
    return true;
  }
  return QWidget::event(event);
}

void PreviewPane::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect c = rect();
  p.fillRect(c, Qt::white);
  p.setPen(QColor(0x69, 0x69, 0x69));
  if (m_blank) {
    p.drawText(c, Qt::AlignCenter | Qt::TextSingleLine, Utf8(BlankText()));
    return;
  }
  const QRect pic = m_place.picture;
  if (!m_thumbnail.isNull() && !pic.isEmpty()) {
    // A soft shadow along the bottom and right edges, then the picture.
    QLinearGradient down(0, pic.bottom() - 2, 0, pic.bottom() + 4);
    down.setColorAt(0, QColor(182, 182, 182));
    down.setColorAt(1, Qt::white);
    // For a picture placed at row 10 with height 220, bottom() is 229 and this band covers rows
    // 227 to 232. The picture, moved up by 2, ends at row 227, so the rest shows as shadow.
    p.fillRect(QRect(pic.left() + 4, pic.bottom() - 2, pic.width(), 6), down);
    QLinearGradient right(pic.right() - 2, 0, pic.right() + 4, 0);
    right.setColorAt(0, QColor(182, 182, 182));
    right.setColorAt(1, Qt::white);
    p.fillRect(QRect(pic.right() - 2, pic.top() + 4, 6, pic.height()), right);
    // Drawing into a rectangle scales the thumbnail to the placed size.
    p.drawImage(pic.translated(-2, -2), m_thumbnail);
  } else if (!pic.isEmpty()) {
    p.setPen(QColor(0xD6, 0xE5, 0xF5));
    // With a one-pixel pen drawRect paints one pixel beyond the width and height, so the rectangle
    // is reduced to stay inside.
    p.drawRect(pic.adjusted(0, 0, -1, -1));
    if (!m_icon.isNull()) {
      p.drawImage(QPoint(pic.center().x() - m_icon.width() / 2, pic.center().y() - m_icon.height() / 2), m_icon);
    }
    p.setPen(QColor(0x69, 0x69, 0x69));
  }
  if (!m_place.labels.isEmpty()) {
    const QFontMetrics fm(font());
    const QStringList labels = Utf8(m_labels).split(QLatin1Char('\n'));
    for (int i = 0; i < labels.size(); ++i) {
      // Only the top edge moves, by the line height Measure found, which keeps both columns level
      // even when a fallback font makes one line taller.
      p.drawText(m_place.labels.adjusted(0, i * m_lineHeight, 0, 0), Qt::TextSingleLine, labels[i]);
    }
    const QString name = fm.elidedText(Utf8(m_nameLine), Qt::ElideRight, m_place.values.width());
    p.drawText(m_place.values, Qt::TextSingleLine, name);
    const QStringList values = Utf8(m_values).split(QLatin1Char('\n'));
    for (int i = 0; i < values.size(); ++i) {
      // Row 0 holds the name, so the values start one line lower: at a line height of 18 the size
      // is drawn 18 pixels below the name.
      p.drawText(m_place.values.adjusted(0, (i + 1) * m_lineHeight, 0, 0), Qt::TextSingleLine, values[i]);
    }
  }
}

}  // namespace nvk::file_browser
