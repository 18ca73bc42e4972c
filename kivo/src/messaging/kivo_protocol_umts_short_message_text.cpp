#include "kivo_protocol_umts_short_message_text.h"

#include <algorithm>

#include "kivo_charset.h"
#include "kivo_protocol_umts_short_message_transliteration.h"
#include "kivo_utf.h"

namespace kivo::protocol::umts::short_message::codec {

namespace {

constexpr int32_t language_count = 14;
constexpr uint8_t escape = 0x1B;
constexpr int32_t part_bits = 1120;

struct override_entry {
  uint8_t septet;
  uint32_t code_point;
};

// Turkish locking shift table: the default alphabet with these positions.
constexpr override_entry turkish_locking[] = {
    {0x04, 0x20AC}, {0x07, 0x0131}, {0x0B, 0x011E}, {0x0C, 0x011F}, {0x1C, 0x015E},
    {0x1D, 0x015F}, {0x40, 0x0130}, {0x60, 0x00E7},
};
// Portuguese locking shift table.
constexpr override_entry portuguese_locking[] = {
    {0x04, 0x00EA}, {0x06, 0x00FA}, {0x07, 0x00ED}, {0x08, 0x00F3}, {0x0B, 0x00D4}, {0x0C, 0x00F4},
    {0x0E, 0x00C1}, {0x0F, 0x00E1}, {0x12, 0x00AA}, {0x13, 0x00C7}, {0x14, 0x00C0}, {0x15, 0x221E},
    {0x16, 0x005E}, {0x17, 0x005C}, {0x18, 0x20AC}, {0x19, 0x00D3}, {0x1A, 0x007C}, {0x1C, 0x00C2},
    {0x1D, 0x00E2}, {0x1E, 0x00CA}, {0x24, 0x00BA}, {0x40, 0x00CD}, {0x5B, 0x00C3}, {0x5C, 0x00D5},
    {0x5D, 0x00DA}, {0x60, 0x007E}, {0x7B, 0x00E3}, {0x7C, 0x00F5}, {0x7D, 0x0060}, {0x7F, 0x00E0},
};
// Single shift tables: U+0020 everywhere else.
constexpr override_entry turkish_single[] = {
    {0x0A, 0x000C}, {0x14, 0x005E}, {0x28, 0x007B}, {0x29, 0x007D}, {0x2F, 0x005C}, {0x3C, 0x005B},
    {0x3D, 0x007E}, {0x3E, 0x005D}, {0x40, 0x007C}, {0x47, 0x011E}, {0x49, 0x0130}, {0x53, 0x015E},
    {0x63, 0x00E7}, {0x65, 0x20AC}, {0x67, 0x011F}, {0x69, 0x0131}, {0x73, 0x015F},
};
constexpr override_entry spanish_single[] = {
    {0x09, 0x00E7}, {0x0A, 0x000C}, {0x14, 0x005E}, {0x28, 0x007B}, {0x29, 0x007D}, {0x2F, 0x005C},
    {0x3C, 0x005B}, {0x3D, 0x007E}, {0x3E, 0x005D}, {0x40, 0x007C}, {0x41, 0x00C1}, {0x49, 0x00CD},
    {0x4F, 0x00D3}, {0x55, 0x00DA}, {0x61, 0x00E1}, {0x65, 0x20AC}, {0x69, 0x00ED}, {0x6F, 0x00F3},
    {0x75, 0x00FA},
};
constexpr override_entry portuguese_single[] = {
    {0x05, 0x00EA}, {0x09, 0x00E7}, {0x0A, 0x000C}, {0x0B, 0x00D4}, {0x0C, 0x00F4}, {0x0E, 0x00C1},
    {0x0F, 0x00E1}, {0x12, 0x03A6}, {0x13, 0x0393}, {0x14, 0x005E}, {0x15, 0x03A9}, {0x16, 0x03A0},
    {0x17, 0x03A8}, {0x18, 0x03A3}, {0x19, 0x0398}, {0x1F, 0x00CA}, {0x28, 0x007B}, {0x29, 0x007D},
    {0x2F, 0x005C}, {0x3C, 0x005B}, {0x3D, 0x007E}, {0x3E, 0x005D}, {0x40, 0x007C}, {0x41, 0x00C0},
    {0x49, 0x00CD}, {0x4F, 0x00D3}, {0x55, 0x00DA}, {0x5B, 0x00C3}, {0x5C, 0x00D5}, {0x61, 0x00C2},
    {0x65, 0x20AC}, {0x69, 0x00ED}, {0x6F, 0x00F3}, {0x75, 0x00FA}, {0x7B, 0x00E3}, {0x7C, 0x00F5},
    {0x7F, 0x00E2},
};

// A table's positions by character, for the encoder's lookups: sorted by
// character, and for a character held twice the higher position first. The
// escape position holds no character.
struct reverse_entry {
  uint32_t code_point;
  int32_t septet;
};
using reverse_table = reverse_entry[127];

struct alphabet_tables {
  uint32_t locking[language_count][128] = {};
  uint32_t single[language_count][128] = {};
  bool present[language_count] = {};
  reverse_table locking_index[language_count];
  reverse_table single_index[language_count];

  alphabet_tables() {
    for (int s = 0; s < 128; ++s) {
      locking[0][s] = convert::gsm_default_character(uint8_t(s));
      single[0][s] = convert::gsm_extension_character(uint8_t(s));
    }
    present[0] = true;
    // Turkish, Spanish and Portuguese start from the default alphabet; there
    // is no Spanish locking shift table, so its locking table is the default.
    for (int language : {1, 2, 3}) {
      present[language] = true;
      for (int s = 0; s < 128; ++s) {
        locking[language][s] = locking[0][s];
        single[language][s] = 0x20;
      }
    }
    apply(locking[1], turkish_locking);
    apply(locking[3], portuguese_locking);
    apply(single[1], turkish_single);
    apply(single[2], spanish_single);
    apply(single[3], portuguese_single);
    for (int language = 0; language < language_count; ++language) {
      build_index(locking[language], locking_index[language]);
      build_index(single[language], single_index[language]);
    }
  }
  static void build_index(const uint32_t (&table)[128], reverse_table& index) {
    int n = 0;
    for (int s = 0; s < 128; ++s)
      if (s != escape) index[n++] = reverse_entry{table[s], s};
    std::sort(index, index + n, [](const reverse_entry& a, const reverse_entry& b) {
      return a.code_point != b.code_point ? a.code_point < b.code_point : a.septet > b.septet;
    });
  }
  template <size_t N>
  static void apply(uint32_t (&table)[128], const override_entry (&entries)[N]) {
    for (const override_entry& e : entries) table[e.septet] = e.code_point;
  }
};

const alphabet_tables& tables() {
  static const alphabet_tables t;
  return t;
}

bool valid_language(int32_t language) { return language >= 0 && language < language_count; }

// The highest position holding the character, the escape excepted; -1 when none.
int find_septet(const reverse_table& index, uint32_t cp) {
  const reverse_entry* e = std::lower_bound(index, index + 127, cp, [](const reverse_entry& r, uint32_t c) {
    return r.code_point < c;
  });
  return e != index + 127 && e->code_point == cp ? e->septet : -1;
}

// Walks the valid UTF-8 sequences of the text; invalid bytes are skipped one at a time.
template <class F>
void for_each_code_point(string_ref text, F&& f) {
  int32_t at = 0;
  while (at < text.count()) {
    uint32_t cp;
    const int32_t n = utf8::scalar_length(text.sub(at)) ? utf8::decode(text.sub(at), cp) : 0;
    if (n <= 0) {
      ++at;
      continue;
    }
    f(cp);
    at += n;
  }
}

int32_t round_up7(int32_t bits) { return (bits + 6) / 7 * 7; }

int32_t national_bits(int32_t locking, int32_t single) { return (locking ? 24 : 0) + (single ? 24 : 0); }

// Septets of a character: 1 in the locking table, 2 through the single shift table, 0 when neither holds it.
int32_t septet_cost(const alphabet_tables& t, int32_t locking, int32_t single, uint32_t cp) {
  if (find_septet(t.locking_index[locking], cp) >= 0) return 1;
  if (valid_language(single) && find_septet(t.single_index[single], cp) >= 0) return 2;
  return 0;
}

// Bits of a part header with the concatenation element.
int32_t multipart_header_bits(int32_t locking, int32_t single) { return round_up7(national_bits(locking, single) + 48); }

void append_national_elements(byte_array& out, int32_t locking, int32_t single) {
  if (locking) {
    out.push_back(0x25);
    out.push_back(0x01);
    out.push_back(uint8_t(locking));
  }
  if (single) {
    out.push_back(0x24);
    out.push_back(0x01);
    out.push_back(uint8_t(single));
  }
}

// Packs septets least significant bit first after the header bytes already in `user_data`.
struct septet_packer {
  byte_array* data;
  int32_t bit;
  explicit septet_packer(byte_array& d) : data(&d), bit(round_up7(d.count() * 8)) {}
  void put(uint8_t septet) {
    for (int i = 0; i < 7; ++i, ++bit) {
      const int32_t byte = bit / 8;
      while (data->count() <= byte) data->push_back(0);
      if (septet & (1 << i)) (*data)[byte] = uint8_t((*data)[byte] | (1 << (bit % 8)));
    }
  }
  int32_t septets() const { return bit / 7; }
};

struct ucs2_unit_walk {
  // UTF-16 units of a code point: characters above U+FFFF take a surrogate pair.
  static int32_t units(uint32_t cp) { return cp > 0xFFFF ? 2 : 1; }
  static void put(byte_array& out, uint32_t cp) {
    if (cp > 0xFFFF) {
      const uint32_t v = cp - 0x10000;
      put(out, 0xD800 + (v >> 10));
      put(out, 0xDC00 + (v & 0x3FF));
      return;
    }
    out.push_back(uint8_t(cp >> 8));
    out.push_back(uint8_t(cp));
  }
};

}  // namespace

bool has_national_tables(int32_t language) noexcept { return valid_language(language) && tables().present[language]; }

uint32_t locking_shift_character(int32_t language, uint8_t septet) noexcept {
  return has_national_tables(language) ? tables().locking[language][septet & 0x7F] : 0;
}

uint32_t single_shift_character(int32_t language, uint8_t septet) noexcept {
  return has_national_tables(language) ? tables().single[language][septet & 0x7F] : 0;
}

int32_t choose_single_shift(string_ref text, int32_t locking) {
  if (!has_national_tables(locking)) return -1;
  const alphabet_tables& t = tables();
  bool candidate[language_count];
  for (int32_t i = 0; i < language_count; ++i) candidate[i] = t.present[i];
  bool none_left = false;
  for_each_code_point(text, [&](uint32_t cp) {
    if (none_left || find_septet(t.locking_index[locking], cp) >= 0) return;
    none_left = true;
    for (int32_t i = 0; i < language_count; ++i) {
      if (candidate[i] && find_septet(t.single_index[i], cp) < 0) candidate[i] = false;
      if (candidate[i]) none_left = false;
    }
  });
  if (none_left) return -1;
  for (int32_t i = 0; i < language_count; ++i)
    if (candidate[i]) return i;
  return -1;
}

bool can_encode(string_ref text, int32_t locking) { return choose_single_shift(text, locking) >= 0; }

int32_t count_default_alphabet_parts(string_ref text, int32_t locking, int32_t single) {
  if (!has_national_tables(locking)) return 0;
  const alphabet_tables& t = tables();
  const int32_t nl = national_bits(locking, single);
  int32_t total_bits = 0;
  for_each_code_point(text, [&](uint32_t cp) { total_bits += septet_cost(t, locking, single, cp) * 7; });
  if (round_up7(nl ? nl + 8 : 0) + total_bits <= part_bits) return 1;
  const int32_t header = multipart_header_bits(locking, single);
  int32_t parts = 1, used = header;
  for_each_code_point(text, [&](uint32_t cp) {
    const int32_t bits = septet_cost(t, locking, single, cp) * 7;
    if (used + bits > part_bits) {
      ++parts;
      used = header;
    }
    used += bits;
  });
  return parts;
}

int32_t count_ucs2_parts(string_ref text) {
  int32_t total = 0;
  for_each_code_point(text, [&](uint32_t cp) { total += ucs2_unit_walk::units(cp); });
  if (total <= 70) return 1;
  int32_t parts = 1, used = 0;
  for_each_code_point(text, [&](uint32_t cp) {
    const int32_t n = ucs2_unit_walk::units(cp);
    if (used + n > 67) {
      ++parts;
      used = 0;
    }
    used += n;
  });
  return parts;
}

void encode_text(array<message_part>& parts, string_ref text, uint32_t reference, int32_t locking) {
  const int32_t single = choose_single_shift(text, locking);
  const bool seven_bit = single >= 0;
  const int32_t count = seven_bit ? count_default_alphabet_parts(text, locking, single) : count_ucs2_parts(text);
  const int32_t first = parts.count();
  for (int32_t i = 0; i < count; ++i) {
    message_part& p = parts.emplace_back();
    p.reference = reference;
    p.total = count;
    p.sequence = i + 1;
    p.data_coding_scheme = seven_bit ? 0x00 : 0x08;
  }
  auto start_header = [&](message_part& p) {
    if (!seven_bit) {
      if (count > 1) {
        p.user_data_header_indicator = true;
        const uint8_t h[] = {0x05, 0x00, 0x03, uint8_t(reference), uint8_t(count), uint8_t(p.sequence)};
        p.user_data.append(bytes_ref(h));
      }
      return;
    }
    if (count == 1 && !locking && !single) return;
    p.user_data_header_indicator = true;
    p.user_data.push_back(0);
    append_national_elements(p.user_data, locking, single);
    if (count > 1) {
      const uint8_t h[] = {0x00, 0x03, uint8_t(reference), uint8_t(count), uint8_t(p.sequence)};
      p.user_data.append(bytes_ref(h));
    }
    p.user_data[0] = uint8_t(p.user_data.count() - 1);
  };

  int32_t index = first;
  start_header(parts[index]);
  if (seven_bit) {
    const alphabet_tables& t = tables();
    septet_packer packer(parts[index].user_data);
    for_each_code_point(text, [&](uint32_t cp) {
      const int s = find_septet(t.locking_index[locking], cp);
      const int32_t bits = s >= 0 ? 7 : 14;
      if (packer.bit + bits > part_bits && index + 1 < first + count) {
        parts[index].user_data_length = packer.septets();
        start_header(parts[++index]);
        packer = septet_packer(parts[index].user_data);
      }
      if (s >= 0) {
        packer.put(uint8_t(s));
      } else {
        packer.put(escape);
        packer.put(uint8_t(find_septet(t.single_index[single], cp)));
      }
    });
    parts[index].user_data_length = packer.septets();
  } else {
    int32_t used = 0;
    for_each_code_point(text, [&](uint32_t cp) {
      const int32_t n = ucs2_unit_walk::units(cp);
      if (count > 1 && used + n > 67) {
        parts[index].user_data_length = parts[index].user_data.count();
        start_header(parts[++index]);
        used = 0;
      }
      ucs2_unit_walk::put(parts[index].user_data, cp);
      used += n;
    });
    parts[index].user_data_length = parts[index].user_data.count();
  }
}

namespace {

text_decode_result decode_default_alphabet(string& out, const message_part& part) {
  const bytes_ref data = part.user_data;
  int32_t locking = 0, single = 0;
  int32_t septets = part.user_data_length;
  int32_t bit = 0;
  if (part.user_data_header_indicator) {
    if (data.empty() || data[0] >= data.count()) return invalid_user_data_header;
    const int32_t end = 1 + data[0];
    for (int32_t at = 1; at + 2 <= end;) {
      const uint8_t id = data[at], length = data[at + 1];
      if (at + 2 + length > end) break;
      if (length == 1 && data[at + 2] >= 1 && data[at + 2] <= 13) {
        if (id == 0x25) locking = data[at + 2];
        if (id == 0x24) single = data[at + 2];
      }
      at += 2 + length;
    }
    const int32_t header_septets = (end * 8 + 6) / 7;
    septets -= header_septets;
    bit = header_septets * 7;
    if (end >= data.count()) return decoded;
  }
  const alphabet_tables& t = tables();
  bool shifted = false;
  for (; septets > 0 && bit + 7 <= data.count() * 8; --septets, bit += 7) {
    uint32_t v = 0;
    for (int i = 0; i < 7; ++i)
      if (data[(bit + i) / 8] & (1 << ((bit + i) % 8))) v |= 1u << i;
    if (v == escape && !shifted) {
      shifted = true;
      continue;
    }
    const int32_t language = shifted ? single : locking;
    // A table this build does not hold gives the replacement character.
    const uint32_t cp = !t.present[language] ? 0xFFFD : shifted ? t.single[language][v] : t.locking[language][v];
    shifted = false;
    utf8::append(out, cp);
  }
  return decoded;
}

text_decode_result decode_ucs2(string& out, const message_part& part) {
  bytes_ref data = part.user_data;
  if (part.user_data_header_indicator) {
    if (data.empty() || data[0] >= data.count()) return invalid_user_data_header;
    data = data.sub(1 + data[0]);
  }
  for (int32_t at = 0; at + 2 <= data.count(); at += 2) {
    uint32_t unit = uint32_t(data[at] << 8 | data[at + 1]);
    if (unit >= 0xD800 && unit < 0xDC00 && at + 4 <= data.count()) {
      const uint32_t low = uint32_t(data[at + 2] << 8 | data[at + 3]);
      if (low >= 0xDC00 && low < 0xE000) {
        utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        at += 2;
        continue;
      }
    }
    if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;  // a lone surrogate
    utf8::append(out, unit);
  }
  return decoded;
}

}  // namespace

text_decode_result decode_part(string& out, const message_part& part) {
  const uint8_t dcs = part.data_coding_scheme;
  if (is_compressed(dcs)) return compressed;
  if (is_default_alphabet(dcs)) return decode_default_alphabet(out, part);
  if (is_ucs2(dcs)) return decode_ucs2(out, part);
  return unsupported_coding_scheme;
}

text_decode_result decode_parts(string& out, array_const_ref<message_part> parts) {
  text_decode_result result = decoded;
  bool placeholder_last = false;
  auto placeholder = [&] {
    if (placeholder_last) return;
    out.append(string_ref(missing_part_placeholder));
    placeholder_last = true;
  };
  for (int32_t i = 0; i < parts.count(); ++i) {
    const message_part& p = parts[i];
    if (p.sequence != (i == 0 ? 1 : parts[i - 1].sequence + 1)) {
      result = parts_missing;
      placeholder();
    }
    const int32_t before = out.size();
    const text_decode_result r = decode_part(out, p);
    if (out.size() != before) placeholder_last = false;
    else if (r != decoded) placeholder();
    if (result == decoded) result = r;
  }
  if (!parts.empty() && parts.back().sequence != parts.back().total) {
    result = parts_missing;
    placeholder();
  }
  return result;
}

string transliterate(string_ref text) {
  string out;
  const alphabet_tables& t = tables();
  int32_t at = 0;
  while (at < text.count()) {
    uint32_t cp;
    int32_t n = utf8::scalar_length(text.sub(at)) ? utf8::decode(text.sub(at), cp) : 0;
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    at += n;
    if (find_septet(t.locking_index[0], cp) >= 0 || (cp != 0x20 && find_septet(t.single_index[0], cp) >= 0)) {
      utf8::append(out, cp);
      continue;
    }
    const uint32_t* replacement = nullptr;
    const int32_t length = transliteration_row(cp, replacement);
    if (length == 0) {
      out.push_back('?');
      continue;
    }
    for (int32_t i = 0; i < length; ++i) utf8::append(out, replacement[i]);
  }
  return out;
}

}  // namespace kivo::protocol::umts::short_message::codec
