/*
 * Builds the browser's window from a left pane, a right pane and a bottom line, and gives panes
 * their splitter dragging and delayed repaints. Mouse events go to CSplitterDrag, whose effects
 * ApplyDrag turns into cursor and rubber band; the panes move on release, through the virtual
 * Layout. The container hands its size and layout values to geo and places the widgets by the
 * rectangles geo works out. Wake and OnUiThread carry calls from other threads to the window's
 * thread. Layout values and pictures must be loaded before the panes are built, and Create must
 * come before MoveWindow.
 */
#include "file_browser/views/FileSelCtrlContainer.h"

#include <QApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QThread>

#include <thread>

#include "file_browser/FileSelCtrlConfig.h"
#include "file_browser/LayoutValues.h"
#include "file_browser/views/BrowserPictures.h"
#include "file_browser/views/ShellIconSource.h"
#include "file_browser/views/ViewColors.h"
#include "file_browser/views/WndLeftView.h"
#include "file_browser/views/WndRightView.h"

namespace FileSelCtrl {

// ---------------------------------------------------------------------------------------------
// Pane base

CWndBaseContainer::CWndBaseContainer(unsigned flags, QWidget* parent)
    : QWidget(parent), styleFlags(flags), drag([this](int c) { return ClampSplitter(c); }) {
  // Without tracking, Qt reports moves only while a button is down, so the sizing cursor could not
  // appear on a mere hover over the bar.
  setMouseTracking((flags & (kHorizontalBar | kVerticalBar | kTrackLeave)) != 0);
  repaintTimer.setSingleShot(true);
  repaintTimer.setInterval(100);
  QObject::connect(&repaintTimer, &QTimer::timeout, this, [this] { RepaintNow(); });
}

void CWndBaseContainer::RepaintNow() {
  // children() gives direct children only; deeper widgets are not asked to update here.
  for (QObject* o : children())
    if (auto* w = qobject_cast<QWidget*>(o)) w->update();
  update();
  if (onRepaint) onRepaint();
}

// Starting a running timer begins its interval again, so requests at 0, 60 and 120 ms end in one
// repaint at about 220 ms.
void CWndBaseContainer::RequestRepaint() { repaintTimer.start(); }

// Carries out what a drag step asks for. cursorSet remembers whether this pane has set a cursor,
// so set and unset happen once per change, and the sizing cursor stays while a drag runs even if
// the mouse is off the bar.
void CWndBaseContainer::ApplyDrag(const CSplitterDrag::Effects& e) {
  const bool vertical = (styleFlags & kVerticalBar) != 0;
  if (e.sizingCursor && !cursorSet) {
    setCursor(vertical ? Qt::SizeHorCursor : Qt::SizeVerCursor);
    cursorSet = true;
  } else if (!e.sizingCursor && cursorSet && !drag.Dragging()) {
    unsetCursor();
    cursorSet = false;
  }
  if (e.bandMoved) {
    // The bar's place while dragging: the client less one pixel on every side, one bar wide.
    if (!band) band = std::make_unique<QRubberBand>(QRubberBand::Rectangle, this);
    // At least one pixel, so the band can be seen even with a splitter width of 0. In an 800 x 600
    // pane with width 4 and position 200, a vertical bar's band is x 200, y 1, 4 wide and 598
    // high.
    const int s = std::max(1, GetLayoutValues().splitterWidth);
    const int pos = drag.Position();
    const QRect inner = rect().adjusted(1, 1, -1, -1);
    band->setGeometry(vertical ? QRect(pos, inner.top(), s, inner.height())
                               : QRect(inner.left(), pos, inner.width(), s));
    band->show();
    band->raise();
  }
  if (e.bandHidden && band) band->hide();
}

void CWndBaseContainer::mouseMoveEvent(QMouseEvent* e) {
  if ((styleFlags & (kHorizontalBar | kVerticalBar)) == 0) return QWidget::mouseMoveEvent(e);
  ApplyDrag(drag.MouseMove(Coord(e->position().toPoint())));
}

void CWndBaseContainer::mousePressEvent(QMouseEvent* e) {
  if ((styleFlags & (kHorizontalBar | kVerticalBar)) == 0 || e->button() != Qt::LeftButton)
    return QWidget::mousePressEvent(e);
  ApplyDrag(drag.ButtonDown(Coord(e->position().toPoint())));
}

void CWndBaseContainer::mouseReleaseEvent(QMouseEvent* e) {
  if ((styleFlags & (kHorizontalBar | kVerticalBar)) == 0 || e->button() != Qt::LeftButton)
    return QWidget::mouseReleaseEvent(e);
  // ButtonUp ends the drag first; ApplyDrag then finds Dragging() false and may give the cursor
  // back. The panes are laid out once, here, and not on every move.
  const CSplitterDrag::Effects fx = drag.ButtonUp();
  ApplyDrag(fx);
  if (fx.layout) {
    Layout(true, drag.Position());
    update();
  }
}

void CWndBaseContainer::leaveEvent(QEvent* e) {
  // During a drag the mouse may leave the pane, so the cursor is kept until the button goes up.
  if (cursorSet && !drag.Dragging()) {
    unsetCursor();
    cursorSet = false;
  }
  if (styleFlags & kTrackLeave) MouseLeave();
  QWidget::leaveEvent(e);
}

// Layout is virtual, so each resize reaches the derived pane's own arrangement; false marks it as
// not coming from the user.
void CWndBaseContainer::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  Layout(false, 0);
}

// ---------------------------------------------------------------------------------------------
// Container

namespace {

// The tree pane as the container reaches it.
class CLeftPaneOfTrees : public ILeftPane {
 public:
  // Owned by the container through ownLeft. The view gets the container passed in and is not
  // deleted by this adapter.
  CLeftPaneOfTrees(CFileSelCtrlContainer* box, CFileVirtualNodeManager* model) : view(new CWndLeftView(box)) {
    view->Create(model);
    view->onSearchMode = [box](bool on) { box->SetSearchMode(on); };
    // The sink is asked for at the moment of closing, since it may be absent or have changed since
    // the pane was built.
    view->onSearchClosed = [] {
      if (IFileSelCtrlSink* sink = CFileSelCtrl::GetInstance()->GetSink()) sink->OnSearchClosed();
    };
  }
  QWidget* Widget() override { return view; }
  // The element is not used: the tree pane reads the layout values that are already loaded.
  void LoadLayout(const TiXmlElement*) override { view->LoadLayout(); }
  void ReloadText() override { view->ReloadText(); }
  void SetReady(bool ready) override { view->SetReady(ready); }
  bool OpenSearchTab() override { return view->ShowSearchTab(CWndLeftView::kTabSearch); }
  bool CloseSearchTab() override { return view->CloseTab(CWndLeftView::kTabSearch); }
  void SetSearchModeMark(bool on) override { view->SetInSearchMode(on); }
  bool SearchTabShown() const override {
    for (const auto& tab : view->TabStrip()->State().Tabs())
      if (tab.id == CWndLeftView::kTabSearch) return true;
    return false;
  }
  CWndLeftView* view;
};

// The trees draw from the container's pictures: the group strips, the extension and folder icons
// of the shell source, and the check-state strip.
void InstallTreePictures() {
  SetTreeIconSource([](int kind, int image, CBindingNode*) -> QIcon {
    const BrowserPictures& bp = GetBrowserPictures();
    auto from = [](const std::vector<QImage>& strip, int i) {
      return i >= 0 && static_cast<size_t>(i) < strip.size() ? QIcon(QPixmap::fromImage(strip[static_cast<size_t>(i)])) : QIcon();
    };
    QImage shell;
    if (kind == kTreeTypes) {
      // Type images count through two sources: numbers below kTypeStripImages pick from the group
      // strip, the rest are shell icons counted from 0 again. Image kTypeStripImages + 2 is
      // therefore shell icon 2.
      if (image < kTypeStripImages) return from(bp.typeGroups16, image);
      shell = ShellIconImage(image - kTypeStripImages, 16);
    } else if (kind == kTreeDates) {
      return from(bp.dateGroups16, image);
    } else {
      shell = ShellIconImage(image, 16);
    }
    return shell.isNull() ? QIcon() : QIcon(QPixmap::fromImage(shell));
  });
  const std::vector<QImage>& checks = GetBrowserPictures().checkStates;
  // With no check pictures the trees keep whatever strip they had; going on would read checks[0]
  // of an empty vector.
  if (checks.empty()) return;
  QImage strip(checks[0].width() * static_cast<int>(checks.size()), checks[0].height(), QImage::Format_ARGB32);
  // A new QImage has undefined pixels, so it is cleared before drawing. Three pictures 16 wide
  // give a strip of 48, with the third at x 32; the first picture sets the cell size for all.
  strip.fill(Qt::transparent);
  QPainter p(&strip);
  for (size_t i = 0; i < checks.size(); ++i) p.drawImage(static_cast<int>(i) * checks[0].width(), 0, checks[i]);
  // The painter must let go of the image before the strip is passed on.
  p.end();
  SetTreeCheckStrip(strip);
}

}  // namespace

CFileSelCtrlContainer::CFileSelCtrlContainer(QWidget* parent) : CWndBaseContainer(kVerticalBar, parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Runs while left and right are still null, which LoadLayout allows for; the panes built below
  // then find the values in place. InstallTreePictures likewise needs the pictures loaded first,
  // because it reads the check states at once.
  LoadLayoutFile();
  LoadBrowserPictures(CFileSelCtrlConfig::GetInstance()->GetLanguageFolder());
  InstallBrowserIcons();
  InstallTreePictures();
  CFileVirtualNodeManager* model = CFileVirtualNodeManager::GetInstance();
  if (model->GetTypeRoot() == nullptr)
    model->CreateRoots(CFileSelCtrlConfig::GetInstance()->GetTypeFilePath());
  // Names the constructing thread as the user-interface thread, so the container must be created
  // there.
  model->SetUiThread(std::this_thread::get_id());
  model->SetWake(this);
  ownLeft = std::make_unique<CLeftPaneOfTrees>(this, model);
  left = ownLeft.get();
  right = new CWndRightView(this);
  bottom = new CWndBaseContainer(0, this);
  bottom->setAutoFillBackground(true);
  QPalette pal = bottom->palette();
  pal.setColor(QPalette::Window, ColorOf(GetLayoutValues().splitterColor));
  bottom->setPalette(pal);
}

// The model is a process-wide instance that can outlive this window, so its wake target is taken
// back before the window goes.
CFileSelCtrlContainer::~CFileSelCtrlContainer() {
  CFileVirtualNodeManager* model = CFileVirtualNodeManager::GetInstance();
  model->SetWake(nullptr);
}

QWidget* CFileSelCtrlContainer::LeftWidget() { return left->Widget(); }

// Null when the left pane is some other ILeftPane than the tree adapter.
CWndLeftView* CFileSelCtrlContainer::TreePane() {
  auto* trees = dynamic_cast<CLeftPaneOfTrees*>(left);
  return trees != nullptr ? trees->view : nullptr;
}

void CFileSelCtrlContainer::LoadLayoutFile() {
  // A missing or broken file keeps the values as they are (the panes still read them).
  FileSelCtrl::LoadLayoutFile(CFileSelCtrlConfig::GetInstance()->GetLayoutFilePath());
  LoadLayout(nullptr);
}

void CFileSelCtrlContainer::LoadLayout(const TiXmlElement* root) {
  if (left != nullptr) left->LoadLayout(root);
  if (right != nullptr) right->LoadLayout(root);
}

void CFileSelCtrlContainer::ReloadLayout() {
  LoadLayoutFile();
  ApplyLayout();
}

// Texts and group names come before Layout, and Layout(false, 0) places the panes again with the
// new measures.
void CFileSelCtrlContainer::ApplyLayout() {
  LoadLayout(nullptr);
  CFileVirtualNodeManager::GetInstance()->RelabelGroups();
  left->ReloadText();
  right->ReloadText();
  Layout(false, 0);
  update();
}

// On the window's own thread fn has finished when this returns; from another thread the caller
// goes on before fn has run and must not count on its effect.
void CFileSelCtrlContainer::OnUiThread(std::function<void()> fn) {
  if (QThread::currentThread() == thread()) {
    fn();
    return;
  }
  // The queued call checks that the window still exists, which is why fn may capture a plain this.
  QPointer<CFileSelCtrlContainer> self(this);
  QMetaObject::invokeMethod(this, [self, fn = std::move(fn)] { if (self) fn(); }, Qt::QueuedConnection);
}

void CFileSelCtrlContainer::SetReady(bool ready) {
  OnUiThread([this, ready] {
    left->SetReady(ready);
    right->SetReady(ready);
  });
}

void CFileSelCtrlContainer::EnableWindow(bool enable) {
  OnUiThread([this, enable] { setEnabled(enable); });
}

void CFileSelCtrlContainer::OnRootRemoved() {
  OnUiThread([this] { right->ClearPreview(); });
}

void CFileSelCtrlContainer::ResetPanes() {
  // The search tab lists the results that go now: a new scan or going home closes it.
  OnUiThread([this] {
    if (left->SearchTabShown()) CloseSearchTab();
    right->Clear();
  });
}

bool CFileSelCtrlContainer::OpenSearchTab() { return left->OpenSearchTab(); }
bool CFileSelCtrlContainer::CloseSearchTab() { return left->CloseSearchTab(); }

void CFileSelCtrlContainer::Place(QWidget* w, const ViewRect& r) { w->setGeometry(r.left, r.top, r.Width(), r.Height()); }

void CFileSelCtrlContainer::SetSearchMode(bool on) {
  geo.SetClient(width(), height());
  // No change of mode means nothing to move. Switching on places both panes here, the left one
  // raised over the right where they overlap; switching off goes through the normal Layout.
  if (!geo.SetSearchMode(on)) return;
  if (on) {
    left->SetSearchModeMark(true);
    Place(right, geo.rightRect);
    Place(left->Widget(), geo.leftRect);
    // The tabs stay over the command strip.
    left->Widget()->raise();
  } else {
    left->SetSearchModeMark(false);
    Layout(false, 0);
  }
}

void CFileSelCtrlContainer::EnsureRightPaneWidth() {
  const LayoutValues& lv = GetLayoutValues();
  // With a width of 1000, a left pane of 700 and a bar of 4, the right pane has 296, under 330.
  // The bar is asked to go to 1000 - 330 - 4 - 1 = 665, which would leave 331.
  if (width() - geo.LeftWidth() - lv.splitterWidth < 330) Layout(true, width() - 330 - lv.splitterWidth - 1);
}

// The drag asks here for every limit, so geo gets the present bar width, preview width and client
// size first. A preview that is hidden or has no width hook counts as 0.
int CFileSelCtrlContainer::ClampSplitter(int position) {
  geo.splitterWidth = GetLayoutValues().splitterWidth;
  geo.previewWidth = right != nullptr && right->PreviewPaneShown() && right->previewPaneWidthHook ? right->previewPaneWidthHook() : 0;
  geo.SetClient(width(), height());
  return geo.ClampSplitter(position);
}

void CFileSelCtrlContainer::Layout(bool byUser, int position) {
  // Resize events can arrive while the constructor is still building the panes; until both exist
  // there is nothing to place.
  if (right == nullptr || bottom == nullptr) return;
  const LayoutValues& lv = GetLayoutValues();
  geo.splitterWidth = lv.splitterWidth;
  geo.stripHeight = lv.commandHeight;
  geo.previewWidth = right->PreviewPaneShown() && right->previewPaneWidthHook ? right->previewPaneWidthHook() : 0;
  geo.SetClient(width(), height());
  if (!geo.Layout(byUser, position)) return;
  splitter = geo.LeftWidth();
  if (geo.InSearchMode()) {
    Place(right, geo.rightRect);
  } else {
    Place(left->Widget(), geo.leftRect);
    Place(right, geo.rightRect);
  }
  Place(bottom, geo.bottomRect);
}

// Works once; a second call returns false and changes nothing.
bool CFileSelCtrlContainer::Create() {
  if (created) return false;
  created = true;
  show();
  Layout(false, 0);
  return true;
}

void CFileSelCtrlContainer::MoveWindow(int x, int y, int w, int h) {
  if (!created) return;
  setGeometry(x, y, w, h);
  // update() covers the container itself, while the delayed request also reaches the child panes
  // once a run of moves has settled.
  update();
  RequestRepaint();
}

// Always queued, even on the window's own thread, so the repaint happens after the caller has
// returned.
void CFileSelCtrlContainer::Refresh() {
  QPointer<CFileSelCtrlContainer> self(this);
  QMetaObject::invokeMethod(this, [self] { if (self) self->RepaintNow(); }, Qt::QueuedConnection);
}

bool CFileSelCtrlContainer::CloseSearchResults() { return CloseSearchTab(); }

void CFileSelCtrlContainer::Wake() {
  // One post at a time: wake-ups that come while one waits are served by its drain.
  if (wakePending.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the drain: an event added during it can then post a new wake-up. Cleared
        // afterwards, a wake-up arriving just before the clearing would be swallowed and its event
        // left waiting.
        wakePending.store(false);
        CFileVirtualNodeManager::GetInstance()->DrainEvents();
      },
      Qt::QueuedConnection);
}

// The widget is marked opaque, so Qt erases nothing beforehand and the first fill has to cover the
// whole rectangle. The command strip's gradient then goes over the top, with a border on its top,
// right and bottom sides.
void CFileSelCtrlContainer::paintEvent(QPaintEvent*) {
  const LayoutValues& lv = GetLayoutValues();
  QPainter p(this);
  // The class background is the splitter colour; it shows on the bar.
  p.fillRect(rect(), ColorOf(lv.splitterColor));
  const int band = std::max(0, lv.commandHeight);
  if (band <= 0) return;
  QLinearGradient g(0, 0, 0, band);
  g.setColorAt(0, ColorOf(lv.commandColorTop));
  g.setColorAt(1, ColorOf(lv.commandColorBottom));
  p.fillRect(QRect(0, 0, width(), band), g);
  p.setPen(ColorOf(lv.tab.itemBorder));
  p.drawLine(0, 0, width() - 1, 0);
  p.drawLine(width() - 1, 0, width() - 1, band - 1);
  p.drawLine(width() - 1, band - 1, 0, band - 1);
}

// ---------------------------------------------------------------------------------------------

CSimpleWaitCursor::CSimpleWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
// Qt keeps override cursors on a stack, so nested guards each remove one entry.
CSimpleWaitCursor::~CSimpleWaitCursor() { QApplication::restoreOverrideCursor(); }

// The window is remembered because another may be active by the time the guard ends. With no
// active window the guard does nothing.
CUIWaitProc::CUIWaitProc() : main(QApplication::activeWindow()) {
  if (main != nullptr) main->setEnabled(false);
}
CUIWaitProc::~CUIWaitProc() {
  if (main != nullptr) main->setEnabled(true);
}

}  // namespace FileSelCtrl
