// fuzz-label: s16
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// INFO requests with arbitrary content types and bodies into an
// established phone-engine call. The input is a sequence of requests, each
// a content type up to the first line feed and a body up to the next NUL.
// The call stays established with its media session, no request asks for
// more than one key frame, and the exact fast-update request asks for one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "siphone_fuzz_media.h"

namespace {

using Basic = Siphone::Private::BasicCall;

const char* const kFastUpdate =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><media_control><vc_primitive><to_encoder><picture_fast_update/>"
    "</to_encoder></vc_primitive></media_control>";

std::string header(const kivo::xml::tree& m, const char* name) { return sip_ua_fuzz::header_text(m, name); }

// The request's type and body; the type keeps only bytes a header line can
// carry (the framing is not what is tested here).
void split(const uint8_t*& p, const uint8_t* end, std::string& type, std::string& body) {
  while (p < end && *p != '\n') {
    if (*p >= 0x20 && *p != 0x7f) type.push_back(char(*p));
    ++p;
  }
  if (p < end) ++p;
  while (p < end && *p != 0) body.push_back(char(*p++));
  if (p < end) ++p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  siphone_fuzz::Account account(true, [](Sip::Settings& s) {
    // An outbound proxy by address: nothing to resolve.
    kivo::xml::tree& uri = s.RouteSet.push_back(kivo::xml::tree(kivo::string_ref("Route"))).add("Uri");
    uri.attributes.set("host", "192.0.2.10");
    uri.attributes.set("port", "5060");
    uri.attributes.set("transport", "udp");
  });
  sip_channel_test::fake_dispatcher* loop = account.loop;
  auto& transport = account.transport;
  auto& agent = account.agent;
  siphone_fuzz::Factory* factory = account.factory;
  auto deliver = [&](const std::string& text, kivo::string_ref root) { account.deliver(text, root, "192.0.2.10"); };
  {
    loop->run();
    auto call = agent->newCall(agent->parseAddress("sip:bob@example.com"), 0, 1, kivo::array<kivo::xml::tree>());
    loop->run();
    const kivo::xml::tree* invite = nullptr;
    for (auto& m : transport->sent)
      if (m->name == kivo::string_ref("Request")) invite = m.get();
    if (!invite) abort();
    const std::string sdp = siphone_fuzz::kSdp;
    std::string to = header(*invite, "To");
    to.insert(to.size() - 2, ";tag=peer");
    deliver("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=" +
                std::string((*invite)["Headers"]["Via-List"]["Via"]["Params"].attributes["branch"].value.view()) +
                "\r\n" + header(*invite, "Call-ID") + header(*invite, "CSeq") + header(*invite, "From") + to +
                "Contact: <sip:bob@192.0.2.10>\r\nContent-Type: application/sdp\r\nContent-Length: " +
                std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
            "Response");
    loop->run();
    if (call->state() != Basic::Established) abort();
    // The peer's requests: its From is our To with its tag, and so on.
    std::string from = header(*invite, "From");
    from.replace(0, 4, "To");
    to.replace(0, 2, "From");
    const Siphone::MediaSession* session = call->session();
    int32_t infos = 0;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    while (p < end) {
      std::string type, body;
      split(p, end, type, body);
      ++infos;
      const int32_t keyFrames = factory->all.empty() ? 0 : factory->all[0]->keyFrames;
      deliver("INFO sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKinfo" +
                  std::to_string(infos) + "\r\nMax-Forwards: 70\r\n" + to + from + header(*invite, "Call-ID") +
                  "CSeq: " + std::to_string(infos + 1) + " INFO\r\n" +
                  (type.empty() ? std::string() : "Content-Type: " + type + "\r\n") +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
              "Request");
      loop->run();
      if (call->state() != Basic::Established || call->session() != session) abort();
      // At most one key frame per request, and exactly one for the
      // request the call understands.
      const int32_t asked = factory->all[0]->keyFrames - keyFrames;
      if (asked < 0 || asked > 1) abort();
      if (type == "application/media_control+xml" && body == kFastUpdate && asked != 1) abort();
    }
    if (factory->all.size() != 1) abort();
    call.reset();
  }
  return 0;
}
