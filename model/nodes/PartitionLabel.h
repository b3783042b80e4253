// Label and drive letter of a partition, and the display name made from them.
#pragma once

#include <string>

class CPartitionLabel {
 public:
  // "%c:(%s - %s %d)", "%s(%s %d)", "%c:(%s %d)" or "%s %d" by which of letter and label are
  // set; at most 255 characters. A stored letter 0 becomes -1 (none) first.
  std::string FormatDisplayName(const std::string& strFileSystem, int nNumber);

  std::string label;
  signed char driveLetter = -1;
};

// The other pieces' name for the same formatter.
inline std::string FormatPartitionName(CPartitionLabel& label, const std::string& strFileSystem,
                                       int nNumber) {
  return label.FormatDisplayName(strFileSystem, nNumber);
}
