/*
 * Decides whether a found node passes the selected file-type categories. SetMask turns mask bits
 * into a set of categories. Accept and GetCategoryMask look up the node's extension in the table
 * that the constructor loads; Accept tries every category of it, GetCategoryMask takes the first.
 */
#include "model/filter/FileTypeFilter.h"

#include <cstring>
#include <string>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "platform/ProgramDir.h"

namespace {

constexpr uint32_t kCategoryOther = 8;

}  // namespace

CRecoveryFilter::CRecoveryFilter() {
  // The returned count is not used: with an empty table every extension is unknown and counts as
  // category 8.
  nvk::model::LoadFilterCategoriesFromFile(GetModuleDir() + "FileFilter.xml", mapExtensions);
}

void CRecoveryFilter::SetMask(uint32_t mask) {
  dwMask = mask;
  setSelected.clear();
  if (mask == kFilterMaskAll) return;
  // Bit 0x01 is category 2, 0x02 category 3, ... 0x40 category 8.
  for (uint32_t bit = 0; bit < 7; ++bit) {
    // Mask 0x05 gives categories 2 and 4.
    if ((mask & (1u << bit)) != 0) setSelected.insert(bit + 2);
  }
}

bool CRecoveryFilter::LookUpExtension(CFileNode* pNode, ExtensionRange* pRange) const {
  if (pNode == nullptr) return false;
  IFileProperties* props = pNode->GetProperties();
  if (props == nullptr) return false;
  const char* name = props->GetName();
  if (name == nullptr) return false;
  // The last dot counts: "a.tar.GZ" is looked up as "gz".
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr || dot[1] == '\0') return false;
  std::string ext(dot + 1);
  for (char& c : ext) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80) return false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  *pRange = mapExtensions.equal_range(ext);
  return pRange->first != pRange->second;
}

BOOL CRecoveryFilter::Accept(CFileNode* pNode) {
  if (pNode == nullptr) return 0;
  // An empty set, as after mask 127 or 0, lets every node through.
  if (setSelected.empty()) return 1;
  IFileProperties* props = pNode->GetProperties();
  // Directories and nodes without properties pass whatever is selected.
  if (props == nullptr || (props->GetAttributes() & 0x10) != 0) return 1;
  ExtensionRange range;
  if (!LookUpExtension(pNode, &range)) return setSelected.count(kCategoryOther) != 0 ? 1 : 0;
  for (auto it = range.first; it != range.second; ++it) {
    if (setSelected.count(it->second) != 0) return 1;
  }
  return 0;
}

uint32_t CRecoveryFilter::GetCategoryMask(CFileNode* pNode) {
  ExtensionRange range;
  // An extension entered under both 7 and 6 gives 7, which is loaded first, so the result is 1 <<
  // 5 = 0x20.
  const uint32_t first = LookUpExtension(pNode, &range) ? range.first->second : kCategoryOther;
  if (first >= 2 && first <= 7) return 1u << (first - 2);
  return kFilterMaskOther;
}
