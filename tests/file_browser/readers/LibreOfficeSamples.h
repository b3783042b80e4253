// Documents the tests write as flat OpenDocument files and LibreOffice converts once per kit
// cache. The cached file holds the converted documents one after another, each as its decimal
// size, a newline and its bytes.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace nvk::file_browser::test_samples {

struct Conversion {
  std::string input;   // file name inside the work folder
  std::string filter;  // soffice's --convert-to argument
  std::string output;  // the converted file's name in <work>/lo
};

// Converts each input headless with a private profile and packs the outputs into path, in order.
inline void ConvertAndPack(const std::string& work, const std::string& path,
                           const std::vector<Conversion>& conversions) {
  for (const Conversion& c : conversions) {
    test::RunTool({"soffice", "-env:UserInstallation=file://" + work + "/profile", "--headless", "--convert-to",
                   c.filter, "--outdir", work + "/lo", work + "/" + c.input},
                  {.env = {"HOME=" + work}});
  }
  std::ofstream out(path, std::ios::binary);
  for (const Conversion& c : conversions) {
    std::string bytes = test::ReadAll(work + "/lo/" + c.output);
    if (bytes.empty()) throw test::KitError("soffice wrote no " + c.output);
    out << bytes.size() << '\n' << bytes;
  }
}

// The documents of a packed file, in order; a damaged pack ends the list early.
inline std::vector<std::string> UnpackParts(const std::string& all) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < all.size()) {
    const size_t nl = all.find('\n', at);
    if (nl == std::string::npos) break;
    size_t len = 0;
    try {
      len = std::stoul(all.substr(at, nl - at));
    } catch (const std::exception&) {
      break;
    }
    if (len > all.size() - nl - 1) break;
    parts.push_back(all.substr(nl + 1, len));
    at = nl + 1 + len;
  }
  return parts;
}

}  // namespace nvk::file_browser::test_samples
