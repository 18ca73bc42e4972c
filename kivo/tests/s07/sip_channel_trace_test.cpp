// What the channels write to the log: every SIP message sent or received
// gives a "Request Only" trace with the SIP message code, and credentials
// never reach the log in the clear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"
#include "platform/message_window.h"
#include "sip_channel_support.h"

namespace sip = kivo::network::sip;
using namespace sip_channel_test;
using kivo::xml::tree;

namespace {

class channel_log : public kivo::incident::consumer {
 public:
  channel_log()
      : kivo::incident::consumer(kivo::string("sip-channel"), kivo::make_shared<const kivo::incident::filter>(
                                                                  [](const kivo::incident::filter_input& in) {
                                                                    return in.origin.starts_with("kivo_net_sip_layer_transport_channel") ? 2u : 0u;
                                                                  })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override { entries.push_back(e); }
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> traces() const {
    std::vector<kivo::shared_ptr<const kivo::incident::entry>> out;
    for (const auto& e : entries)
      if (e->severity == kivo::incident::request_only) out.push_back(e);
    return out;
  }
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> entries;
};

std::string field(const kivo::incident::entry& e, const char* name) {
  const kivo::stable_string* v = e.find_field(name);
  return v ? std::string(v->view()) : "<none>";
}

TEST(SipChannelTrace, MessagesAreTracedWithCredentialsMasked) {
  kivo::message_loop loop;
  channel_log log;
  fake_communicator comm;
  comm.route_local = addr("127.0.0.1");
  layer::peer_registry registry;
  layer::abstract_transport::settings settings;
  std::vector<kivo::auto_ptr<tree>> responses;
  layer::transport2 transport(comm, registry, settings, "Trace");
  transport.response_callback = [&](kivo::auto_ptr<tree> t) { responses.push_back(std::move(t)); };

  kivo::auto_ptr<tree> m = parse_sip(
      "REGISTER sip:example.org SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCall-ID: t1\r\nCSeq: 2 REGISTER\r\n"
      "Authorization: Digest username=\"alice\", realm=\"example.org\", nonce=\"n\", uri=\"sip:example.org\", "
      "response=\"0123456789abcdef0123456789abcdef\"\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(m);
  m->attributes.set("host", "127.0.0.1");
  m->attributes.set("port", "5070");
  transport.do_send(std::move(m));
  comm.loop->run();
  socket_script& sock = *comm.sockets.back();
  ASSERT_EQ(sock.sent.size(), 1u);
  ASSERT_NE(sock.sent[0].second.find("0123456789abcdef"), std::string::npos) << "the wire keeps the credentials";

  sock.inbound.emplace_back(addr("127.0.0.1:5070"),
                            "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 127.0.0.1:40000;branch=z9hG4bK1\r\n"
                            "Call-ID: t1\r\nCSeq: 2 REGISTER\r\nContent-Length: 0\r\n\r\n");
  sock.flags = 0;
  sock.notify();
  comm.loop->run();
  ASSERT_EQ(responses.size(), 1u);

  platform::pump_run_until([&] { return log.traces().size() >= 2; }, 3000);
  const auto traces = log.traces();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(field(*traces[0], "Direction"), "Outgoing");
  EXPECT_EQ(field(*traces[1], "Direction"), "Incoming");
  EXPECT_EQ(field(*traces[1], "Remote Address"), "127.0.0.1:5070");
  int32_t kind = 0;
  EXPECT_TRUE(sip::incident::code_of(traces[0]->code, kind));
  EXPECT_EQ(kind, sip::incident::message);
  for (const auto& e : log.entries)
    EXPECT_EQ(std::string(e->attachment.view()).find("0123456789abcdef"), std::string::npos) << e->message.view();
  EXPECT_NE(std::string(traces[0]->attachment.view()).find("***"), std::string::npos);
}

}  // namespace
