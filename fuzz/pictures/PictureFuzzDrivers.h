// One entry per picture format that the browser's own decoders read (PCX, TGA, PSD, XCF, WMF,
// EMF), in the form libFuzzer calls: the bytes of one input. Apart from the other readers'
// drivers because these draw into Qt images, which the ThreadSanitizer build lacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzDrivers.h"

namespace nvk::fuzz {

int FuzzPcx(const uint8_t* data, size_t size);
int FuzzTga(const uint8_t* data, size_t size);
int FuzzPsd(const uint8_t* data, size_t size);
int FuzzXcf(const uint8_t* data, size_t size);
int FuzzWmf(const uint8_t* data, size_t size);
int FuzzEmf(const uint8_t* data, size_t size);

inline constexpr FuzzDriver kPictureFuzzDrivers[] = {
    {"pcx", FuzzPcx}, {"tga", FuzzTga}, {"psd", FuzzPsd}, {"xcf", FuzzXcf}, {"wmf", FuzzWmf}, {"emf", FuzzEmf},
};

}  // namespace nvk::fuzz
