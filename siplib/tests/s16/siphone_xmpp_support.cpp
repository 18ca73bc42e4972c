#include "siphone_xmpp_support.h"

#include "XmppShared.h"
#include "XmppUserAgent.h"
#include "kivo_xml_parser.h"
#include "platform/message_window.h"
#include "xmpp_services_support.h"

namespace siphone_xmpp_test {

std::string attrOf(const tree& t, const char* name) { return std::string(t.attributes[name].value.view()); }

XmppPhone::XmppPhone(Siphone::Engine& engine, const std::string& user) : jid(user + "@example.com/Vantrel") {
  kivo::auto_ptr<XmppAgent::Settings> s(new XmppAgent::Settings);
  s->xmpp.accountId = "acc";
  s->xmpp.userName = user.c_str();
  s->xmpp.domain = "example.com";
  s->xmpp.password = "secret";
  ua = XmppAgent::create(engine, std::move(s), "");
  connection = ua->stack().sharedRef();
  ua->connection().setSentStanzaTapForTest(
      kivo::callback<void(const tree&)>([this](const tree& t) { out.push_back(std::make_unique<tree>(t)); }));
  ua->connection().enterRegisteredForTest(jid.c_str());
}

XmppPhone::~XmppPhone() {
  ua.reset();
  connection.reset();
}

void XmppPhone::receive(const std::string& xml) { xmpp_test::feedAsServer(*connection, headerFed, xml); }

std::vector<const tree*> XmppPhone::sentActions(const std::string& action) const {
  std::vector<const tree*> found;
  for (const auto& s : out)
    if (const tree* j = s->find("jin:jingle"); j && attrOf(*j, "action") == action && attrOf(*s, "type") == "set")
      found.push_back(s.get());
  return found;
}

std::string XmppPhone::lastTerminateReason() const {
  const std::vector<const tree*> sent = sentActions("session-terminate");
  if (sent.empty()) return "";
  const tree* reason = sent.back()->find("jin:jingle", "jin:reason");
  if (!reason || reason->child_count() == 0) return "(no reason)";
  const std::string name(reason->child(0).name.view());
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

XmppFixture::XmppFixture(kivo::auto_ptr<Rtp::MediaContext::VideoCodecInfos> video)
    : factory(new siphone_test::FakeMediaFactory(t.comm.dispatcher())) {
  engine.reset(new Siphone::Engine(t.comm, {}, std::move(video), kivo::auto_ptr<Siphone::MediaFactory>(factory)));
  alice = std::make_unique<XmppPhone>(*engine, "alice");
  bob = std::make_unique<XmppPhone>(*engine, "bob");
  pump();
}

XmppFixture::~XmppFixture() {
  alice.reset();
  bob.reset();
  engine.reset();
  pump();
}

void XmppFixture::pump() {
  while (platform::pump_pending() > 0) {
  }
}

namespace {
void relay(XmppPhone& from, size_t& read, XmppPhone& to) {
  while (read < from.out.size()) {
    tree copy(*from.out[read++]);
    if (attrOf(copy, "to") != to.jid) continue;
    copy.attributes.set("from", kivo::string_ref(from.jid.c_str()));
    kivo::xml::normalize_namespaces(copy);
    to.receive(std::string(tree::to_string(copy).view()));
  }
}
}  // namespace

void XmppFixture::run() {
  for (int i = 0; i < 50; ++i) {
    pump();
    if (aliceRead == alice->out.size() && bobRead == bob->out.size()) return;
    relay(*alice, aliceRead, *bob);
    relay(*bob, bobRead, *alice);
  }
}

void XmppFixture::advance(int64_t ms) {
  xmpp_test::advanceInSteps(vt, ms, [this] { run(); });
}

kivo::auto_ptr<XmppCall> XmppFixture::takeIncoming() { return bob->ua->nextIncomingCall(); }

void XmppFixture::establish(kivo::auto_ptr<XmppCall>& out, kivo::auto_ptr<XmppCall>& in) {
  kivo::auto_ptr<Xmpp::Jid> to(new Xmpp::Jid);
  to->parse(kivo::string_ref(bob->jid.c_str()));
  out = alice->ua->newCall(std::move(to), 0, 1);
  run();
  in = takeIncoming();
  if (!in) return;
  in->acceptIncoming(0, 1, {});
  run();
}

siphone_test::FakeMediaSession* XmppFixture::mediaOf(const XmppCall& call) const {
  for (siphone_test::FakeMediaSession* s : factory->live)
    if (s == call.session()) return s;
  return nullptr;
}

}  // namespace siphone_xmpp_test
