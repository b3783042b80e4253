#include "file_browser/readers/PreviewPaging.h"
#include "fuzz/FuzzDrivers.h"
#include "fuzz/MemoryFile.h"

namespace nvk::fuzz {

namespace {

// A few pages from the start, the middle and the end, and the offsets' round trips.
void WalkPages(file_browser::PreviewPageModel& model, uint32_t lines) {
  model.SetViewLines(lines);
  const uint32_t count = model.GetLineCount();
  for (uint32_t first : {0u, count / 2, count > 0 ? count - 1 : 0u, count + 5}) {
    (void)model.FormatPage(first);
    (void)model.OffsetToLine(model.LineToOffset(first));
  }
  (void)model.OffsetToLine(model.GetFileSize());
}

}  // namespace

// The first byte picks the view's height; the rest is the file, which is cut to half its size
// after the pages were opened (a recovered copy replaced under the dialog).
int FuzzPaging(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t lines = 1 + data[0] % 64;
  MemoryFile file(data + 1, size - 1);
  if (!file.ok()) return 0;
  file_browser::TextPageModel text;
  file_browser::HexPageModel hex;
  const bool textOpen = text.Open(file.path());
  const bool hexOpen = hex.Open(file.path());
  if (textOpen) WalkPages(text, lines);
  if (hexOpen) WalkPages(hex, lines);
  file.Truncate((size - 1) / 2);
  if (textOpen) WalkPages(text, lines);
  if (hexOpen) WalkPages(hex, lines);
  return 0;
}

}  // namespace nvk::fuzz
