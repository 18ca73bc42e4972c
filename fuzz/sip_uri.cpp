// fuzz-label: s07
// SIP, SIPS and tel URIs and name-address values from the network: parsed,
// written, and the written text parsed again to the same node.
#include <cstdint>
#include <cstdlib>

#include "kivo_net_sip_layer_message.h"

namespace msg = kivo::network::sip::layer::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  msg::writer_options o;
  o.unescaped_hash_in_user = 1;  // a '#' of a tel number stays a tel character

  kivo::xml::tree uri;
  if (msg::parse_uri(uri, text)) {
    kivo::string w;
    msg::write_uri(w, uri, &o);
    // A value stored with its quotes is written unchanged and may not be a
    // URI character; everything else must read back and write the same.
    kivo::xml::tree again;
    if (!msg::parse_uri(again, w)) {
      if (w.find('"') == kivo::npos) std::abort();
    } else {
      kivo::string w2;
      msg::write_uri(w2, again, &o);
      if (!(w == w2)) std::abort();
    }
  }

  kivo::xml::tree headers("Headers");
  if (msg::parse_name_address_list(headers, "Contact-List", "Contact", text)) {
    kivo::string w;
    msg::find_header_writer("Contact-List")(w, headers["Contact-List"], &o);
  }
  kivo::string value(text);
  if (msg::parse_name_address(headers, "From", value)) {
    kivo::string w;
    msg::write_name_address(w, headers["From"], &o);
    for (char c : w)
      if (c == '\r' || c == '\n') std::abort();
  }
  return 0;
}
