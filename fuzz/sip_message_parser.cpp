// fuzz-label: s07
// SIP messages from the network: the incremental parser in stream and
// datagram framing, fed in pieces cut at data-chosen places. The pieces must
// give the trees of one whole feed; every tree is written and parsed again.
#include <cstdint>
#include <cstdlib>

#include "kivo_net_sip_layer_message.h"

namespace msg = kivo::network::sip::layer::message;

namespace {

// Start-line fields with control bytes are written with spaces in place of
// line breaks, which may shift the fields; other trees must parse again.
bool plain_start_line(const kivo::xml::tree& t) {
  for (const auto& a : t.attributes.list())
    for (char c : a->value)
      if (static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

void collect(msg::received_queue& q, kivo::string& trees) {
  msg::writer_options o;
  while (!q.empty()) {
    kivo::auto_ptr<msg::received_message> m = q.pop();
    if (!m->tree) {
      trees.append("<ill-formed>");
      continue;
    }
    kivo::string w;
    msg::write_message(w, *m->tree, &o);
    trees.append(w.ref());
    // What we write must parse again.
    msg::parser again(msg::framing::datagram);
    msg::received_queue q2;
    if ((!again.feed(q2, w) || q2.size() != 1) && plain_start_line(*m->tree)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const msg::framing mode = data[0] & 1 ? msg::framing::stream : msg::framing::datagram;
  const uint8_t seed = data[1];
  const kivo::string_ref text(reinterpret_cast<const char*>(data + 2), int32_t(size - 2));

  msg::parser whole(mode);
  msg::received_queue q;
  const bool ok_whole = whole.feed(q, text);
  kivo::string one;
  collect(q, one);

  if (mode == msg::framing::stream) {
    // Stream framing does not depend on how the bytes are cut.
    msg::parser pieces(mode);
    int32_t at = 0, step = 1 + seed % 17;
    bool ok = true;
    kivo::string many;
    while (at < text.length()) {
      const int32_t n = step < text.length() - at ? step : text.length() - at;
      ok = pieces.feed(q, text.sub(at, n)) && ok;
      collect(q, many);
      at += n;
      step = 1 + (step * 7 + seed) % 23;
    }
    if (ok != ok_whole || !(many == one)) std::abort();
  }
  return 0;
}
