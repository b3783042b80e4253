// The checked reader answers every read inside its span and answers 0 (or false, or null) for any
// read that would leave it, however the offset and width are chosen.
#include "base/ByteReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// Reads one eight-byte array through a bounded reader: inside the span in both byte orders, then
// past its end, then through a sub-span. The byte values all differ, so a wrong offset or byte
// order changes the result. The last one has its top bit set, which tells signed reads from
// unsigned ones.
const uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};

TEST(ByteReader, ReadsInsideTheSpanInEitherOrder) {
  const nvk::ByteReader r(kBytes, sizeof kBytes);
  EXPECT_EQ(r.U8(7), 0x88u);
  EXPECT_EQ(r.U16(0), 0x0201u);
  EXPECT_EQ(r.U32(4), 0x88070605u);
  EXPECT_EQ(r.U64(0), 0x8807060504030201ull);
  EXPECT_EQ(r.U16BE(0), 0x0102u);
  EXPECT_EQ(r.U32BE(4), 0x05060788u);
  EXPECT_EQ(r.U64BE(0), 0x0102030405060788ull);
  EXPECT_EQ(r.Unsigned(1, 3), 0x040302u);
  EXPECT_EQ(r.UnsignedBE(1, 3), 0x020304u);
  EXPECT_EQ(r.Signed(7, 1), -120);
  EXPECT_EQ(r.Signed(0, 1), 1);
}

TEST(ByteReader, ReadsThatLeaveTheSpanAnswerNothing) {
  const nvk::ByteReader r(kBytes, sizeof kBytes);
  constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  // In the row with offset kHuge - 2 and width 4 the sum wraps round to 1, so a bounds check
  // comparing offset + width with the size would let that read through.
  struct Case {
    uint64_t offset;
    unsigned width;
  } cases[] = {{8, 1}, {7, 2}, {5, 4}, {1, 8}, {kHuge, 1}, {kHuge - 2, 4}, {0, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " width " << c.width);
    EXPECT_EQ(r.Unsigned(c.offset, c.width), 0u);
    EXPECT_EQ(r.UnsignedBE(c.offset, c.width), 0u);
    EXPECT_EQ(r.Signed(c.offset, c.width), 0);
    EXPECT_EQ(r.Ptr(c.offset, c.width), nullptr);
    uint8_t out[9] = {};
    EXPECT_FALSE(r.Copy(c.offset, out, c.width));
    EXPECT_EQ(r.Sub(c.offset, c.width).size(), 0u);
  }
  EXPECT_FALSE(r.Has(kHuge, kHuge));
  EXPECT_TRUE(r.Has(8, 0));
  EXPECT_EQ(nvk::ByteReader(nullptr, 100).size(), 0u);
  EXPECT_EQ(nvk::ByteReader(nullptr, 100).U32(0), 0u);
}

TEST(ByteReader, ASubSpanIsBoundedByItsOwnEnd) {
  const nvk::ByteReader r(kBytes, sizeof kBytes);
  const nvk::ByteReader sub = r.Sub(2, 4);
  EXPECT_EQ(sub.U32(0), 0x06050403u);
  // Needs bytes 3 and 4 of the sub-span; byte 4 exists in kBytes as 0x07 but lies past the
  // sub-span's own end.
  EXPECT_EQ(sub.U16(3), 0u);
  EXPECT_EQ(sub.U8(4), 0u);
}

}  // namespace
