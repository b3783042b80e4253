// Which preview a list item gets: the checks made before the file is recovered, then the viewer
// chosen from the recovered copy's content and the display name. Pure decisions, so that the
// whole table is tested without windows or disks.
#pragma once

#include <cstdint>
#include <string>

namespace nvk::file_browser {

struct PreviewItemFacts {
  bool isFolder = false;
  bool hasFileNode = false;
  bool hasProperties = false;
  uint64_t size = 0;
  bool sizeCarried = true;  // the property mask carries the size
  uint32_t attributes = 0;
  bool hasDevice = false;
};

enum class PreviewCheck {
  OpenFolder,     // the folder opens in the tree
  CanNotPreview,  // "Cannot preview this file."
  Encrypted,      // "Cannot preview encrypted file."
  TooLarge,       // "The file is too big to preview. (Max size: 100M)"
  NoDevice,       // CanNotPreview, and the dispatch ends at once
  Recover,        // recover into a temporary file, then RouteRecovered
};

inline constexpr uint64_t kPreviewMaxSize = 104857600;
inline constexpr uint32_t kEncryptedAttribute = 0x40;

PreviewCheck CheckPreviewItem(const PreviewItemFacts& facts);

enum class PreviewRoute {
  RichText,            // the rich-text dialog
  OfficeDocument,      // LaunchViewer after the content check
  NotOfficeWarning,    // NotSupportOffice warning, then the preview dialog
  OfficePackage,       // LaunchViewer without the content check (.docx, .xlsx)
  Dialog,              // the preview dialog
};

struct PreviewDecision {
  PreviewRoute route = PreviewRoute::Dialog;
  int kind = 1;  // for the dialog: 0 graphics, 1 anything else
};

PreviewDecision RouteRecovered(bool isRtf, bool isOffice, const std::string& displayName, bool isGraphics);

// The extension of a name from the last dot of its last component (as path splitting gives
// it), upper-cased in ASCII; empty without a dot.
std::string UpperExtension(const std::string& name);

}  // namespace nvk::file_browser
