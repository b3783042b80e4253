// The layouts the recovery writer's two NTFS outputs write and read: the compression unit and
// the LZNT1 chunk of compressed files, and the headers of the EFS raw backup stream in which an
// encrypted file is saved. Inner to the writer: only those two outputs include it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kClustersPerUnit = 16;
constexpr uint32_t kLznt1ChunkBytes = 4096;

// The three headers of the EFS raw backup stream; little-endian, tags in UTF-16LE.
constexpr size_t kEfsFileHeaderBytes = 66;
constexpr size_t kEfsDataStreamHeaderBytes = 42;
constexpr size_t kEfsDataBlockHeaderBytes = 512;
constexpr uint32_t kEfsBlockDataBytes = 65536;
void BuildEfsFileHeader(uint8_t* out, uint32_t efsStreamLength);
void BuildEfsDataStreamHeader(uint8_t* out);
void BuildEfsDataBlockHeader(uint8_t* out, uint32_t dataBytes, uint16_t blockNumber,
                             uint32_t fileBytes);
