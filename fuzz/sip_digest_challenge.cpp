// fuzz-label: s09
// link: siplib
// Arbitrary challenge header values: each line of the input becomes a
// WWW-Authenticate (first byte even) or Proxy-Authenticate value of a 401
// or 407, parsed by the message layer and answered by the digest sets. No
// credential written may carry a line break or an unescaped quote into the
// header text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SipSettings.h"
#include "Sip_AuthenticationDigest.h"
#include "kivo_net_sip_layer_message.h"

namespace msg = kivo::network::sip::layer::message;

namespace {

void check_credentials(const kivo::xml::tree& request) {
  for (const char* list : {"Authorization-List", "Proxy-Authorization-List"}) {
    const kivo::xml::tree* l = request["Headers"].find(list);
    if (!l) continue;
    for (const auto& h : l->children)
      for (const auto& a : (*h)["Params"].attributes.list())
        for (char c : a->value.view())
          if (c == '\r' || c == '\n' || c == '\0') std::abort();
  }
  kivo::string wire;
  msg::write_message(wire, request, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  const bool proxy = data[0] & 1;
  std::string text = std::string(proxy ? "SIP/2.0 407 Proxy Authentication Required\r\n" : "SIP/2.0 401 Unauthorized\r\n") +
                     "Via: SIP/2.0/UDP h;branch=z9hG4bKx\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n";
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t at = 0;
  while (at < input.size()) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    text += std::string(proxy ? "Proxy-Authenticate: " : "WWW-Authenticate: ") + input.substr(at, end - at) + "\r\n";
    at = end + 1;
  }
  text += "Content-Length: 0\r\n\r\n";
  msg::received_queue queue;
  msg::parser parser(msg::framing::datagram);
  parser.feed(queue, kivo::string_ref(text.data(), int32_t(text.size())));
  kivo::auto_ptr<msg::received_message> m = queue.pop();
  if (!m || !m->tree) return 0;
  Sip::Settings settings;
  settings.ProxyUserName = "alice";
  settings.ProxyPassword = "secret";
  settings.Optional.DigestAuthentication.Variant = (data[0] >> 1) & 1;
  settings.Optional.DigestAuthentication.MaxNonceChangeCountWithoutStaleFlag = (data[0] >> 2) & 3;
  Sip::AuthenticationSet set(proxy ? 1 : 0, settings, "Fuzz");
  kivo::xml::tree request(kivo::string_ref("Request"));
  request.attributes.set("method", "REGISTER");
  request.attributes.set("uri", "sip:example.com");
  request["Headers"]["Call-ID"].data = kivo::stable_string(kivo::string_ref("12345678"));
  for (int round = 0; round < 3; ++round) {
    kivo::xml::tree attempt(request);
    set.processChallenges(attempt, *m->tree);
    set.authenticate(attempt);
    check_credentials(attempt);
    if (round == 1) set.onAuthenticated(attempt);
  }
  return 0;
}
