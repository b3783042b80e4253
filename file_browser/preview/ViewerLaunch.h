// Word and Excel documents are not drawn by the browser: LaunchViewer hands a copy of the
// recovered file to the desktop's application for its type. The copy lives in a private folder
// of the desktop user's (0700, the file 0600, both owned by that user), named with the display
// name cleaned and the extension the content shows; the opener starts xdg-open on its absolute
// path with an argument vector. The browser does not wait for the application; the copies are
// removed when the program ends.
#pragma once

#include <cstdint>
#include <string>

namespace nvk::file_browser {

enum class ViewerResult {
  Opened,        // xdg-open took the file (or is still handing it over)
  NotDocument,   // the content check refused the file: nothing happens
  CopyFailed,    // no private copy could be made
  OpenerFailed,  // xdg-open is missing, could not start, or said it failed
};

// ".doc" or ".xls" for compound files with a Word or Excel stream, ".docx" or ".xlsx" for ZIP
// packages with a Word or Excel body; "" otherwise.
std::string ViewerExtension(const std::string& path);

// The private folder of the copies, made on first use in the desktop user's runtime folder
// (else another folder that lives in memory; never on a disk), and removed with its files when
// the program ends.
class ViewerCopies {
 public:
  static ViewerCopies& Instance();
  ~ViewerCopies();

  // A copy of source named after displayName (its extension replaced by extension); "" when
  // it cannot be made.
  std::string MakeCopy(const std::string& source, const std::string& displayName, const std::string& extension);
  std::string Folder() const { return m_folder; }
  void RemoveAll();

 private:
  ViewerCopies() = default;
  bool EnsureFolder();
  std::string m_folder;
};

// How long the browser waits (pumping) for xdg-open's exit status before it takes the file as
// handed over.
inline constexpr uint32_t kViewerOpenWaitMs = 5000;

// bSkipCheck false: the file must be a compound document with a Word or Excel stream.
ViewerResult LaunchViewer(const std::string& path, const std::string& displayName, bool bSkipCheck,
                          uint32_t waitMs = kViewerOpenWaitMs);

}  // namespace nvk::file_browser
