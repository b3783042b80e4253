/*
 * Feeds one fuzz input to the office package readers through a file path, then to the XML walker
 * as raw bytes.
 */
#include <string_view>

#include "file_browser/readers/OfficePackage.h"
#include "file_browser/readers/ZipPackage.h"
#include "fuzz/FuzzDrivers.h"
#include "fuzz/MemoryFile.h"

namespace nvk::fuzz {

namespace {

constexpr size_t kFuzzPackageText = 1 << 16;

class NullSink final : public file_browser::XmlSink {
 public:
  // Also runs the attribute parser on the tag's raw attribute text, which the walk alone would
  // leave to the sink.
  void Start(std::string_view, std::string_view attributes, bool) override { (void)file_browser::XmlAttribute(attributes, "r"); }
  void End(std::string_view) override {}
  void Text(std::string_view) override {}
};

}  // namespace

// The input as a package (ZIP directory, inflation, the parts' XML) and as XML of its own.
int FuzzPackage(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  if (file.ok()) {
    (void)file_browser::HasZipSignature(file.path());
    (void)file_browser::GetOfficePackageKind(file.path());
    const file_browser::OfficeText t = file_browser::ReadOfficePackageText(file.path(), kFuzzPackageText);
    // Traps above 196608 bytes (65536 * 3); text over the requested limit but within that factor
    // passes.
    if (t.text.size() > kFuzzPackageText * 3) __builtin_trap();
  }
  NullSink sink;
  (void)file_browser::WalkXml(std::string_view(reinterpret_cast<const char*>(data), size), sink);
  return 0;
}

}  // namespace nvk::fuzz
