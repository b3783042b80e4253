// A bounded reader of GIMP's layered XCF files (versions 0 to 11, and later ones read by the
// same rules): the visible layers composited as they are stacked, each normally over the ones
// below it, onto a transparent canvas. Input is untrusted: the canvas size comes first and must
// fit the pixel cap; every offset is checked against the file; layers, tiles and the pixels
// decoded are counted against fixed bounds, so no file makes the reader loop or grow without end.
#pragma once

#include <cstdint>
#include <string>

class QImage;

namespace nvk::gui {

// Tile pixels a decode may unpack, summed over layers and masks: a small file can name the same
// well-compressed tiles many times over.
constexpr uint64_t kXcfWorkBudget = 1ULL << 30;

// Whether the bytes start with the format's signature and a version tag.
bool IsXcf(const std::string& head);
// The canvas size from the header (its first 30 bytes); false when the header is damaged or
// names a pixel precision this reader does not convert.
bool XcfSize(const std::string& head, int* width, int* height);
// The composite of the whole file's bytes; false when the header is damaged, the canvas exceeds
// maxPixels, the layer list is broken, the work budget runs out, or no visible layer could be
// read. A layer whose own structure is damaged is left out; a damaged tile stays transparent.
bool XcfDecode(const std::string& bytes, int64_t maxPixels, QImage* out, uint64_t workBudget = kXcfWorkBudget);

}  // namespace nvk::gui
