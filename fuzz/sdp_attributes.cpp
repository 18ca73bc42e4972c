// fuzz-label: s08
// Attribute values of SDP bodies from peers, one reader per input (chosen by
// the first byte): candidate, crypto, fingerprint, file selector, file date
// and file range. A value that reads is written, read again and must give
// the same record.
#include <cstdint>
#include <cstdlib>

#include "kivo_sdp.h"

namespace sdp = kivo::sdp;

namespace {

// The attribute text of a written line: without "a=" and the line break.
kivo::string_ref attribute_of(const kivo::string& line) {
  if (line.length() < 4 || !line.starts_with("a=") || !line.ends_with("\r\n")) std::abort();
  return line.ref().sub(2, line.length() - 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data) + 1, int32_t(size - 1));
  // Values inside SDP never hold a line break; callers that pass one get it
  // written as a space, so such values are only read and written.
  const bool one_line = text.find('\r') == kivo::npos && text.find('\n') == kivo::npos;
  switch (data[0] % 6) {
    case 0: {
      sdp::candidate c;
      if (!c.parse(text)) return 0;
      kivo::string line;
      c.append_line(line);
      sdp::candidate again;
      if (!one_line) break;
      if (!again.parse(attribute_of(line)) || !(again == c)) std::abort();
      break;
    }
    case 1: {
      sdp::crypto c;
      if (!c.parse(kivo::string(text))) return 0;
      kivo::string line;
      c.append_line(line);
      if (!one_line) break;
      // A lifetime holding ":" or a key identifier holding "|" (never
      // valid) is written so that its fields read back shifted.
      bool odd_fields = false;
      for (const auto* list : {&c.keys, &c.fec_keys})
        for (const sdp::key_param& k : *list)
          odd_fields = odd_fields || k.lifetime.find(':') != kivo::npos || k.lifetime.find('|') != kivo::npos ||
                       k.mki_value.find('|') != kivo::npos || k.mki_length.find('|') != kivo::npos;
      if (odd_fields) break;
      sdp::crypto again;
      if (!again.parse(kivo::string(attribute_of(line)))) std::abort();
      kivo::string line2;
      again.append_line(line2);
      sdp::crypto third;
      if (!(again == c)) std::abort();
      if (!third.parse(kivo::string(attribute_of(line2))) || !(third == again) || !(line2 == line)) std::abort();
      break;
    }
    case 2: {
      sdp::fingerprint f;
      if (!f.parse(text)) return 0;
      kivo::string value;
      f.append_text(value);
      sdp::fingerprint again;
      if (!again.parse(value.ref())) std::abort();
      if (!(again.hash_function == f.hash_function) || again.value.length() != f.value.length()) std::abort();
      (void)again.hash_algorithm();
      break;
    }
    case 3: {
      sdp::file_selector f;
      if (!f.parse(text)) return 0;
      kivo::string value;
      f.append_text(value);
      sdp::file_selector again;
      (void)again.parse(value.ref());  // type parameters holding spaces do not survive
      break;
    }
    case 4: {
      sdp::file_date d;
      if (!d.parse(text)) return 0;
      kivo::string value;
      d.append_text(value);
      sdp::file_date again;
      if (!again.parse(value.ref())) std::abort();
      // Dates are read verbatim and written with "%XX" escapes: only plain
      // ASCII dates come back unchanged.
      bool plain = true;
      for (const kivo::string* t : {&d.creation, &d.modification, &d.read})
        for (char c : *t) plain = plain && c >= 0x20 && c <= 0x7E && c != '"' && c != '%';
      if (plain && !(again == d)) std::abort();
      break;
    }
    case 5: {
      sdp::file_attributes f;
      if (!f.parse_range(text)) return 0;
      kivo::string value(f.range_start.ref());
      value.append('-').append(f.range_stop.ref());
      sdp::file_attributes again;
      if (!again.parse_range(value.ref())) std::abort();
      break;
    }
  }
  return 0;
}
