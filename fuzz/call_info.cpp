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

#include "SiphoneUserAgent.h"
#include "kivo/tests/s07/sip_channel_support.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "sip_ua_support.h"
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
  platform::scoped_virtual_time vt;
  auto* loop = new sip_channel_test::fake_dispatcher;
  loop->clock = &vt.time();
  kivo::shared_ptr<kivo::message::dispatcher> route(loop);
  auto transport = kivo::make_shared<sip_ua_fuzz::recording_transport>(route, true);
  kivo::network::communicator2 network(
      kivo::shared_ptr<kivo::network::low_latency::communicator>(new kivo::network::low_latency::platform::communicator),
      kivo::maybe_owned_ptr<kivo::network::interface_detector_base>(), route);
  auto* factory = new siphone_fuzz::Factory(route);
  factory->autoSteps = true;
  {
    Siphone::Engine engine(network, {}, {}, kivo::auto_ptr<Siphone::MediaFactory>(factory));
    kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>::Settings> s(new Siphone::UserAgent<Siphone::Sip>::Settings);
    s->sip.UserName = "alice";
    s->sip.Domain = "example.com";
    // An outbound proxy by address: nothing to resolve.
    kivo::xml::tree& uri = s->sip.RouteSet.push_back(kivo::xml::tree(kivo::string_ref("Route"))).add("Uri");
    uri.attributes.set("host", "192.0.2.10");
    uri.attributes.set("port", "5060");
    uri.attributes.set("transport", "udp");
    auto agent = Siphone::UserAgent<Siphone::Sip>::create(
        engine, kivo::shared_ptr<kivo::network::sip::layer::abstract_transport>(transport), std::move(s), "");
    {
      kivo::network::sip::layer::abstract_transport::error_info info;
      kivo::network::address local = kivo::network::address::from_string(kivo::string_ref("192.0.2.1"), 5060);
      kivo::network::address remote = kivo::network::address::from_string(kivo::string_ref("192.0.2.10"), 5060);
      transport->channel_addresses_callback(
          kivo::auto_ptr<kivo::network::sip::layer::abstract_transport::channel_addresses_info>(
              new kivo::network::sip::layer::abstract_transport::channel_addresses_info(info, local, local, remote)));
    }
    auto deliver = [&](const std::string& text, kivo::string_ref root) {
      sip_ua_fuzz::deliver_messages(text, root, "192.0.2.10", [&](kivo::auto_ptr<kivo::xml::tree> t) {
        if (root == kivo::string_ref("Response")) transport->response_callback(std::move(t));
        else transport->request_callback(std::move(t));
      });
    };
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
    agent.reset();
    loop->run();
  }
  return 0;
}
