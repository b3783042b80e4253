// The blocks the list's rows are cut from.
//
// Rows are cut from blocks of kRowBlockBytes, each aligned to its size so that a row finds its
// block's head from its own address. A thread cuts from a block of its own, without a lock. A
// block's count of live rows starts at a large bias while its thread may still cut from it; every
// freed row takes one off, and the thread, leaving the block, trades the bias for the number of
// rows it cut. Whoever brings the count to zero gives the block back, so a block goes as soon as
// the last of its rows is released (by the list, a view or a queued event), wherever that is.
#pragma once

#include <cstddef>

namespace FileSelCtrl {

// A row's bytes, cut from the calling thread's block (a new block when it is full).
void* CutRow(size_t bytes);
// Gives back a row of bytes cut by CutRow; its block goes once its last row is gone.
void FreeRow(void* p, size_t bytes);

// Blocks holding rows now, or open for a thread's next rows (a row keeps its block until the row
// is released; blocks kept spare are not counted).
size_t RowBlocksInUse();
// Gives the blocks kept for later rows back to the system.
void ReleaseSpareRowBlocks();
// Closes the calling thread's block: its space left uncut is not used, and the block goes once its
// rows are gone. A thread does it when it ends; a fill's thread does it before it reports idle.
void LeaveRowBlock();

}  // namespace FileSelCtrl
