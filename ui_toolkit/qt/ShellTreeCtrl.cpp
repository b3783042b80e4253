/*
 * Shows folders in a tree that is filled level by level: PopulateTree makes the root and expands
 * it, and the first expansion of an item lists what lies below it. Each item carries a numeric
 * token as its data, and m_nodes maps that token to the node describing it, so an answer that
 * comes late finds its item or is dropped. Local folders are listed, measured and resolved at
 * once; network ones go through RunNetworkQuery, and their answers come back through m_answers and
 * a posted message to TakeNetworkAnswers. PopulateTree has to run first, since it takes the mount
 * list and makes the answer box that expansions and selections rely on.
 */
#include "ui_toolkit/qt/ShellTreeCtrl.h"

#include <QFontMetrics>
#include <QTreeWidget>

#include <cstring>

#include "platform/Log.h"
#include "platform/gui/ShellInfo.h"
#include "ui_toolkit/UiResManager.h"

using nvk::ui::NetworkAnswers;
using nvk::ui::ShellItem;
using nvk::ui::ShellItemKind;
using nvk::gui::NMTREEVIEW;
using nvk::gui::TVE_EXPAND;
using nvk::gui::TVI_ROOT;

namespace {

// Posted by a network worker when an answer waits in the box.
constexpr UINT kWmNetworkAnswer = 0x8000 + 0x135;

// Keeps the wait cursor up for the length of a scope, early returns included. The destructor sets
// the arrow, not the cursor found before.
class WaitCursor {
 public:
  WaitCursor() { ::SetCursor(::LoadStdCursor(StdCursor::Wait)); }
  ~WaitCursor() { ::SetCursor(::LoadStdCursor(StdCursor::Arrow)); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// Copies at most sizeof(unsigned) bytes out of an object for a %x trace. A member function pointer
// cannot be cast to an integer, so its bytes are copied instead.
unsigned LowBitsOf(const void* bytes, size_t size) {
  unsigned v = 0;
  std::memcpy(&v, bytes, std::min(sizeof v, size));
  return v;
}

}  // namespace

CShellTreeCtrl::CShellTreeCtrl() : CShellTreeCtrl(nvk::ui::SystemShellFolderSeams()) {}

CShellTreeCtrl::CShellTreeCtrl(nvk::ui::ShellFolderSeams seams) : m_seams(std::move(seams)) {
  // Without a desktop user the lister is wrapped so that names starting with a dot are dropped
  // from every listing. The result code passes through unchanged.
  if (m_seams.withoutDesktopUser && m_seams.lister) {
    // The capture copies the old lister before the assignment replaces it, so the wrapper calls
    // the original and not itself.
    m_seams.lister = [list = m_seams.lister](const std::string& folder, bool includeFiles,
                                             const std::vector<std::string>& networkMounts,
                                             std::vector<nvk::ui::RawDirEntry>* out) {
      const int rc = list(folder, includeFiles, networkMounts, out);
      std::erase_if(*out, [](const nvk::ui::RawDirEntry& e) { return !e.name.empty() && e.name[0] == '.'; });
      return rc;
    };
  }
}

// Works down from the deepest known folder. For "/srv/data" with only "/" made so far, the first
// round opens "/", the next "/srv", and the third finds "/srv/data" and returns it. The path must
// be absolute and without a trailing slash: "/srv/" gets no further than "/srv" and gives null.
HTREEITEM CShellTreeCtrl::ExpandToPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return nullptr;
  // True when the folder is the path itself or one of its ancestors. The check for a slash after
  // the prefix keeps "/srv/da" from holding "/srv/data".
  auto holds = [&path](const std::string& folder) {
    return folder == "/" || path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                                               path[folder.size()] == '/');
  };
  HTREEITEM reached = nullptr;
  size_t reachedLength = 0;
  // Each round opens the deepest folder made so far that holds the path, listing its children;
  // the path's depth bounds the rounds.
  for (size_t round = 0; round <= path.size(); ++round) {
    HTREEITEM best = nullptr;
    size_t bestLength = 0;
    for (const auto& [token, node] : m_nodes) {
      const std::string& p = node->item.path;
      // Network folders are passed over because their children arrive by a later message, not
      // within this loop.
      if (p.empty() || node->item.kind == ShellItemKind::kFile || node->item.network || !holds(p)) continue;
      // The comparison is strict and the map runs in token order, so of two items with the same
      // path the one made first is opened.
      if (best == nullptr || p.size() > bestLength) {
        best = node->handle;
        bestLength = p.size();
      }
    }
    if (best == nullptr) return nullptr;
    if (bestLength == path.size() || (bestLength == 1 && path == "/")) return best;
    if (reached == best || (reached != nullptr && bestLength <= reachedLength)) return nullptr;  // no deeper folder listed
    reached = best;
    reachedLength = bestLength;
    // The loop relies on the expanding notification running inside this call, so that FillChildren
    // has added the new nodes before the next round searches them.
    Expand(best, TVE_EXPAND);
  }
  return nullptr;
}

CShellTreeCtrl::~CShellTreeCtrl() {
  // Workers still out there find the box closed and drop what they bring.
  if (m_answers) m_answers->Close();
}

void CShellTreeCtrl::EnsureAnswerBox() {
  // Made once the window has its handle; handles are never reused, so a post to a tree that is
  // gone is dropped.
  if (m_answers || GetHwnd() == nullptr) return;
  // The callback holds the handle by value and not this, because it may still be called by a
  // worker after the tree object is gone.
  const HWND self = GetHwnd();
  m_answers = std::make_shared<NetworkAnswers>([self] { ::PostMessage(self, kWmNetworkAnswer, 0, 0); });
}

// Handles the private answer message itself and passes the rest on. On WM_DESTROY the box is
// closed before the base class sees the message, so workers stop posting to a window that is going
// away.
LRESULT CShellTreeCtrl::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kWmNetworkAnswer) {
    TakeNetworkAnswers();
    return 0;
  }
  if (message == WM_DESTROY && m_answers) m_answers->Close();
  return TreeCtrl::WndProc(message, wParam, lParam);
}

bool CShellTreeCtrl::OnReflectedNotify(UINT code, NMHDR* header, LRESULT* result) {
  switch (code) {
    case TVN_ITEMEXPANDING: OnItemExpanding(header, result); return true;
    case TVN_SELCHANGED: OnSelChanged(header, result); return true;
    case TVN_DELETEITEM: OnDeleteItem(header, result); return true;
    default: return false;
  }
}

// Null for either argument switches the hand-out off, as HandOut needs both. The client is not
// owned and must outlive the tree or be replaced here before it goes.
void CShellTreeCtrl::SetSelChangedCallback(LPFUNTREESELCHANGED lpFunSelChanged, nvk::gui::Window* pWndClient) {
  if (lpFunSelChanged != nullptr && pWndClient != nullptr) {
    DebugTrace("------------------------ParmInfo: LPFUNTREESELCHANGED lpFunSelChanged=%x, CWnd *pWndClient=%x",
             LowBitsOf(&lpFunSelChanged, sizeof lpFunSelChanged), LowBitsOf(&pWndClient, sizeof pWndClient));
  }
  m_callback = lpFunSelChanged;
  m_client = pWndClient;
}

// Runs once per tree, however often it is populated. The Image enumerators index this list, so a
// new one needs its line here or its slot stays an empty image.
void CShellTreeCtrl::MakeImageLists() {
  if (m_imagesMade) return;
  m_imagesMade = true;
  using nvk::gui::ShellIconKind;
  std::vector<QImage> images(kImgCount);
  images[kImgFolder] = nvk::gui::GetShellIcon(ShellIconKind::Folder, "", 16);
  images[kImgOpenFolder] = nvk::gui::GetShellIcon(ShellIconKind::OpenFolder, "", 16);
  images[kImgDrive] = nvk::gui::GetShellIcon(ShellIconKind::Drive, "", 16);
  images[kImgRemovable] = nvk::gui::GetShellIcon(ShellIconKind::RemovableDrive, "", 16);
  images[kImgNetwork] = nvk::gui::GetShellIcon(ShellIconKind::NetworkDrive, "", 16);
  images[kImgComputer] = nvk::gui::GetShellIcon(ShellIconKind::Computer, "", 16);
  images[kImgHome] = nvk::gui::GetShellIcon(ShellIconKind::Home, "", 16);
  images[kImgDesktop] = nvk::gui::GetShellIcon(ShellIconKind::Desktop, "", 16);
  images[kImgFile] = nvk::gui::GetShellIcon(ShellIconKind::File, "", 16);
  SetImageList(std::move(images));
  QImage link = nvk::gui::GetShellIcon(ShellIconKind::LinkOverlay, "", 16);
  SetOverlayImageList({link.scaled(10, 10, Qt::KeepAspectRatio, Qt::SmoothTransformation)});
}

// Only a plain folder looks different when selected. The switch has no default, so a compiler can
// warn when a new kind is left without a case.
int CShellTreeCtrl::ImageOf(const ShellItem& item, bool selected) const {
  switch (item.kind) {
    case ShellItemKind::kDesktop: return kImgDesktop;
    case ShellItemKind::kHome: return kImgHome;
    case ShellItemKind::kComputer: return kImgComputer;
    case ShellItemKind::kFixedDrive: return kImgDrive;
    case ShellItemKind::kRemovableDrive: return kImgRemovable;
    case ShellItemKind::kNetworkDrive: return kImgNetwork;
    case ShellItemKind::kFile: return kImgFile;
    case ShellItemKind::kFolder: break;
  }
  return selected ? kImgOpenFolder : kImgFolder;
}

// The token finds the node and the stored handle must then agree, so an item whose data happens to
// match another's token gives null.
CShellTreeCtrl::Node* CShellTreeCtrl::NodeOf(HTREEITEM item) const {
  if (item == nullptr) return nullptr;
  auto it = m_nodes.find(static_cast<uint64_t>(GetItemData(item)));
  return it == m_nodes.end() || it->second->handle != item ? nullptr : it->second.get();
}

const ShellItem* CShellTreeCtrl::GetShellItem(HTREEITEM item) const {
  const Node* node = NodeOf(item);
  return node ? &node->item : nullptr;
}

// Searches in the order the items were made, so when a folder shows in two places the older item
// is returned. "Computer" is left out because its path is empty and would answer a search for an
// empty path.
HTREEITEM CShellTreeCtrl::FindItemByPath(const std::string& path) const {
  for (const auto& [token, node] : m_nodes)
    if (node->item.path == path && node->item.kind != ShellItemKind::kComputer) return node->handle;
  return nullptr;
}

HTREEITEM CShellTreeCtrl::GetComputerItem() const {
  for (const auto& [token, node] : m_nodes)
    if (node->item.kind == ShellItemKind::kComputer) return node->handle;
  return nullptr;
}

HTREEITEM CShellTreeCtrl::AddItem(HTREEITEM parent, ShellItem item) {
  // Tokens only count up and are not reset by PopulateTree, so an answer for a deleted item cannot
  // land on a newer one.
  const uint64_t token = m_nextToken++;
  auto node = std::make_unique<Node>();
  node->item = std::move(item);
  const ShellItem& it = node->item;
  HTREEITEM h = InsertItem(it.text, ImageOf(it, false), ImageOf(it, true), parent ? parent : TVI_ROOT,
                           static_cast<LPARAM>(token), it.hasChildren);
  if (h == nullptr) return nullptr;
  node->handle = h;
  if (it.isLink) SetItemOverlay(h, kLinkOverlay);
  // The node is registered only after the insertion has succeeded. A notification raised during
  // InsertItem finds no node and changes nothing.
  m_nodes.emplace(token, std::move(node));
  return h;
}

void CShellTreeCtrl::AddChildren(HTREEITEM parent, std::vector<ShellItem> children) {
  if (children.empty()) {
    // Nothing below: the button goes, as when the folder has no sub-folder.
    SetItemHasChildren(parent, false);
    return;
  }
  for (ShellItem& child : children) AddItem(parent, std::move(child));
}

void CShellTreeCtrl::PopulateTree(BOOL bFoldersOnly) {
  // The selection moving from item to item while they go is no choice of the user's.
  m_rebuilding = true;
  DeleteAllItems();
  m_rebuilding = false;
  // Drops the nodes that no delete notification has erased already.
  m_nodes.clear();
  m_foldersOnly = bFoldersOnly != 0;
  EnsureAnswerBox();
  MakeImageLists();
  // The mounts are read once per population; later expansions work from this copy until the tree
  // is populated again.
  m_mounts = m_seams.mounts ? m_seams.mounts() : std::vector<nvk::platform::MountEntry>();
  m_networkMounts = nvk::ui::NetworkMountPoints(m_mounts);
  m_computerText = CUiResManager::Instance().GetString("Computer");
  if (m_computerText.empty()) m_computerText = "Computer";
  if (!m_seams.desktop) return;
  m_namespace = m_seams.desktop();
  // Both flags must be set before the items are copied into nodes, since they decide whether a
  // folder is read here or by a worker.
  m_namespace.root.network = nvk::ui::IsAtOrBelowAny(m_namespace.root.path, m_networkMounts);
  m_namespace.home.network = nvk::ui::IsAtOrBelowAny(m_namespace.home.path, m_networkMounts);
  HTREEITEM root = AddItem(nullptr, m_namespace.root);
  if (root != nullptr) Expand(root, TVE_EXPAND);
}

// Looks only at the direct children of the first top item, so PopulateTree must have run; an empty
// tree is left as it is.
void CShellTreeCtrl::ExpandMyComputer() {
  HTREEITEM root = GetChildItem(TVI_ROOT);
  if (root == nullptr) return;
  HTREEITEM last = nullptr;
  for (HTREEITEM child = GetChildItem(root); child; child = GetNextSiblingItem(child)) {
    const Node* node = NodeOf(child);
    if (node && node->item.kind == ShellItemKind::kComputer) {
      Expand(child, TVE_EXPAND);
      return;
    }
    last = child;
  }
  if (last) Expand(last, TVE_EXPAND);
}

void CShellTreeCtrl::OnItemExpanding(NMHDR* pNMHDR, LRESULT* pResult) {
  *pResult = 0;
  const auto* nm = reinterpret_cast<const NMTREEVIEW*>(pNMHDR);
  if (nm->action != TVE_EXPAND) return;
  WaitCursor wait;
  FillChildren(nm->itemNew.hItem);
}

void CShellTreeCtrl::FillChildren(HTREEITEM h) {
  Node* node = NodeOf(h);
  if (node == nullptr || node->filled) return;
  // Set before the listing starts, so a second expansion meanwhile adds nothing twice. A listing
  // that failed is not tried again until the tree is populated anew.
  node->filled = true;
  const ShellItem item = node->item;
  std::vector<ShellItem> children;
  switch (item.kind) {
    case ShellItemKind::kComputer:
      // The children must exist before FillSpaceTexts, which walks them.
      AddChildren(h, nvk::ui::ListComputerChildren(m_mounts, m_seams.sysfs));
      FillSpaceTexts(h);
      return;
    case ShellItemKind::kDesktop:
      if (m_namespace.showHome) children.push_back(m_namespace.home);
      children.push_back(nvk::ui::MakeComputerItem(m_computerText));
      break;
    default: break;
  }
  if (item.kind == ShellItemKind::kFile) return;
  if (item.network) {
    // The listing goes to a worker; the children come when it answers, or never.
    if (!m_answers) return;
    const uint64_t token = static_cast<uint64_t>(GetItemData(h));
    // For a desktop on a network share, the home and "Computer" appear at once and do not wait for
    // the share.
    for (ShellItem& c : children) AddItem(h, std::move(c));
    // The query captures copies only, neither this nor the node, because both may be gone while it
    // runs.
    nvk::ui::RunNetworkQuery(m_answers, [token, path = item.path, foldersOnly = m_foldersOnly,
                                         mounts = m_networkMounts, lister = m_seams.lister] {
      NetworkAnswers::Answer answer;
      answer.token = token;
      answer.kind = NetworkAnswers::Kind::kChildren;
      answer.ok = nvk::ui::ListFolderChildren(path, foldersOnly, true, mounts, lister, &answer.children);
      return answer;
    });
    return;
  }
  std::vector<ShellItem> listed;
  // The result is not looked at: whatever was listed is shown, and an empty list makes AddChildren
  // take the button away.
  nvk::ui::ListFolderChildren(item.path, m_foldersOnly, false, m_networkMounts, m_seams.lister, &listed);
  for (ShellItem& c : listed) children.push_back(std::move(c));
  AddChildren(h, std::move(children));
}

// Local file systems get their text right away; network ones are asked through a worker and
// updated by TakeNetworkAnswers. A nonzero result leaves the plain name standing.
void CShellTreeCtrl::FillSpaceTexts(HTREEITEM computer) {
  for (HTREEITEM child = GetChildItem(computer); child; child = GetNextSiblingItem(child)) {
    Node* node = NodeOf(child);
    if (node == nullptr || !m_seams.spaceText) continue;
    if (node->item.network) {
      if (!m_answers) continue;
      nvk::ui::RunNetworkQuery(m_answers, [token = static_cast<uint64_t>(GetItemData(child)), path = node->item.path,
                                           spaceText = m_seams.spaceText] {
        NetworkAnswers::Answer answer;
        answer.token = token;
        answer.kind = NetworkAnswers::Kind::kSpace;
        answer.ok = spaceText(path, &answer.text) == 0;
        return answer;
      });
      continue;
    }
    std::string text;
    if (m_seams.spaceText(node->item.path, &text) == 0) {
      node->spaceText = text;
      ShowDriveText(*node);
    }
  }
}

// Composes from the node's original name and not from the text on show, so a repeated call does
// not append the space twice. Widths are measured in the tree's own font.
void CShellTreeCtrl::ShowDriveText(Node& node) {
  QTreeWidget* tree = Tree();
  const QFontMetrics metrics(tree ? tree->font() : QFont());
  const std::string text = nvk::ui::ComposeDriveText(node.item.text, node.spaceText, [&](const std::string& s) {
    return metrics.horizontalAdvance(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())));
  });
  SetItemText(node.handle, text);
}

void CShellTreeCtrl::OnSelChanged(NMHDR* pNMHDR, LRESULT* pResult) {
  *pResult = 0;
  const auto* nm = reinterpret_cast<const NMTREEVIEW*>(pNMHDR);
  // Counted up even during a rebuild, so a real path still on its way for the former selection no
  // longer matches.
  ++m_selectionQuery;
  m_selectionToken = 0;
  if (m_rebuilding) return;
  WaitCursor wait;
  const Node* node = NodeOf(nm->itemNew.hItem);
  if (node == nullptr) return;
  if (node->item.path.empty()) {
    HandOut(std::string());  // "Computer": no folder to write into
    return;
  }
  if (node->item.network) {
    if (!m_answers) return;
    m_selectionToken = static_cast<uint64_t>(nm->itemNew.lParam);
    nvk::ui::RunNetworkQuery(m_answers, [token = m_selectionToken, query = m_selectionQuery, path = node->item.path,
                                         realPath = m_seams.realPath] {
      NetworkAnswers::Answer answer;
      answer.token = token;
      answer.query = query;
      answer.kind = NetworkAnswers::Kind::kRealPath;
      answer.ok = realPath && realPath(path, &answer.text);
      return answer;
    });
    return;
  }
  std::string real;
  // A folder that cannot be resolved is handed out as an empty path, so the client must be ready
  // for one from items other than "Computer" too.
  if (!m_seams.realPath || !m_seams.realPath(node->item.path, &real)) real.clear();
  HandOut(real);
}

void CShellTreeCtrl::HandOut(const std::string& path) {
  if (m_callback != nullptr && m_client != nullptr) (m_client->*m_callback)(path);
}

// Erases by the token the notification carries; a token no longer in the map does no harm.
void CShellTreeCtrl::OnDeleteItem(NMHDR* pNMHDR, LRESULT* pResult) {
  *pResult = 0;
  const auto* nm = reinterpret_cast<const NMTREEVIEW*>(pNMHDR);
  m_nodes.erase(static_cast<uint64_t>(nm->itemOld.lParam));
}

void CShellTreeCtrl::TakeNetworkAnswers() {
  if (!m_answers) return;
  for (NetworkAnswers::Answer& answer : m_answers->Take()) {
    auto it = m_nodes.find(answer.token);
    if (it == m_nodes.end()) continue;  // the item was deleted meanwhile
    Node& node = *it->second;
    switch (answer.kind) {
      case NetworkAnswers::Kind::kSpace:
        if (answer.ok) {
          node.spaceText = answer.text;
          ShowDriveText(node);
        }
        break;
      case NetworkAnswers::Kind::kChildren:
        if (answer.ok) {
          AddChildren(node.handle, std::move(answer.children));
        } else {
          // A failed network listing takes the button away, just as an empty folder does.
          SetItemHasChildren(node.handle, false);
        }
        break;
      // The token alone is not enough: going from A to B and back to A may give queries 5, 6 and
      // 7, where 5 and 7 share a token. Comparing the query drops the answer to 5.
      case NetworkAnswers::Kind::kRealPath:
        // Only the answer for the selection still standing counts.
        if (answer.query == m_selectionQuery && answer.token == m_selectionToken) {
          // Cleared before the hand-out so that one selection is reported once. Tokens start at 1,
          // so 0 matches no item.
          m_selectionToken = 0;
          HandOut(answer.ok ? answer.text : std::string());
        }
        break;
    }
  }
}
