/*
 * Decides how a list item is previewed, in two steps that touch no disk: first whether the item
 * can be recovered at all, then which viewer suits the recovered copy. The caller's content flags
 * outrank the display name, whose extension matters only when neither flag is set.
 */
#include "file_browser/readers/PreviewRoute.h"

namespace nvk::file_browser {

PreviewCheck CheckPreviewItem(const PreviewItemFacts& facts) {
  if (facts.isFolder) return PreviewCheck::OpenFolder;
  // Size 0 is refused even when sizeCarried is false; only the upper limit below depends on that
  // flag.
  if (!facts.hasFileNode || !facts.hasProperties || facts.size == 0) return PreviewCheck::CanNotPreview;
  if (facts.attributes & kEncryptedAttribute) return PreviewCheck::Encrypted;
  if (facts.sizeCarried && facts.size > kPreviewMaxSize) return PreviewCheck::TooLarge;
  if (!facts.hasDevice) return PreviewCheck::NoDevice;
  return PreviewCheck::Recover;
}

std::string UpperExtension(const std::string& name) {
  size_t slash = name.find_last_of('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  // The dot must lie in the last component: "a.b/c" gives an empty result, "a.tar.gz" gives ".GZ".
  if (dot == std::string::npos || dot < base) return {};
  std::string ext = name.substr(dot);
  for (char& c : ext)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return ext;
}

PreviewDecision RouteRecovered(bool isRtf, bool isOffice, const std::string& displayName, bool isGraphics) {
  if (isRtf) return {PreviewRoute::RichText, 1};
  if (isOffice) return {PreviewRoute::OfficeDocument, 1};
  std::string ext = UpperExtension(displayName);
  int kind = isGraphics ? 0 : 1;
  if (ext == ".XLS" || ext == ".DOC") return {PreviewRoute::NotOfficeWarning, kind};
  if (ext == ".XLSX" || ext == ".DOCX") return {PreviewRoute::OfficePackage, 1};
  return {PreviewRoute::Dialog, kind};
}

}  // namespace nvk::file_browser
