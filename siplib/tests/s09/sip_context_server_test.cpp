// The account context's server side: filters, the context's own answers,
// handler registries, header and body callbacks, dialogs and their queues,
// postponed early requests, listeners and transport events.
#include "SipText.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transaction.h"
#include "sip_context_support.h"

using namespace sip_context_test;

namespace {

std::string request_text(const std::string& method, const std::string& extra = "", const std::string& to_tag = "",
                         int cseq = 1, const std::string& call_id = "call-1", const std::string& branch = "") {
  static int counter = 0;
  const std::string b = branch.empty() ? "z9hG4bKs" + std::to_string(++counter) : branch;
  return method + " sip:alice@example.com SIP/2.0\r\n"
                  "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=" + b + "\r\n"
                  "Max-Forwards: 70\r\n"
                  "From: <sip:bob@example.org>;tag=bob-tag\r\n"
                  "To: <sip:alice@example.com>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n"
                  "Call-ID: " + call_id + "\r\n"
                  "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra;
}

const char* const contact = "Contact: <sip:bob@192.0.2.20:5060>\r\n";

class SipContextServer : public SipContextFixture {
 protected:
  std::string last_code() const {
    for (auto it = transport->sent.rbegin(); it != transport->sent.rend(); ++it)
      if (it->message->name == kivo::string_ref("Response")) return attr(*it->message, "code");
    return "";
  }
  std::string last_phrase() const {
    for (auto it = transport->sent.rbegin(); it != transport->sent.rend(); ++it)
      if (it->message->name == kivo::string_ref("Response")) return attr(*it->message, "phrase");
    return "";
  }
  size_t responses() const {
    size_t n = 0;
    for (auto& s : transport->sent) n += s.message->name == kivo::string_ref("Response");
    return n;
  }
  // Registers an INVITE handler that keeps the dialogs it gets.
  void take_invites() {
    invite_handler = shared->registerDialogRequestHandler(
        "INVITE", [this](kivo::auto_ptr<Sip::Dialog> d, uint32_t id, Owned request) {
          ids.push_back(id);
          requests.push_back(std::move(request));
          dialogs.push_back(std::move(d));
        });
  }
  kivo::shared_ptr<Sip::Shared::DialogRequestInfo> invite_handler;
  std::vector<uint32_t> ids;
  std::vector<Owned> requests;
  std::vector<kivo::auto_ptr<Sip::Dialog>> dialogs;
};

}  // namespace

TEST_F(SipContextServer, TheContextsOwnAnswers) {
  make();
  auto note = shared->registerBodyCallback("application/simple-message-summary", [](Owned, kivo::string) {});
  struct row {
    std::string text;
    const char* code;
    const char* phrase;
  };
  const row rows[] = {
      {request_text("OPTIONS"), "501", "Not Implemented"},
      {request_text("NOTIFY", "Event: message-summary\r\nContent-Type: text/plain\r\n"), "415", "Unsupported Media Type"},
      {request_text("NOTIFY", "Event: message-summary\r\nContent-Type: application/simple-message-summary\r\n"), "200", "OK"},
      {request_text("INVITE", contact, "no-such-dialog"), "481", "Call Does Not Exist"},
      {request_text("INFO", "", "no-such-dialog"), "200", "OK"},
      {request_text("SUBSCRIBE", std::string(contact) + "Event: presence\r\n"), "489", "Bad Event"},
      {request_text("SUBSCRIBE", contact), "489", "Bad Event"},
      {request_text("FOO", ""), "501", "Not Implemented"},
  };
  for (const row& r : rows) {
    receive(r.text);
    EXPECT_EQ(last_code(), r.code) << r.text;
    EXPECT_EQ(last_phrase(), r.phrase) << r.text;
  }
  // An ACK without a handler is dropped without an answer.
  const size_t before = responses();
  receive(request_text("ACK"));
  EXPECT_EQ(responses(), before);
}

TEST_F(SipContextServer, OwnAnswersCarryContactAllowAndSupported) {
  settings->Optional.PreferredContact.Host = "pc.example.net";
  make();
  receive(request_text("OPTIONS"));
  const tree* r = last("501");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(attr((*r)["Headers"]["Contact-List"]["Contact"]["Uri"], "host"), "pc.example.net");
  EXPECT_NE(header_line(*r, "Allow"), "");
  EXPECT_EQ(header_line(*r, "Supported"), "Supported: replaces, path");
}

TEST_F(SipContextServer, PeerPatternsAndToMismatch) {
  settings->Optional.RequiredRemoteUserAgent = "Phone%";
  settings->Optional.EnableToHeaderMismatch = false;
  settings->UserName = "5551234";
  make();
  struct row {
    std::string extra;
    std::string to;
    const char* code;
  };
  const row rows[] = {
      {"User-Agent: phone 2.0\r\n", "<sip:5551234@example.com>", "501"},
      {"User-Agent: PHONE\r\n", "<sip:5551234@example.com>", "501"},
      {"User-Agent: MyPhone\r\n", "<sip:5551234@example.com>", "403"},
      {"", "<sip:5551234@example.com>", "501"},
      {"", "<sip:+15551234@example.com>", "501"},
      {"", "<sip:1234@example.com>", "501"},
      {"", "<sip:5551234@EXAMPLE.com>", "501"},
      {"", "<sip:5551234@192.0.2.1>", "501"},
      {"", "<sip:other@example.com>", "410"},
      {"", "<sip:5551234@example.net>", "410"},
  };
  for (const row& r : rows) {
    std::string text = request_text("OPTIONS", r.extra);
    text.replace(text.find("<sip:alice@example.com>"), std::string("<sip:alice@example.com>").size(), r.to);
    receive(text);
    EXPECT_EQ(last_code(), r.code) << r.extra << r.to;
  }
}

TEST_F(SipContextServer, HandlerRegistrationsLiveAsLongAsTheirHandles) {
  make();
  std::vector<std::string> got;
  auto first = shared->registerServerRequestHandler("MESSAGE", [&got](uint32_t, Owned) { got.push_back("first"); });
  auto second = shared->registerServerRequestHandler("MESSAGE", [&got](uint32_t, Owned) { got.push_back("second"); });
  receive(request_text("MESSAGE"));
  EXPECT_EQ(got, std::vector<std::string>{"second"});
  second.reset();
  receive(request_text("MESSAGE"));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(last_code(), "501");
  EXPECT_EQ(shared->serverRequestHandlers.count(kivo::stable_string(kivo::string_ref("MESSAGE"))), 0u);
  // Handler keys are exact.
  auto exact = shared->registerServerRequestHandler("Message", [&got](uint32_t, Owned) { got.push_back("x"); });
  receive(request_text("MESSAGE"));
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(SipContextServer, HeaderCallbacksEachGetACopyNewestSlotFirst) {
  make();
  std::vector<std::string> order;
  auto a = shared->registerHeaderCallback("call-info-list", [&order](Owned n) { order.push_back("a:" + attr(*n, "uri")); });
  auto b = shared->registerHeaderCallback("Call-Info-List", [&order](Owned) { order.push_back("b"); });
  auto c = shared->registerHeaderCallback("CALL-INFO-LIST", [&order](Owned) { order.push_back("c"); });
  b.reset();
  receive(request_text("OPTIONS", "Call-Info: <http://example.com/x>;purpose=info\r\n"));
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a:"}));
  // A new registration takes the freed slot.
  auto d = shared->registerHeaderCallback("Call-Info-List", [&order](Owned) { order.push_back("d"); });
  EXPECT_EQ(shared->headerCallbacks.begin()->second->entries.size(), 3);
}

TEST_F(SipContextServer, DialogFormingRequestsBecomeDialogs) {
  make();
  take_invites();
  receive(request_text("INVITE", std::string(contact) + "Record-Route: <sip:proxy.example.org;lr>\r\n"
                                 "Allow: INVITE, ACK, UPDATE\r\n"));
  ASSERT_EQ(dialogs.size(), 1u);
  Sip::Shared::DialogInfo* record = shared->findDialog(*dialogs[0]);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string(record->callId.view()), "call-1");
  EXPECT_EQ(std::string(record->remoteTag.view()), "bob-tag");
  EXPECT_EQ(record->localTag.size(), 32);
  EXPECT_EQ(std::string(record->routeSet.child(0).name.view()), "Route");
  EXPECT_EQ(std::string(record->localUri.name.view()), "From");
  std::string allowed;
  for (const auto& m : record->allowList) allowed += std::string(m.view()) + ",";
  EXPECT_EQ(allowed, "INVITE,ACK,UPDATE,BYE,CANCEL,");
  // Without a Contact no dialog can be made.
  receive(request_text("INVITE", "", "", 1, "call-2"));
  EXPECT_EQ(last_code(), "400");
  EXPECT_EQ(last_phrase(), "Bad request");
}

TEST_F(SipContextServer, PushTagBecomesTheLocalTagAndIsHidden) {
  make();
  take_invites();
  std::string text = request_text("INVITE", contact);
  text.replace(text.find("<sip:alice@example.com>"), 23, "<sip:alice@example.com>;pelcor-tag=push-1");
  receive(text);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(std::string(shared->dialogLocalTag(*dialogs[0]).view()), "push-1");
  EXPECT_EQ(wire(*requests[0]).find("pelcor-tag"), std::string::npos);
}

TEST_F(SipContextServer, InDialogRequestsQueueInOrderAndCheckCSeq) {
  make();
  take_invites();
  receive(request_text("INVITE", contact, "", 5));
  ASSERT_EQ(dialogs.size(), 1u);
  Sip::Dialog& dialog = *dialogs[0];
  const std::string local = std::string(shared->dialogLocalTag(dialog).view());
  // Three requests before the owner arms: the call id check is case-blind.
  receive(request_text("INFO", "", local, 6, "CALL-1"));
  receive(request_text("INFO", "", local, 6, "call-1"));  // the same CSeq again is accepted
  receive(request_text("UPDATE", contact, local, 7));
  EXPECT_EQ(dialog.serverRequests.size(), 3);
  receive(request_text("INFO", "", local, 4));
  EXPECT_EQ(last_code(), "500");
  std::string bad = request_text("INFO", "", local, 8);
  bad.replace(bad.find("CSeq: 8"), 7, "CSeq: x");
  receive(bad);
  EXPECT_EQ(last_code(), "400");
  EXPECT_EQ(last_phrase(), "Invalid CSeq Number");
  // Responses through the dialog carry our tag.
  EXPECT_EQ(attr((*last("400"))["Headers"]["To"]["Params"], "tag"), local);

  std::vector<std::string> read;
  std::function<void()> arm;
  arm = [&] {
    dialog.notifyServerRequest(kivo::make_fun_message(KIVO_HERE, [&] {
      Sip::Shared::ServerRequest r = dialog.readServerRequest();
      read.push_back(attr(*r.request, "method") + std::string((*r.request)["Headers"]["CSeq"].data.view()));
      arm();
      dialog.writeServerResponse(r.id, shared->createServerResponse("200", "OK", *r.request));
    }));
  };
  arm();
  run();
  EXPECT_EQ(read, (std::vector<std::string>{"INFO6", "INFO6", "UPDATE7"}));
  EXPECT_EQ(attr(*last("200"), "code"), "200");
}

TEST_F(SipContextServer, ClosedDialogAnswersByeAndOthersUntilItsRequestsEnd) {
  make();
  take_invites();
  receive(request_text("INVITE", contact));
  ASSERT_EQ(dialogs.size(), 1u);
  const std::string local = std::string(shared->dialogLocalTag(*dialogs[0]).view());
  // A BYE prepared as the closing request keeps the record as a zombie.
  Owned bye = shared->newRequest("BYE");
  dialogs[0]->closingRequest = std::move(bye);
  dialogs.clear();
  run();
  ASSERT_EQ(count("BYE"), 1u);
  const tree& sent_bye = *last("BYE");
  EXPECT_EQ(attr(sent_bye, "uri"), "sip:bob@192.0.2.20:5060");
  EXPECT_EQ(std::string(sent_bye["Headers"]["CSeq"].data.view()), "1");
  EXPECT_EQ(attr(sent_bye["Headers"]["To"]["Params"], "tag"), "bob-tag");
  ASSERT_EQ(shared->dialogs.size(), 1u);
  receive(request_text("BYE", "", local, 2));
  EXPECT_EQ(last_code(), "200");
  receive(request_text("INFO", "", local, 3));
  EXPECT_EQ(last_code(), "481");
  respond("BYE", "200", "OK", "", "");
  EXPECT_TRUE(shared->dialogs.empty());
  // Without a closing request the record goes at once.
  receive(request_text("INVITE", contact, "", 1, "call-9"));
  ASSERT_EQ(dialogs.size(), 1u);
  dialogs.clear();
  EXPECT_TRUE(shared->dialogs.empty());
}

TEST_F(SipContextServer, EarlyRequestsArePostponedUpToALimit) {
  make();
  // A dialog-forming request in progress under this Call-ID.
  auto creation = kivo::auto_ptr<Sip::Shared::DialogCreationInfo>(new Sip::Shared::DialogCreationInfo);
  creation->callId = "early-1";
  creation->request = shared->newRequest("SUBSCRIBE");
  shared->pendingDialogCreations[77] = std::move(creation);
  for (int i = 0; i < 300; ++i) receive(request_text("NOTIFY", "", "our-tag", i + 1, "early-1"));
  EXPECT_EQ(shared->pendingDialogCreations[77]->postponedRequests.size(), 256);
  EXPECT_EQ(count("503"), 44u);
  EXPECT_EQ(count("481"), 0u);
}

TEST_F(SipContextServer, ListenersNewestFirstAndWithdrawnWithTheirOwner) {
  make();
  std::vector<std::string> calls;
  auto old_listener = std::make_unique<Sip::Shared::Listener>(*shared);
  auto new_listener = std::make_unique<Sip::Shared::Listener>(*shared);
  old_listener->onNetworkParametersChanged = [&calls] { calls.push_back("old"); };
  new_listener->onNetworkParametersChanged = [&calls] { calls.push_back("new"); };
  old_listener->onTransportError = [&calls](Sip::Shared::ErrorStack, kivo::shared_ptr<const kivo::network::sip::layer::error_info>) {
    calls.push_back("old error");
  };
  new_listener->onTransportError = [&calls](Sip::Shared::ErrorStack, kivo::shared_ptr<const kivo::network::sip::layer::error_info>) {
    calls.push_back("new error");
  };
  shared->networkParametersChanged();
  EXPECT_EQ(calls, (std::vector<std::string>{"new", "old"}));  // called directly
  calls.clear();
  auto info = kivo::auto_ptr<kivo::network::sip::layer::error_info>(new kivo::network::sip::layer::error_info);
  shared->transportError(std::move(info));
  EXPECT_TRUE(calls.empty());  // posted
  new_listener.reset();
  run();
  EXPECT_EQ(calls, (std::vector<std::string>{"old error"}));
  EXPECT_EQ(shared->referenceCount, 2);
  old_listener.reset();
  EXPECT_EQ(shared->referenceCount, 1);
}

TEST_F(SipContextServer, TransportErrorsNameTheirDestinations) {
  make();
  auto notice = [](const char* host, const char* port) {
    kivo::network::sip::layer::error_info info;
    kivo::network::sip::layer::identical_destination d;
    d.host = host;
    d.port = port;
    kivo::network::sip::layer::add_destination(info, d);
    info.transport = "udp";
    return info;
  };
  EXPECT_TRUE(shared->concernsOwnNextHop(notice("192.0.2.10", "5060")));   // the first route
  EXPECT_FALSE(shared->concernsOwnNextHop(notice("192.0.2.77", "5060")));  // a third host
  auto id = send_message("192.0.2.77");
  run();
  EXPECT_TRUE(shared->concernsOwnNextHop(notice("192.0.2.77", "5060")));  // now a request's own next hop
}

TEST_F(SipContextServer, TransportErrorFailsDelayedRequestsAndForgetsTheContact) {
  settings->Optional.WaitForRegistrationBeforeOtherRequests = true;
  settings->Optional.UseRegisterResponseContact = true;
  make();
  tree learnt(kivo::string_ref("Contact"));
  learnt.add("Uri").attributes.set("host", "203.0.113.5");
  shared->setCurrentContact(learnt);
  auto id = send_message();
  run();
  EXPECT_EQ(count("MESSAGE"), 0u);
  auto info = kivo::auto_ptr<kivo::network::sip::layer::error_info>(new kivo::network::sip::layer::error_info);
  info->errors.push(kivo::network::sip::error::transport_disconnected, kivo::network::sip::error::domain(), KIVO_HERE);
  shared->transportError(std::move(info));
  run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].errors->contains(kivo::network::sip::error::domain(),
                                          kivo::network::sip::error::transport_disconnected));
  EXPECT_TRUE(shared->getCurrentContact().is_empty());
  Owned invite = shared->newRequest("INVITE");
  EXPECT_EQ(attr((*invite)["Headers"]["Contact-List"]["Contact"]["Uri"], "user"), "alice");
}

TEST_F(SipContextServer, PubGruuBecomesTheContact) {
  make();
  tree c(kivo::string_ref("Contact"));
  c.add("Uri").attributes.set("host", "192.0.2.20");
  c.add("Params").attributes.set("pub-gruu", "\"sip:alice@example.com;gr=urn:uuid:1\"");
  shared->setCurrentContact(c);
  Owned q = shared->newRequest("SUBSCRIBE");
  EXPECT_EQ(attr((*q)["Headers"]["Contact-List"]["Contact"]["Uri"], "host"), "example.com");
  // Without pub-gruu and without UseRegisterResponseContact nothing changes.
  Sip::Shared* before = shared;
  (void)before;
  tree plain(kivo::string_ref("Contact"));
  plain.add("Uri").attributes.set("host", "198.51.100.1");
  shared->setCurrentContact(plain);
  Owned again = shared->newRequest("SUBSCRIBE");
  EXPECT_EQ(attr((*again)["Headers"]["Contact-List"]["Contact"]["Uri"], "host"), "example.com");
}

TEST_F(SipContextServer, ChannelAddressesAnswerOnceFromTheLoop) {
  make();
  int calls = 0;
  kivo::network::address seen;
  auto h = shared->channelAddresses([&](const Sip::Shared::ChannelAddresses& a) {
    ++calls;
    seen = a.local;
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(count("OPTIONS"), 1u);  // the discovery makes the transport learn them
  run_for(29999);
  EXPECT_EQ(calls, 0);
  run_for(1);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(seen.is_unspecified());
  // Known addresses: delivered from the loop, not inside the call.
  auto info = kivo::auto_ptr<kivo::network::sip::layer::abstract_transport::channel_addresses_info>(
      new kivo::network::sip::layer::abstract_transport::channel_addresses_info(
          kivo::network::sip::layer::error_info(), kivo::network::address::from_string("192.0.2.1:5060"),
          kivo::network::address::from_string("203.0.113.1:40000"), kivo::network::address::from_string("192.0.2.10:5060")));
  shared->transportChannelAddressesChanged(std::move(info));
  int second = 0;
  auto h2 = shared->channelAddresses([&](const Sip::Shared::ChannelAddresses&) { ++second; });
  EXPECT_EQ(second, 0);
  run();
  EXPECT_EQ(second, 1);
  run_for(60000);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(second, 1);
}

TEST_F(SipContextServer, InDialogRequestsUseTheDialogAndItsAllowList) {
  settings->Optional.HonorAllowHeader = true;
  make();
  take_invites();
  receive(request_text("INVITE", std::string(contact) + "Allow: INVITE, ACK, BYE, INFO\r\n"));
  ASSERT_EQ(dialogs.size(), 1u);
  Sip::Dialog& dialog = *dialogs[0];
  // A method the peer does not allow: a 405 as if from the peer, nothing sent.
  kivo::auto_ptr<Sip::Shared::ClientRequestId> refer;
  dialog.writeClientRequest(refer, shared->newRequest("REFER"), record_response(), record_error());
  EXPECT_EQ(count("REFER"), 0u);
  EXPECT_TRUE(results.empty());
  run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(attr(*results[0].response, "code"), "405");
  EXPECT_EQ(attr(*results[0].response, "phrase"), "Method Not Allowed");
  // An allowed one goes to the remote target with the dialog's tags and CSeq.
  results.clear();
  kivo::auto_ptr<Sip::Shared::ClientRequestId> info;
  dialog.writeClientRequest(info, shared->newRequest("INFO"), record_response(), record_error());
  run();
  ASSERT_EQ(count("INFO"), 1u);
  const tree& sent_info = *last("INFO");
  EXPECT_EQ(attr(sent_info, "uri"), "sip:bob@192.0.2.20:5060");
  EXPECT_EQ(attr(sent_info, "host"), "192.0.2.20");
  EXPECT_EQ(std::string(sent_info["Headers"]["CSeq"].data.view()), "2");  // the refused REFER took 1
  EXPECT_EQ(attr(sent_info["Headers"]["From"]["Params"], "tag"), std::string(shared->dialogLocalTag(dialog).view()));
  // A challenge in the dialog: resent with the next local CSeq.
  respond("INFO", "401", "Unauthorized", "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"x\"\r\n", "");
  ASSERT_EQ(count("INFO"), 2u);
  EXPECT_EQ(std::string((*last("INFO"))["Headers"]["CSeq"].data.view()), "3");
  EXPECT_NE(header_line(*last("INFO"), "Authorization"), "");
  respond("INFO", "200", "OK", "", "");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(attr(*results[0].response, "code"), "200");
}

TEST_F(SipContextServer, RetransmittedTwoHundredGetsTheStoredAck) {
  make();
  take_invites();
  receive(request_text("INVITE", contact));
  ASSERT_EQ(dialogs.size(), 1u);
  Sip::Dialog& dialog = *dialogs[0];
  // The dialog's 2xx to its INVITE and the ACK sent for it.
  Owned invite = shared->newRequest("INVITE");
  tree& h = (*invite)["Headers"];
  h["Call-ID"].data = kivo::stable_string(kivo::string_ref("call-1"));
  h["From"]["Params"].attributes.set("tag", kivo::string_ref(shared->dialogLocalTag(dialog)));
  h["To"]["Params"].attributes.set("tag", "bob-tag");
  h["CSeq"].data = kivo::stable_string(kivo::string_ref("1"));
  h["CSeq"].attributes.set("method", "INVITE");
  h["Via-List"]["Via"]["Params"].attributes.set("branch", "z9hG4bKold");
  tree two_hundred(*kivo::network::sip::layer::message::create_response("200", "OK", *invite));
  two_hundred.attributes.set("host", "192.0.2.10");
  two_hundred.attributes.set("port", "5060");
  two_hundred.attributes.set("transport", "udp");
  Owned ack = shared->newRequest("ACK");
  ack->attributes.set("uri", "sip:bob@192.0.2.20");
  dialog.writeACK(Owned(new tree(two_hundred)), std::move(ack));
  run();
  EXPECT_EQ(count("ACK"), 1u);
  shared->responseHandler(999, Owned(new tree(two_hundred)));
  run();
  EXPECT_EQ(count("ACK"), 2u);
  // A different response is not a retransmission.
  tree other(two_hundred);
  other.attributes.set("phrase", "Fine");
  shared->responseHandler(999, Owned(new tree(other)));
  run();
  EXPECT_EQ(count("ACK"), 2u);
}
