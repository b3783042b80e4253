// The file-type filter of a scan: a found file passes when one of the categories of its name's
// extension is selected. The extension table comes from FileFilter.xml beside the program.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "model/filter/FileFilterXml.h"
#include "model/filter/RecoveryFilter.h"

class CRecoveryFilter : public IRecoveryFilter {
 public:
  // Loads the extension table from "FileFilter.xml" in the program folder (GetModuleDir).
  CRecoveryFilter();
  ~CRecoveryFilter() override = default;

  uint32_t GetFlag() override { return dwFlag; }
  void SetFlag(uint32_t flag) override { dwFlag = flag; }
  BOOL Accept(CFileNode* pNode) override;
  // 127 selects nothing (no filtering); otherwise each set bit of 0x01..0x40 selects its
  // category (2..8).
  void SetMask(uint32_t mask) override;
  // Mask bit of the first category of the node's extension; 0x40 for Other.
  uint32_t GetCategoryMask(CFileNode* pNode) override;

  uint32_t GetMask() const { return dwMask; }
  const nvk::model::ExtensionCategoryMap& GetExtensionTable() const { return mapExtensions; }

 private:
  using ExtensionRange = std::pair<nvk::model::ExtensionCategoryMap::const_iterator, nvk::model::ExtensionCategoryMap::const_iterator>;
  // The entries of the node's extension; false when the node falls into Other without a lookup
  // (no properties, no name, no usable extension) or the extension is unknown.
  bool LookUpExtension(CFileNode* pNode, ExtensionRange* pRange) const;

  uint32_t dwMask = 0;
  uint32_t dwFlag = 0;
  nvk::model::ExtensionCategoryMap mapExtensions;
  std::set<uint32_t> setSelected;
};
