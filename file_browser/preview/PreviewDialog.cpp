#include "file_browser/preview/PreviewDialog.h"

#include <QElapsedTimer>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QWheelEvent>

#include <algorithm>

#include "file_browser/readers/PreviewRoute.h"

namespace nvk::file_browser {

namespace {

constexpr int kScrollColumn = 17;
constexpr int kTabHeight = 28;
constexpr int kButtonWidth = 90;
constexpr int kButtonHeight = 26;
constexpr int kStripHeight = 30;

int64_t SteadyMs() {
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return timer.elapsed();
}

std::string LowerExtension(const std::string& name) {
  std::string ext = UpperExtension(name);
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace

PreviewDialog::PreviewDialog(CFileNode* node, const PreviewDialogTexts& texts, QWidget* parent)
    : QDialog(parent),
      m_node(node),
      m_texts(texts),
      m_tabs(new QTabBar(this)),
      m_view(new QPlainTextEdit(this)),
      m_bar(new QScrollBar(Qt::Vertical, this)),
      m_image(new ImageView(texts.notSupport, this)),
      m_strip(new QWidget(this)),
      m_bestFit(new QPushButton(QString::fromStdString(texts.bestFit), m_strip)),
      m_actualSize(new QPushButton(QString::fromStdString(texts.actualSize), m_strip)),
      m_recoveryButton(new QPushButton(QString::fromStdString(texts.recovery), this)),
      m_closeButton(new QPushButton(QString::fromStdString(texts.close), this)),
      m_clock(SteadyMs) {
  setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint);
  setSizeGripEnabled(true);
  m_view->setReadOnly(true);
  m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_view->setContextMenuPolicy(Qt::NoContextMenu);
  m_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  m_view->setTabStopDistance(QFontMetricsF(m_view->font()).horizontalAdvance(QStringLiteral("000")));
  m_view->installEventFilter(this);
  m_view->viewport()->installEventFilter(this);
  m_tabs->setExpanding(false);
  m_bestFit->setEnabled(false);  // the image opens in best-fit mode
  m_bestFit->setToolTip(QString::fromStdString(texts.bestFit));
  m_actualSize->setToolTip(QString::fromStdString(texts.actualSize));
  m_recoveryButton->setAutoDefault(false);
  m_closeButton->setAutoDefault(false);
  m_pending.setSingleShot(true);
  QObject::connect(&m_pending, &QTimer::timeout, this, [this] { RefreshPage(true); });
  QObject::connect(m_bar, &QScrollBar::valueChanged, this, [this](int v) { OnScrolled(v); });
  QObject::connect(m_tabs, &QTabBar::currentChanged, this, [this](int) {
    if (!m_loading) ShowPage();
  });
  QObject::connect(m_bestFit, &QPushButton::clicked, this, [this] {
    m_bestFit->setEnabled(false);
    m_actualSize->setEnabled(true);
    m_image->SetZoomMode(1);
    m_image->setFocus();
  });
  QObject::connect(m_actualSize, &QPushButton::clicked, this, [this] {
    m_actualSize->setEnabled(false);
    m_bestFit->setEnabled(true);
    m_image->SetZoomMode(0);
    m_image->setFocus();
  });
  QObject::connect(m_recoveryButton, &QPushButton::clicked, this, [this] { OnRecovery(); });
  QObject::connect(m_closeButton, &QPushButton::clicked, this, [this] { reject(); });
  resize(kRestoredWidth, kRestoredHeight);
}

void PreviewDialog::SetFile(const std::string& path, const std::string& displayName) {
  m_path = path;
  m_name = displayName;
  // The display name followed directly by the FilePreview text.
  setWindowTitle(QString::fromStdString(displayName + m_texts.filePreview));
}

void PreviewDialog::SetKind(int kind) {
  m_kind = kind;
  m_loading = true;
  m_textModel.Open(m_path);
  m_hexModel.Open(m_path);
  const bool loaded = m_image->Load(m_path, LowerExtension(m_name));
  while (m_tabs->count() > 0) m_tabs->removeTab(0);
  if (loaded || kind == 0) {
    m_mode = 0;
    m_tabs->addTab(QString::fromStdString(m_texts.image));
    m_tabs->addTab(QString::fromStdString(m_texts.hex));
  } else {
    m_mode = 1;
    m_tabs->addTab(QString::fromStdString(m_texts.text));
    m_tabs->addTab(QString::fromStdString(m_texts.hex));
  }
  m_tabs->setCurrentIndex(0);
  m_lastPaged = PreviewPage::Text;
  m_loading = false;
  Layout();
  m_bar->setValue(0);
  ShowPage();
  m_lastRefresh = -1000000;
}

std::vector<std::string> PreviewDialog::TabTexts() const {
  std::vector<std::string> out;
  for (int i = 0; i < m_tabs->count(); ++i) out.push_back(m_tabs->tabText(i).toStdString());
  return out;
}

void PreviewDialog::SelectTab(int index) { m_tabs->setCurrentIndex(index); }

PreviewPageModel& PreviewDialog::Model() {
  if (m_page == PreviewPage::Hex) return m_hexModel;
  return m_textModel;
}

uint32_t PreviewDialog::LinesPerPage() const {
  // The line spacing, not the ascent: a page holds exactly the lines that show.
  const int spacing = std::max(1, QFontMetrics(m_view->font()).lineSpacing());
  // From the view's own geometry: its viewport is laid out only when it shows.
  const int height = m_view->contentsRect().height() - m_view->horizontalScrollBar()->sizeHint().height() -
                     2 * int(m_view->document()->documentMargin());
  return uint32_t(std::max(1, height / spacing));
}

void PreviewDialog::SyncTo(PreviewPage page) {
  PreviewPageModel& from = m_lastPaged == PreviewPage::Hex ? static_cast<PreviewPageModel&>(m_hexModel)
                                                              : static_cast<PreviewPageModel&>(m_textModel);
  PreviewPageModel& to = page == PreviewPage::Hex ? static_cast<PreviewPageModel&>(m_hexModel)
                                                  : static_cast<PreviewPageModel&>(m_textModel);
  const uint32_t offset = from.LineToOffset(uint32_t(m_bar->value()));
  const uint32_t line = to.OffsetToLine(offset);
  m_lastPaged = page;
  m_page = page;
  UpdatePage();
  m_bar->setValue(int(std::min<uint32_t>(line, uint32_t(INT32_MAX))));
}

void PreviewDialog::ShowPage() {
  const int index = std::max(0, m_tabs->currentIndex());
  PreviewPage page;
  if (m_mode == 1) page = index == 0 ? PreviewPage::Text : PreviewPage::Hex;
  else page = index == 0 ? PreviewPage::Image : PreviewPage::Hex;
  m_page = page;
  const bool image = page == PreviewPage::Image;
  m_image->setVisible(image);
  m_strip->setVisible(image);
  m_view->setVisible(!image);
  m_bar->setVisible(!image);
  if (image) {
    m_image->setFocus();
  } else {
    m_view->setFocus();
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
  const QSignalBlocker block(m_bar);
  m_bar->setRange(0, max);
  m_bar->setPageStep(int(perPage));
  m_bar->setSingleStep(1);
  m_bar->setEnabled(max > 0);
}

void PreviewDialog::RefreshPage(bool force) {
  const int64_t now = m_clock();
  if (!force && now - m_lastRefresh < kRefreshMs) {
    // The last position still shows once the throttle's time is up.
    if (!m_pending.isActive()) m_pending.start(int(kRefreshMs - (now - m_lastRefresh)));
    return;
  }
  m_pending.stop();
  m_lastRefresh = now;
  ++m_refreshes;
  if (m_page == PreviewPage::Image) {
    m_image->viewport()->update();
    return;
  }
  UpdatePage();
  PreviewPageModel& model = Model();
  const std::string text = model.GetLineCount() == 0 ? std::string() : model.FormatPage(uint32_t(m_bar->value()));
  m_view->setPlainText(QString::fromUtf8(text.data(), qsizetype(text.size())));
  m_view->moveCursor(QTextCursor::Start);
}

void PreviewDialog::OnScrolled(int value) {
  if (m_loading || m_page == PreviewPage::Image) return;
  RefreshPage(value == m_bar->minimum() || value == m_bar->maximum());
}

void PreviewDialog::OnRecovery() {
  accept();
  if (m_recover) m_recover(m_node);
}

bool PreviewDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_view || watched == m_view->viewport()) {
    switch (event->type()) {
      case QEvent::KeyPress: {
        // Keys page the file, not the shown page.
        auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
          case Qt::Key_Up: m_bar->triggerAction(QAbstractSlider::SliderSingleStepSub); return true;
          case Qt::Key_Down: m_bar->triggerAction(QAbstractSlider::SliderSingleStepAdd); return true;
          case Qt::Key_PageUp: m_bar->triggerAction(QAbstractSlider::SliderPageStepSub); return true;
          case Qt::Key_PageDown: m_bar->triggerAction(QAbstractSlider::SliderPageStepAdd); return true;
          case Qt::Key_Home: m_bar->triggerAction(QAbstractSlider::SliderToMinimum); return true;
          case Qt::Key_End: m_bar->triggerAction(QAbstractSlider::SliderToMaximum); return true;
          case Qt::Key_Escape: return false;
          default: return true;  // no typing
        }
      }
      case QEvent::Wheel: {
        auto* wheel = static_cast<QWheelEvent*>(event);
        m_bar->triggerAction(wheel->angleDelta().y() < 1 ? QAbstractSlider::SliderSingleStepAdd
                                                        : QAbstractSlider::SliderSingleStepSub);
        return true;
      }
      case QEvent::ContextMenu:
        return true;
      default:
        break;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void PreviewDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  Layout();
  RefreshPage(false);
}

void PreviewDialog::Layout() {
  QRect r = rect();
  m_closeButton->setGeometry(r.right() - kButtonWidth - 10, r.bottom() - kButtonHeight - 10, kButtonWidth, kButtonHeight);
  m_recoveryButton->setGeometry(r.right() - 2 * kButtonWidth - 20, r.bottom() - kButtonHeight - 10, kButtonWidth,
                                kButtonHeight);
  r.setBottom(r.bottom() - kButtonHeight - 15 - 4);
  r.adjust(4, 2, -4, 0);
  m_tabs->setGeometry(r.left(), r.top(), r.width(), kTabHeight);
  QRect page = r.adjusted(1, kTabHeight + 1, -1, -1);
  if (page.height() < 1) page.setHeight(1);
  m_strip->setGeometry(page.left(), page.bottom() - kStripHeight + 1, page.width(), kStripHeight);
  m_image->setGeometry(page.left(), page.top(), page.width(), std::max(1, page.height() - kStripHeight + 1));
  const int bw = kButtonWidth;
  const int x = (page.width() - 2 * bw) / 2;
  m_bestFit->setGeometry(x, 2, bw, kStripHeight - 4);
  m_actualSize->setGeometry(x + bw, 2, bw, kStripHeight - 4);
  m_view->setGeometry(page.left(), page.top(), std::max(1, page.width() - kScrollColumn), page.height());
  m_bar->setGeometry(page.right() - kScrollColumn + 1, page.top(), kScrollColumn, std::max(1, page.height() - kScrollColumn));
}

}  // namespace nvk::file_browser
