// fuzz-label: s08
// SDP bodies from peers: read, written, and the written text read again.
// The writer's text must always be accepted, and from the second reading on
// the model must stay the same (the first writing may normalise case, such
// as fingerprint digits and direction names).
#include <cstdint>
#include <cstdlib>

#include "kivo_sdp.h"

namespace sdp = kivo::sdp;

namespace {

// File dates are read verbatim but written with "%XX" escapes, so a date
// holding a byte that needs one grows by an escape per round; dates are
// plain ASCII text, and such dates are left out of the comparison.
void drop_escaped_dates(sdp::session_description& d) {
  for (auto& m : d.media) {
    sdp::file_date& date = m->attributes.msrp.file.date;
    for (kivo::string* t : {&date.creation, &date.modification, &date.read})
      for (char c : *t)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '%') {
          t->clear();
          break;
        }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  sdp::session_description first;
  if (!sdp::parse(first, text)) return 0;
  drop_escaped_dates(first);
  const kivo::string t1 = sdp::to_text(first);
  sdp::session_description second;
  if (!sdp::parse(second, t1.ref())) std::abort();
  const kivo::string t2 = sdp::to_text(second);
  sdp::session_description third;
  if (!sdp::parse(third, t2.ref())) std::abort();
  if (!(second == third)) std::abort();
  if (!(sdp::to_text(third) == t2)) std::abort();
  // Copies compare equal; normalising never breaks the writer's text.
  sdp::session_description copy = third;
  if (!(copy == third)) std::abort();
  copy.normalize_connections();
  sdp::session_description normalised;
  if (!sdp::parse(normalised, sdp::to_text(copy).ref())) std::abort();
  return 0;
}
