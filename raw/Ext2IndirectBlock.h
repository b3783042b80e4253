// Ext2/3 files of more than twelve blocks keep the numbers of their later blocks in indirect
// blocks, which the file system places among the file's data: the first one right after the
// twelfth data block, the double-indirect one (and the indirect blocks it names) further on. A
// carve of such a file taken as one stretch holds those blocks in place of data and is not the
// file, however whole the rest of it is.
#pragma once

#include <cstdint>

class IStorageDevice;

namespace nvk::raw {

// Whether the block of blockSize bytes reads as the first indirect block of a file whose carve
// is carveBytes long: little-endian block numbers, mostly one after another (a file written in
// pieces has runs), each below deviceBlocks, then zeros to the block's end. Fewer than four
// numbers count only in one run and when the carve ends about where they do.
bool LooksLikeExt2IndirectBlock(const uint8_t* block, uint32_t blockSize, uint64_t carveBytes,
                                uint64_t deviceBlocks);

// The block size (1, 2 or 4 KiB) whose first indirect block lies twelve blocks from the start of
// a carve of carveBytes from startByte of the device (a file in one stretch), inside the carve or
// just after it (the carve of a file whose walk stopped at the list ends in the block before); 0
// when there is none or it cannot be read. A file in pieces has its list wherever the file system
// put it when the thirteenth block was written, often far from the file: not looked for. A list
// with no zeros after its numbers counts only when the volume's super block lies where the list's
// numbers place it.
uint32_t FindExt2IndirectBlock(IStorageDevice* device, uint64_t startByte, uint64_t carveBytes);

}  // namespace nvk::raw
