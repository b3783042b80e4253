// Hand-built files for the rule tests of the media analysers: byte writers, MPEG audio frames and
// ID3 tags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/raw/RawTestKit.h"

namespace nvk::test::carve {

inline void PutLe(std::string& s, size_t at, uint64_t v, int bytes) {
  if (s.size() < at + bytes) s.resize(at + bytes, '\0');
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
inline void PutBe(std::string& s, size_t at, uint64_t v, int bytes) {
  if (s.size() < at + bytes) s.resize(at + bytes, '\0');
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}
inline std::string Be32Bytes(uint32_t v) {
  std::string s;
  PutBe(s, 0, v, 4);
  return s;
}

// One ID3v2.3 text frame: id, size, flags, then the data (encoding byte first).
inline std::string Id3Frame(const std::string& id, const std::string& data) {
  return id + Be32Bytes(static_cast<uint32_t>(data.size())) + std::string(2, '\0') + data;
}

// "ID3" v2.3 with the frames, padded with zeros to tagBytes (0: no padding).
inline std::string Id3Tag(const std::string& frames, uint32_t tagBytes = 0) {
  std::string body = frames;
  if (tagBytes > body.size()) body.resize(tagBytes, '\0');
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string head = "ID3";
  head += '\3';
  head += '\0';
  head += '\0';
  head += static_cast<char>((n >> 21) & 0x7F);
  head += static_cast<char>((n >> 14) & 0x7F);
  head += static_cast<char>((n >> 7) & 0x7F);
  head += static_cast<char>(n & 0x7F);
  return head + body;
}

// count MPEG-1 Layer III frames at 128 kbit/s, 44,100 Hz, stereo, no padding (417 bytes each).
inline std::string Mp3Frames(size_t count) {
  std::string frame(417, '\x55');
  frame[0] = '\xFF';
  frame[1] = '\xFB';
  frame[2] = '\x90';
  frame[3] = '\x00';
  std::string out;
  for (size_t i = 0; i < count; ++i) out += frame;
  return out;
}

// A 128-byte ID3v1 tag.
inline std::string Id3v1(const std::string& title, const std::string& year) {
  std::string t(128, '\0');
  t.replace(0, 3, "TAG");
  t.replace(3, std::min<size_t>(30, title.size()), title.substr(0, 30));
  t.replace(93, std::min<size_t>(4, year.size()), year.substr(0, 4));
  return t;
}

// The bytes at sector 0 of a device, padded with `fill` to whole sectors plus `tail` sectors.
inline std::unique_ptr<CMemoryStorageDevice> BytesDevice(const std::string& bytes, uint32_t ss, size_t tail = 4,
                                                         char fill = '\0') {
  std::vector<uint8_t> image(bytes.begin(), bytes.end());
  image.resize((image.size() + ss - 1) / ss * ss + tail * ss, static_cast<uint8_t>(fill));
  return MemoryDevice(std::move(image), ss);
}

// Lowers the size limit for a test.
class ScopedSizeLimit {
 public:
  explicit ScopedSizeLimit(uint64_t limit) : old(GetScanOptions()->u64MaxCarvedFileSize) {
    GetScanOptions()->u64MaxCarvedFileSize = limit;
  }
  ~ScopedSizeLimit() { GetScanOptions()->u64MaxCarvedFileSize = old; }
  ScopedSizeLimit(const ScopedSizeLimit&) = delete;
  ScopedSizeLimit& operator=(const ScopedSizeLimit&) = delete;

 private:
  uint64_t old;
};

}  // namespace nvk::test::carve
