// Readers of our own for picture formats that the toolkit's image readers on this system lack or
// read only in part: PCX (ZSoft Paintbrush), PSD/PSB (the composite picture that layered-image
// programs store after their layers) and TGA (Truevision; also run-length encoded and
// colour-mapped); GIMP's layered XCF files through XcfReader.h. Input is untrusted: dimensions
// come first and must fit the caller's pixel cap before any pixel is allocated; every offset and
// count is checked against the file.
#pragma once

#include <cstdint>
#include <string>

class QImage;

namespace nvk::gui {

// Whether one of these readers handles the file: PSD, PSB and XCF by their signature, PCX and TGA
// when the name says so and the header is consistent (their signatures are too short or
// missing).
bool IsOwnPictureFormat(const std::string& path, const std::string& hint);
// The dimensions from the header; false when it is damaged.
bool OwnPictureSize(const std::string& path, const std::string& hint, int* width, int* height);
// The whole picture; false when damaged, truncated, of an unsupported kind, or above maxPixels.
bool OwnPictureDecode(const std::string& path, const std::string& hint, int64_t maxPixels, QImage* out);

// The first count bytes of a regular file, or all of it (count 0); false when it cannot be
// opened, is not a regular file or is larger than maxFileBytes. A read error ends the bytes early.
bool ReadPictureFile(const std::string& path, size_t count, uint64_t maxFileBytes, std::string* bytes);

}  // namespace nvk::gui
