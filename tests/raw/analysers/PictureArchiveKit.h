// What the photo, picture and archive analysers' tests share: one analyser per sample by its
// file name, and the type ids these analysers carve.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "raw/analysers/FileBMPAnalyser.h"
#include "raw/analysers/FileCABAnalyser.h"
#include "raw/analysers/FileCPTAnalyser.h"
#include "raw/analysers/FileCRWAnalyser.h"
#include "raw/analysers/FileEMFAnalyser.h"
#include "raw/analysers/FileGIFAnalyser.h"
#include "raw/analysers/FileICOAnalyser.h"
#include "raw/analysers/FileJPGAnalyser.h"
#include "raw/analysers/FilePNGAnalyser.h"
#include "raw/analysers/FilePSDAnalyser.h"
#include "raw/analysers/FilePSPAnalyser.h"
#include "raw/analysers/FileRARAnalyser.h"
#include "raw/analysers/FileTARAnalyser.h"
#include "raw/analysers/FileTIFAnalyser.h"
#include "raw/analysers/FileZIPAnalyser.h"

namespace nvk::test::pictures {

// Picks the analyser for a sample from the extension of its file name and lists the type ids that
// belong to this group. The analysers are constructed directly, without the registry, and the
// caller owns each one. An extension that is not handled gives null, so a new kind of sample needs
// a branch here.
inline std::unique_ptr<IRawFileAnalyser> AnalyserForSample(const std::string& name) {
  // Only the part after the last dot counts, and case matters: "a.JPG" gives "JPG" and ends in
  // null. Without a dot, npos + 1 wraps to 0 and the whole name is taken.
  const std::string ext = name.substr(name.rfind('.') + 1);
  if (ext == "jpg") return std::make_unique<FileJPGAnalyser>();
  if (ext == "png") return std::make_unique<FilePNGAnalyser>();
  if (ext == "bmp") return std::make_unique<FileBMPAnalyser>();
  if (ext == "psd") return std::make_unique<FilePSDAnalyser>();
  if (ext == "gif") return std::make_unique<FileGIFAnalyser>();
  if (ext == "ico" || ext == "cur") return std::make_unique<FileICOAnalyser>();
  if (ext == "tif" || ext == "nef") return std::make_unique<FileTIFAnalyser>();
  // The Office formats are ZIP packages, so they share the archive's analyser.
  if (ext == "zip" || ext == "docx" || ext == "xlsx" || ext == "pptx" || ext == "cdr")
    return std::make_unique<FileZIPAnalyser>();
  if (ext == "tar") return std::make_unique<FileTARAnalyser>();
  if (ext == "cab") return std::make_unique<FileCABAnalyser>();
  if (ext == "rar") return std::make_unique<FileRARAnalyser>();
  if (ext == "psp") return std::make_unique<FilePSPAnalyser>();
  if (ext == "cpt") return std::make_unique<FileCPTAnalyser>();
  if (ext == "crw") return std::make_unique<FileCRWAnalyser>();
  if (ext == "emf") return std::make_unique<FileEMFAnalyser>();
  return nullptr;
}

// Ids and classes do not pair one to one: 18 and 32 both select FileICOAnalyser.
inline const std::vector<uint32_t>& PictureArchiveTypeIds() {
  static const std::vector<uint32_t> ids = {9, 10, 11, 15, 16, 18, 24, 28, 32, 33, 47, 50, 51, 54, 59, 60, 68, 69, 70, 71, 73};
  return ids;
}

}  // namespace nvk::test::pictures
