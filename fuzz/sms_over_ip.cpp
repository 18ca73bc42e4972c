// fuzz-label: s11
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// Arbitrary relay-layer bodies from the service centre into the SMS-over-IP
// side of an IP multimedia subsystem account: RP-DATA with SMS-DELIVER
// (reassembly included) and status reports, RP-ACK and RP-ERROR, in each
// send state. Input: pieces separated by "\n--\n"; a piece starting with
// "S" queues an outgoing text of its remaining bytes (so RP answers find an
// RP-DATA in flight), "T" moves time by 11 s (the 44 s reply time-out), "Q"
// takes every waiting text; any other piece is a MESSAGE body.
#include <cstdint>
#include <string>

#include "Sip_TextMessageManager.h"
#include "Sip_TextMessageManager_UmtsSms.h"
#include "sip_ua_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  sip_ua_context c(false, [](Sip::Settings& s) {
    s.Optional.Allow.Message = true;
    s.Optional.InteropVariant = Sip::Settings::InteropVariant::IpMultimediaSubsystem;
    s.Optional.IpMultimediaSubsystem.ServiceCentreUri = "sip:+4915550000@smsc.example.com";
    s.Optional.IpMultimediaSubsystem.ServiceCentreNumber = "+4915550000";
  });
  {
    Sip::TextMessageManager manager(*c.shared);
    std::vector<kivo::auto_ptr<Sip::OutgoingTextMessage>> senders;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    int n = 0;
    while (at <= input.size()) {
      size_t end = input.find("\n--\n", at);
      if (end == std::string::npos) end = input.size();
      const std::string piece = input.substr(at, end - at);
      at = end + 4;
      if (!piece.empty() && piece[0] == 'S') {
        kivo::auto_ptr<Sip::TextMessage> m = Sip::TextMessage::create();
        m->peer.user = kivo::stable_string("+491701234567");
        m->body = kivo::string(kivo::string_ref(piece.data() + 1, int32_t(piece.size() - 1)));
        senders.push_back(manager.createOutgoingTextMessage(std::move(m)));
      } else if (piece == "T") {
        c.loop->run_for(11000);
      } else if (piece == "Q") {
        while (manager.hasIncomingTextMessage()) manager.nextIncomingTextMessage();
      } else {
        const std::string id = std::to_string(++n);
        const std::string text = "MESSAGE sip:alice@example.com SIP/2.0\r\n"
                                 "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKf" + id + "\r\n"
                                 "Max-Forwards: 70\r\n"
                                 "From: <sip:+4915550000@smsc.example.com>;tag=f" + id + "\r\n"
                                 "To: <sip:alice@example.com>\r\n"
                                 "Call-ID: fuzz-" + id + "\r\n"
                                 "CSeq: 1 MESSAGE\r\n"
                                 "Content-Type: application/vnd.3gpp.sms\r\n"
                                 "Content-Length: " + std::to_string(piece.size()) + "\r\n\r\n" + piece;
        sip_ua_fuzz::deliver_messages(text, "Request", "192.0.2.20", [&](kivo::auto_ptr<kivo::xml::tree> t) {
          c.transport->request_callback(std::move(t));
        });
      }
      c.loop->run();
    }
    c.loop->run_for(64000);
  }
  return 0;
}
