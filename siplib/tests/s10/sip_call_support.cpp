#include "sip_call_support.h"

#include "kivo_net_sip_layer_message.h"
#include "kivo_sdp.h"
#include "kivo_time_uptime.h"

namespace sip_call_test {

std::string sdp_text(int port, const std::string& extra) {
  return "v=0\r\no=- 1 1 IN IP4 192.0.2.30\r\ns=-\r\nc=IN IP4 192.0.2.30\r\nt=0 0\r\nm=audio " + std::to_string(port) +
         " RTP/AVP 0\r\n" + extra;
}

kivo::auto_ptr<kivo::sdp::session_description> sdp(int port, const std::string& extra) {
  auto d = kivo::auto_ptr<kivo::sdp::session_description>(new kivo::sdp::session_description);
  const std::string text = sdp_text(port, extra);
  EXPECT_TRUE(kivo::sdp::parse(*d, kivo::string_ref(text.c_str())));
  return d;
}

std::string body_of(const tree& message) { return std::string(message["Body"].data.view()); }

kivo::auto_ptr<kivo::message> notice_counter::make() {
  return kivo::make_fun_message(KIVO_HERE, [this] {
    ++count;
    if (arm) arm(make());
  });
}

SipCallFixture::~SipCallFixture() {
  incoming.clear();
  invite_handler.reset();
}

void SipCallFixture::renew() {
  incoming.clear();
  invite_handler.reset();
  if (shared) shared->releaseReference();
  shared = nullptr;
  settings.reset(new Sip::Settings);
  settings->UserName = "alice";
  settings->Domain = "example.com";
  settings->RouteSet.push_back(route("192.0.2.10", "5060"));
  transport->sent.clear();
}

kivo::auto_ptr<Sip::Call> SipCallFixture::place(bool offer) {
  start = now();
  auto p = kivo::auto_ptr<Sip::Call::Parameters>(new Sip::Call::Parameters);
  p->target.user = kivo::stable_string(kivo::string_ref("bob"));
  p->target.host = kivo::stable_string(kivo::string_ref("example.com"));
  if (offer) p->offer = sdp(5000);
  auto call = kivo::auto_ptr<Sip::Call>(new Sip::Call(*shared, std::move(p), "Test"));
  watch(*call);
  run();
  if (const tree* invite = last("INVITE"))
    our_tag = std::string(kivo::network::sip::layer::message::parameter_value((*invite)["Headers"]["From"], "tag").view());
  return call;
}

kivo::auto_ptr<Sip::Call> SipCallFixture::established() {
  make();
  auto call = place();
  respond("INVITE", "200", "OK", "Contact: <sip:bob@192.0.2.30:5070>\r\nContent-Type: application/sdp\r\n", "peer-tag",
          true, sdp_text(6000));
  EXPECT_EQ(call->state(), Sip::Call::Established);
  return call;
}

std::string SipCallFixture::answer_code(int cseq, const std::string& method) const {
  for (auto it = transport->sent.rbegin(); it != transport->sent.rend(); ++it)
    if ((*it).message->name == kivo::string_ref("Response") && attr(*(*it).message, "code") != "100" &&
        header_line(*(*it).message, "CSeq") == "CSeq: " + std::to_string(cseq) + " " + method)
      return attr(*(*it).message, "code");
  return "";
}

void SipCallFixture::watch(Sip::Call& call) {
  Sip::Call* c = &call;
  state_notices.arm = [c](kivo::auto_ptr<kivo::message> m) { c->notifyStateChanged(std::move(m)); };
  // Their offer's notice is posted again at once while their request
  // waits, so the owner installs it again only after answering.
  offer_notices.arm = nullptr;
  call.notifyStateChanged(state_notices.make());
  call.notifyTheirOfferChanged(offer_notices.make());
}

void SipCallFixture::make_incoming() {
  make();
  invite_handler = shared->registerDialogRequestHandler(
      "INVITE", [this](kivo::auto_ptr<Sip::Dialog> d, uint32_t id, Owned q) {
        incoming.push_back(kivo::auto_ptr<Sip::IncomingCall>(
            new Sip::IncomingCall(*shared, monikers, std::move(d), id, std::move(q))));
      });
}

void SipCallFixture::receive_invite(const std::string& body, const std::string& extra, const char* transport) {
  start = now();
  std::string text = "INVITE sip:alice@example.com SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=" +
                     peer_branch_prefix + std::to_string(++peer_branches) +
                     "\r\n"
                     "Max-Forwards: 70\r\n"
                     "From: <sip:bob@example.org>;tag=" +
                     peer_tag +
                     "\r\n"
                     "To: <sip:alice@example.com>\r\n"
                     "Call-ID: " +
                     peer_call_id +
                     "\r\n"
                     "CSeq: 1 INVITE\r\n"
                     "Contact: <sip:bob@192.0.2.20:5060>\r\n" +
                     extra;
  if (!body.empty()) text += "Content-Type: application/sdp\r\n";
  receive(text, body, transport);
}

void SipCallFixture::receive_in_dialog(const std::string& method, int cseq, const std::string& body,
                                       const std::string& extra, const char* transport) {
  ASSERT_FALSE(shared->dialogs.empty());
  const Sip::Shared::DialogInfo& d = *shared->dialogs.begin()->second;
  std::string text = method + " sip:alice@192.0.2.1 SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=" +
                     peer_branch_prefix + std::to_string(++peer_branches) +
                     "\r\nMax-Forwards: 70\r\n"
                     "From: <sip:bob@example.org>;tag=" +
                     std::string(d.remoteTag.view()) + "\r\nTo: <sip:alice@example.com>;tag=" +
                     std::string(d.localTag.view()) + "\r\nCall-ID: " + std::string(d.callId.view()) +
                     "\r\nContact: <sip:bob@192.0.2.20:5060>\r\n" + extra;
  if (!body.empty() && extra.find("Content-Type") == std::string::npos) text += "Content-Type: application/sdp\r\n";
  receive(text + "CSeq: " + std::to_string(cseq) + " " + method + "\r\n", body, transport);
}

int64_t SipCallFixture::now() const { return kivo::time::uptime_ms(); }

std::vector<int64_t> SipCallFixture::sent_times(const std::string& what) const {
  std::vector<int64_t> out;
  for (auto& s : transport->sent) {
    const tree& m = *s.message;
    const std::string word = m.name == kivo::string_ref("Request") ? attr(m, "method") : attr(m, "code");
    if (word == what) out.push_back(s.at - start);
  }
  return out;
}

}  // namespace sip_call_test
