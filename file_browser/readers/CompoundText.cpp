/*
 * Chooses the reader for an office document by what the file contains, not by its name.
 */
#include "file_browser/readers/CompoundText.h"

#include "file_browser/readers/ZipPackage.h"

namespace nvk::file_browser {

OfficeText ReadCompoundDocumentText(const CompoundFile& file, size_t maxText) {
  // Word wins when a file has streams of both kinds; the Excel reader reports kind None if it
  // finds none of its own.
  if (file.FindStream(u"WordDocument") != nullptr) return ReadWordText(file, maxText);
  return ReadWorkbookText(file, maxText);
}

OfficeText ReadCompoundDocumentText(const std::string& path, size_t maxText) {
  CompoundFile file;
  if (!file.Open(path)) return {};
  return ReadCompoundDocumentText(file, maxText);
}

OfficeText ReadOfficeText(const std::string& path, size_t maxText) {
  CompoundFile file;
  if (file.Open(path)) return ReadCompoundDocumentText(file, maxText);
  return ReadOfficePackageText(path, maxText);
}

}  // namespace nvk::file_browser
