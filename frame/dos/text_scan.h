// Inside the DOS layer: the line scan of text input.  An input buffer keeps
// room behind its data: a CR stands right after the data so that the scan
// stops there without counting, and the scan may read a whole group of
// bytes past it.
#pragma once

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dos_layer {

constexpr std::size_t scan_group = 16;
constexpr std::size_t scan_slack = scan_group;

// The first CR or Ctrl-Z at or after `from` in the input buffer; the CR
// behind the data ends the scan at the latest.
inline const char* find_line_end(const char* from) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8(13);
  const __m128i eof = _mm_set1_epi8(26);
  for (;; from += scan_group) {
    const __m128i group =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const int hits = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(group, cr), _mm_cmpeq_epi8(group, eof)));
    if (hits != 0) return from + __builtin_ctz(static_cast<unsigned>(hits));
  }
#else
  while (*from != 13 && *from != 26) ++from;
  return from;
#endif
}

// Characters of the line at `from` before its end: a CR, a Ctrl-Z or (from a
// terminal) an LF; all `count` when the end is not among them.
inline std::size_t line_span(const char* from, std::size_t count,
                             bool terminal) {
  if (terminal) {
    std::size_t n = 0;
    while (n < count && from[n] != 13 && from[n] != 26 && from[n] != 10) ++n;
    return n;
  }
  return static_cast<std::size_t>(find_line_end(from) - from);
}

// The bytes of [from + i, from + count) one at a time: the CRs before the
// first `mark` or Ctrl-Z, where that one stops `count`.
inline std::size_t plain_line_ends_from(const char* from, std::size_t i,
                                        std::size_t& count, char mark) {
  std::size_t found = 0;
  for (; i < count; ++i) {
    if (from[i] == mark || from[i] == 26) {
      count = i;
      break;
    }
    found += from[i] == 13;
  }
  return found;
}

// The wide forms of plain_line_ends: 2 vectors a step, their CRs added up
// in byte counters that are summed before they can overflow (127 steps),
// the bytes from the first vector pair that holds a stop one at a time.
#if defined(__x86_64__)
[[gnu::target("avx2")]] inline std::size_t plain_line_ends_avx2(
    const char* from, std::size_t& count, char mark) {
  const __m256i cr = _mm256_set1_epi8(13);
  const __m256i stop_mark = _mm256_set1_epi8(mark);
  const __m256i eof = _mm256_set1_epi8(26);
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  std::size_t found = 0;
  for (bool stopped = false; !stopped && i + 64 <= count;) {
    __m256i hits = zero;
    for (std::size_t steps = std::min<std::size_t>((count - i) / 64, 127);
         steps > 0; --steps, i += 64) {
      const __m256i a =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
      const __m256i b =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 32));
      const __m256i stops =
          _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, stop_mark),
                                          _mm256_cmpeq_epi8(a, eof)),
                          _mm256_or_si256(_mm256_cmpeq_epi8(b, stop_mark),
                                          _mm256_cmpeq_epi8(b, eof)));
      if (!_mm256_testz_si256(stops, stops)) {
        stopped = true;
        break;
      }
      hits = _mm256_sub_epi8(hits, _mm256_add_epi8(_mm256_cmpeq_epi8(a, cr),
                                                   _mm256_cmpeq_epi8(b, cr)));
    }
    const __m256i sums = _mm256_sad_epu8(hits, zero);
    found += static_cast<std::size_t>(
        _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
        _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
  }
  return found + plain_line_ends_from(from, i, count, mark);
}
#endif

#if defined(__SSE2__)
inline std::size_t plain_line_ends_sse2(const char* from, std::size_t& count,
                                        char mark) {
  const __m128i cr = _mm_set1_epi8(13);
  const __m128i stop_mark = _mm_set1_epi8(mark);
  const __m128i eof = _mm_set1_epi8(26);
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  std::size_t found = 0;
  for (bool stopped = false; !stopped && i + 32 <= count;) {
    __m128i hits = zero;
    for (std::size_t steps = std::min<std::size_t>((count - i) / 32, 127);
         steps > 0; --steps, i += 32) {
      const __m128i a =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
      const __m128i b =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
      const __m128i stops = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(a, stop_mark), _mm_cmpeq_epi8(a, eof)),
          _mm_or_si128(_mm_cmpeq_epi8(b, stop_mark), _mm_cmpeq_epi8(b, eof)));
      if (_mm_movemask_epi8(stops) != 0) {
        stopped = true;
        break;
      }
      hits = _mm_sub_epi8(
          hits, _mm_add_epi8(_mm_cmpeq_epi8(a, cr), _mm_cmpeq_epi8(b, cr)));
    }
    const __m128i sums = _mm_sad_epu8(hits, zero);
    found +=
        static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
        static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
  return found + plain_line_ends_from(from, i, count, mark);
}
#endif

#if defined(__x86_64__)
// Whether the processor runs AVX2 code and the system keeps its registers.
// Asked by whoever scans, when first needed: a cpuid instruction can cost
// microseconds in a virtual machine, too much for every start.
inline bool processor_runs_avx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  if ((low & 6) != 6) return false;  // the XMM and YMM state
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0;
}
#else
inline bool processor_runs_avx2() { return false; }
#endif

// The CRs among the bytes of [from, from + count) that come before the
// first `mark` or Ctrl-Z; `count` becomes the number of those bytes (it
// stays when there is neither).  One pass that reads nothing outside; the
// AVX2 form where `avx2` (processor_runs_avx2) says it runs.
inline std::size_t plain_line_ends(const char* from, std::size_t& count,
                                   char mark, bool avx2) {
#if defined(__x86_64__)
  if (avx2) return plain_line_ends_avx2(from, count, mark);
#else
  (void)avx2;
#endif
#if defined(__SSE2__)
  return plain_line_ends_sse2(from, count, mark);
#else
  return plain_line_ends_from(from, 0, count, mark);
#endif
}

}  // namespace dos_layer
