// The file-type filter of a scan: decides which found files the tree builders keep.
#pragma once

#include <cstdint>

#include "model/nodes/Types.h"

class CFileNode;

// Mask bits of SetMask and GetCategoryMask; 127 means no filtering.
enum : uint32_t {
  kFilterMaskPhoto = 0x02,
  kFilterMaskMusic = 0x04,
  kFilterMaskVideo = 0x08,
  kFilterMaskEmail = 0x10,
  kFilterMaskOfficeDoc = 0x20,
  kFilterMaskOther = 0x40,
  kFilterMaskAll = 0x7F,
};

class IRecoveryFilter {
 public:
  virtual ~IRecoveryFilter() = default;
  // A flag of the filter that nothing in the system uses.
  virtual uint32_t GetFlag() = 0;
  virtual void SetFlag(uint32_t dwFlag) = 0;
  // A null node is refused; a directory or a node without properties always passes.
  virtual BOOL Accept(CFileNode* pNode) = 0;
  virtual void SetMask(uint32_t dwMask) = 0;
  virtual uint32_t GetCategoryMask(CFileNode* pNode) = 0;
};
