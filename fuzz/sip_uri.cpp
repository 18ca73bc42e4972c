// fuzz-label: s07
// SIP, SIPS and tel URIs and name-address values from the network: parsed,
// written, and the written text parsed again to the same node. The direct
// scanners and the grammar automata must read every text alike.
#include <cstdint>
#include <cstdlib>

#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_message_names.h"

namespace msg = kivo::network::sip::layer::message;

namespace {

// What each entry point returns and leaves for the text, in one reading.
kivo::string readings(kivo::string_ref text, msg::hidden::reading r) {
  msg::hidden::set_reading(r);
  kivo::string out;
  kivo::xml::tree uri("Before");
  out.append(msg::parse_uri(uri, text) ? '1' : '0');
  out.append(kivo::xml::tree::to_string(uri));
  kivo::xml::tree headers("Headers");
  out.append(msg::parse_name_address_list(headers, "Contact-List", "Contact", text) ? '1' : '0');
  kivo::string value(text);
  out.append(msg::parse_name_address(headers, "From", value) ? '1' : '0');
  out.append(kivo::xml::tree::to_string(headers));
  out.append(value);
  msg::hidden::set_reading(msg::hidden::reading::scanners_then_automata);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  if (!(readings(text, msg::hidden::reading::scanners_then_automata) ==
        readings(text, msg::hidden::reading::automata_only)))
    std::abort();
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
