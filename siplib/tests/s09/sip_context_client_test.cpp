// The account context's client side over the real transaction layer: the
// request template, identifiers, sending, digest challenges, pre-emptive
// credentials, cancelling, delaying for the global contact and for the
// registration.
#include <set>

#include "SipNonStandardHeaders.h"
#include "SipText.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transaction.h"
#include "sip_context_support.h"

using namespace sip_context_test;

namespace {

const char* const challenge407 =
    "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"abc123\", qop=\"auth\", algorithm=MD5\r\n";

class SipContextClient : public SipContextFixture {};

std::string cseq_of(const tree& m) { return std::string(m["Headers"]["CSeq"].data.view()); }

}  // namespace

TEST_F(SipContextClient, RequestTemplate) {
  struct row {
    const char* method;
    bool current_contact;
    bool contact_host_in_via;
    bool expect_contact;
    const char* contact_host;  // of the Contact Uri
    const char* via_host;
    const char* from_user;
  };
  const row rows[] = {
      {"MESSAGE", false, true, false, "", "pc.example.net", "alice"},
      {"MESSAGE", true, false, false, "", "", "alice"},
      {"REGISTER", true, false, true, "pc.example.net", "", "alice"},
      {"INVITE", false, false, true, "pc.example.net", "", "inviter"},
      {"SUBSCRIBE", true, true, true, "203.0.113.9", "203.0.113.9", "alice"},
  };
  for (const row& r : rows) {
    settings.reset(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    settings->Optional.InviteUserName = "inviter";
    settings->Optional.PreferredContact.Host = "pc.example.net";
    settings->Optional.UseContactHostPortInVia = r.contact_host_in_via;
    settings->Optional.Capabilities.set("sip.instance", "<urn:uuid:1>");
    if (shared) shared->releaseReference();
    make();
    if (r.current_contact) {
      tree contact(kivo::string_ref("Contact"));
      contact.add("Uri").attributes.set("host", "203.0.113.9");
      contact["Uri"].attributes.set("user", "learnt");
      contact.add("Params").attributes.set("expires", "60");
      shared->settings->Optional.UseRegisterResponseContact = true;
      shared->setCurrentContact(contact);
    }
    Owned q = shared->newRequest(r.method);
    const tree& h = (*q)["Headers"];
    EXPECT_EQ(attr(*q, "version"), "SIP/2.0");
    for (const char* a : {"host-name", "host", "port", "transport"}) EXPECT_NE(Sip::text::indexOf(*q, a), -1) << a;
    EXPECT_EQ(std::string(h["Max-Forwards"].data.view()), "70");
    EXPECT_EQ(attr(h["From"]["Uri"], "user"), r.from_user) << r.method;
    EXPECT_EQ(h.find("Contact-List") != nullptr, r.expect_contact) << r.method;
    if (r.expect_contact) EXPECT_EQ(attr(h["Contact-List"]["Contact"]["Uri"], "host"), r.contact_host) << r.method;
    EXPECT_EQ(attr(h["Via-List"]["Via"], "host"), r.via_host) << r.method;
    // A REGISTER's fresh Contact carries the feature tags; a copied one does not gain them.
    if (std::string(r.method) == "REGISTER")
      EXPECT_NE(wire(*q).find("+sip.instance"), std::string::npos);
    if (std::string(r.method) == "SUBSCRIBE") EXPECT_EQ(wire(*q).find("+sip.instance"), std::string::npos);
    std::string supported = header_line(*q, "Supported");
    if (std::string(r.method) == "SUBSCRIBE") EXPECT_EQ(supported, "Supported: replaces, path, eventlist, gruu, outbound");
    EXPECT_EQ(header_line(*q, "Allow"), "Allow: ACK, BYE, CANCEL, INFO, INVITE, NOTIFY, OPTIONS, REFER");
  }
}

TEST_F(SipContextClient, IdentitySettingsAndRecords) {
  settings->Optional.AssertedIdentity = "\"Alice\" <sip:alice@example.com>";
  settings->Optional.RemotePartyId = "";
  make();
  Owned plain = shared->newRequest("INVITE");
  EXPECT_NE(header_line(*plain, "P-Asserted-Identity"), "");
  EXPECT_EQ(header_line(*plain, "Remote-Party-ID"), "");
  Sip::CallerIds ids;
  ids.fromTo.user = kivo::stable_string(kivo::string_ref("caller"));
  ids.remotePartyId.user = kivo::stable_string(kivo::string_ref("rpid"));  // no setting: not written
  Owned with = shared->newRequest("INVITE", &ids);
  EXPECT_EQ(attr((*with)["Headers"]["From"]["Uri"], "user"), "caller");
  EXPECT_EQ(header_line(*with, "Remote-Party-ID"), "");
  EXPECT_EQ((*with)["Headers"].find("P-Asserted-Identity"), nullptr);  // empty address in the record
}

TEST_F(SipContextClient, CallIdsAndTagsAreUniqueWithinOneSecond) {
  make();
  std::set<std::string> ids, tags;
  for (int i = 0; i < 100000; ++i) {
    std::string id(shared->newCallId().view());
    ASSERT_EQ(id.size(), 40u);
    ASSERT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    ids.insert(id);
  }
  for (int i = 0; i < 1000; ++i) {
    std::string t(shared->newTag().view());
    ASSERT_EQ(t.size(), 32u);
    tags.insert(t);
  }
  EXPECT_EQ(ids.size(), 100000u);
  EXPECT_EQ(tags.size(), 1000u);
}

TEST_F(SipContextClient, InstanceValues) {
  make();
  EXPECT_TRUE(shared->isValidRinstance("0"));
  EXPECT_FALSE(shared->isValidRinstance(""));
  EXPECT_EQ(shared->newRinstance().size(), 8);
  shared->settings->Optional.Capabilities.set("sip.instance", "<urn:uuid:1>");
  EXPECT_FALSE(shared->isValidRinstance("0"));
  EXPECT_FALSE(shared->isValidRinstance("2147483648"));
  EXPECT_TRUE(shared->isValidRinstance("2147483647"));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(shared->isValidRinstance(shared->newRinstance()));
}

TEST_F(SipContextClient, ExpiryHelpers) {
  struct row {
    const char* text;
    int32_t d;
    uint32_t expected;
  };
  const row rows[] = {{"0", 300, 30},  {"12345678901", 300, 86400}, {"100000", 300, 86400}, {"abc", 600, 600},
                      {"", 10, 30},    {"-5", 300, 300},            {"3600", 300, 3600},   {"", -1, 86400}};
  for (const row& r : rows) EXPECT_EQ(Sip::parseExpires(r.text, r.d), r.expected) << r.text << " " << r.d;
  EXPECT_EQ(Sip::secondsToMilliseconds(5000000), 2147483000u);
  settings->Optional.RegistrationRefreshFactorInPercents = 90;
  make();
  EXPECT_EQ(shared->timeoutFromExpires(3000), 0u);
  const uint32_t x = 3600000u * 90 / 100;
  for (int i = 0; i < 200; ++i) {
    const uint32_t t = shared->timeoutFromExpires(3600000);
    EXPECT_GE(t, x - 20000);
    EXPECT_LE(t, x - 5000);
  }
  EXPECT_EQ(shared->effectiveExpires(4294967295u), 3865470565u);
}

TEST_F(SipContextClient, SchemeAndEncryptedChannel) {
  struct row {
    const char* transport;
    const char* scheme;
    bool encrypted;
  };
  const row rows[] = {{"TLS", "sips", false}, {"tls", "sips", true}, {"tls+sip:", "sip", true}, {"udp", "sip", false}};
  for (const row& r : rows) {
    settings.reset(new Sip::Settings);
    settings->RouteSet.push_back(route("192.0.2.10", "5061", r.transport));
    if (shared) shared->releaseReference();
    make();
    EXPECT_EQ(std::string(shared->sipScheme().view()), r.scheme) << r.transport;
    EXPECT_EQ(shared->usesEncryptedChannel(), r.encrypted) << r.transport;
  }
}

TEST_F(SipContextClient, HostPortTransportOfInDialogRequests) {
  tree request(kivo::string_ref("Request"));
  request.attributes.set("host", "a.example.com");
  request.attributes.set("port", "5060");
  request.attributes.set("transport", "udp");
  tree uri(kivo::string_ref("Uri"));
  uri.attributes.set("host", "a.example.com");
  uri.add("Params").attributes.set("transport", "TLS");
  Sip::Shared::updateHostPortTransport(request, uri);
  EXPECT_EQ(attr(request, "port"), "5060");
  EXPECT_EQ(attr(request, "transport"), "tls+sip:");
  uri.attributes.set("scheme", "sips");
  uri.attributes.set("host", "b.example.com");
  Sip::Shared::updateHostPortTransport(request, uri);
  EXPECT_EQ(attr(request, "host"), "b.example.com");
  EXPECT_EQ(attr(request, "port"), "");
  EXPECT_EQ(attr(request, "transport"), "tls");
}

TEST_F(SipContextClient, NonStandardHeaders) {
  auto h = kivo::make_shared<Sip::NonStandardHeaders>();
  h->setRequestHeader("*", "X-A", "1");
  h->setRequestHeader("*", "X-B", "2");
  h->setRequestHeader("INVITE", "X-B", "3");
  h->setRequestHeader("INVITE", "X-C", "4");
  h->setResponseHeader("*", "4xx", "X-R", "a");
  h->setResponseHeader("INVITE", "486", "X-R", "b");
  auto order = [](const tree& headers) {
    std::string out;
    for (const auto& c : headers.children)
      if (c->name.view().starts_with("X-")) out += std::string(c->name.view()) + "=" + std::string(c->data.view()) + ";";
    return out;
  };
  tree invite(kivo::string_ref("Headers")), bye(kivo::string_ref("Headers"));
  h->applyToRequest(invite, "INVITE");
  h->applyToRequest(bye, "BYE");
  EXPECT_EQ(order(invite), "X-A=1;X-B=3;X-C=4;");
  EXPECT_EQ(order(bye), "X-A=1;X-B=2;");
  struct row {
    const char* method;
    const char* code;
    const char* expected;
  };
  const row rows[] = {{"INVITE", "486", "X-R=b;"}, {"INVITE", "480", "X-R=a;"}, {"SUBSCRIBE", "486", "X-R=a;"}, {"INVITE", "200", ""}};
  for (const row& r : rows) {
    tree headers(kivo::string_ref("Headers"));
    h->applyToResponse(headers, r.method, r.code);
    EXPECT_EQ(order(headers), r.expected) << r.method << " " << r.code;
  }
  // A name that differs in case adds a second header.
  tree headers(kivo::string_ref("Headers"));
  headers.add("x-a", "old");
  h->applyToRequest(headers, "BYE");
  EXPECT_NE(headers.find("x-a"), nullptr);
  EXPECT_NE(headers.find("X-A"), nullptr);
  h->removeRequestHeader("*", "X-A");
  tree after(kivo::string_ref("Headers"));
  h->applyToRequest(after, "BYE");
  EXPECT_EQ(order(after), "X-B=2;");
}

TEST_F(SipContextClient, ProvisionalThenFinalResponse) {
  make();
  auto id = send_message();
  run();
  ASSERT_EQ(count("MESSAGE"), 1u);
  EXPECT_EQ(cseq_of(*last("MESSAGE")), "1");
  EXPECT_EQ(attr(*last("MESSAGE"), "host"), "192.0.2.10");
  EXPECT_TRUE(results.empty());  // nothing from inside writeClientRequest
  respond("MESSAGE", "100", "Trying");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].request);
  respond("MESSAGE", "200", "OK");
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[1].request);
  EXPECT_EQ(attr(*results[1].response, "code"), "200");
  EXPECT_TRUE(shared->pendingRequests.empty());
}

TEST_F(SipContextClient, ChallengeIsAnsweredWithANewCSeqInANewTransaction) {
  make();
  auto id = send_message();
  run();
  const std::string branch1 = attr((*last("MESSAGE"))["Headers"]["Via-List"]["Via"]["Params"], "branch");
  const std::string tag1 = attr((*last("MESSAGE"))["Headers"]["From"]["Params"], "tag");
  respond("MESSAGE", "407", "Proxy Authentication Required", challenge407);
  ASSERT_EQ(count("MESSAGE"), 2u);
  const tree& again = *last("MESSAGE");
  EXPECT_EQ(cseq_of(again), "2");
  EXPECT_NE(attr(again["Headers"]["Via-List"]["Via"]["Params"], "branch"), branch1);
  EXPECT_EQ(attr(again["Headers"]["From"]["Params"], "tag"), tag1);
  EXPECT_NE(header_line(again, "Proxy-Authorization").find("Digest username=\"alice\""), std::string::npos);
  EXPECT_TRUE(results.empty());
  respond("MESSAGE", "200", "OK");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(attr(*results[0].response, "code"), "200");
  // The Call-ID's digest records end with the request.
  EXPECT_TRUE(shared->proxyAuthentications.empty());
}

TEST_F(SipContextClient, TheThirtiethChallengeIsDelivered) {
  make();
  auto id = send_message();
  run();
  for (int i = 1; i <= 30; ++i) {
    std::string nonce = "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n" + std::to_string(i) +
                        "\", stale=true\r\n";
    respond("MESSAGE", "407", "Proxy Authentication Required", nonce);
  }
  EXPECT_EQ(count("MESSAGE"), 30u);  // the first and 29 retries
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(attr(*results[0].response, "code"), "407");
}

TEST_F(SipContextClient, PreemptiveCredentialsStayWithTheirNextHop) {
  settings->Optional.SendAuthenticationPreemptively = true;
  make();
  auto first = send_message("192.0.2.10");
  run();
  respond("MESSAGE", "407", "Proxy Authentication Required", challenge407);
  respond("MESSAGE", "200", "OK");
  ASSERT_EQ(results.size(), 1u);
  // A new Call-ID to another host: no credentials.
  auto other = send_message("192.0.2.99");
  run();
  EXPECT_EQ(header_line(*last("MESSAGE"), "Proxy-Authorization"), "");
  respond("MESSAGE", "200", "OK");
  // The same next hop again: credentials from the first transmission.
  auto same = send_message("192.0.2.10");
  run();
  EXPECT_NE(header_line(*last("MESSAGE"), "Proxy-Authorization"), "");
}

TEST_F(SipContextClient, DestroyingTheIdWithdrawsEverything) {
  make();
  auto id = send_message();
  run();
  // A provisional response posted but not delivered yet.
  // A provisional response handed to the context and posted through the
  // id, but not yet delivered.
  tree ringing(*last("MESSAGE"));
  ASSERT_EQ(shared->pendingRequests.size(), 1u);
  const uint32_t tid = shared->pendingRequests.begin()->first;
  shared->responseHandler(tid, kivo::network::sip::layer::message::create_response("180", "Ringing", ringing));
  id.reset();
  run();
  respond("MESSAGE", "200", "OK");
  run_for(40000);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(shared->pendingRequests.empty());
}

TEST_F(SipContextClient, TimeoutReachesTheErrorCallback) {
  make();
  auto id = send_message();
  run_for(40000);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].errors);
  EXPECT_TRUE(results[0].errors->contains(kivo::network::sip::error::domain(),
                                          kivo::network::sip::error::transaction_timed_out));
}

TEST_F(SipContextClient, ImsRegisterGetsAPlaceholderCredential) {
  settings->Optional.InteropVariant = Sip::Settings::InteropVariant::IpMultimediaSubsystem;
  make();
  Owned q = shared->newRequest("REGISTER");
  q->attributes.set("uri", "sip:example.com");
  (*q)["Headers"]["Call-ID"].data = kivo::stable_string(kivo::string_ref("reg-1"));
  auto id = shared->writeClientRequest(std::move(q), [] { return 1u; }, record_response(), record_error());
  run();
  EXPECT_EQ(header_line(*last("REGISTER"), "Authorization"),
            "Authorization: Digest username=\"alice\",realm=\"example.com\",uri=\"sip:example.com\",nonce=\"\",response=\"\"");
}

TEST_F(SipContextClient, RegisterPreSendListenersSeeEachTransmission) {
  make();
  int seen = 0;
  {
    Sip::Shared::Listener listener(*shared);
    listener.onRegisterPreSend = [&seen](tree& r) {
      ++seen;
      r["Headers"]["Contact-List"]["Contact"]["Uri"].attributes.set("host", "changed.example.net");
    };
    tree reg(kivo::string_ref("Request"));
    reg.attributes.set("method", "REGISTER");
    shared->messagePreSend(reg);
    EXPECT_EQ(attr(reg["Headers"]["Contact-List"]["Contact"]["Uri"], "host"), "changed.example.net");
    tree msg(kivo::string_ref("Request"));
    msg.attributes.set("method", "MESSAGE");
    shared->messagePreSend(msg);
  }
  EXPECT_EQ(seen, 1);
}

TEST_F(SipContextClient, GlobalContactDiscoveryHoldsRequestsBack) {
  settings->Optional.UseGlobalContact = true;
  settings->Optional.DomainPort = "5070";
  make();
  auto first = send_message();
  auto second = send_message();
  run();
  ASSERT_EQ(count("OPTIONS"), 1u);
  EXPECT_EQ(count("MESSAGE"), 0u);
  const tree& options = *last("OPTIONS");
  EXPECT_EQ(attr(options, "uri"), "sip:example.com:5070");
  EXPECT_EQ(cseq_of(options), "1");
  // An ACK written meanwhile waits too, and leaves first.
  Owned ack = shared->newRequest("ACK");
  ack->attributes.set("uri", "sip:bob@192.0.2.10");
  shared->writeMessage(std::move(ack));
  respond("OPTIONS", "404", "Not Found", "", "");
  // 404 without received/rport: no usable address.
  EXPECT_EQ(shared->getGlobalContact().state, Sip::Shared::GlobalContact::Error);
  auto all = sent("");
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(attr(*all[1], "method"), "ACK");
  EXPECT_EQ(attr(*all[2], "method"), "MESSAGE");
  EXPECT_EQ(attr(*all[3], "method"), "MESSAGE");
  EXPECT_EQ(cseq_of(*all[2]), "1");
  EXPECT_EQ(cseq_of(*all[3]), "2");
}

TEST_F(SipContextClient, DiscoveredAddressFillsContactAndAfterAResetCSeqStartsAgain) {
  settings->Optional.UseGlobalContact = true;
  make();
  auto first = send_message();
  run();
  const tree& options = *last("OPTIONS");
  respond_to(options, "407", "Proxy Authentication Required", challenge407, "");
  ASSERT_EQ(count("OPTIONS"), 2u);
  EXPECT_EQ(cseq_of(*last("OPTIONS")), "2");
  // The server's answer: received and rport in the top Via.
  tree answered(*last("OPTIONS"));
  tree& params = answered["Headers"]["Via-List"]["Via"]["Params"];
  params.attributes.set("received", "203.0.113.7");
  params.attributes.set("rport", "40123");
  respond_to(answered, "200", "OK", "", "");
  EXPECT_EQ(shared->getGlobalContact().state, Sip::Shared::GlobalContact::Discovered);
  Owned invite = shared->newRequest("SUBSCRIBE");
  invite->attributes.set("uri", "sip:bob@example.com");
  (*invite)["Headers"]["Call-ID"].data = kivo::stable_string(kivo::string_ref("sub-1"));
  auto sub = shared->writeClientRequest(std::move(invite), [] { return 1u; }, record_response(), record_error());
  run();
  const tree& uri = (*last("SUBSCRIBE"))["Headers"]["Contact-List"]["Contact"]["Uri"];
  EXPECT_EQ(attr(uri, "host"), "203.0.113.7");
  EXPECT_EQ(attr(uri, "port"), "40123");
  // A new network: a new discovery from CSeq 1, requests held again.
  shared->networkParametersChanged();
  run();
  EXPECT_EQ(shared->getGlobalContact().state, Sip::Shared::GlobalContact::Discovering);
  EXPECT_EQ(cseq_of(*last("OPTIONS")), "1");
}

TEST_F(SipContextClient, HostNameInReceivedEndsInError) {
  settings->Optional.UseGlobalContact = true;
  make();
  auto first = send_message();
  run();
  tree answered(*last("OPTIONS"));
  tree& params = answered["Headers"]["Via-List"]["Via"]["Params"];
  params.attributes.set("received", "nat.example.net");
  params.attributes.set("rport", "40123");
  respond_to(answered, "200", "OK", "", "");
  EXPECT_EQ(shared->getGlobalContact().state, Sip::Shared::GlobalContact::Error);
  EXPECT_EQ(count("MESSAGE"), 1u);
}

TEST_F(SipContextClient, RouteSetChangeDuringDiscoveryFailsWaitingRequests) {
  settings->Optional.UseGlobalContact = true;
  make();
  auto first = send_message();
  run();
  Sip::RouteList other;
  other.push_back(route("192.0.2.44", "5060"));
  shared->setCurrentRouteSet(other);
  run();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].errors);
  EXPECT_TRUE(results[0].errors->contains(kivo::network::sip::error::domain(), 4));
  EXPECT_EQ(shared->getGlobalContact().state, Sip::Shared::GlobalContact::Off);
}

TEST_F(SipContextClient, WaitingForRegistrationReleasesRegisterFirst) {
  settings->Optional.WaitForRegistrationBeforeOtherRequests = true;
  make();
  Owned sub = shared->newRequest("SUBSCRIBE");
  sub->attributes.set("uri", "sip:bob@example.com");
  (*sub)["Headers"]["Call-ID"].data = kivo::stable_string(kivo::string_ref("s1"));
  auto s = shared->writeClientRequest(std::move(sub), [] { return 1u; }, record_response(), record_error());
  Owned reg = shared->newRequest("REGISTER");
  reg->attributes.set("uri", "sip:example.com");
  (*reg)["Headers"]["Call-ID"].data = kivo::stable_string(kivo::string_ref("r1"));
  auto r = shared->writeClientRequest(std::move(reg), [] { return 1u; }, record_response(), record_error());
  run();
  EXPECT_EQ(count("REGISTER"), 1u);
  EXPECT_EQ(count("SUBSCRIBE"), 0u);
  shared->setRegistered(true);
  run();
  EXPECT_EQ(count("SUBSCRIBE"), 1u);
}

TEST_F(SipContextClient, RequiredServerPatternRewritesFinalResponses) {
  settings->Optional.RequiredRemoteServer = "Phone%";
  make();
  auto a = send_message();
  run();
  respond("MESSAGE", "200", "OK", "Server: phone 2.0\r\n");
  auto b = send_message();
  run();
  respond("MESSAGE", "200", "OK", "Server: MyPhone\r\n");
  auto c = send_message();
  run();
  respond("MESSAGE", "200", "OK");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(attr(*results[0].response, "code"), "200");
  EXPECT_EQ(attr(*results[1].response, "code"), "403");
  EXPECT_EQ(attr(*results[1].response, "phrase"), "Forbidden SIP Server");
  EXPECT_EQ(attr(*results[2].response, "code"), "200");
}

TEST(SipPatterns, RequiredPatternTable) {
  struct row {
    const char* value;
    const char* pattern;
    bool match;
  };
  const row rows[] = {{"phone 2.0", "Phone%", true}, {"PHONE", "Phone%", true},   {"MyPhone", "Phone%", false},
                      {"100%", "100%%", true},       {"100", "100%%", false},     {"anything", "%", true},
                      {"Phone", "phone", true},      {"Phone 2", "phone", false}, {"1000", "100%%", false}};
  for (const row& r : rows)
    EXPECT_EQ(Sip::Shared::matchesRequiredPattern(r.value, r.pattern), r.match) << r.value << " / " << r.pattern;
}
