// The transaction layer over a recording transport, in virtual time.
#include <set>

#include "kivo_exception.h"
#include "kivo_net_platform.h"
#include "sip_transaction_support.h"

using namespace sip_transaction_test;
namespace sip = kivo::network::sip;

namespace {

using times = std::vector<int64_t>;

bool is_timeout(const kivo::shared_ptr<const kivo::error_stack>& e) {
  return e && e->size() == 1 && e->contains(sip::error::domain(), sip::error::transaction_timed_out);
}

class SipTransactionClient : public SipTransactionFixture {
 protected:
  SipTransactionClient() { make(); }

  // Starts an outgoing request to an IP host (no NAPTR step).
  uint32_t start_request(const std::string& method, const char* transport = "udp") {
    auto r = parse(request_text(method, "will-be-replaced"), transport, "192.0.2.7", "5060");
    return t->start_client_transaction(static_cast<kivo::auto_ptr<tree>&&>(r));
  }
  const tree& sent_request(const std::string& method) { return *last_sent(method); }
  void answer(const std::string& code, const std::string& phrase, const std::string& method,
              const std::string& to_tag = "") {
    transport->response_callback(parse(response_text(code, phrase, sent_request(method), to_tag)));
  }
};

}  // namespace

TEST_F(SipTransactionClient, InviteOverUdpWithoutAnswerRetransmitsThenTimesOut) {
  const uint32_t id = start_request("INVITE");
  EXPECT_EQ(id, 1u);
  run_for(31999);
  EXPECT_EQ(sent_times("INVITE"), (times{0, 2000, 6000, 14000, 30000}));
  EXPECT_TRUE(response_errors.empty());
  run_for(1);
  ASSERT_EQ(response_errors.size(), 1u);
  EXPECT_EQ(response_errors[0].at, 32000);
  EXPECT_EQ(response_errors[0].id, id);
  EXPECT_TRUE(is_timeout(response_errors[0].errors));
  EXPECT_EQ(t->client_transaction_count(), 0u);
  run_for(100000);
  EXPECT_EQ(sent_times("INVITE").size(), 5u);
  EXPECT_EQ(response_errors.size(), 1u);
}

TEST_F(SipTransactionClient, RetransmitsOnlyOverLowerCaseUdp) {
  struct row {
    const char* method;
    const char* transport;
    size_t sends_in_31s;
  };
  const row rows[] = {{"INVITE", "udp", 5}, {"INVITE", "UDP", 1}, {"INVITE", "tcp", 1},
                      {"OPTIONS", "udp", 9}, {"OPTIONS", "Udp", 1}, {"OPTIONS", "tls", 1}};
  for (const row& r : rows) {
    transport->sent.clear();
    response_errors.clear();
    const uint32_t id = start_request(r.method, r.transport);
    run_for(31000);
    EXPECT_EQ(sent_times(r.method).size(), r.sends_in_31s) << r.method << " " << r.transport;
    run_for(1000);
    ASSERT_EQ(response_errors.size(), 1u) << r.transport;
    EXPECT_EQ(response_errors[0].id, id);
  }
}

TEST_F(SipTransactionClient, RegisterAnsweredWithTrying) {
  start_request("REGISTER");
  run_for(3000);
  answer("100", "Trying", "REGISTER");
  run_for(18000);
  EXPECT_EQ(sent_times("REGISTER"), (times{0, 2000, 6000, 10000, 14000, 18000}));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(attr(*responses[0].message, "code"), "100");
  // The time-out still applies after the provisional answer.
  run_for(11000);
  ASSERT_EQ(response_errors.size(), 1u);
  EXPECT_EQ(response_errors[0].at, 32000);
}

TEST_F(SipTransactionClient, NonInviteFinalAnswerEndsAfterTheWait) {
  start_request("OPTIONS");
  run_for(2500);
  answer("200", "OK", "OPTIONS");
  run();
  ASSERT_EQ(responses.size(), 1u);
  answer("200", "OK", "OPTIONS");  // retransmission: absorbed
  run_for(4999);
  EXPECT_EQ(responses.size(), 1u);
  EXPECT_EQ(t->client_transaction_count(), 1u);
  EXPECT_EQ(sent_times("OPTIONS").size(), 2u);
  run_for(1);
  EXPECT_EQ(t->client_transaction_count(), 0u);
  EXPECT_TRUE(response_errors.empty());
}

TEST_F(SipTransactionClient, BusyOverUdpIsAcknowledgedPerRetransmission) {
  start_request("INVITE");
  const std::string invite_branch = branch(sent_request("INVITE"));
  run_for(1000);
  answer("486", "Busy Here", "INVITE", "to-tag-9");
  run();
  ASSERT_EQ(sent_times("ACK"), (times{1000}));
  const tree& ack = *last_sent("ACK");
  EXPECT_EQ(branch(ack), invite_branch);
  EXPECT_EQ(attr(ack["Headers"]["To"]["Params"], "tag"), "to-tag-9");
  EXPECT_EQ(attr(ack["Headers"]["CSeq"], "method"), "ACK");
  ASSERT_EQ(responses.size(), 1u);
  run_for(3000);
  answer("486", "Busy Here", "INVITE", "to-tag-9");
  answer("180", "Ringing", "INVITE");
  run();
  EXPECT_EQ(sent_times("ACK"), (times{1000, 4000}));
  EXPECT_EQ(responses.size(), 1u);
  EXPECT_EQ(sent_times("INVITE").size(), 1u);  // no retransmission after the answer
  run_for(36999);
  EXPECT_EQ(t->client_transaction_count(), 1u);
  run_for(1);
  EXPECT_EQ(t->client_transaction_count(), 0u);
  EXPECT_TRUE(response_errors.empty());
}

TEST_F(SipTransactionClient, BusyOverTcpEndsRightAfterTheAck) {
  start_request("INVITE", "tcp");
  answer("486", "Busy Here", "INVITE", "x");
  EXPECT_EQ(sent_times("ACK").size(), 1u);
  EXPECT_EQ(t->client_transaction_count(), 0u);
  run();
  EXPECT_EQ(responses.size(), 1u);
}

TEST_F(SipTransactionClient, TwoSuccessAnswersAreBothDeliveredThenSilentEnd) {
  start_request("INVITE");
  run_for(500);
  answer("200", "OK", "INVITE", "a");
  run_for(500);
  answer("200", "OK", "INVITE", "b");
  answer("486", "Busy Here", "INVITE", "c");  // dropped in the accepted state
  run();
  EXPECT_EQ(responses.size(), 2u);
  EXPECT_TRUE(sent_times("ACK").empty());
  run_for(31499);
  EXPECT_EQ(t->client_transaction_count(), 1u);
  run_for(1);
  EXPECT_EQ(t->client_transaction_count(), 0u);
  EXPECT_TRUE(response_errors.empty());
  EXPECT_EQ(sent_times("INVITE").size(), 1u);
}

TEST_F(SipTransactionClient, InviteWithRingingNeverTimesOut) {
  start_request("INVITE");
  run_for(1000);
  answer("180", "Ringing", "INVITE");
  run_for(300000);
  EXPECT_EQ(t->client_transaction_count(), 1u);
  EXPECT_TRUE(response_errors.empty());
  EXPECT_EQ(sent_times("INVITE").size(), 1u);
}

TEST_F(SipTransactionClient, ResponsesThatMatchNothingAreDiscarded) {
  const uint32_t id = start_request("INVITE");
  auto wrong_method = parse(response_text("200", "OK", sent_request("INVITE")));
  wrong_method->operator[]("Headers")["CSeq"].attributes.set("method", "OPTIONS");
  transport->response_callback(static_cast<kivo::auto_ptr<tree>&&>(wrong_method));
  run();
  EXPECT_TRUE(responses.empty());
  t->stop_client_transaction(id);
  answer("200", "OK", "INVITE");
  run_for(60000);
  EXPECT_TRUE(responses.empty());
  EXPECT_TRUE(response_errors.empty());
  EXPECT_EQ(sent_times("INVITE").size(), 1u);
}

TEST_F(SipTransactionClient, BranchesAreFreshAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string b(layer::transaction::new_branch().view());
    ASSERT_EQ(b.size(), 23u);
    EXPECT_EQ(b.substr(0, 7), "z9hG4bK");
    for (char c : b.substr(7)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 200u);
  start_request("OPTIONS");
  start_request("OPTIONS");
  EXPECT_NE(branch(*transport->sent[0].message), branch(*transport->sent[1].message));
  EXPECT_NE(branch(*transport->sent[0].message), "will-be-replaced");
}

TEST_F(SipTransactionClient, CancelCarriesTheInviteBranchAndDestination) {
  auto r = parse(request_text("INVITE", "x", "Route: <sip:proxy.example.com;lr>\r\n"), "tcp", "proxy.example.com",
                 "5070");
  r->attributes.set("dns-srv-name", "_sip._tcp.example.com");
  const uint32_t id = t->start_client_transaction(static_cast<kivo::auto_ptr<tree>&&>(r));
  const tree& invite = sent_request("INVITE");
  auto cancel = t->create_cancel(id);
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(t->create_cancel(id + 7));
  EXPECT_EQ(attr(*cancel, "method"), "CANCEL");
  for (const char* a : {"host", "port", "transport", "uri"}) EXPECT_EQ(attr(*cancel, a), attr(invite, a)) << a;
  EXPECT_EQ(cancel->attributes.find_index("dns-srv-name"), cancel->attributes.size());
  const tree& h = (*cancel)["Headers"];
  EXPECT_EQ(attr(h["CSeq"], "method"), "CANCEL");
  EXPECT_EQ(h["CSeq"].data.view(), invite["Headers"]["CSeq"].data.view());
  EXPECT_TRUE(h.find("Route-List"));
  EXPECT_FALSE(h.find("Max-Forwards"));
  t->start_client_transaction(static_cast<kivo::auto_ptr<tree>&&>(cancel));
  EXPECT_EQ(branch(sent_request("CANCEL")), branch(invite));
}

TEST_F(SipTransactionClient, MissingCallbackRaisesAndCreatesNothing) {
  auto r = parse(request_text("OPTIONS", "x"));
  EXPECT_THROW(t->start_client_transaction(static_cast<kivo::auto_ptr<tree>&&>(r), t->response_callback, {}),
               kivo::general_exception);
  EXPECT_EQ(t->client_transaction_count(), 0u);
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_EQ(start_request("OPTIONS"), 1u);
}

TEST_F(SipTransactionClient, DestructionWithdrawsPendingReports) {
  start_request("INVITE");
  answer("180", "Ringing", "INVITE");
  t.reset();
  // The owner may keep the transport: it must not reach the destroyed layer.
  EXPECT_TRUE(transport->response_callback.empty());
  EXPECT_TRUE(transport->request_callback.empty());
  EXPECT_TRUE(transport->error_callback.empty());
  run_for(100000);
  EXPECT_TRUE(responses.empty());
  EXPECT_TRUE(response_errors.empty());
}

TEST_F(SipTransactionClient, OutsideTransactionsRequestsGetAFreshBranchExceptCancel) {
  auto ack = parse(request_text("ACK", "z9hG4bKold"));
  auto cancel = parse(request_text("CANCEL", "z9hG4bKkept"));
  auto response = parse(response_text("200", "OK", *parse(request_text("OPTIONS", "z9hG4bKresp"))));
  t->send_message(static_cast<kivo::auto_ptr<tree>&&>(ack));
  t->send_message(static_cast<kivo::auto_ptr<tree>&&>(cancel));
  t->send_message(static_cast<kivo::auto_ptr<tree>&&>(response));
  ASSERT_EQ(transport->sent.size(), 3u);
  EXPECT_NE(branch(*transport->sent[0].message), "z9hG4bKold");
  EXPECT_EQ(branch(*transport->sent[1].message), "z9hG4bKkept");
  EXPECT_EQ(branch(*transport->sent[2].message), "z9hG4bKresp");
  EXPECT_EQ(hooked, 3);
}

// ---- server side

namespace {

class SipTransactionServer : public SipTransactionFixture {
 protected:
  SipTransactionServer() { make(); }
  void receive(const std::string& text, const char* transport_name = "udp") {
    transport->request_callback(parse(text, transport_name));
  }
  void respond(uint32_t id, const std::string& code, const char* transport_name = "udp") {
    ASSERT_FALSE(requests.empty());
    auto r = parse(response_text(code, "Phrase", *requests[0].message, "srv"), transport_name);
    t->send_server_response(id, static_cast<kivo::auto_ptr<tree>&&>(r));
  }
};

}  // namespace

TEST_F(SipTransactionServer, NewInviteGetsOneTryingBeforeTheOwnerSeesIt) {
  receive(request_text("INVITE", "z9hG4bKinv1"));
  EXPECT_EQ(sent_times("100"), (times{0}));
  EXPECT_TRUE(requests.empty());  // posted, not called
  run();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].id, 1u);
  EXPECT_EQ(hooked, 1);
  // The retransmitted INVITE gets the stored 100 again and no new id.
  receive(request_text("INVITE", "z9hG4bKinv1"));
  run();
  EXPECT_EQ(sent_times("100").size(), 2u);
  EXPECT_EQ(requests.size(), 1u);
  // A new request of another method: no automatic answer.
  receive(request_text("OPTIONS", "z9hG4bKopt1"));
  run();
  EXPECT_EQ(sent_times("100").size(), 2u);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].id, 2u);
  EXPECT_EQ(t->server_transaction_count(), 2u);
}

TEST_F(SipTransactionServer, CancelGetsItsOwnTransactionAndStrayAckGoesToTheOwner) {
  receive(request_text("INVITE", "z9hG4bKinv2"));
  receive(request_text("CANCEL", "z9hG4bKinv2"));
  receive(request_text("ACK", "z9hG4bKother"));
  run();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].id, 2u);
  EXPECT_EQ(attr(*requests[1].message, "method"), "CANCEL");
  EXPECT_EQ(requests[2].id, 0u);
  EXPECT_EQ(t->server_transaction_count(), 2u);
}

TEST_F(SipTransactionServer, BusyOverUdpRetransmittedUntilTimeout) {
  receive(request_text("INVITE", "z9hG4bKbusy"));
  run();
  respond(1, "486");
  run_for(31999);
  EXPECT_EQ(sent_times("486"), (times{0, 2000, 6000, 10000, 14000, 18000, 22000, 26000, 30000}));
  EXPECT_TRUE(request_errors.empty());
  run_for(1);
  ASSERT_EQ(request_errors.size(), 1u);
  EXPECT_EQ(request_errors[0].id, 1u);
  EXPECT_TRUE(is_timeout(request_errors[0].errors));
  EXPECT_EQ(t->server_transaction_count(), 0u);
}

TEST_F(SipTransactionServer, AckAfterBusyConfirmsAndEndsQuietly) {
  receive(request_text("INVITE", "z9hG4bKack"));
  run();
  respond(1, "486");
  run_for(28000);
  receive(request_text("ACK", "z9hG4bKack"));
  run();
  EXPECT_EQ(requests.size(), 1u);  // the ACK stays in the transaction
  const size_t resent = sent_times("486").size();
  EXPECT_THROW(respond(1, "500"), kivo::general_exception);
  run_for(4999);
  EXPECT_EQ(sent_times("486").size(), resent);
  EXPECT_EQ(t->server_transaction_count(), 1u);
  run_for(1);
  EXPECT_EQ(t->server_transaction_count(), 0u);
  EXPECT_TRUE(request_errors.empty());
}

TEST_F(SipTransactionServer, BusyOverTcpIsSentOnceAndTheAckEndsIt) {
  receive(request_text("INVITE", "z9hG4bKtcp"), "tcp");
  run();
  respond(1, "486", "tcp");
  run_for(20000);
  EXPECT_EQ(sent_times("486").size(), 1u);
  receive(request_text("ACK", "z9hG4bKtcp"), "tcp");
  EXPECT_EQ(t->server_transaction_count(), 0u);
  // Without the ACK the time-out is reported.
  receive(request_text("INVITE", "z9hG4bKtcp2"), "tcp");
  run();
  respond(2, "486", "tcp");
  run_for(32000);
  ASSERT_EQ(request_errors.size(), 1u);
  EXPECT_EQ(request_errors[0].id, 2u);
}

TEST_F(SipTransactionServer, SuccessToInviteIsNotStored) {
  receive(request_text("INVITE", "z9hG4bKok"));
  run();
  respond(1, "200");
  receive(request_text("INVITE", "z9hG4bKok"));  // dropped
  respond(1, "200");                              // sent unchanged
  receive(request_text("ACK", "z9hG4bKnewbranch"));
  run();
  EXPECT_EQ(sent_times("200").size(), 2u);
  EXPECT_EQ(sent_times("100").size(), 1u);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].id, 0u);
  run_for(31999);
  EXPECT_EQ(t->server_transaction_count(), 1u);
  run_for(1);
  EXPECT_EQ(t->server_transaction_count(), 0u);
  EXPECT_TRUE(request_errors.empty());
}

TEST_F(SipTransactionServer, NonInviteAnswerAbsorbsRetransmissions) {
  receive(request_text("MESSAGE", "z9hG4bKmsg"));
  receive(request_text("MESSAGE", "z9hG4bKmsg"));  // trying: dropped
  run();
  EXPECT_TRUE(transport->sent.empty());
  respond(1, "180");
  receive(request_text("MESSAGE", "z9hG4bKmsg"));
  EXPECT_EQ(sent_times("180").size(), 2u);
  respond(1, "200");
  run_for(10000);
  receive(request_text("MESSAGE", "z9hG4bKmsg"));
  EXPECT_EQ(sent_times("200"), (times{0, 10000}));
  EXPECT_THROW(respond(1, "202"), kivo::general_exception);
  run_for(22000);
  EXPECT_EQ(t->server_transaction_count(), 0u);
  EXPECT_TRUE(request_errors.empty());
  EXPECT_EQ(requests.size(), 1u);
  // Over a reliable transport the final answer ends it at once.
  receive(request_text("MESSAGE", "z9hG4bKmsg2"), "tls");
  run();
  t->send_server_response(2, parse(response_text("200", "OK", *requests[1].message), "tls"));
  EXPECT_EQ(t->server_transaction_count(), 0u);
  t->send_server_response(2, parse(response_text("200", "OK", *requests[1].message), "tls"));  // unknown: dropped
  EXPECT_EQ(sent_times("200").size(), 3u);
}

TEST_F(SipTransactionServer, MatchingRules) {
  struct row {
    const char* name;
    std::string first;
    std::string second;
    bool same_transaction;
  };
  const std::string tagged_ack_extra;
  const row rows[] = {
      {"cookie, same branch", request_text("OPTIONS", "z9hG4bKa1"), request_text("OPTIONS", "z9hG4bKa1"), true},
      {"cookie, other branch", request_text("OPTIONS", "z9hG4bKa1"), request_text("OPTIONS", "z9hG4bKa2"), false},
      {"cookie, other method", request_text("OPTIONS", "z9hG4bKa1"), request_text("INFO", "z9hG4bKa1"), false},
      {"cookie in other case: old rules", request_text("OPTIONS", "Z9hG4bKa1"), request_text("OPTIONS", "Z9hG4bKa1"),
       true},
      {"old rules, other CSeq", request_text("OPTIONS", "Z9hG4bKa1"), request_text("OPTIONS", "Z9hG4bKa1", "", 2),
       false},
      {"old rules, other uri", request_text("OPTIONS", "b1"),
       request_text("OPTIONS", "b1", "", 1, "sip:carol@example.com"), false},
      {"short branch, same request", request_text("OPTIONS", "z9h"), request_text("OPTIONS", "z9h"), true},
      {"no branch, same request", request_text("OPTIONS", ""), request_text("OPTIONS", ""), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    requests.clear();
    receive(r.first);
    receive(r.second);
    run();
    EXPECT_EQ(requests.size(), r.same_transaction ? 1u : 2u);
    while (t->server_transaction_count() > 0) t->stop_server_transaction(requests[0].id), requests.erase(requests.begin());
  }
}

TEST_F(SipTransactionServer, RetransmissionFromAnotherSentByIsANewTransaction) {
  receive(request_text("OPTIONS", "z9hG4bKvia"));
  std::string other = request_text("OPTIONS", "z9hG4bKvia");
  other.replace(other.find("pc33.example.org:5060"), 21, "pc33.example.org:5062");
  receive(other);
  run();
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(SipTransactionServer, IncompleteRequestsAreAnsweredWithBadRequest) {
  std::string no_call_id = request_text("OPTIONS", "z9hG4bKbad");
  no_call_id.erase(no_call_id.find("Call-ID"), no_call_id.find("CSeq") - no_call_id.find("Call-ID"));
  receive(no_call_id);
  run();
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(t->server_transaction_count(), 0u);
  EXPECT_EQ(hooked, 0);
  const tree* bad = last_sent("400");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(attr(*bad, "phrase"), "Bad Request");
  EXPECT_EQ(std::string((*bad)["Headers"]["Call-ID"].data.view()), "ThisFieldWasMissing");
  EXPECT_EQ(branch(*bad), "z9hG4bKbad");
  EXPECT_EQ(attr(*bad, "host"), "192.0.2.7");
}

TEST_F(SipTransactionServer, BadRequestOverTlsFillsMissingFields) {
  std::string text = request_text("OPTIONS", "z9hG4bKtls");
  for (const char* h : {"Call-ID", "Via"}) {
    const size_t at = text.find(h);
    text.erase(at, text.find("\r\n", at) + 2 - at);
  }
  auto request = parse(text, "tls");
  request->operator[]("Headers").remove_all("To");
  const auto answer = layer::transaction::make_bad_request_response("Bad Request", *request);
  const tree& h = (*answer)["Headers"];
  std::vector<std::string> order;
  for (int i = 0; i < h.child_count(); ++i) order.emplace_back(h.child(i).name.view());
  EXPECT_EQ(order, (std::vector<std::string>{"From", "Call-ID", "CSeq", "Via-List", "To"}));
  EXPECT_EQ(h["From"], (*request)["Headers"]["From"]);
  const tree& via = h["Via-List"]["Via"];
  EXPECT_EQ(attr(via, "transport"), "TLS");
  EXPECT_EQ(attr(via, "host"), "missing");
  EXPECT_EQ(attr(via, "port"), "5060");
  EXPECT_EQ(attr(via["Params"], "this-field-was"), "missing");
  EXPECT_EQ(attr(h["To"], "display-name"), "This field was missing");
  EXPECT_EQ(attr(h["To"]["Uri"], "scheme"), "sips");
  EXPECT_EQ(attr(*answer, "transport"), "tls");
  // The wire text names the missing fields for the peer.
  kivo::string wire;
  sip::layer::message::write_message(wire, *answer, nullptr);
  const std::string w(wire.view());
  EXPECT_NE(w.find("ThisFieldWasMissing"), std::string::npos) << w;
  EXPECT_NE(w.find("this-field-was=missing"), std::string::npos) << w;
}

TEST_F(SipTransactionServer, AckWithoutMandatoryHeadersIsNeverAnswered) {
  std::string ack = request_text("ACK", "z9hG4bKnoans");
  ack.erase(ack.find("Call-ID"), ack.find("CSeq") - ack.find("Call-ID"));
  receive(ack);
  run();
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_TRUE(requests.empty());
}

// ---- transport errors

namespace {

kivo::auto_ptr<layer::error_info> error_for(const char* transport_name, const char* host, const char* port,
                                            const kivo::error_code& code) {
  kivo::auto_ptr<layer::error_info> e(new layer::error_info);
  e->transport = transport_name;
  e->destinations.push_back(layer::identical_destination{"", host, port});
  e->errors.push(code, KIVO_HERE);
  return e;
}

}  // namespace

TEST_F(SipTransactionClient, TransportErrorWithoutFailoverReachesEveryTransaction) {
  const uint32_t a = start_request("OPTIONS");
  const uint32_t b = start_request("INVITE");
  start_request("OPTIONS", "tcp");  // another transport: not concerned
  transport->error_callback(
      error_for("udp", "192.0.2.7", "5060", kivo::network::socket_error::code(kivo::network::socket_error::cannot_connect)));
  run();
  ASSERT_EQ(response_errors.size(), 2u);
  EXPECT_EQ(response_errors[0].id, b);  // newest first
  EXPECT_EQ(response_errors[1].id, a);
  EXPECT_EQ(response_errors[0].errors.get(), response_errors[1].errors.get());
  EXPECT_EQ(transport_errors.size(), 1u);
  EXPECT_EQ(t->client_transaction_count(), 1u);
}

TEST_F(SipTransactionServer, TransportErrorReachesServerTransactionsWhichLiveOn) {
  receive(request_text("INVITE", "z9hG4bKerr"));
  run();
  respond(1, "486");
  transport->error_callback(error_for("udp", "192.0.2.7", "5060",
                                      kivo::error_code{sip::error::transport_dead_channel, &sip::error::domain()}));
  run();
  ASSERT_EQ(request_errors.size(), 1u);
  EXPECT_EQ(t->server_transaction_count(), 1u);
  EXPECT_EQ(transport_errors.size(), 1u);
  run_for(32000);
  EXPECT_EQ(request_errors.size(), 1u);  // the time-out finds the message gone
  EXPECT_EQ(t->server_transaction_count(), 0u);
}

// ---- transport choice

namespace {

class SipTransactionChoice : public SipTransactionFixture {
 protected:
  SipTransactionChoice() { make(); }
  uint32_t start_to(const char* host, const char* transport_name = "", const std::string& method = "INVITE",
                    const std::string& uri = "sip:bob@example.com") {
    auto r = parse(request_text(method, "x", "", 1, uri), transport_name, host, "");
    return t->start_client_transaction(static_cast<kivo::auto_ptr<tree>&&>(r));
  }
  void answer(std::vector<layer::naptr_record> records) {
    dns.answer(*loop, route, records);
    run();
  }
  std::vector<std::string> sent_transports() const {
    std::vector<std::string> out;
    for (auto& s : transport->sent) out.push_back(attr(*s.message, "transport") + "|" + attr(*s.message, "dns-srv-name"));
    return out;
  }
};

}  // namespace

TEST_F(SipTransactionChoice, IpHostOrExplicitTransportSkipsNaptr) {
  start_to("192.0.2.9:5070");
  start_to("[2001:db8::1]");
  start_to("sip.example.com", "tcp");
  start_to("sip.example.com", "UDP");  // explicit, kept as written
  EXPECT_TRUE(dns.queries.empty());
  EXPECT_EQ(sent_transports(), (std::vector<std::string>{"udp|", "udp|", "tcp|", "UDP|"}));
  EXPECT_TRUE(t->naptr_cache().empty());
}

TEST_F(SipTransactionChoice, HostsDifferingInCaseShareOneQueryAndWait) {
  start_to("Sip.Example.COM", "AUTO");
  start_to("sip.example.com");
  ASSERT_EQ(dns.queries.size(), 1u);
  EXPECT_EQ(dns.queries[0].name, "sip.example.com");
  EXPECT_TRUE(transport->sent.empty());
  run_for(40000);  // no timer runs while waiting
  EXPECT_TRUE(response_errors.empty());
  answer({naptr("SIP", {"D2T"}, "_sip._tcp.example.com"), naptr("SIP", {"D2U"}, "_sip._udp.example.com")});
  EXPECT_EQ(sent_transports(), (std::vector<std::string>{"tcp|_sip._tcp.example.com", "tcp|_sip._tcp.example.com"}));
  EXPECT_EQ(t->naptr_cache()[0]->choices.size(), 2);
}

TEST_F(SipTransactionChoice, RecordSelection) {
  struct row {
    const char* name;
    std::vector<layer::naptr_record> records;
    std::vector<std::string> choices;
  };
  const row rows[] = {
      {"regexp skipped", {naptr("SIP", {"D2U"}, "a", "!x!y!"), naptr("SIP", {"D2T"}, "b")}, {"tcp|b"}},
      {"SIPS over D2U ignored", {naptr("SIPS", {"D2U"}, "a"), naptr("SIPS", {"D2T"}, "b")}, {"tls|b"}},
      {"lower case counts", {naptr("sip", {"d2u"}, "a")}, {"udp|a"}},
      {"D2U wins over D2T in one record", {naptr("SIP", {"D2T", "D2U"}, "a")}, {"udp|a"}},
      {"other protocols ignored", {naptr("XMPP", {"D2T"}, "a")}, {"udp|", "tcp|", "tls+sip:|"}},
      {"no records", {}, {"udp|", "tcp|", "tls+sip:|"}},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string host = "h" + std::to_string(n++) + ".example.com";
    start_to(host.c_str());
    answer(r.records);
    const auto& e = *t->naptr_cache().back();
    std::vector<std::string> got;
    for (const auto& c : e.choices) got.push_back(std::string(c.transport.view()) + "|" + std::string(c.srv_name.view()));
    EXPECT_EQ(got, r.choices);
  }
}

TEST_F(SipTransactionChoice, CannotInitiateUsesBestEffortAtOnce) {
  dns.refuse = true;
  start_to("sip.example.com", "", "OPTIONS");
  start_to("tls.example.com", "", "OPTIONS", "sips:bob@example.com");
  EXPECT_EQ(sent_transports(), (std::vector<std::string>{"udp|", "tls|"}));
  // Later sip: requests to the sips-first host use its single choice too.
  start_to("tls.example.com", "", "OPTIONS");
  EXPECT_EQ(sent_transports().back(), "tls|");
}

TEST_F(SipTransactionChoice, TimeoutMovesToTheNextChoiceWithTheSameBranch) {
  dns.refuse = true;
  const uint32_t first = start_to("sip.example.com");
  run_for(1000);
  const uint32_t second = start_to("sip.example.com");
  const std::string b1 = branch(*transport->sent[0].message);
  run_for(31000);  // the first times out over udp
  EXPECT_EQ(sent_transports().back(), "tcp|");
  EXPECT_EQ(branch(*transport->sent.back().message), b1);
  EXPECT_EQ(t->naptr_cache()[0]->index, 1);
  run_for(1000);  // the second finds the index already moved
  EXPECT_EQ(t->naptr_cache()[0]->index, 1);
  EXPECT_EQ(sent_transports().back(), "tcp|");
  EXPECT_TRUE(response_errors.empty());
  // Over tcp nothing is retransmitted, and a time-out over a reliable
  // transport is reported rather than failed over.
  const size_t before = transport->sent.size();
  run_for(30999);
  EXPECT_EQ(transport->sent.size(), before);
  EXPECT_TRUE(response_errors.empty());
  run_for(1);
  ASSERT_EQ(response_errors.size(), 1u);  // tcp is not udp: the time-out is reported
  EXPECT_EQ(response_errors[0].id, first);
  run_for(1000);
  ASSERT_EQ(response_errors.size(), 2u);
  EXPECT_EQ(response_errors[1].id, second);
  // A new INVITE to the host starts with tcp.
  start_to("sip.example.com");
  EXPECT_EQ(sent_transports().back(), "tcp|");
}

TEST_F(SipTransactionChoice, CannotConnectFailsOverSilently) {
  dns.refuse = true;
  start_to("sip.example.com", "", "OPTIONS");
  transport->error_callback(error_for("udp", "sip.example.com", "",
                                      kivo::network::socket_error::code(kivo::network::socket_error::cannot_connect)));
  run();
  EXPECT_EQ(sent_transports().back(), "tcp|");
  EXPECT_TRUE(transport_errors.empty());
  EXPECT_TRUE(response_errors.empty());
  EXPECT_EQ(t->client_transaction_count(), 1u);
}

TEST_F(SipTransactionChoice, SipsGoesOnlyOverTls) {
  start_to("sip.example.com", "", "OPTIONS");
  answer({naptr("SIP", {"D2U"}, "_sip._udp.example.com")});
  start_to("sip.example.com", "", "OPTIONS", "sips:bob@example.com");
  EXPECT_EQ(sent_transports(), (std::vector<std::string>{"udp|_sip._udp.example.com", "tls|"}));
  // Its time-out has no TLS choice to move to: reported.
  run_for(32000);
  EXPECT_EQ(response_errors.size(), 2u);
}

TEST_F(SipTransactionChoice, PendingQueryIsCancelledWithTheLayer) {
  start_to("sip.example.com");
  ASSERT_EQ(dns.queries.size(), 1u);
  t.reset();
  EXPECT_TRUE(*dns.queries[0].cancelled);
}

TEST_F(SipTransactionChoice, SipsFailsOverOnlyToLaterTlsChoices) {
  start_to("sip.example.com", "", "OPTIONS");
  answer({naptr("SIP", {"D2U"}, "_sip._udp.example.com"), naptr("SIPS", {"D2T"}, "_sips._tcp.a.example"),
          naptr("SIPS", {"D2T"}, "_sips._tcp.b.example")});
  EXPECT_EQ(sent_transports().back(), "udp|_sip._udp.example.com");
  start_to("sip.example.com", "", "INVITE", "sips:bob@example.com");
  EXPECT_EQ(sent_transports().back(), "tls|_sips._tcp.a.example");
  const auto cannot_connect = kivo::network::socket_error::code(kivo::network::socket_error::cannot_connect);
  transport->error_callback(error_for("tls", "sip.example.com", "", cannot_connect));
  run();
  EXPECT_EQ(sent_transports().back(), "tls|_sips._tcp.b.example");
  EXPECT_TRUE(response_errors.empty());
  EXPECT_EQ(t->naptr_cache()[0]->index, 0);  // the sip: requests' index is left alone
  transport->error_callback(error_for("tls", "sip.example.com", "", cannot_connect));
  run();
  ASSERT_EQ(response_errors.size(), 1u);
  EXPECT_EQ(transport_errors.size(), 1u);
  EXPECT_EQ(t->client_transaction_count(), 1u);  // the sip: OPTIONS over udp goes on
}
