#pragma once
// Phone-engine XMPP accounts without a socket, in virtual time: each
// account is logged in for the test, what it sends is recorded, and the
// stanzas between two of them are passed on as the server would. Their
// calls run over the self-walking fake media session.
#include <memory>
#include <string>
#include <vector>

#include "SiphoneXmppUserAgent.h"
#include "http_support.h"
#include "kivo_shared_ptr.h"
#include "kivo_xml_tree.h"
#include "platform/clock.h"
#include "siphone_support.h"

namespace Xmpp {
class Shared;
}

namespace siphone_xmpp_test {

using kivo::xml::tree;
using XmppCall = Siphone::Call<Siphone::Xmpp>;
using XmppAgent = Siphone::UserAgent<Siphone::Xmpp>;

std::string attrOf(const tree& t, const char* name);

struct XmppPhone {
  XmppPhone(Siphone::Engine& engine, const std::string& user);
  ~XmppPhone();
  // Feeds stanzas as the server writes them (the stream header first).
  void receive(const std::string& xml);
  // The sent IQ requests whose Jingle element has the action, oldest first.
  std::vector<const tree*> sentActions(const std::string& action) const;
  // The reason of the last session-terminate sent ("" when none).
  std::string lastTerminateReason() const;

  std::string jid;
  kivo::auto_ptr<XmppAgent> ua;
  // Stanzas still reach the account after its user agent is gone.
  kivo::shared_ptr<Xmpp::Shared> connection;
  std::vector<std::unique_ptr<tree>> out;
  bool headerFed = false;
};

class XmppFixture {
 public:
  // The engine's media context lists these video codecs.
  explicit XmppFixture(kivo::auto_ptr<Rtp::MediaContext::VideoCodecInfos> video = {});
  ~XmppFixture();
  // Relays the stanzas between alice and bob until both are quiet, running
  // the loop after each.
  void run();
  void pump();
  void advance(int64_t ms);
  // The queued incoming call of bob, taken.
  kivo::auto_ptr<XmppCall> takeIncoming();
  // A call from alice to bob that bob has answered; both Established.
  void establish(kivo::auto_ptr<XmppCall>& out, kivo::auto_ptr<XmppCall>& in);
  siphone_test::FakeMediaSession* mediaOf(const XmppCall& call) const;

  platform::scoped_virtual_time vt;
  http_test::comm_fixture t;
  siphone_test::FakeMediaFactory* factory;
  kivo::auto_ptr<Siphone::Engine> engine;
  std::unique_ptr<XmppPhone> alice, bob;
  size_t aliceRead = 0, bobRead = 0;
};

}  // namespace siphone_xmpp_test
