/*
 * Picks one of four patterns by whether a drive letter and a label are set, testing the fullest
 * case first so that each later branch can rely on what the earlier ones ruled out.
 */
#include "model/nodes/PartitionLabel.h"

#include <cstdio>

std::string CPartitionLabel::FormatDisplayName(const std::string& strFileSystem, int nNumber) {
  if (driveLetter == 0) driveLetter = -1;
  const bool hasLetter = driveLetter != -1;
  char buffer[256];
  if (hasLetter && !label.empty()) {
    // Letter C, label Data, file system NTFS and number 2 give "C:(Data - NTFS 2)".
    std::snprintf(buffer, sizeof(buffer), "%c:(%s - %s %d)", driveLetter, label.c_str(),
                  strFileSystem.c_str(), nNumber);
  } else if (!label.empty()) {
    std::snprintf(buffer, sizeof(buffer), "%s(%s %d)", label.c_str(), strFileSystem.c_str(), nNumber);
  } else if (hasLetter) {
    std::snprintf(buffer, sizeof(buffer), "%c:(%s %d)", driveLetter, strFileSystem.c_str(), nNumber);
  } else {
    std::snprintf(buffer, sizeof(buffer), "%s %d", strFileSystem.c_str(), nNumber);
  }
  return buffer;
}
