/*
 * Previews one file on two tabs, Image and Hex or Text and Hex, with buttons to recover it or
 * close. OnInitDialog builds the widgets, then LoadContent opens the file, drops the tab that does
 * not apply and shows the first page. Text and Hex share one external scroll bar that counts lines
 * of the file, and the edit control holds just the lines in view. Keys, wheel and scroll messages
 * move that bar, its valueChanged signal reaches OnScrolled, and RefreshPage formats the page at
 * the new position. SetFile must come before the dialog is initialised.
 */
#include "file_browser/preview/PreviewDialog.h"

#include <QElapsedTimer>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWheelEvent>

#include <algorithm>

#include "file_browser/FileSelCtrlConfig.h"
#include "file_browser/readers/PreviewRoute.h"
#include "file_browser/views/FileSelToolTip.h"
#include "ui_toolkit/UiResManager.h"

namespace nvk::file_browser {

namespace {

constexpr int kMinTabHeight = 28;
constexpr int kTabItemHeight = 27;
constexpr int kZoomImageWidth = 24;
constexpr int kZoomButtonHeight = 24;

// Milliseconds since the first call, from a timer that all dialogs share. It is the default
// m_clock, against which RefreshPage measures its throttle.
int64_t SteadyMs() {
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return timer.elapsed();
}

// Drops the first character of what UpperExtension returns and lowers ASCII letters, so ".JPG"
// becomes "jpg". Other bytes stay as they are, and an empty extension stays empty.
std::string LowerExtension(const std::string& name) {
  std::string ext = UpperExtension(name);
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return ext;
}

QRect AvailableArea(QWidget* widget) {
  QScreen* screen = widget ? widget->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

}  // namespace

// Hands the page view's events to the dialog.
class PreviewDialog::PageFilter : public QObject {
 public:
  PageFilter(PreviewDialog* dialog, QObject* parent) : QObject(parent), m_dialog(dialog) {}
  bool eventFilter(QObject* watched, QEvent* event) override { return m_dialog->PageEvent(watched, event); }

 private:
  PreviewDialog* m_dialog;
};

PreviewDialog::PreviewDialog(CFileNode* node, const PreviewDialogTexts& texts, HWND owner)
    : HomeBaseDialog(kPreviewTemplate, owner,
                     DialogTemplate{kRestoredWidth, kRestoredHeight, /*maximizeBox=*/true, /*thickFrame=*/false}),
      m_node(node),
      m_texts(texts),
      m_clock(SteadyMs) {
  // Fires the refresh that the throttle put off. It forces the refresh, so the throttle cannot
  // postpone it a second time.
  m_pending.setSingleShot(true);
  QObject::connect(&m_pending, &QTimer::timeout, [this] { RefreshPage(true); });
}

// Deleting the filter also detaches it from the view and its viewport. If the view has already
// gone, the filter went with it as its child, which is why the deletion depends on m_viewAlive.
PreviewDialog::~PreviewDialog() {
  // Stopped first so that no delayed refresh runs against widgets that are being torn down.
  m_pending.stop();
  // The strip is a child window of the dialog: it goes first.
  m_warning.reset();
  // The window's widgets are deleted later than the dialog: the page view must not reach it.
  if (m_viewAlive) delete m_filter;
  Destroy();
  m_scroll.reset();
}

// Just stores the two names. The path is what gets opened; the display name supplies the title and
// the extension hint for the image decoder, so it matters even where the path has no extension.
void PreviewDialog::SetFile(const std::string& path, const std::string& displayName) {
  m_path = path;
  m_name = displayName;
}

std::string PreviewDialog::Title() const {
  QWidget* w = GetWidget();
  return w ? w->windowTitle().toStdString() : std::string();
}

// The order counts: LoadContent uses the tabs, the image view and the scroll bar without testing
// them, so all three Create steps come before it. ShowWarning also precedes it, so the layout
// there already leaves room for the strip.
bool PreviewDialog::OnInitDialog() {
  HomeBaseDialog::OnInitDialog();
  LoadLayout("Preview");
  CreateTabs();
  CreateButtons();
  CreateViews();
  ShowWarning();
  // The display name followed directly by the FilePreview text.
  SetWindowTextA(GetHwnd(), (m_name + m_texts.filePreview).c_str());
  LoadContent();
  Layout();
  return true;
}

// Adds all three tabs in the order Image 0, Text 1, Hex 2. LoadContent relies on these indexes
// when it removes one.
void PreviewDialog::CreateTabs() {
  m_tabs = new CXPTabCtrl(GetWidget());
  m_tabs->SetTarget(GetHwnd());
  for (const std::string* text : {&m_texts.image, &m_texts.text, &m_texts.hex}) {
    m_tabs->addTab(QString::fromStdString(*text));
  }
  m_tabs->SetCurSel(0);
  m_tabs->show();
}

void PreviewDialog::CreateButtons() {
  QWidget* parent = GetWidget();
  m_strip = new QWidget(parent);
  m_strip->setAutoFillBackground(true);
  QPalette white = m_strip->palette();
  white.setColor(QPalette::Window, Qt::white);
  m_strip->setPalette(white);
  // The picture names are appended directly, so the folder has to end with a separator.
  const std::string folder =
      m_languageFolder.empty() ? FileSelCtrl::CFileSelCtrlConfig::GetInstance()->GetLanguageFolder() : m_languageFolder;
  m_bestFit = new FileSelCtrl::CButtonEx(kPreviewBestFit, false, m_strip);
  m_actualSize = new FileSelCtrl::CButtonEx(kPreviewActualSize, false, m_strip);
  m_bestFit->LoadImageList(QString::fromStdString(folder + "bestfit.bmp"), kZoomImageWidth);
  m_actualSize->LoadImageList(QString::fromStdString(folder + "actualsize.bmp"), kZoomImageWidth);
  for (FileSelCtrl::CButtonEx* b : {m_bestFit, m_actualSize}) {
    b->resize(kZoomImageWidth, kZoomButtonHeight);
    // The zoom buttons, like Recovery and Close below, go through OnCommand, so a click and a
    // command message take the same path.
    b->onCommand = [this](int id) { OnCommand(static_cast<WPARAM>(id), 0); };
  }
  // The image opens in best-fit mode.
  m_bestFit->Enable(false);
  m_bestFit->SetToolTipText(QString::fromStdString(m_texts.bestFit));
  m_actualSize->SetToolTipText(QString::fromStdString(m_texts.actualSize));

  const PreviewButtonIds ids = PreviewButtonPictures(CUiResManager::Instance().GetLanguageIndex());
  m_recoveryButton = new CButtonPlus(ids.recovery[0], ids.recovery[1], ids.recovery[2], ids.recovery[3], parent);
  m_closeButton = new CButtonPlus(ids.close[0], ids.close[1], ids.close[2], ids.close[3], parent);
  // The language file's texts where it has them, else the layout file's.
  const std::string recovery = CUiResManager::Instance().GetString("Recovery");
  const std::string close = CUiResManager::Instance().GetString("Cancel");
  m_recoveryButton->setText(QString::fromStdString(recovery.empty() ? m_texts.recovery : recovery));
  m_closeButton->setText(QString::fromStdString(close.empty() ? m_texts.close : close));
  QObject::connect(m_recoveryButton, &QAbstractButton::clicked, Context(), [this] { OnCommand(static_cast<WPARAM>(IDOK), 0); });
  QObject::connect(m_closeButton, &QAbstractButton::clicked, Context(), [this] { OnCommand(static_cast<WPARAM>(IDCANCEL), 0); });
  m_recoveryButton->show();
  m_closeButton->show();
}

void PreviewDialog::CreateViews() {
  QWidget* parent = GetWidget();
  m_image = new ImageView(m_texts.notSupport, parent);
  m_view = new QPlainTextEdit(parent);
  m_view->setReadOnly(true);
  m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
  // The edit holds a single page, so its own vertical bar would say nothing about the file. The
  // horizontal bar is always on, which keeps the number of visible lines independent of how long
  // the lines are.
  m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_view->setContextMenuPolicy(Qt::NoContextMenu);
  m_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  m_view->setTabStopDistance(QFontMetricsF(m_view->font()).horizontalAdvance(QStringLiteral("000")));
  m_viewAlive = m_view;
  m_filter = new PageFilter(this, m_view);
  m_view->installEventFilter(m_filter);
  // Both need the filter: key presses arrive at the edit itself, wheel and context menu events at
  // its viewport.
  m_view->viewport()->installEventFilter(m_filter);
  // Created after the image, the strip and the page view, so Layout's test of m_scroll stands for
  // those as well. The rectangle is a placeholder until Layout runs.
  m_scroll = std::make_unique<CVscrollwnd>();
  m_scroll->CreateScroll(GetHwnd(), QRect(0, 0, kScrollColumn, 100));
  m_scroll->SetTarget(GetHwnd());
  QObject::connect(PageBar(), &QScrollBar::valueChanged, Context(), [this](int v) { OnScrolled(v); });
}

// Shows the strip only while the scan is paused and the kind is not 1. With no factory registered,
// or when the strip cannot be created, the dialog simply goes on without it.
void PreviewDialog::ShowWarning() {
  if (!m_scanPaused || m_kind == 1) return;
  const PreviewWarningFactory& factory = GetPreviewWarningFactory();
  if (!factory) return;
  std::unique_ptr<IPreviewWarningStrip> strip = factory(GetHwnd());
  QWidget* w = GetWidget();
  if (!strip || !w) return;
  // Over the bottom of the client area until the layout gives it its place above the buttons.
  const int height = std::max(0, w->height() - kCaptionHeight - 1);
  const RECT rc{1, kCaptionHeight + std::max(0, height - kPreviewWarningLayoutHeight), 1 + std::max(0, w->width() - 2),
                kCaptionHeight + height};
  if (!strip->CreateStrip(rc)) return;
  // Ownership passes to the dialog only after creation succeeded, so m_warningShown being true
  // implies a usable m_warning.
  m_warning = std::move(strip);
  m_warningShown = true;
  ShowWindow(m_warning->StripHwnd(), SW_SHOW);
}

// A repeated close message finds the flag cleared and does nothing. The strip object itself is
// kept until the destructor, since it is still busy closing when this runs.
void PreviewDialog::OnWarningClosed() {
  if (!m_warningShown) return;
  // The strip closes itself once this returns; the pages take its place.
  m_warningShown = false;
  Layout();
  RefreshPage(false);
  if (QWidget* w = GetWidget()) w->update();
}

void PreviewDialog::LayoutWarning() {
  if (!m_warningShown) return;
  RECT rc;
  if (!GetClientRect(m_warning->StripHwnd(), &rc)) return;
  m_warning->LayoutStrip(RECT{0, 0, rc.right - rc.left, kPreviewWarningLayoutHeight});
}

QScrollBar* PreviewDialog::PageBar() const { return m_scroll ? m_scroll->Bar() : nullptr; }

// Expects the three tabs made by CreateTabs and removes one, so it runs once per set of tabs. Both
// models are opened in either mode. Kind 0 keeps the Image tab even when decoding fails, and the
// view then shows its warning text.
void PreviewDialog::LoadContent() {
  // While this is set, tab and scroll notifications are ignored; otherwise removing a tab could
  // show a page before the mode is settled.
  m_loading = true;
  m_textModel.Open(m_path);
  m_hexModel.Open(m_path);
  const bool loaded = m_image->Load(m_path, LowerExtension(m_name));
  if (loaded || m_kind == 0) {
    // The tab to keep is selected before the other is removed, so the current tab is never the one
    // that disappears. Removing index 1 leaves Image and Hex; removing index 0 in the other branch
    // leaves Text and Hex.
    m_tabs->SetCurSel(0);
    m_tabs->RemoveTabQuietly(1);
    m_mode = 0;
  } else {
    m_tabs->SetCurSel(1);
    m_tabs->RemoveTabQuietly(0);
    m_mode = 1;
  }
  m_lastPaged = PreviewPage::Text;
  m_loading = false;
  // Comes before ShowPage because the number of lines on a page is taken from the view's geometry.
  Layout();
  {
    const QSignalBlocker block(PageBar());
    PageBar()->setValue(0);
  }
  ShowPage();
  // Puts the last refresh far in the past, so the next unforced one, such as after a resize, is
  // not held back by the refresh ShowPage has just made.
  m_lastRefresh = -1000000;
}

std::vector<std::string> PreviewDialog::TabTexts() const {
  std::vector<std::string> out;
  if (!m_tabs) return out;
  for (int i = 0; i < m_tabs->count(); ++i) out.push_back(m_tabs->tabText(i).toStdString());
  return out;
}

void PreviewDialog::SelectTab(int index) {
  if (m_tabs) m_tabs->setCurrentIndex(index);
}

// The Image page has no model and would get the text one here; UpdatePage and RefreshPage return
// before asking for it.
PreviewPageModel& PreviewDialog::Model() {
  if (m_page == PreviewPage::Hex) return m_hexModel;
  return m_textModel;
}

uint32_t PreviewDialog::LinesPerPage() const {
  if (!m_view) return 1;
  // The line spacing, not the ascent: a page holds exactly the lines that show.
  const int spacing = std::max(1, QFontMetrics(m_view->font()).lineSpacing());
  // From the view's own geometry: its viewport is laid out only when it shows.
  const int height = m_view->contentsRect().height() - m_view->horizontalScrollBar()->sizeHint().height() -
                     2 * int(m_view->document()->documentMargin());
  // With a contents height of 400, a scroll bar of 16 and a margin of 4, 376 pixels remain; at a
  // spacing of 15 that is 25 whole lines. A tiny or negative height still gives 1.
  return uint32_t(std::max(1, height / spacing));
}

// Carries the reading position from one paged view to the other: the top line becomes an offset in
// the old model, and the offset a line in the new one.
void PreviewDialog::SyncTo(PreviewPage page) {
  PreviewPageModel& from = m_lastPaged == PreviewPage::Hex ? static_cast<PreviewPageModel&>(m_hexModel)
                                                              : static_cast<PreviewPageModel&>(m_textModel);
  PreviewPageModel& to = page == PreviewPage::Hex ? static_cast<PreviewPageModel&>(m_hexModel)
                                                  : static_cast<PreviewPageModel&>(m_textModel);
  // Read before UpdatePage, since the bar still counts lines of the old model and the new range
  // could clamp its value.
  const uint32_t offset = from.LineToOffset(uint32_t(PageBar()->value()));
  const uint32_t line = to.OffsetToLine(offset);
  m_lastPaged = page;
  m_page = page;
  UpdatePage();
  // The cap keeps a huge line number from turning negative as an int. Near the end the bar limits
  // the line further, to the start of the last full page.
  PageBar()->setValue(int(std::min<uint32_t>(line, uint32_t(INT32_MAX))));
}

void PreviewDialog::ShowPage() {
  if (!m_tabs || !m_image || !m_scroll) return;
  ++m_pageShows;
  const int index = std::max(0, m_tabs->currentIndex());
  PreviewPage page;
  // Index 0 means Text or Image depending on the mode, while index 1 is Hex in both.
  if (m_mode == 1) page = index == 0 ? PreviewPage::Text : PreviewPage::Hex;
  else page = index == 0 ? PreviewPage::Image : PreviewPage::Hex;
  m_page = page;
  const bool image = page == PreviewPage::Image;
  m_image->setVisible(image);
  m_strip->setVisible(image);
  m_view->setVisible(!image);
  if (QWidget* scroll = m_scroll->GetWidget()) scroll->setVisible(!image);
  if (image) {
    m_image->raise();
    m_strip->raise();
    m_image->setFocus();
  } else {
    m_view->raise();
    if (QWidget* scroll = m_scroll->GetWidget()) scroll->raise();
    m_view->setFocus();
    // m_lastPaged is not touched by showing the image, so going from Hex to Image and back keeps
    // the Hex position without a conversion.
    if (m_lastPaged != page) SyncTo(page);
  }
  RefreshPage(true);
}

void PreviewDialog::UpdatePage() {
  if (m_page == PreviewPage::Image) return;
  PreviewPageModel& model = Model();
  model.SetViewLines(LinesPerPage());
  const uint32_t perPage = model.GetLinesPerPage();
  const uint32_t count = model.GetLineCount();
  const int max = int(std::min<uint32_t>(count > perPage ? count - perPage : 0, uint32_t(INT32_MAX)));
  QScrollBar* bar = PageBar();
  // A new range can change the bar's value. Unblocked, that would reach OnScrolled and
  // RefreshPage, which calls back into this method.
  const QSignalBlocker block(bar);
  bar->setRange(0, max);
  bar->setPageStep(int(perPage));
  bar->setSingleStep(1);
  bar->setEnabled(max > 0);
}

// Unforced calls are limited to one per kRefreshMs. Were that 100, a scroll 30 ms after the last
// refresh would start the timer for the remaining 70. A timer already running is left alone, so
// steady scrolling cannot keep pushing the refresh back.
void PreviewDialog::RefreshPage(bool force) {
  if (!m_view) return;
  const int64_t now = m_clock();
  if (!force && now - m_lastRefresh < kRefreshMs) {
    // The last position still shows once the throttle's time is up.
    if (!m_pending.isActive()) m_pending.start(int(kRefreshMs - (now - m_lastRefresh)));
    return;
  }
  // This refresh shows the current position, so a waiting one is no longer needed.
  m_pending.stop();
  m_lastRefresh = now;
  ++m_refreshes;
  if (m_page == PreviewPage::Image) {
    m_image->viewport()->update();
    return;
  }
  // Brings the range up to date before the value is read below: after a resize the old position
  // may lie past the new last page.
  UpdatePage();
  PreviewPageModel& model = Model();
  const std::string text = model.GetLineCount() == 0 ? std::string() : model.FormatPage(uint32_t(PageBar()->value()));
  // The page is decoded as UTF-8, so the models have to format their text that way.
  m_view->setPlainText(QString::fromUtf8(text.data(), qsizetype(text.size())));
  m_view->moveCursor(QTextCursor::Start);
}

void PreviewDialog::OnScrolled(int value) {
  if (m_loading || m_page == PreviewPage::Image) return;
  // Reaching either end is drawn at once, so a jump to the start or the end of the file skips the
  // throttle.
  RefreshPage(value == PageBar()->minimum() || value == PageBar()->maximum());
}

// Only moves the bar; the drawing follows from its valueChanged signal. If the value does not
// change, for instance a line up at the top, nothing is redrawn.
void PreviewDialog::OnVScroll(int code, int position) {
  QScrollBar* bar = PageBar();
  if (!bar || m_page == PreviewPage::Image) return;
  // A page that holds every line does not move.
  if (bar->maximum() <= bar->minimum()) return;
  switch (code) {
    case kSbLineUp: bar->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
    case kSbLineDown: bar->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
    case kSbPageUp: bar->triggerAction(QAbstractSlider::SliderPageStepSub); break;
    case kSbPageDown: bar->triggerAction(QAbstractSlider::SliderPageStepAdd); break;
    case kSbThumbTrack: bar->setValue(std::min(position, bar->maximum())); break;
    default: break;  // the position stays
  }
}

void PreviewDialog::OnZoom(bool bestFit) {
  if (!m_image) return;
  FileSelCtrl::CButtonEx* pressed = bestFit ? m_bestFit : m_actualSize;
  FileSelCtrl::CButtonEx* other = bestFit ? m_actualSize : m_bestFit;
  pressed->Enable(false);
  other->Enable(true);
  m_image->SetZoomMode(bestFit ? 1 : 0);
  // The pressed button has just been disabled, so the focus goes to the image, where the arrow
  // keys can scroll it.
  m_image->setFocus();
}

// The callback runs after EndDialog and is read from the dialog together with m_node, so ending
// the dialog must not destroy this object.
void PreviewDialog::OnRecovery() {
  EndDialog(IDOK);
  if (m_recover) m_recover(m_node);
}

// Returns true for the four ids handled here and false for any other, leaving those to the caller.
bool PreviewDialog::OnCommand(WPARAM wParam, LPARAM) {
  switch (wParam) {
    case static_cast<WPARAM>(IDOK):
      OnRecovery();
      return true;
    case static_cast<WPARAM>(IDCANCEL):
      EndDialog(IDCANCEL);
      return true;
    case kPreviewBestFit:
      OnZoom(true);
      return true;
    case kPreviewActualSize:
      OnZoom(false);
      return true;
    default:
      return false;
  }
}

LRESULT PreviewDialog::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kWmTabSelChanged:
      // During LoadContent the message is dropped, because that method calls ShowPage itself once
      // the mode is known.
      if (!m_loading) ShowPage();
      return 0;
    case WM_VSCROLL:
      OnVScroll(LOWORD(wParam), HIWORD(wParam));
      return 0;
    case kWmPreviewWarningClosed:
      OnWarningClosed();
      return 0;
    case WM_SIZE: {
      // The base class handles the new size first, and the children are then placed by it. The
      // refresh follows because the height decides how many lines a page holds; it is unforced, so
      // dragging the border does not reformat on each step.
      const LRESULT result = HomeBaseDialog::WndProc(message, wParam, lParam);
      Layout();
      RefreshPage(false);
      return result;
    }
    default:
      return HomeBaseDialog::WndProc(message, wParam, lParam);
  }
}

namespace {
// One factory for the whole process, created empty on first use, so it can be set even during
// static initialisation. ShowWarning reads it while the dialog opens, so a later change affects
// only dialogs opened afterwards.
PreviewWarningFactory& WarningFactory() {
  static PreviewWarningFactory factory;
  return factory;
}
}  // namespace

void SetPreviewWarningFactory(PreviewWarningFactory factory) { WarningFactory() = std::move(factory); }
const PreviewWarningFactory& GetPreviewWarningFactory() { return WarningFactory(); }

void PreviewDialog::OnMaximizeChanged(bool maximized) {
  QWidget* w = GetWidget();
  if (!w) return;
  const QRect area = AvailableArea(w);
  if (maximized) {
    MoveWindow(GetHwnd(), area.x(), area.y(), area.width(), area.height());
  } else {
    // Restoring centres the window in the available area and does not return it to an earlier
    // position. On an area smaller than the restored size the offset is negative and the window
    // overhangs equally on both sides.
    MoveWindow(GetHwnd(), area.x() + (area.width() - kRestoredWidth) / 2,
               area.y() + (area.height() - kRestoredHeight) / 2, kRestoredWidth, kRestoredHeight);
  }
}

// Returning true consumes the event, so the edit never scrolls or moves its cursor by itself; only
// the bar decides which lines show.
bool PreviewDialog::PageEvent(QObject*, QEvent* event) {
  // The filter sits on the page view and its viewport only. It also hears their last events
  // while the view is being deleted: nothing of the view is touched before the type is known.
  switch (event->type()) {
    case QEvent::KeyPress: {
      QScrollBar* bar = PageBar();
      if (!bar) return false;
      // Keys page the file, not the shown page.
      auto* key = static_cast<QKeyEvent*>(event);
      switch (key->key()) {
        case Qt::Key_Up: bar->triggerAction(QAbstractSlider::SliderSingleStepSub); return true;
        case Qt::Key_Down: bar->triggerAction(QAbstractSlider::SliderSingleStepAdd); return true;
        case Qt::Key_PageUp: bar->triggerAction(QAbstractSlider::SliderPageStepSub); return true;
        case Qt::Key_PageDown: bar->triggerAction(QAbstractSlider::SliderPageStepAdd); return true;
        case Qt::Key_Home: bar->triggerAction(QAbstractSlider::SliderToMinimum); return true;
        case Qt::Key_End: bar->triggerAction(QAbstractSlider::SliderToMaximum); return true;
        default: return true;  // no typing
      }
    }
    case QEvent::Wheel: {
      // A turn goes to the scroll window as a line step, which passes it on to the dialog.
      auto* wheel = static_cast<QWheelEvent*>(event);
      // The size of the turn is not used: a notch of 120 and one of 240 both move one line up.
      const int code = wheel->angleDelta().y() < 1 ? kSbLineDown : kSbLineUp;
      if (m_scroll && m_scroll->GetHwnd()) PostMessage(m_scroll->GetHwnd(), WM_VSCROLL, static_cast<WPARAM>(code), 0);
      return true;
    }
    case QEvent::ContextMenu:
      return true;
    default:
      return false;
  }
}

// Works from the bottom upwards: buttons, then the warning strip if shown, then the tabs in what
// is left, with the page inside the tabs. The lower limits of 0 and 1 keep sizes valid when the
// window is very small.
void PreviewDialog::Layout() {
  QWidget* w = GetWidget();
  if (!w || !m_tabs || !m_recoveryButton || !m_scroll) return;
  // The client area below the caption band, inside the frame.
  QRect r(1, kCaptionHeight, std::max(0, w->width() - 2), std::max(0, w->height() - kCaptionHeight - 1));
  const int tabHeight = std::max(kMinTabHeight, (m_tabs->count() > 0 ? m_tabs->tabRect(0).height() : 0) + 2);
  m_tabs->SetItemSize((r.width() - kScrollColumn - 1) / 4, kTabItemHeight);
  const QSize close = m_closeButton->GetBitmapSize();
  const QSize recovery = m_recoveryButton->GetBitmapSize();
  const int right = r.x() + r.width();
  int bottom = r.y() + r.height();
  m_closeButton->setGeometry(right - close.width() - 10, bottom - close.height() - 10, close.width(), close.height());
  // Takes its own width twice, which leaves a gap of 10 when both pictures are equally wide: with
  // right at 600 and widths of 80, Close spans 510 to 590 and Recovery 420 to 500.
  m_recoveryButton->setGeometry(right - 2 * recovery.width() - 20, bottom - recovery.height() - 10, recovery.width(),
                                recovery.height());
  // Covers the margin of 10 below the button and 5 above it.
  bottom -= recovery.height() + 15;
  // The warning strip lies between the pages and the buttons.
  bottom -= m_warningShown ? kPreviewWarningHeight : 4;
  QRect tabs(r.x() + 4, r.y() + 2, std::max(1, r.width() - 8), std::max(1, bottom - (r.y() + 2)));
  m_tabs->setGeometry(tabs);
  if (m_warningShown) {
    MoveWindow(m_warning->StripHwnd(), tabs.left(), tabs.top() + tabs.height(), tabs.width(), kPreviewWarningHeight);
    LayoutWarning();
  }
  QRect page = tabs.adjusted(1, tabHeight + 1, -1, -1);
  if (page.height() < 1) page.setHeight(1);
  if (page.width() < 1) page.setWidth(1);
  const int stripHeight = m_actualSize->height() + 2;
  // QRect::bottom() is the last row inside, hence the + 1. For a page at 60 with height 400 and a
  // strip of 26, the strip starts at 434. The image ends on that same row, and ShowPage raises the
  // strip above it.
  m_strip->setGeometry(page.left(), page.bottom() - stripHeight + 1, page.width(), stripHeight);
  m_image->setGeometry(page.left(), page.top(), page.width(), std::max(1, page.height() - stripHeight + 1));
  const int bw = m_actualSize->width();
  // Centres the pair as one block: a page 500 wide with buttons of 24 puts them at 226 and 250.
  const int x = (page.width() - 2 * bw) / 2;
  m_bestFit->move(x, 2);
  m_actualSize->move(x + bw, 2);
  m_view->setGeometry(page.left(), page.top(), std::max(1, page.width() - kScrollColumn), page.height());
  // Stands directly right of the page view and stops kScrollColumn short of the bottom, leaving
  // the corner beside the horizontal bar free.
  MoveWindow(m_scroll->GetHwnd(), page.right() - kScrollColumn + 1, page.top(), kScrollColumn,
             std::max(1, page.height() - kScrollColumn));
}

}  // namespace nvk::file_browser
