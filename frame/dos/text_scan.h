// Inside the DOS layer: the line scan of text input.  An input buffer keeps
// room behind its data: a CR stands right after the data so that the scan
// stops there without counting, and the scan may read a whole group of
// bytes past it.
#pragma once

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

}  // namespace dos_layer
