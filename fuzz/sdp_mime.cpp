// fuzz-label: s08
// Media formats of peers' descriptions and of Jingle payload types: the
// MIME text of every format of a read SDP body (redundancy lists that name
// other formats, themselves included), and formats added from media types.
#include <cstdint>
#include <cstdlib>

#include "kivo_sdp_codecs.h"

namespace sdp = kivo::sdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  // The text up to the first NUL is an SDP body; the rest, line by line,
  // media types added as formats 96, 97 ... to a fresh section.
  const int32_t nul = text.find('\0');
  sdp::session_description d;
  if (sdp::parse(d, text.first(nul))) {
    for (const auto& m : d.media)
      for (const kivo::string& f : m->line.formats) {
        (void)sdp::mime_type_of(*m, f.ref());
        (void)sdp::is_static_payload_type(f.ref());
      }
  }
  if (nul == kivo::npos) return 0;
  sdp::media_description section;
  section.line.protocol = "RTP/AVP";
  kivo::string_ref rest = text.skip(nul + 1);
  for (int format = 96; !rest.empty() && format < 160; ++format) {
    const int32_t end = rest.find('\n');
    kivo::mime::content_type t;
    if (t.parse(rest.first(end))) {
      (void)sdp::default_clock_rate(t);
      kivo::string name;
      name.append(char('0' + format / 100)).append(char('0' + format / 10 % 10)).append(char('0' + format % 10));
      const sdp::media_description before = section;
      if (sdp::add_format(section, name.ref(), t)) {
        // An added format always has an encoding and a MIME text.
        if (sdp::rtpmap_of(section, name.ref()).empty() || sdp::mime_type_of(section, name.ref()).empty()) std::abort();
      } else if (!(section == before)) {
        std::abort();  // a refused type leaves the section as it was
      }
    }
    rest = end == kivo::npos ? kivo::string_ref() : rest.skip(end + 1);
  }
  for (const kivo::string& f : section.line.formats) (void)sdp::mime_type_of(section, f.ref());
  return 0;
}
