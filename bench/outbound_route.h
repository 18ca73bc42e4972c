#pragma once
// The route set entry of the benchmarks' SIP accounts: an outbound proxy on
// 127.0.0.1 over UDP, loose routing.
#include <string>

#include "kivo_xml_tree.h"

namespace bench {

inline kivo::xml::tree outbound_route(int port) {
  kivo::xml::tree r(kivo::string_ref("Route"));
  r.attributes.set("role", "outbound-proxy");
  kivo::xml::tree& uri = r.add("Uri");
  uri.attributes.set("host", "127.0.0.1");
  uri.attributes.set("port", kivo::string_ref(std::to_string(port).c_str()));
  uri.attributes.set("transport", "udp");
  uri.add("Params").attributes.set("lr", kivo::string_ref());
  return r;
}

}  // namespace bench
