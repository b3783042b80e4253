// Windows metafiles (WMF, also with the placeable header, and EMF) drawn by players of our own:
// records are walked with every size checked against the bytes left, objects and saved states
// are bounded, and the work a file can ask for (records, shapes, points) is capped, so that a
// damaged or hostile file ends early instead of crashing or hanging. Pictures are drawn
// straight at the requested size, the metafile's frame filling the whole picture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class QImage;

namespace nvk::gui {

// Whether the contents are a metafile (by signature: the placeable key, the EMF header's
// " EMF", or a consistent WMF header).
bool IsMetafile(const std::string& path);
// The picture's size in pixels at 96 per inch (from the placeable header, the EMF frame, or a
// plain WMF's window), scaled down to at most 32767 a side; false when it is unknown.
bool MetafileSize(const std::string& path, int* width, int* height);
// The picture drawn on white at exactly width x height; false when damaged beyond drawing or
// above maxPixels.
bool MetafileDecode(const std::string& path, int width, int height, int64_t maxPixels, QImage* out);

// The same over bytes in memory.
bool IsMetafileBytes(std::string_view bytes);
bool MetafileSizeOfBytes(std::string_view bytes, int* width, int* height);
bool DrawMetafileBytes(std::string_view bytes, int width, int height, int64_t maxPixels, QImage* out);

}  // namespace nvk::gui
