#include "kivo_protocol_umts_short_message_transliteration.h"

#include <algorithm>
#include <iterator>

namespace kivo::protocol::umts::short_message::codec {

namespace {

template <int N>
struct transliteration_entry {
  uint32_t source;
  uint32_t replacement[N];
};
using row1 = transliteration_entry<1>;
using row2 = transliteration_entry<2>;
using row3 = transliteration_entry<3>;
using row4 = transliteration_entry<4>;
using row5 = transliteration_entry<5>;
using row6 = transliteration_entry<6>;

#include "kivo_protocol_umts_short_message_transliteration_data.inc"

template <int N, size_t M>
bool find_row(const transliteration_entry<N> (&rows)[M], uint32_t cp, const uint32_t*& replacement) {
  const auto* it = std::lower_bound(rows, rows + M, cp, [](const transliteration_entry<N>& r, uint32_t v) {
    return r.source < v;
  });
  if (it == rows + M || it->source != cp) return false;
  replacement = it->replacement;
  return true;
}

}  // namespace

int32_t transliteration_row(uint32_t cp, const uint32_t*& replacement) noexcept {
  if (find_row(rows1, cp, replacement)) return 1;
  if (find_row(rows2, cp, replacement)) return 2;
  if (find_row(rows3, cp, replacement)) return 3;
  if (find_row(rows4, cp, replacement)) return 4;
  if (find_row(rows5, cp, replacement)) return 5;
  if (find_row(rows6, cp, replacement)) return 6;
  return 0;
}

int32_t transliteration_row_count(int32_t length) noexcept {
  switch (length) {
    case 1: return int32_t(std::size(rows1));
    case 2: return int32_t(std::size(rows2));
    case 3: return int32_t(std::size(rows3));
    case 4: return int32_t(std::size(rows4));
    case 5: return int32_t(std::size(rows5));
    case 6: return int32_t(std::size(rows6));
    default: return 0;
  }
}

}  // namespace kivo::protocol::umts::short_message::codec
