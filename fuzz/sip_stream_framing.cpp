// fuzz-label: s07
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// Bytes from a TCP or TLS peer into a connected stream channel, split into
// reads at data-chosen places: every complete message is delivered once and
// in order whatever the split, and an ill-formed one ends the channel.
// Input: [split seed byte][stream bytes].
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivo/tests/s07/sip_channel_support.h"

using namespace sip_channel_test;

namespace {

struct outcome {
  std::vector<std::string> call_ids;
  int errors = 0;
};

outcome run(const std::string& bytes, uint8_t seed, bool whole) {
  platform::scoped_virtual_time vt;
  fake_communicator comm;
  comm.loop->clock = &vt.time();
  layer::peer_registry registry;
  layer::abstract_transport::settings settings;
  outcome out;
  {
    layer::transport2 transport(comm, registry, settings, "Fuzz");
    auto take = [&](kivo::auto_ptr<kivo::xml::tree> t) {
      const kivo::xml::tree* id = t->find("Headers", "Call-ID");
      out.call_ids.emplace_back(id ? std::string(id->data.ref().data(), size_t(id->data.ref().size())) : "?");
    };
    transport.request_callback = take;
    transport.response_callback = take;
    transport.error_callback = [&](kivo::auto_ptr<layer::error_info>) { ++out.errors; };
    kivo::auto_ptr<kivo::xml::tree> m = parse_sip(
        "OPTIONS sip:b@example.org SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\nCall-ID: c1\r\n"
        "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    m->attributes.set("host", "127.0.0.1");
    m->attributes.set("port", "5060");
    m->attributes.set("transport", "tcp");
    transport.do_send(static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(m));
    comm.loop->run();
    connection_script& c = *comm.connections.back();
    c.local = addr("127.0.0.1:41000");
    c.become(io::connection::connected);
    comm.loop->run();
    std::vector<std::string> pieces;
    if (whole) {
      pieces.push_back(bytes);
    } else {
      uint32_t state = seed * 2654435761u + 1;
      for (size_t at = 0; at < bytes.size();) {
        state = state * 1103515245u + 12345u;
        const size_t n = 1 + (state >> 16) % 300;
        pieces.push_back(bytes.substr(at, n));
        at += n;
      }
    }
    for (auto& p : pieces) {
      c.arrive({p});
      comm.loop->run();
    }
  }
  comm.loop->run();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const outcome whole = run(bytes, 0, true);
  const outcome split = run(bytes, data[0], false);
  // A message that completes is delivered whatever the read boundaries.
  if (whole.call_ids != split.call_ids || whole.errors != split.errors) std::abort();
  if (whole.errors > 1) std::abort();
  return 0;
}
