// The grouping nodes of the file-type and modified-date trees: lists of result files, paged by
// 10,000, taking part in the check protocol like folder nodes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_browser/BrowserNodes.h"
#include "model/nodes/Types.h"

namespace FileSelCtrl {

constexpr int kGroupPageSize = 10000;

// Label texts (at most 29 bytes each): type groups 0..6, date root, date "Other", months 0..11.
struct GroupLabels {
  std::string types[7] = {"All File Types", "Graphics", "Audio", "Document", "Video", "Email and Chat", "Other"};
  std::string dateRoot = "Modified Date";
  std::string dateOther = "Other";
  std::string months[12] = {"01 January", "02 February", "03 March", "04 April", "05 May", "06 June",
                            "07 July", "08 August", "09 September", "10 October", "11 November", "12 December"};
};
GroupLabels GetGroupLabels();
void SetGroupLabels(const GroupLabels& labels);

class CFileVirtualNode : public CBindingNode {
 public:
  CFileVirtualNode(CBindingNode* parentNode, std::string text, int icon, int treeKind, bool isLeaf, int insertKind);
  ~CFileVirtualNode() override;

  std::string GetDisplayName() override;
  int GetNodeKind() override { return nodeKind; }
  int GetIconIndex() override { return iconIndex; }
  bool IsContainer() override { return leaf; }
  const std::vector<CBindingNode*>* GetChildList() override { return &childNodes; }
  bool IsEmpty() override { return entryCount == 0; }
  int GetCheck() override { return check; }
  void StoreCheck(int state) override { check = state; }
  void Clear() override;
  void CollectFileNodes(std::vector<CFileNode*>* out) override;
  void SetCheck(int state, bool bCompute, bool bPropagateUp) override;
  void OnCheckChanged(int state, bool bRecurse, bool bOrigin) override;
  int ComputeCheck() override;

  virtual void BuildChildren() {}
  CFileVirtualNode* FindGroupFor(CFileNode* node);
  int RemoveRootFiles(CFileNode* root);
  virtual int RemoveRootFilesCounted(CFileNode* root);
  // root: the partition root the file belongs to, when the caller knows it (else looked up).
  void AddFile(CFileNode* node, CFileNode* root = nullptr);
  void ReleaseContents();
  virtual bool Accepts(CFileNode* /*node*/) { return false; }

  const std::string& GetLabel() const { return label; }
  void SetLabel(std::string text) { label = std::move(text); }
  bool IsLeaf() const { return leaf; }
  const std::vector<CFileVirtualNode*>& Children() const { return groups; }
  // All own files, in the order they came (for tests and the list).
  size_t OwnFileCount() const;

 protected:
  void AppendChild(CFileVirtualNode* child);
  std::string label;
  int iconIndex;
  bool leaf;
  int check = kUnchecked;
  std::vector<CFileVirtualNode*> groups;
  std::vector<CBindingNode*> childNodes;  // the same children, as the tree sees them
  std::map<CFileNode*, std::vector<CFileNode*>> fileLists;
  void ForgetLastList() {
    lastRoot = nullptr;
    lastList = nullptr;
  }
  // The list AddFile filled last and its partition root.
  CFileNode* lastRoot = nullptr;
  std::vector<CFileNode*>* lastList = nullptr;
  int nodeKind;
};

class CFileVirtualDisplayNode : public CFileVirtualNode {
 public:
  CFileVirtualDisplayNode(CBindingNode* parentNode, std::string text, int icon, int treeKind, bool isLeaf,
                          int insertKind);
  // A page of a group.
  CFileVirtualDisplayNode(CFileVirtualDisplayNode* group, std::string text, int icon, int treeKind);

  bool HasOwnIcon() override { return pageIndex != -1; }
  void Clear() override;
  int RemoveRootFilesCounted(CFileNode* root) override;
  // *out: the group or page that took the file, without a reference (the model lock keeps it).
  bool AddToGroup(CFileNode* node, CBindingNode** out, CFileNode* root = nullptr);
  CFileVirtualDisplayNode* AddPage(CFileVirtualDisplayNode* group);

 protected:
  CFileVirtualDisplayNode* overflow = nullptr;
  int pageIndex = 0;
};

class CFileTypeNode : public CFileVirtualDisplayNode {
 public:
  CFileTypeNode(CBindingNode* parentNode, std::string text, int icon, bool isLeaf, bool catchAll, int cat,
                int insertKind);
  // Builds the six categories and, from the document at xmlPath, their extension groups (none
  // when the file is missing or does not parse).
  void BuildFrom(const std::string& xmlPath);
  bool Accepts(CFileNode* node) override;
  // Places a file; appends every group that received it (without a reference: the model lock
  // keeps them). Returns null.
  CBindingNode* AddFileToGroups(CFileNode* node, std::vector<CBindingNode*>* received, CFileNode* root = nullptr);
  void AddExtension(const std::string& text);
  void Relabel(const GroupLabels& labels);

 private:
  bool TryAdd(bool noExtension, const std::string& ext, CFileNode* node, std::vector<CBindingNode*>* received,
              CFileNode* root);
  std::unordered_map<std::string, CFileTypeNode*> extensions;
  // At the type root: each extension's groups with their categories, in category order, so that
  // a file costs one look-up, not one per category.
  struct Holder {
    CFileTypeNode* category;
    CFileTypeNode* group;
  };
  std::unordered_map<std::string, std::vector<Holder>> extensionGroups;
  // The extension groups of a file name at the type root; null when no category lists it.
  const std::vector<Holder>* HoldersOf(const char* name);
  // Recent look-ups of short extensions (the type root; forgotten whenever a group is added).
  struct ExtensionMemo {
    uint64_t packed = 0;
    uint8_t length = 0;
    bool used = false;
    const std::vector<Holder>* holders = nullptr;
  };
  static constexpr size_t kExtensionMemoSize = 64;
  std::vector<ExtensionMemo> extensionMemo;
  bool catchAll;
  int category;
};

// A date in local time as a FILETIME, with validity.
struct GroupDate {
  bool valid = false;
  FILETIME value = 0;
  int year = 0;  // of the local date, when valid
  int month = 0;
};
// The file's write time in local time; not valid when it cannot be converted (0, past 9999).
// Converts with the zone the C library loaded last (the date tree reloads it when it is built
// and when the model is cleared), so that placing a million files reads no zone file.
GroupDate FileLocalDate(CFileNode* node);
// The same for a UTC FILETIME (0: not valid). The offsets of the UTC days met are remembered per
// thread until ReloadBrowserTimeZone or ForgetLocalOffsets.
GroupDate LocalDateOfUtc(FILETIME utc);
// Loads the machine's zone afresh and forgets the remembered offsets.
void ReloadBrowserTimeZone();
// Forgets the remembered offsets: the next conversions ask the C library again.
void ForgetLocalOffsets();

class CFileTimeNode : public CFileVirtualDisplayNode {
 public:
  CFileTimeNode(CBindingNode* parentNode, std::string text, int icon, bool isLeaf, int groupMode, int insertKind);
  // Builds ten years by month up to the local time nowLocal (a FILETIME), and "Other".
  void BuildAt(FILETIME nowLocal);
  bool Accepts(CFileNode* node) override;
  CBindingNode* AddFileNode(CFileNode* node, CBindingNode** out) override;
  // AddFileNode with the file's partition root known to the caller; *out without a reference.
  CBindingNode* AddFileNodeIn(CFileNode* node, CFileNode* root, CBindingNode** out);
  void Relabel(const GroupLabels& labels);
  void SetRange(GroupDate from, GroupDate to) {
    start = from;
    end = to;
  }

 private:
  bool Takes(const GroupDate& t) const;
  bool TryAdd(const GroupDate& t, CFileNode* node, CBindingNode** out, CFileNode* root);
  // The month group the date falls in, found from its year and month (the root only); null when
  // that group does not take it, and the groups are searched in order.
  CFileTimeNode* DirectMonth(const GroupDate& t);
  int mode;
  int topYear = 0;  // the root: the year of its first (current) year group
  GroupDate oldestStart;  // the root: the earliest start of a year group
  GroupDate start, end;
};

}  // namespace FileSelCtrl
