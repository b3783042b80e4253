/*
 * Sorts result files into two trees of groups, one by extension within a category and one by year
 * and month of the local write time. BuildFrom or BuildAt first creates the groups below a
 * parentless root; after that AddFileToGroups or AddFileNodeIn hands each file to a leaf, which
 * continues in pages once it is full. Entry counts are raised at each level on the way, so labels
 * need no recount. Leaves keep their files by partition root, which lets one partition be taken
 * out as a whole. Check states of files live in the result nodes: groups fold them upwards or
 * write them downwards.
 */
#include "file_browser/FileGroups.h"

#include <tinyxml.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "file_browser/BrowserXml.h"
#include "file_browser/FileVirtualNodeManager.h"
#include "model/nodes/FileProperties.h"
#include "platform/FileTime.h"

namespace FileSelCtrl {
namespace {

CFileVirtualNodeManager* Model() { return CFileVirtualNodeManager::GetInstance(); }

// Guards g_labels alone. Readers get a copy, so the lock is not held while groups are built or
// relabelled.
std::mutex g_labelLock;
GroupLabels g_labels;

// Folds one more state into *r and returns false once the result is partly checked, since no later
// state can change that and the caller may stop. States 3, 3, 1 give 3, 3, then 2 with false.
bool FoldState(int state, bool* counted, int* r) {
  if (!*counted) {
    *counted = true;
    *r = state;
  } else if (state != *r) {
    *r = kPartlyChecked;
  }
  if (state == kPartlyChecked) *r = kPartlyChecked;
  return *r != kPartlyChecked;
}

// ASCII lower-casing, as the C run-time's in the "C" locale.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The lower-cased extension of a name (after its last '.'); false when it has no '.'.
bool LowerExtension(const char* name, std::string* ext) {
  // "a.tar.gz" gives "gz". "name." gives an empty extension and still true, which differs from a
  // name without a dot.
  const char* dot = name != nullptr ? std::strrchr(name, '.') : nullptr;
  if (dot == nullptr) return false;
  ext->assign(dot + 1);
  for (char& c : *ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

const char* NameOf(CFileNode* node) {
  IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
  return p != nullptr ? p->GetName() : nullptr;
}

GroupDate DateOf(int year, int month, int day) {
  nvk::time::CalendarTime c;
  c.year = year;
  c.month = month;
  c.day = day;
  GroupDate d;
  d.valid = nvk::time::CalendarToFileTime(c, &d.value);
  return d;
}

}  // namespace

GroupLabels GetGroupLabels() {
  std::lock_guard<std::mutex> g(g_labelLock);
  return g_labels;
}

void SetGroupLabels(const GroupLabels& labels) {
  std::lock_guard<std::mutex> g(g_labelLock);
  g_labels = labels;
}

// ---- CFileVirtualNode ----

CFileVirtualNode::CFileVirtualNode(CBindingNode* parentNode, std::string text, int icon, int treeKind, bool isLeaf,
                                   int insertKind)
    : CBindingNode(parentNode, treeKind), label(std::move(text)), iconIndex(icon), leaf(isLeaf), nodeKind(insertKind) {}

CFileVirtualNode::~CFileVirtualNode() { ReleaseContents(); }

std::string CFileVirtualNode::GetDisplayName() {
  char buf[64];
  const int n = entryCount < 0 ? -entryCount : entryCount;
  std::snprintf(buf, sizeof(buf), " (%d)", n);
  return label + buf;
}

// Both lists hold the same pointer but share the one reference the child was created with, so
// ReleaseContents releases through groups only.
void CFileVirtualNode::AppendChild(CFileVirtualNode* child) {
  groups.push_back(child);
  childNodes.push_back(child);
}

// Counts the files in this node's own lists; those on a group's pages are not included, unlike in
// entryCount.
size_t CFileVirtualNode::OwnFileCount() const {
  size_t n = 0;
  for (const auto& [root, list] : fileLists) n += list.size();
  return n;
}

// Empties the files and counts but keeps the groups, so a tree can be filled again without being
// rebuilt. Each child's Clear takes the same lock again, which the recursive mutex allows.
void CFileVirtualNode::Clear() {
  std::lock_guard<std::recursive_mutex> g(Model()->GetLock());
  fileLists.clear();
  ForgetLastList();
  entryCount = 0;
  check = kUnchecked;
  ClearAnnounced();
  for (CFileVirtualNode* c : groups) c->Clear();
}

void CFileVirtualNode::CollectFileNodes(std::vector<CFileNode*>* out) {
  for (const auto& [root, list] : fileLists) out->insert(out->end(), list.begin(), list.end());
}

// Drops this node's reference on each child. A child that goes with its last reference runs this
// method again from its destructor, while the lock is already held.
void CFileVirtualNode::ReleaseContents() {
  std::lock_guard<std::recursive_mutex> g(Model()->GetLock());
  for (CFileVirtualNode* c : groups) c->Release();
  groups.clear();
  childNodes.clear();
  fileLists.clear();
  ForgetLastList();
}

void CFileVirtualNode::AddFile(CFileNode* node, CFileNode* root) {
  // The key can be null when the node has no partition root, so the test below looks at lastList
  // as well: lastRoot alone could not tell a remembered list from none.
  CFileNode* key = root != nullptr ? root : FindPartitionRoot(node);
  // A scan fills one partition at a time: its list is remembered (the map's lists stay where
  // they are until erased, and every erasure forgets it).
  if (lastList == nullptr || lastRoot != key) {
    lastList = &fileLists[key];
    lastRoot = key;
  }
  lastList->push_back(node);
  ++entryCount;
}

// Searches depth first in group order, and the first leaf that accepts the node wins, so a group
// that takes everything has to stand last. A leaf is returned without looking below it: the answer
// is the group, even when the file itself sits on one of its pages.
CFileVirtualNode* CFileVirtualNode::FindGroupFor(CFileNode* node) {
  for (CFileVirtualNode* c : groups) {
    if (c->leaf) {
      if (c->Accepts(node)) return c;
    } else if (CFileVirtualNode* hit = c->FindGroupFor(node)) {
      return hit;
    }
  }
  return nullptr;
}

int CFileVirtualNode::RemoveRootFiles(CFileNode* root) {
  int sum = 0;
  for (CFileVirtualNode* c : groups) sum += c->RemoveRootFilesCounted(root);
  entryCount -= sum;
  return entryCount;
}

// Returns how many files went, so that each level above can lower its own count by the same
// number. A leaf erases its list for the root; an inner node only adds up its groups.
int CFileVirtualNode::RemoveRootFilesCounted(CFileNode* root) {
  int n = 0;
  if (leaf) {
    auto it = fileLists.find(root);
    if (it != fileLists.end()) {
      n = static_cast<int>(it->second.size());
      fileLists.erase(it);
      // The remembered list may be the one just erased, and a later AddFile would write through a
      // dangling pointer.
      ForgetLastList();
    }
  } else {
    for (CFileVirtualNode* c : groups) n += c->RemoveRootFilesCounted(root);
  }
  entryCount -= n;
  return n;
}

int CFileVirtualNode::ComputeCheck() {
  int r = kUnchecked;
  bool counted = false;
  for (CFileVirtualNode* c : groups) {
    // A group without files must not count as unchecked, or it would turn a fully checked node
    // into a partly checked one. A node with nothing to count stays unchecked.
    if (c->entryCount == 0) continue;
    if (!FoldState(c->GetCheck(), &counted, &r)) return r;
  }
  for (const auto& [root, list] : fileLists) {
    for (CFileNode* f : list) {
      if (!FoldState(f->GetSelectState() + 1, &counted, &r)) return r;
    }
  }
  return r;
}

void CFileVirtualNode::SetCheck(int state, bool bCompute, bool bPropagateUp) {
  // With bCompute false the state is written to the whole subtree: to the groups first, then to
  // the files as state - 1, so checked (3) is stored as 2. The children get bPropagateUp false;
  // only the call on this node carries the caller's value to the base class.
  if (!bCompute) {
    for (CFileVirtualNode* c : groups) c->SetCheck(state, false, false);
    for (const auto& [root, list] : fileLists) {
      for (CFileNode* f : list) f->SetSelectState(static_cast<uint8_t>(state - 1));
    }
  }
  CBindingNode::SetCheck(state, true, bPropagateUp);
}

void CFileVirtualNode::OnCheckChanged(int state, bool bRecurse, bool bOrigin) {
  // Only the node where the change began updates a list row, and only while the list shows its
  // parent. The recursion below passes bOrigin false, so the children refresh their tree images
  // instead.
  if (bOrigin && parent != nullptr && parent == Model()->GetShownNode()) Model()->ListSetRowCheck(this, state);
  StoreCheck(state);
  // Without bRecurse only this node's stored state changes; its groups and files keep theirs.
  if (!bRecurse) return;
  for (CFileVirtualNode* c : groups) {
    c->OnCheckChanged(state, true, false);
    Model()->RefreshCheckImage(c);
  }
  for (const auto& [root, list] : fileLists) {
    for (CFileNode* f : list) f->SetSelectState(static_cast<uint8_t>(state - 1));
  }
  CBindingNode::OnCheckChanged(state, bRecurse, bOrigin);
}

// ---- CFileVirtualDisplayNode ----

CFileVirtualDisplayNode::CFileVirtualDisplayNode(CBindingNode* parentNode, std::string text, int icon, int treeKind,
                                                 bool isLeaf, int insertKind)
    : CFileVirtualNode(parentNode, std::move(text), icon, treeKind, isLeaf, insertKind) {}

// A page of a group: a leaf marked by pageIndex -1. The other methods use that mark to tell it
// from a group, which counts its pages there.
CFileVirtualDisplayNode::CFileVirtualDisplayNode(CFileVirtualDisplayNode* group, std::string text, int icon,
                                                 int treeKind)
    : CFileVirtualNode(group, std::move(text), icon, treeKind, true, 2), pageIndex(-1) {}

void CFileVirtualDisplayNode::Clear() {
  CFileVirtualNode::Clear();
  if (pageIndex != -1) {
    pageIndex = 0;
    overflow = nullptr;
  }
}

// A group that can have pages holds files in two places, its own list and the pages, and both have
// to give up the root's files. Pages and inner nodes have only one of the two, which the base
// method handles.
int CFileVirtualDisplayNode::RemoveRootFilesCounted(CFileNode* root) {
  if (!leaf || pageIndex == -1) return CFileVirtualNode::RemoveRootFilesCounted(root);
  int n = 0;
  auto it = fileLists.find(root);
  if (it != fileLists.end()) {
    n = static_cast<int>(it->second.size());
    fileLists.erase(it);
    ForgetLastList();
  }
  for (CFileVirtualNode* page : groups) n += page->RemoveRootFilesCounted(root);
  entryCount -= n;
  // Filling goes on in the last page, even if earlier pages or the group's own list now have room.
  // Without pages the group's own list receives files again.
  overflow = groups.empty() ? nullptr : static_cast<CFileVirtualDisplayNode*>(groups.back());
  return n;
}

// Places the file in the group's own list until that is full, then in its newest page. *out is the
// node that really holds the file, without a reference. The group counts files sent to a page too,
// so its label shows the total.
bool CFileVirtualDisplayNode::AddToGroup(CFileNode* node, CBindingNode** out, CFileNode* root) {
  if (overflow != nullptr) {
    ++entryCount;
    return overflow->AddToGroup(node, out, root);
  }
  AddFile(node, root);
  *out = this;
  // The next page is made as soon as this one is full, not when another file comes, so the page
  // that overflow names still has room.
  if (entryCount >= kGroupPageSize) {
    if (pageIndex != -1) {
      overflow = AddPage(this);
    } else if (auto* group = dynamic_cast<CFileVirtualDisplayNode*>(parent)) {
      // Only the page that is the group's overflow page receives files.
      if (group->overflow == this) group->overflow = group->AddPage(group);
    }
  }
  return true;
}

CFileVirtualDisplayNode* CFileVirtualDisplayNode::AddPage(CFileVirtualDisplayNode* group) {
  // The counter is raised before use because the group's own list is the first stretch: from 0 it
  // gives k = 1, and the page is titled kGroupPageSize to 2 * kGroupPageSize - 1.
  const int k = ++group->pageIndex;
  char text[64];
  std::snprintf(text, sizeof(text), "%04d - %04d", k * kGroupPageSize, (k + 1) * kGroupPageSize - 1);
  auto* page = new CFileVirtualDisplayNode(group, text, group->iconIndex, group->kind);
  group->AppendChild(page);
  return page;
}

// ---- CFileTypeNode ----

CFileTypeNode::CFileTypeNode(CBindingNode* parentNode, std::string text, int icon, bool isLeaf, bool isCatchAll,
                             int cat, int insertKind)
    : CFileVirtualDisplayNode(parentNode, std::move(text), icon, kTreeTypes, isLeaf, insertKind),
      catchAll(isCatchAll),
      category(cat) {}

// Builds six categories below the root. The first five get their extensions from the XML element
// named in kNames; the sixth has no element and is the leaf that takes the rest. If the file
// cannot be loaded the categories still exist but list no extensions, so all files go to the
// sixth.
void CFileTypeNode::BuildFrom(const std::string& xmlPath) {
  if (parent != nullptr) return;
  static const char* const kNames[6] = {"Graphics", "Audio", "Document", "Video", "Email", nullptr};
  TiXmlDocument doc;
  const TiXmlElement* rootElement = nullptr;
  if (LoadBrowserXml(xmlPath, &doc)) rootElement = doc.RootElement();
  const GroupLabels labels = GetGroupLabels();
  for (int i = 1; i <= 6; ++i) {
    auto* cat = new CFileTypeNode(this, labels.types[i], i, i == 6, i == 6, i, i == 6 ? 2 : 1);
    AppendChild(cat);
    if (rootElement == nullptr || kNames[i - 1] == nullptr) continue;
    const TiXmlElement* ce = rootElement->FirstChildElement(kNames[i - 1]);
    if (ce == nullptr) continue;
    for (const TiXmlElement* e = ce->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
      const char* text = e->GetText();
      if (text != nullptr) cat->AddExtension(text);
    }
  }
}

// The text must come without its dot, because LowerExtension returns what follows the dot: "JPG"
// is stored as "jpg" and matches "photo.Jpg".
void CFileTypeNode::AddExtension(const std::string& text) {
  const std::string ext = Lower(text);
  // The group's icon: the one files with the extension show, else the category's.
  IBrowserIcons* icons = GetBrowserIcons();
  const int icon = icons != nullptr ? icons->AddExtensionIcon(ext, iconIndex) : iconIndex;
  auto* group = new CFileTypeNode(this, ext, icon, true, false, category, 2);
  AppendChild(group);
  extensions[ext] = group;
  if (auto* top = dynamic_cast<CFileTypeNode*>(parent); top != nullptr && leaf == false) {
    // The memo also remembers extensions that nobody held. Left in place, such an entry would keep
    // sending files to the catch-all category after this group exists.
    top->extensionMemo.clear();
    // The category's group for the extension is the last one added, as in its own map.
    std::vector<Holder>& holders = top->extensionGroups[ext];
    auto same = std::find_if(holders.begin(), holders.end(), [this](const Holder& h) { return h.category == this; });
    if (same != holders.end()) {
      same->group = group;
    } else {
      holders.push_back(Holder{this, group});
      // Sorted by category number, so a file listed in several categories reaches them in the
      // order of the tree.
      std::sort(holders.begin(), holders.end(),
                [](const Holder& a, const Holder& b) { return a.category->category < b.category->category; });
    }
  }
}

bool CFileTypeNode::Accepts(CFileNode* node) {
  if (catchAll) return true;
  std::string ext;
  return LowerExtension(NameOf(node), &ext) && extensions.count(ext) != 0;
}

// Asks one subtree to take the file and counts it at each level that does. A node without
// extensions of its own tries its groups in order and stops at the first taker, whereas
// AddFileToGroups serves every category that lists the extension.
bool CFileTypeNode::TryAdd(bool noExtension, const std::string& ext, CFileNode* node,
                           std::vector<CBindingNode*>* received, CFileNode* root) {
  if (extensions.empty() && !leaf) {
    for (CFileVirtualNode* c : groups) {
      if (static_cast<CFileTypeNode*>(c)->TryAdd(noExtension, ext, node, received, root)) {
        ++entryCount;
        return true;
      }
    }
    return false;
  }
  if (!noExtension && !leaf) {
    auto it = extensions.find(ext);
    if (it != extensions.end()) {
      ++entryCount;
      CBindingNode* out = nullptr;
      it->second->AddToGroup(node, &out, root);
      received->push_back(out);
      return true;
    }
  }
  if (catchAll) {
    CBindingNode* out = nullptr;
    AddToGroup(node, &out, root);
    received->push_back(out);
    return true;
  }
  return false;
}

const std::vector<CFileTypeNode::Holder>* CFileTypeNode::HoldersOf(const char* name) {
  const char* dot = name != nullptr ? std::strrchr(name, '.') : nullptr;
  if (dot == nullptr) return nullptr;
  // Extensions of up to eight bytes are remembered by their lower-cased bytes as one number
  // (a name holds no NUL, so the zero padding and the length tell every such extension apart).
  const size_t length = std::strlen(dot + 1);
  uint64_t packed = 0;
  ExtensionMemo* memo = nullptr;
  if (length <= 8) {
    for (size_t k = 0; k < length; ++k) {
      unsigned char c = static_cast<unsigned char>(dot[1 + k]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      packed |= static_cast<uint64_t>(c) << (8 * k);
    }
    if (extensionMemo.empty()) extensionMemo.resize(kExtensionMemoSize);
    // The product's top six bits choose a slot from 0 to 63, so kExtensionMemoSize must be at
    // least 64. Two extensions may share a slot; the full comparison below detects that and the
    // later one replaces the earlier. "JPG" packs to 0x67706A with length 3.
    memo = &extensionMemo[((packed + length) * 0x9E3779B97F4A7C15ull) >> 58];
    if (memo->used && memo->packed == packed && memo->length == length) return memo->holders;
  }
  std::string ext;
  LowerExtension(name, &ext);
  auto it = extensionGroups.find(ext);
  const std::vector<Holder>* holders = it != extensionGroups.end() ? &it->second : nullptr;
  if (memo != nullptr) *memo = ExtensionMemo{packed, static_cast<uint8_t>(length), true, holders};
  return holders;
}

// Places a file in the type tree. The nodes that hold it are appended to received, without
// references; the return value is null in all cases. A file whose extension two categories list
// adds two entries to received and one to each category's count, but only one to the root's.
CBindingNode* CFileTypeNode::AddFileToGroups(CFileNode* node, std::vector<CBindingNode*>* received,
                                             CFileNode* root) {
  if (IsFolder(node) || groups.empty()) return nullptr;
  bool taken = false;
  if (const std::vector<Holder>* holders = HoldersOf(NameOf(node))) {
    {
      // Every category that lists the extension takes the file into its group.
      for (const Holder& h : *holders) {
        ++h.category->entryCount;
        CBindingNode* out = nullptr;
        h.group->AddToGroup(node, &out, root);
        received->push_back(out);
        taken = true;
      }
    }
  }
  if (!taken) {
    // The last category takes what no other did.
    auto* rest = static_cast<CFileTypeNode*>(groups.back());
    if (rest->catchAll) {
      CBindingNode* out = nullptr;
      rest->AddToGroup(node, &out, root);
      received->push_back(out);
      taken = true;
    }
  }
  if (taken) ++entryCount;
  return nullptr;
}

void CFileTypeNode::Relabel(const GroupLabels& labels) {
  label = labels.types[0];
  // Label 0 is the root's and labels 1 to 6 belong to the categories. The extension groups below
  // them keep the extension as their text.
  for (size_t i = 0; i < groups.size() && i + 1 < 7; ++i) groups[i]->SetLabel(labels.types[i + 1]);
}

// ---- CFileTimeNode ----

namespace {

// Bumped whenever the remembered offsets must go (the zone was loaded again, a list cleared).
std::atomic<uint64_t> g_localGeneration{1};

constexpr uint64_t kTicksPerDay = 86400ULL * 10000000ULL;
// The first local FILETIME past the year 9999 (10000-01-01 00:00).
constexpr uint64_t kLocalTimeEnd = 2650467744000000000ULL;

// A UTC day whose first and last second have the same offset (a zone changes at most once a
// day), with the year and month of the two local days its times fall on.
struct DaySlot {
  uint32_t dayPlusOne = 0;  // 0: empty
  int32_t offsetSeconds = 0;
  uint16_t firstYear = 0;
  uint8_t firstMonth = 0;
  uint8_t nextMonth = 0;
  uint16_t nextYear = 0;
};
constexpr size_t kDaySlots = 16384;  // 44 years of days without two sharing a slot

bool LocalDay(uint64_t localDay, uint16_t* year, uint8_t* month) {
  const nvk::time::CalendarTime c = nvk::time::FileTimeToCalendar(localDay * kTicksPerDay);
  if (c.year < 1601 || c.year > 9999) return false;
  *year = static_cast<uint16_t>(c.year);
  *month = static_cast<uint8_t>(c.month);
  return true;
}

// Remembers the day of utc when its offset holds all day; false when it does not.
void RememberDay(DaySlot* slot, uint64_t day, int64_t offsetTicks) {
  // The slot is written only if both the first and the last tick of the day convert with the
  // offset just seen; on a day when the clocks change it is left as it was. The offset must also
  // be whole seconds, since that is how the slot stores it.
  const uint64_t first = day * kTicksPerDay;
  const uint64_t last = first + kTicksPerDay - 1;
  FILETIME firstLocal = 0, lastLocal = 0;
  if (day + 1 > UINT32_MAX || offsetTicks % 10000000 != 0) return;
  const int64_t seconds = offsetTicks / 10000000;
  if (seconds < INT32_MIN || seconds > INT32_MAX) return;
  if (!nvk::time::UtcFileTimeToLocalLoaded(first, &firstLocal) ||
      !nvk::time::UtcFileTimeToLocalLoaded(last, &lastLocal) || static_cast<int64_t>(firstLocal - first) != offsetTicks ||
      static_cast<int64_t>(lastLocal - last) != offsetTicks) {
    return;
  }
  DaySlot s;
  const uint64_t localDay = firstLocal / kTicksPerDay;
  if (!LocalDay(localDay, &s.firstYear, &s.firstMonth)) return;
  // With an offset of +2 hours a UTC day runs from 02:00 to 01:59 of the next local day, hence two
  // local days. Year 0 marks a next day outside the supported years.
  if (!LocalDay(localDay + 1, &s.nextYear, &s.nextMonth)) s.nextYear = 0;
  s.dayPlusOne = static_cast<uint32_t>(day + 1);
  s.offsetSeconds = static_cast<int32_t>(seconds);
  *slot = s;
}

}  // namespace

// The zone is loaded before the offsets are forgotten. In the other order a thread could refill
// its table from the old zone and keep those offsets.
void ReloadBrowserTimeZone() {
  nvk::time::ReloadTimeZone();
  ForgetLocalOffsets();
}

// A thread cannot reach another's table, so only the generation is raised; each thread empties its
// own table at its next lookup.
void ForgetLocalOffsets() { g_localGeneration.fetch_add(1, std::memory_order_acq_rel); }

GroupDate LocalDateOfUtc(FILETIME utc) {
  GroupDate d;
  if (utc == 0) return d;
  // One table per thread needs no lock, and it is allocated only in threads that convert a date.
  thread_local std::unique_ptr<DaySlot[]> slots;
  thread_local uint64_t generation = 0;
  const uint64_t now = g_localGeneration.load(std::memory_order_acquire);
  if (!slots || generation != now) {
    if (!slots) slots = std::make_unique<DaySlot[]>(kDaySlots);
    std::fill(slots.get(), slots.get() + kDaySlots, DaySlot{});
    generation = now;
  }
  const uint64_t day = utc / kTicksPerDay;
  DaySlot& slot = slots[day % kDaySlots];
  if (slot.dayPlusOne != 0 && slot.dayPlusOne == day + 1) {
    const int64_t offset = static_cast<int64_t>(slot.offsetSeconds) * 10000000;
    // A negative offset larger than the time itself would wrap below zero, so such a time has no
    // local date.
    if (offset < 0 && utc < static_cast<uint64_t>(-offset)) return d;
    const uint64_t local = utc + static_cast<uint64_t>(offset);
    if (offset > 0 && local < utc) return d;
    if (local >= kLocalTimeEnd) return d;
    // Tells which of the slot's two local days applies. At +2 hours, 23:30 UTC on 31 January is
    // 01:30 on 1 February; the UTC day began on local 31 January, so next is true and the month is
    // February.
    const uint64_t firstLocalDay = (day * kTicksPerDay + static_cast<uint64_t>(offset)) / kTicksPerDay;
    const bool next = local / kTicksPerDay != firstLocalDay;
    if (next && slot.nextYear == 0) return d;
    d.valid = true;
    d.value = local;
    d.year = next ? slot.nextYear : slot.firstYear;
    d.month = next ? slot.nextMonth : slot.firstMonth;
    return d;
  }
  FILETIME local = 0;
  if (!nvk::time::UtcFileTimeToLocalLoaded(utc, &local)) return d;
  const nvk::time::CalendarTime c = nvk::time::FileTimeToCalendar(local);
  if (c.year < 1601 || c.year > 9999) return d;
  d.valid = true;
  d.value = local;
  d.year = c.year;
  d.month = c.month;
  RememberDay(&slot, day, static_cast<int64_t>(local - utc));
  return d;
}

GroupDate FileLocalDate(CFileNode* node) {
  IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
  if (p == nullptr) return GroupDate{};
  // Stays 0 if no write time is delivered, which LocalDateOfUtc treats as no date.
  FILETIME utc = 0;
  p->GetWriteTime(&utc);
  return LocalDateOfUtc(utc);
}

CFileTimeNode::CFileTimeNode(CBindingNode* parentNode, std::string text, int icon, bool isLeaf, int groupMode,
                             int insertKind)
    : CFileVirtualDisplayNode(parentNode, std::move(text), icon, kTreeDates, isLeaf, insertKind), mode(groupMode) {}

// Builds ten years downwards from the current one, then "Other" as the last group; DirectMonth
// relies on this order. With a local date in March 2024 the years are 2024 to 2015, 2024 has three
// months, and oldestStart is 1 January 2015.
void CFileTimeNode::BuildAt(FILETIME nowLocal) {
  if (parent != nullptr) return;
  ReloadBrowserTimeZone();
  const nvk::time::CalendarTime now = nvk::time::FileTimeToCalendar(nowLocal);
  const GroupDate nowDate{true, nowLocal, now.year, now.month};
  topYear = now.year;
  oldestStart = GroupDate{};
  const GroupLabels labels = GetGroupLabels();
  for (int i = 0; i < 10; ++i) {
    const int year = now.year - i;
    const bool current = i == 0;
    char text[16];
    std::snprintf(text, sizeof(text), "%d", year);
    // The current year and, below, its current month get mode 1, which has no upper end, so files
    // dated in the future land there. The other years and months get mode 2.
    auto* y = new CFileTimeNode(this, text, 1, false, current ? 1 : 2, 0);
    GroupDate ys = DateOf(year, 1, 1), ye = DateOf(year + 1, 1, 1);
    if (!ye.valid) ye = nowDate;
    y->SetRange(ys, ye);
    const int months = current ? now.month : 12;
    for (int k = 0; k < months; ++k) {
      const bool last = current && k + 1 == now.month;
      auto* m = new CFileTimeNode(y, labels.months[k], 1, true, last ? 1 : 2, 0);
      GroupDate ms = DateOf(year, k + 1, 1), me = k == 11 ? DateOf(year + 1, 1, 1) : DateOf(year, k + 2, 1);
      if (!me.valid) me = nowDate;
      m->SetRange(ms, me);
      y->AppendChild(m);
    }
    AppendChild(y);
    if (ys.valid && (!oldestStart.valid || ys.value < oldestStart.value)) oldestStart = ys;
  }
  AppendChild(new CFileTimeNode(this, labels.dateOther, 2, true, 3, 2));
}

// Mode 3 takes everything, even a file without a date. Mode 2 includes its start but not its end,
// so midnight on 1 February belongs to February alone. The root's mode 0 takes nothing here;
// AddFileNodeIn does its placing.
bool CFileTimeNode::Takes(const GroupDate& t) const {
  if (mode == 3) return true;
  if (!t.valid) return false;
  if (mode == 1) return start.valid && t.value >= start.value;
  if (mode == 2) return start.valid && end.valid && t.value >= start.value && t.value < end.value;
  return false;
}

bool CFileTimeNode::Accepts(CFileNode* node) { return Takes(FileLocalDate(node)); }

// Goes down to a leaf and counts on the way back, so a level is counted only when something below
// it took the file.
bool CFileTimeNode::TryAdd(const GroupDate& t, CFileNode* node, CBindingNode** out, CFileNode* root) {
  if (!Takes(t)) return false;
  if (leaf) return AddToGroup(node, out, root);
  for (CFileVirtualNode* c : groups) {
    if (static_cast<CFileTimeNode*>(c)->TryAdd(t, node, out, root)) {
      ++entryCount;
      return true;
    }
  }
  return false;
}

CBindingNode* CFileTimeNode::AddFileNode(CFileNode* node, CBindingNode** out) {
  CBindingNode* placed = nullptr;
  AddFileNodeIn(node, nullptr, &placed);
  // The one difference from AddFileNodeIn: the node handed out carries a reference, which the
  // caller must release. *out is left alone when nothing was placed.
  if (placed != nullptr) {
    placed->AddRef();
    *out = placed;
  }
  return nullptr;
}

CFileTimeNode* CFileTimeNode::DirectMonth(const GroupDate& t) {
  if (!t.valid || topYear == 0 || groups.empty()) return nullptr;
  // Years run down from the current one; a later date belongs to the current year.
  const int k = t.year >= topYear ? 0 : topYear - t.year;
  // The last group is "Other", not a year. With ten years and "Other", k = 9 is the last index
  // allowed.
  if (static_cast<size_t>(k) + 1 >= groups.size()) return nullptr;
  auto* year = static_cast<CFileTimeNode*>(groups[static_cast<size_t>(k)]);
  if (year->leaf || year->groups.empty() || !year->Takes(t)) return nullptr;
  // Months beyond the last group fall into it. If the current year has three months, a date in
  // November of that year gives min(11, 3) - 1 = 2, the open-ended month; a date in May of a past
  // year gives index 4.
  const size_t m = std::min(static_cast<size_t>(t.year > topYear ? 12 : t.month), year->groups.size()) - 1;
  auto* month = static_cast<CFileTimeNode*>(year->groups[m]);
  return month->leaf && month->Takes(t) ? month : nullptr;
}

CBindingNode* CFileTimeNode::AddFileNodeIn(CFileNode* node, CFileNode* root, CBindingNode** out) {
  // Only the root places files, and folders are not shown by date.
  if (mode != 0 || IsFolder(node)) return nullptr;
  const GroupDate t = FileLocalDate(node);
  if (CFileTimeNode* month = DirectMonth(t)) {
    // As the search below would place it: the year and the root count it too.
    month->AddToGroup(node, out, root);
    ++static_cast<CFileTimeNode*>(month->parent)->entryCount;
    ++entryCount;
    return nullptr;
  }
  if (!groups.empty() && (!t.valid || (oldestStart.valid && t.value < oldestStart.value))) {
    // Before every year group (or no date at all): only "Other", the last group, takes it.
    auto* other = static_cast<CFileTimeNode*>(groups.back());
    if (other->leaf && other->mode == 3) {
      other->AddToGroup(node, out, root);
      ++entryCount;
      return nullptr;
    }
  }
  // The general search, for dates the two short cuts above did not settle. Groups are tried in
  // order and the first taker ends it, so a file is counted once.
  for (CFileVirtualNode* c : groups) {
    if (static_cast<CFileTimeNode*>(c)->TryAdd(t, node, out, root)) {
      ++entryCount;
      break;
    }
  }
  return nullptr;
}

void CFileTimeNode::Relabel(const GroupLabels& labels) {
  label = labels.dateRoot;
  for (CFileVirtualNode* c : groups) {
    // The only leaf directly below the root is "Other". Years keep their number as label, and only
    // their months are renamed.
    if (c->IsLeaf()) {
      c->SetLabel(labels.dateOther);
      continue;
    }
    int k = 0;
    for (CFileVirtualNode* m : c->Children()) {
      if (k < 12) m->SetLabel(labels.months[k]);
      ++k;
    }
  }
}

}  // namespace FileSelCtrl
