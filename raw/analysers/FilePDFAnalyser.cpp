#include "raw/analysers/FilePDFAnalyser.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/DocumentReads.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

namespace {

inline bool MarkerSecondByte(uint8_t c) { return c == '!' || c == '%' || c == 'P'; }

// The first offset below n of a '%' that may begin a marker ("%!PS-Adobe", "%%EOF", "%PDF-": its
// next byte is '!', '%' or 'P', or lies past the `valid` bytes); n when none. Sixteen bytes a
// step where the bytes allow it: most '%'s in stream data are passed over without a call.
size_t NextCandidateBase(const uint8_t* p, size_t n, size_t valid, size_t i) {
#if defined(__x86_64__)
  const __m128i percent = _mm_set1_epi8('%');
  const __m128i bang = _mm_set1_epi8('!');
  const __m128i letterP = _mm_set1_epi8('P');
  // The mask of the '%'s among 16 bytes that a marker's second byte follows.
  auto markers16 = [&](size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
    const __m128i next = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, bang), _mm_cmpeq_epi8(b, percent)),
                                      _mm_cmpeq_epi8(b, letterP));
    return _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, percent), next));
  };
  // 64 bytes without a '%' (the common case in stream data) cost one test.
  while (i + 64 <= n && i + 65 <= valid) {
    const __m128i any = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), percent),
                     _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), percent)),
        _mm_or_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32)), percent),
                     _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48)), percent)));
    if (_mm_movemask_epi8(any) != 0) {
      for (size_t k = 0; k < 64; k += 16) {
        const int mask = markers16(i + k);
        if (mask != 0) return i + k + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      }
    }
    i += 64;
  }
  while (i + 16 <= n && i + 17 <= valid) {
    const int mask = markers16(i);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n) {
    const void* hit = std::memchr(p + i, '%', n - i);
    if (hit == nullptr) return n;
    i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
    if (i + 1 >= valid || MarkerSecondByte(p[i + 1])) return i;
    ++i;
  }
  return n;
}

#if defined(__x86_64__)
// The same with 32-byte registers, on processors that have them.
__attribute__((target("avx2"))) size_t NextCandidateAvx2(const uint8_t* p, size_t n, size_t valid) {
  const __m256i percent = _mm256_set1_epi8('%');
  const __m256i bang = _mm256_set1_epi8('!');
  const __m256i letterP = _mm256_set1_epi8('P');
  size_t i = 0;
  while (i + 64 <= n && i + 65 <= valid) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    const __m256i any = _mm256_or_si256(_mm256_cmpeq_epi8(a0, percent), _mm256_cmpeq_epi8(a1, percent));
    if (_mm256_movemask_epi8(any) != 0) {
      for (size_t k = 0; k < 64; k += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + k + 1));
        const __m256i next = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b, bang), _mm256_cmpeq_epi8(b, percent)),
                                             _mm256_cmpeq_epi8(b, letterP));
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, percent), next)));
        if (mask != 0) return i + k + static_cast<size_t>(__builtin_ctz(mask));
      }
    }
    i += 64;
  }
  return NextCandidateBase(p, n, valid, i);
}
#endif

size_t NextCandidate(const uint8_t* p, size_t n, size_t valid) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return NextCandidateAvx2(p, n, valid);
#endif
  return NextCandidateBase(p, n, valid, 0);
}

bool IsLineOrPrintable(uint8_t c) { return (c >= 0x20 && c <= 0x7E) || c == 0x0D || c == 0x0A; }

bool IsPdfSpace(uint8_t c) {
  return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == 0;
}
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The bytes before an end-of-file marker that hold the document's last "startxref".
constexpr size_t kTrailerWindow = 1024;

// The document that ends at the end-of-file marker at eofAt holds together: the offset after its
// last "startxref" lies before the marker and finds there the cross-reference table ("xref") or
// stream (an object, "N G obj"). A document in pieces with other files between them, or with
// another file's bytes in place of its own, finds neither at the offset its writer counted.
bool CrossReferenceHolds(CRawBlockReader& reader, uint64_t eofAt) {
  const uint64_t from = eofAt > kTrailerWindow ? eofAt - kTrailerWindow : 0;
  uint8_t tail[kTrailerWindow];
  const size_t got = CopyBytes(reader, from, tail, static_cast<size_t>(eofAt - from));
  if (got != eofAt - from) return false;
  static constexpr char kKey[] = "startxref";
  constexpr size_t kKeyBytes = sizeof kKey - 1;
  size_t at = got;
  for (size_t i = got >= kKeyBytes ? got - kKeyBytes + 1 : 0; i-- > 0;) {
    if (std::memcmp(tail + i, kKey, kKeyBytes) == 0) {
      at = i + kKeyBytes;
      break;
    }
  }
  if (at == got) return false;
  while (at < got && IsPdfSpace(tail[at])) ++at;
  uint64_t offset = 0;
  size_t digits = 0;
  for (; at < got && IsDigit(tail[at]) && digits < 12; ++at, ++digits)
    offset = offset * 10 + (tail[at] - '0');
  if (digits == 0 || offset >= eofAt) return false;
  uint8_t there[48] = {};
  const size_t have = CopyBytes(reader, offset, there, sizeof there);
  size_t k = 0;
  while (k < have && k < 8 && IsPdfSpace(there[k])) ++k;
  if (k + 4 <= have && std::memcmp(there + k, "xref", 4) == 0) return true;
  // "N G obj": the cross-reference stream's object.
  for (int number = 0; number < 2; ++number) {
    const size_t first = k;
    while (k < have && IsDigit(there[k])) ++k;
    if (k == first || k >= have || !IsPdfSpace(there[k])) return false;
    while (k < have && IsPdfSpace(there[k])) ++k;
  }
  return k + 3 <= have && std::memcmp(there + k, "obj", 3) == 0;
}

}  // namespace

BOOL FilePDFAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  if (std::memcmp(pSector, "%PDF-", 5) != 0) return 0;
  pInfo->SetTypeId(kTypePDF);
  return 1;
}

void FilePDFAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set('%');
}

BOOL FilePDFAnalyser::FindKeyword(const char* text) {
  if (text == nullptr) return 0;
  static const char* const kKeywords[] = {" 0 obj",  "xref\r\n",      "xref\r",      "xref\n",
                                          "trailer\r\n", "trailer\r", "trailer\n", "startxref\r\n",
                                          "startxref\r", "startxref\n"};
  for (const char* k : kKeywords) {
    if (std::strstr(text, k) != nullptr) return 1;
  }
  return 0;
}

BOOL FilePDFAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr || pDevice == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  const uint64_t blockSize = reader.GetBlockSize();
  uint64_t pos = 4;
  // Every marker the search tests begins with '%': the bytes between are passed over a span at a
  // time, and each '%' that may begin one is looked at through copies that may cross the
  // block's edge (read from the device, as far as it holds bytes).
  for (;;) {
    if (pos > kSearchLimit) {
      // No end-of-file marker within reach: the length is the limit's, not the document's.
      pInfo->SetSize(kSearchLimit);
      pInfo->SetEndUnconfirmed(true);
      return 1;
    }
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(pos, &valid);
    if (p == nullptr) return 0;
    const uint64_t blockLeft = blockSize - pos % blockSize;
    const size_t n = static_cast<size_t>(std::min<uint64_t>({valid, blockLeft, kSearchLimit - pos + 1}));
    const size_t i = NextCandidate(p, n, valid);
    const bool candidate = i < n;
    pos += i;
    if (!candidate) continue;

    uint8_t head[10] = {};
    const size_t got = CopyBytes(reader, pos, head, sizeof head);
    if (got == sizeof head && std::memcmp(head, "%!PS-Adobe", 10) == 0) pInfo->SetTypeId(kTypeAI);
    if (got >= 5 && std::memcmp(head, "%%EOF", 5) == 0) {
      const uint64_t end = pos + 6;
      const uint64_t eofAt = pos;
      // A document that ends here is done only when its cross-reference holds.
      auto endHere = [&](uint64_t size) {
        pInfo->SetSize(size);
        if (pInfo->GetTypeId() == kTypePDF && !CrossReferenceHolds(reader, eofAt))
          pInfo->SetEndUnconfirmed(true);
        return 1;
      };
      if (pInfo->GetTypeId() == kTypePDF) {
        char after[kUpdateWindow + 1] = {};
        const size_t tail = CopyBytes(reader, pos + 5, reinterpret_cast<uint8_t*>(after), kUpdateWindow);
        after[tail] = '\0';
        if (!FindKeyword(after)) return endHere(end);
      }
      pos = end + 1;
      // The three bytes after the marker: text and line ends mean the file goes on.
      uint8_t next[3] = {};
      const size_t have = CopyBytes(reader, pos - 2, next, sizeof next);
      bool goesOn = have == sizeof next;
      for (size_t k = 0; k < have; ++k) goesOn = goesOn && IsLineOrPrintable(next[k]);
      if (!goesOn) return endHere(std::min(pos, kSearchLimit));
      continue;
    }
    if (got >= 5 && std::memcmp(head, "%PDF-", 5) == 0) {
      // The next document begins before this one's end-of-file marker: this one is cut.
      pInfo->SetSize(pos);
      pInfo->SetEndUnconfirmed(true);
      return 1;
    }
    ++pos;
  }
}
