// Inside the DOS layer: the line scan of text input.  An input buffer keeps
// room behind its data: a CR stands right after the data so that the scan
// stops there without counting, and the scan may read a whole group of
// bytes past it.
#pragma once

#include <algorithm>
#include <cstddef>

#if defined(__SSE2__)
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

// How many bytes of [from, from + count) are c; reads nothing outside.
inline std::size_t count_bytes(const char* from, std::size_t count, char c) {
  std::size_t found = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(c);
  const __m128i zero = _mm_setzero_si128();
  while (count >= scan_group) {
    // Byte counters, each taking at most 255 hits before they are summed.
    std::size_t groups = std::min<std::size_t>(count / scan_group, 255);
    count -= groups * scan_group;
    __m128i hits = zero;
    for (; groups > 0; --groups, from += scan_group) {
      const __m128i group =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      hits = _mm_sub_epi8(hits, _mm_cmpeq_epi8(group, wanted));
    }
    const __m128i sums = _mm_sad_epu8(hits, zero);
    found +=
        static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
        static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; count > 0; --count, ++from) found += *from == c;
  return found;
}

}  // namespace dos_layer
