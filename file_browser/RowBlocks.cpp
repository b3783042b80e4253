#include "file_browser/RowBlocks.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace FileSelCtrl {

namespace {

constexpr size_t kRowBlockBytes = size_t{1} << 20;
constexpr int64_t kOpenBlockBias = int64_t{1} << 62;

struct alignas(64) RowBlockHead {
  std::atomic<int64_t> live{kOpenBlockBias};
};

std::atomic<size_t> g_rowBlocks{0};

// Blocks whose rows are all gone, kept for the next rows: a new fill usually follows the clearing
// of the old rows, and reused pages cost no page faults. Given back when both lists are cleared
// for good (ClearAll), and beyond this many at once.
constexpr size_t kSpareRowBlocks = 256;
std::mutex g_spareLock;
std::vector<void*>* g_spareBlocks = new std::vector<void*>();  // never destroyed: rows outlive statics

void FreeRowBlock(RowBlockHead* head) {
  head->~RowBlockHead();
  ASAN_UNPOISON_MEMORY_REGION(head, kRowBlockBytes);
  {
    std::lock_guard<std::mutex> g(g_spareLock);
    if (g_spareBlocks->size() < kSpareRowBlocks) {
      g_spareBlocks->push_back(head);
      return;
    }
  }
  ::munmap(head, kRowBlockBytes);
  g_rowBlocks.fetch_sub(1, std::memory_order_relaxed);
}

void* MapAlignedBlock() {
  {
    std::lock_guard<std::mutex> g(g_spareLock);
    if (!g_spareBlocks->empty()) {
      void* p = g_spareBlocks->back();
      g_spareBlocks->pop_back();
      return p;
    }
  }
  // Twice the size, then the ends outside the aligned block given back.
  void* p = ::mmap(nullptr, 2 * kRowBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kRowBlockBytes - 1) & ~(kRowBlockBytes - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  const uintptr_t tail = aligned + kRowBlockBytes;
  if (start + 2 * kRowBlockBytes > tail) ::munmap(reinterpret_cast<void*>(tail), start + 2 * kRowBlockBytes - tail);
#ifdef MADV_POPULATE_WRITE
  // The pages made in one call rather than a page fault each as rows are cut (best effort).
  ::madvise(reinterpret_cast<void*>(aligned), kRowBlockBytes, MADV_POPULATE_WRITE);
#endif
  g_rowBlocks.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<void*>(aligned);
}

RowBlockHead* MapRowBlock() {
  void* block = MapAlignedBlock();
  auto* head = new (block) RowBlockHead();
  // Bytes not yet cut are no row's: a stray read of them is a fault the sanitizer reports.
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + sizeof(RowBlockHead), kRowBlockBytes - sizeof(RowBlockHead));
  return head;
}

// The block the calling thread cuts rows from. Plain data, so that it stays usable while the
// thread's other objects are destroyed; the leaver below closes the block when the thread ends.
struct RowCutter {
  RowBlockHead* head;
  size_t used;
  int64_t cut;

  void Leave() {
    RowBlockHead* h = head;
    if (h == nullptr) return;
    head = nullptr;
    const int64_t trade = kOpenBlockBias - cut;
    if (h->live.fetch_sub(trade, std::memory_order_acq_rel) == trade) FreeRowBlock(h);
  }
  void* Cut(size_t bytes) {
    bytes = (bytes + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (head == nullptr || used + bytes > kRowBlockBytes) {
      Leave();
      head = MapRowBlock();
      used = sizeof(RowBlockHead);
      cut = 0;
    }
    char* at = reinterpret_cast<char*>(head) + used;
    used += bytes;
    ++cut;
    ASAN_UNPOISON_MEMORY_REGION(at, bytes);
    return at;
  }
};
thread_local RowCutter t_rowCutter{nullptr, 0, 0};

struct RowCutterLeaver {
  ~RowCutterLeaver() { t_rowCutter.Leave(); }
};
thread_local RowCutterLeaver t_rowCutterLeaver;

}  // namespace

void* CutRow(size_t bytes) {
  // Touched so that the thread's block is closed when the thread ends.
  (void)&t_rowCutterLeaver;
  return t_rowCutter.Cut(bytes);
}

void FreeRow(void* p, size_t bytes) {
  auto* head = reinterpret_cast<RowBlockHead*>(reinterpret_cast<uintptr_t>(p) & ~(kRowBlockBytes - 1));
  ASAN_POISON_MEMORY_REGION(p, bytes);
  if (head->live.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeRowBlock(head);
}

void LeaveRowBlock() { t_rowCutter.Leave(); }

void ReleaseSpareRowBlocks() {
  std::vector<void*> gone;
  {
    std::lock_guard<std::mutex> g(g_spareLock);
    gone.swap(*g_spareBlocks);
  }
  for (void* p : gone) {
    ::munmap(p, kRowBlockBytes);
    g_rowBlocks.fetch_sub(1, std::memory_order_relaxed);
  }
}

size_t RowBlocksInUse() {
  std::lock_guard<std::mutex> g(g_spareLock);
  return g_rowBlocks.load(std::memory_order_relaxed) - g_spareBlocks->size();
}

}  // namespace FileSelCtrl
