#include "sip_presence_support.h"

#include "kivo_time_uptime.h"

namespace sip_presence_test {

kivo::auto_ptr<kivo::message> counter::make() {
  return kivo::make_fun_message(KIVO_HERE, [this] {
    ++count;
    if (arm) arm(make());
  });
}

void SipPresenceFixture::receive_in_dialog(const std::string& method, int cseq, const std::string& extra,
                                           const std::string& body, const std::string& call_id) {
  const Sip::Shared::DialogInfo* d = nullptr;
  for (const auto& entry : shared->dialogs)
    if (call_id.empty() || std::string(entry.second->callId.view()) == call_id) d = entry.second.get();
  ASSERT_NE(d, nullptr) << "no dialog " << call_id;
  const std::string text = method + " sip:alice@192.0.2.1 SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKpresence" + std::to_string(++peer_branches) +
                           "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=" + std::string(d->remoteTag.view()) +
                           "\r\nTo: <sip:alice@example.com>;tag=" + std::string(d->localTag.view()) +
                           "\r\nCall-ID: " + std::string(d->callId.view()) +
                           "\r\nContact: <sip:bob@192.0.2.20:5060>\r\nCSeq: " + std::to_string(cseq) + " " + method +
                           "\r\n" + extra;
  receive(text, body);
}

std::vector<const tree*> SipPresenceFixture::requests(const std::string& method) const {
  std::vector<const tree*> out;
  std::vector<std::string> seen;
  for (const tree* r : sent(method)) {
    const std::string key = header(*r, "Call-ID") + "|" + header(*r, "CSeq");
    bool again = false;
    for (const auto& k : seen) again = again || k == key;
    if (again) continue;
    seen.push_back(key);
    out.push_back(r);
  }
  return out;
}

std::string SipPresenceFixture::answer_code(int cseq, const std::string& method) const {
  std::string code;
  for (const auto& s : transport->sent) {
    const tree& m = *s.message;
    if (m.name != kivo::string_ref("Response")) continue;
    const tree& c = m["Headers"]["CSeq"];
    if (std::string(c.data.view()) == std::to_string(cseq) && attr(c, "method") == method) code = attr(m, "code");
  }
  return code;
}

std::string SipPresenceFixture::header(const tree& message, const char* name) {
  std::string line = header_line(message, name);
  const size_t colon = line.find(": ");
  return colon == std::string::npos ? "" : line.substr(colon + 2);
}

std::string SipPresenceFixture::body(const tree& message) { return std::string(message["Body"].data.view()); }

int64_t SipPresenceFixture::now() const { return kivo::time::uptime_ms(); }

void SipPresenceFixture::fail_transport(const char* host, const char* port, const char* transport_name, int32_t code,
                                        const kivo::error_domain& domain) {
  auto info = kivo::auto_ptr<kivo::network::sip::layer::error_info>(new kivo::network::sip::layer::error_info);
  kivo::network::sip::layer::identical_destination d;
  d.host = host;
  d.port = port;
  kivo::network::sip::layer::add_destination(*info, d);
  info->transport = transport_name;
  info->errors.push(code, domain, KIVO_HERE);
  transport->error_callback(std::move(info));
  run();
}

}  // namespace sip_presence_test
