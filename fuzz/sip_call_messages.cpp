// fuzz-label: s10
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// Arbitrary responses to an outgoing call's INVITE and arbitrary requests
// into the call's dialog (re-INVITE, UPDATE, INFO, NOTIFY with sipfrag,
// REFER, BYE, ACK, ...) in whatever state the call has reached, with the
// owner's operations in between. The first byte picks the options
// (early-session updates, an offer in the INVITE, remote control, waiting
// for transfer confirmation). Then pieces separated by 0x00; a piece's
// first byte b says what it is: below 0x10 an owner's action (b selects
// it), below 0x80 a response completed with the Via, Call-ID, CSeq and
// From of the sent request b picks, else a request in the call's dialog
// completed with the dialog's Call-ID, tags and a fresh Via.
#include <cstdint>
#include <string>
#include <vector>

#include "Sip_Call.h"
#include "Sip_Shared.h"
#include "kivo/tests/s07/sip_channel_support.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_sdp.h"
#include "sip_ua_support.h"

using namespace sip_channel_test;

namespace {

kivo::auto_ptr<kivo::sdp::session_description> sample_sdp(const char* direction) {
  auto d = kivo::auto_ptr<kivo::sdp::session_description>(new kivo::sdp::session_description);
  std::string text = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=";
  text += direction;
  text += "\r\n";
  kivo::sdp::parse(*d, kivo::string_ref(text.data(), int32_t(text.size())));
  return d;
}

void act(Sip::Call& call, Sip::Shared& shared, fake_dispatcher& loop, uint8_t b, int& runs) {
  switch (b) {
    case 0:
      if (call.canMakeOffer()) call.makeOffer(*sample_sdp("sendonly"), kivo::auto_ptr<kivo::message>());
      break;
    case 1:
      if (call.theirOffer()) call.acceptTheirOffer(*sample_sdp("sendrecv"));
      break;
    case 2:
      call.rejectTheirOffer();
      break;
    case 3: {
      Sip::Address target;
      target.user = kivo::stable_string(kivo::string_ref("carol"));
      target.host = kivo::stable_string(kivo::string_ref("example.com"));
      call.transferTo(target, "a;to-tag=b;from-tag=c", [](bool) {});
      break;
    }
    case 4:
      call.writeINFO("application/dtmf-relay", "Signal=1\r\n");
      break;
    case 5: {
      Sip::Call::TransferContext context;
      call.acceptTransferOffer(context);
      break;
    }
    case 6:
      call.rejectTransferOffer();
      break;
    case 7:
      shared.networkParametersChanged();
      break;
    default:
      loop.run_for(int64_t(b) * 4000);
      ++runs;
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 15) return 0;
  platform::scoped_virtual_time vt;
  auto* loop = new fake_dispatcher;
  loop->clock = &vt.time();
  kivo::shared_ptr<kivo::message::dispatcher> route(loop);
  auto transport = kivo::make_shared<sip_ua_fuzz::recording_transport>(route, true);
  layer::peer_registry registry;
  kivo::auto_ptr<Sip::Settings> settings(new Sip::Settings);
  settings->UserName = "alice";
  settings->Domain = "example.com";
  settings->RouteSet.push_back(kivo::xml::tree(kivo::string_ref("Route")));
  {
    kivo::xml::tree& uri = settings->RouteSet.back().add("Uri");
    uri.attributes.set("host", "192.0.2.10");
    uri.attributes.set("port", "5060");
    uri.attributes.set("transport", "udp");
  }
  settings->Optional.EnableEarlySessionUpdates = data[0] & 1;
  settings->Optional.EnableBroadsoftRemoteControl = data[0] & 4;
  settings->Optional.WaitForTransferConfirmation = data[0] & 8;
  auto* shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport),
                                 std::move(settings), "Fuzz");
  shared->addReference();
  {
    auto p = kivo::auto_ptr<Sip::Call::Parameters>(new Sip::Call::Parameters);
    p->target.user = kivo::stable_string(kivo::string_ref("bob"));
    p->target.host = kivo::stable_string(kivo::string_ref("example.com"));
    if (data[0] & 2) p->offer = sample_sdp("sendrecv");
    auto call = kivo::auto_ptr<Sip::Call>(new Sip::Call(*shared, std::move(p), "Fuzz"));
    call->notifyTransferOffered(kivo::make_fun_message(KIVO_HERE, [] {}));
    loop->run();
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t at = 0;
    int runs = 0, branch = 0;
    while (at <= input.size() && runs < 64) {
      size_t end = input.find('\0', at);
      if (end == std::string::npos) end = input.size();
      std::string text = input.substr(at, end - at);
      at = end + 1;
      if (text.empty()) continue;
      const uint8_t b = uint8_t(text[0]);
      text.erase(0, 1);
      const size_t line = text.find("\r\n");
      if (b < 0x10) {
        act(*call, *shared, *loop, b, runs);
      } else if (line == std::string::npos) {
        continue;
      } else if (b < 0x80) {
        const kivo::xml::tree& request = *transport->sent[b % transport->sent.size()];
        const std::string completed =
            text.substr(0, line + 2) + "Via: SIP/2.0/UDP 192.0.2.1;branch=" +
            std::string(request["Headers"]["Via-List"]["Via"]["Params"].attributes["branch"].value.view()) + "\r\n" +
            sip_ua_fuzz::header_text(request, "Call-ID") + sip_ua_fuzz::header_text(request, "CSeq") +
            sip_ua_fuzz::header_text(request, "From") + text.substr(line + 2);
        sip_ua_fuzz::deliver_messages(completed, "Response", "192.0.2.10", [&](kivo::auto_ptr<kivo::xml::tree> t) {
          transport->response_callback(std::move(t));
        });
      } else if (!shared->dialogs.empty()) {
        const Sip::Shared::DialogInfo& d = *shared->dialogs.begin()->second;
        const std::string completed = text.substr(0, line + 2) + "Via: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bKf" +
                                      std::to_string(++branch) + "\r\nFrom: <sip:bob@example.com>;tag=" +
                                      std::string(d.remoteTag.view()) + "\r\nTo: <sip:alice@example.com>;tag=" +
                                      std::string(d.localTag.view()) + "\r\nCall-ID: " +
                                      std::string(d.callId.view()) + "\r\n" + text.substr(line + 2);
        sip_ua_fuzz::deliver_messages(completed, "Request", "192.0.2.20", [&](kivo::auto_ptr<kivo::xml::tree> t) {
          transport->request_callback(std::move(t));
        });
      }
      loop->run();
    }
    loop->run_for(64000);
    call.reset();
    loop->run();
  }
  shared->releaseReference();
  return 0;
}
