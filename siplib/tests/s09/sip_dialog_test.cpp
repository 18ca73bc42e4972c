// Dialogs from the caller's side over the real transaction layer: the
// dialog a 2xx makes, its ACK and retransmissions, cancelling before and
// after the first provisional response, reliable provisional responses
// with PRACK, the Contact fallbacks, forks, and dialogs that requests must
// not take over.
#include "SipText.h"
#include "kivo_incident_dispatch.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transaction.h"
#include "platform/message_window.h"
#include "sip_context_support.h"

using namespace sip_context_test;

namespace {

const char* const peer_contact = "Contact: <sip:bob@192.0.2.30:5070>\r\n";

std::string branch_of(const tree& m) {
  return std::string(kivo::network::sip::layer::message::parameter_value(m["Headers"]["Via-List"]["Via"], "branch").view());
}

class SipDialogs : public SipContextFixture {
 protected:
  struct outcome {
    kivo::auto_ptr<Sip::Dialog> dialog;
    Owned request;
    Owned response;
    Sip::Shared::ErrorStack errors;
  };
  std::vector<outcome> outcomes;

  kivo::auto_ptr<Sip::Shared::DialogCreationHandle> invite(bool with_bye = true) {
    Owned q = shared->newRequest("INVITE");
    q->attributes.set("uri", "sip:bob@192.0.2.10");
    if (attr(*q, "host").empty()) {
      q->attributes.set("host", "192.0.2.10");
      q->attributes.set("port", "5060");
      q->attributes.set("transport", "udp");
    }
    tree& to = (*q)["Headers"]["To"]["Uri"];
    to.attributes.set("scheme", "sip");
    to.attributes.set("user", "bob");
    to.attributes.set("host", "192.0.2.10");
    Owned bye = with_bye ? shared->newRequest("BYE") : Owned();
    return shared->createDialog(
        std::move(q), std::move(bye),
        [this](kivo::auto_ptr<Sip::Dialog> d, Owned q, Owned r) {
          outcomes.push_back(outcome{std::move(d), std::move(q), std::move(r), {}});
        },
        [this](Sip::Shared::ErrorStack e) { outcomes.push_back(outcome{{}, {}, {}, e}); });
  }
  // A fresh context from fresh settings (one route, 192.0.2.10).
  void remake(bool early_sessions = false) {
    if (shared) shared->releaseReference();
    shared = nullptr;
    settings.reset(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    settings->RouteSet.push_back(route("192.0.2.10", "5060"));
    settings->Optional.EnableEarlySessionUpdates = early_sessions;
    transport->sent.clear();
    outcomes.clear();
    make();
  }
  std::vector<std::string> methods_sent() const {
    std::vector<std::string> out;
    for (auto& s : transport->sent)
      if (s.message->name == kivo::string_ref("Request")) out.push_back(attr(*s.message, "method"));
    return out;
  }
};

}  // namespace

TEST_F(SipDialogs, A2xxMakesTheDialogItsAckKeepsTheInviteBranchAndRetransmissionsGetItAgain) {
  make();
  auto handle = invite();
  const tree* sent_invite = last("INVITE");
  ASSERT_NE(sent_invite, nullptr);
  EXPECT_EQ(header_line(*sent_invite, "CSeq"), "CSeq: 1 INVITE");
  respond("INVITE", "180", "Ringing", peer_contact);
  const std::string rr = "Record-Route: <sip:a.example;lr>, <sip:b.example;lr>\r\n";
  respond("INVITE", "200", "OK", std::string(peer_contact) + rr);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0].dialog);
  EXPECT_FALSE(outcomes[0].request);
  EXPECT_EQ(attr(*outcomes[0].response, "code"), "180");
  outcome& made = outcomes[1];
  ASSERT_TRUE(made.dialog);
  ASSERT_TRUE(made.request);
  Sip::Shared::DialogInfo* record = shared->findDialog(*made.dialog);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->localSeqNo, 2u);
  EXPECT_FALSE(record->hasRemoteSeqNo);
  EXPECT_EQ(record->remoteTag, "peer-tag");
  // Record-Route A, B from a response gives the route set B, A.
  ASSERT_EQ(record->routeSet.child_count(), 2);
  EXPECT_EQ(attr(record->routeSet.child(0)["Uri"], "host"), "b.example");
  EXPECT_EQ(attr(record->routeSet.child(1)["Uri"], "host"), "a.example");
  EXPECT_EQ(attr(record->remoteTarget["Uri"], "host"), "192.0.2.30");
  EXPECT_TRUE(made.dialog->closingRequest);

  Owned ack = shared->createACK(*made.dialog, *made.request, *made.response);
  made.dialog->writeACK(Owned(new tree(*made.response)), std::move(ack));
  const tree* wire_ack = last("ACK");
  ASSERT_NE(wire_ack, nullptr);
  EXPECT_EQ(header_line(*wire_ack, "CSeq"), "CSeq: 1 ACK");
  EXPECT_EQ(header_line(*wire_ack, "Max-Forwards"), "Max-Forwards: 70");
  EXPECT_EQ(branch_of(*wire_ack), branch_of(*last("INVITE")));
  EXPECT_NE(branch_of(*wire_ack), "");
  EXPECT_EQ(attr(*wire_ack, "host"), "b.example");
  const std::string ack_text = wire(*wire_ack);
  ASSERT_NE(ack_text.find("sip:b.example;lr"), std::string::npos);
  EXPECT_LT(ack_text.find("sip:b.example;lr"), ack_text.find("sip:a.example;lr"));

  // The same 200 again gets the stored ACK; one with another phrase none.
  respond("INVITE", "200", "OK", std::string(peer_contact) + rr);
  EXPECT_EQ(count("ACK"), 2u);
  respond("INVITE", "200", "Fine", std::string(peer_contact) + rr);
  EXPECT_EQ(count("ACK"), 2u);
  EXPECT_EQ(outcomes.size(), 2u);
}

TEST_F(SipDialogs, CancelWaitsForTheFirstProvisionalResponseAndA2xxAfterItIsAcknowledgedAndEnded) {
  struct row {
    bool provisional_first;
    bool with_reason;
  };
  for (const row r : {row{false, true}, row{true, false}, row{true, true}}) {
    SCOPED_TRACE(::testing::Message() << r.provisional_first << r.with_reason);
    settings.reset(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    settings->RouteSet.push_back(route("192.0.2.10", "5060"));
    if (shared) shared->releaseReference();
    shared = nullptr;
    transport->sent.clear();
    outcomes.clear();
    make();
    auto handle = invite();
    if (r.provisional_first) respond("INVITE", "180", "Ringing", peer_contact);
    const size_t delivered = outcomes.size();
    if (r.with_reason) {
      handle->reason.protocol = "SIP";
      handle->reason.cause = "200";
      handle->reason.text = "Call completed elsewhere";
    }
    handle.reset();
    run();
    EXPECT_EQ(count("CANCEL"), r.provisional_first ? 1u : 0u);
    respond("INVITE", "183", "Session Progress", peer_contact);
    respond("INVITE", "180", "Ringing", peer_contact);
    ASSERT_EQ(count("CANCEL"), 1u);
    const tree& cancel = *last("CANCEL");
    EXPECT_EQ(header_line(cancel, "CSeq"), "CSeq: 1 CANCEL");
    EXPECT_EQ(branch_of(cancel), branch_of(*last("INVITE")));
    EXPECT_EQ(header_line(cancel, "Reason").empty(), !r.with_reason);
    EXPECT_EQ(header_line(cancel, "Warning"), "");
    respond("CANCEL", "200", "OK");
    respond("INVITE", "200", "OK", peer_contact);
    const std::vector<std::string> want = {"INVITE", "CANCEL", "ACK", "BYE"};
    EXPECT_EQ(methods_sent(), want);
    EXPECT_EQ(header_line(*last("BYE"), "To"), "To: <sip:bob@192.0.2.10>;tag=peer-tag");
    EXPECT_EQ(outcomes.size(), delivered);
    EXPECT_TRUE(shared->pendingDialogCreations.empty());
    EXPECT_TRUE(shared->pendingCancels.empty());
  }
}

TEST_F(SipDialogs, ReliableProvisionalResponsesAreTakenInRSeqOrderAndAnsweredWithPrack) {
  settings->Optional.EnableEarlySessionUpdates = true;
  make();
  auto handle = invite();
  auto reliable = [&](const char* code, const char* rseq) {
    respond("INVITE", code, "Session Progress",
            std::string("Require: 100rel\r\nRSeq: ") + rseq + "\r\n" + peer_contact);
  };
  reliable("100", "4");  // a 100 is never reliable
  EXPECT_EQ(count("PRACK"), 0u);
  EXPECT_TRUE(shared->dialogs.empty());
  struct step {
    const char* rseq;
    size_t pracks;
  };
  for (const step s : {step{"0", 0}, step{"5x", 0}, step{"5", 1}, step{"7", 1}, step{"5", 1}, step{"6", 2}}) {
    SCOPED_TRACE(s.rseq);
    reliable("183", s.rseq);
    EXPECT_EQ(count("PRACK"), s.pracks);
  }
  EXPECT_EQ(header_line(*last("PRACK"), "RAck"), "RAck: 6 1 INVITE");
  ASSERT_EQ(shared->dialogs.size(), 1u);
  Sip::Shared::DialogInfo& early = *shared->dialogs.begin()->second;
  EXPECT_EQ(early.prackRequests.size(), 2);
  EXPECT_NE(early.creation, nullptr);
  // Only the first reliable response made the early dialog and handed it over.
  int with_dialog = 0;
  for (auto& o : outcomes) with_dialog += bool(o.dialog);
  EXPECT_EQ(with_dialog, 1);
  auto early_handle = std::move(outcomes[1].dialog);
  ASSERT_TRUE(early_handle);
  respond("PRACK", "200", "OK");
  respond("INVITE", "200", "OK", peer_contact);
  const outcome& final = outcomes.back();
  EXPECT_FALSE(final.dialog);
  ASSERT_TRUE(final.request);
  EXPECT_EQ(attr(*final.response, "code"), "200");
  EXPECT_TRUE(early_handle->closingRequest);
  EXPECT_EQ(early.creation, nullptr);
  EXPECT_TRUE(shared->pendingDialogCreations.empty());
  early_handle.reset();
  run();
  EXPECT_EQ(count("BYE"), 1u);
}

TEST_F(SipDialogs, TheRemoteTargetFallsBackToAProvisionalContactThenTheFirstRoute) {
  struct row {
    const char* provisional_extra;
    bool routes;
    const char* target_host;  // "" when no dialog is made
  };
  const row rows[] = {
      {"Contact: <sip:bob@192.0.2.40>\r\n", true, "192.0.2.40"},
      {"", true, "192.0.2.10"},
      {"", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target_host);
    settings.reset(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    if (r.routes) settings->RouteSet.push_back(route("192.0.2.10", "5060"));
    if (shared) shared->releaseReference();
    outcomes.clear();
    make();
    auto handle = invite();
    respond("INVITE", "180", "Ringing", r.provisional_extra);
    respond("INVITE", "200", "OK");
    ASSERT_EQ(outcomes.size(), 2u);
    outcome& o = outcomes[1];
    if (*r.target_host) {
      ASSERT_TRUE(o.dialog);
      EXPECT_EQ(attr(shared->findDialog(*o.dialog)->remoteTarget["Uri"], "host"), r.target_host);
    } else {
      EXPECT_FALSE(o.dialog);
      ASSERT_TRUE(o.errors);
      EXPECT_TRUE(o.errors->contains(kivo::network::sip::error::domain(),
                                     kivo::network::sip::error::transaction_timed_out));
      EXPECT_TRUE(shared->dialogs.empty());
    }
    outcomes.clear();
  }
}

TEST_F(SipDialogs, A2xxFromAnotherForkIsAcknowledgedAndEndedWithoutTellingTheCaller) {
  make();
  auto handle = invite();
  respond("INVITE", "200", "OK", peer_contact, "fork-a");
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].dialog);
  respond("INVITE", "200", "OK", "Contact: <sip:carol@192.0.2.50>\r\n", "fork-b");
  EXPECT_EQ(outcomes.size(), 1u);
  ASSERT_EQ(count("ACK"), 1u);
  ASSERT_EQ(count("BYE"), 1u);
  EXPECT_EQ(header_line(*last("ACK"), "To"), "To: <sip:bob@192.0.2.10>;tag=fork-b");
  EXPECT_EQ(header_line(*last("BYE"), "To"), "To: <sip:bob@192.0.2.10>;tag=fork-b");
  EXPECT_EQ(attr(*last("BYE"), "uri"), "sip:carol@192.0.2.50");
  // The caller's own dialog is untouched.
  EXPECT_NE(shared->findDialog(*outcomes[0].dialog), nullptr);
  EXPECT_EQ(shared->findDialog(*outcomes[0].dialog)->remoteTag, "fork-a");
}

TEST_F(SipDialogs, ARequestNamingALiveDialogsTagsGetsNoDialogAndOnlyThePushTransportNamesOurTag) {
  make();
  std::vector<kivo::auto_ptr<Sip::Dialog>> dialogs;
  std::vector<Owned> requests;
  auto handler = shared->registerDialogRequestHandler("INVITE", [&](kivo::auto_ptr<Sip::Dialog> d, uint32_t, Owned q) {
    dialogs.push_back(std::move(d));
    requests.push_back(std::move(q));
  });
  auto invite_text = [](const std::string& to_params, const std::string& branch) {
    return "INVITE sip:alice@example.com SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=" + branch + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:bob@example.org>;tag=bob-tag\r\n"
           "To: <sip:alice@example.com>" + to_params + "\r\n"
           "Call-ID: call-1\r\n"
           "CSeq: 1 INVITE\r\n" + peer_contact;
  };
  receive(invite_text(";pelcor-tag=PushTag", "z9hG4bKa1"));
  ASSERT_EQ(dialogs.size(), 1u);
  Sip::Shared::DialogInfo* live = shared->findDialog(*dialogs[0]);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->localTag, "PushTag");
  EXPECT_EQ(header_line(*requests[0], "To"), "To: <sip:alice@example.com>");

  // The same Call-ID and From tag with our tag as pelcor-tag (any case).
  receive(invite_text(";PELCOR-TAG=pushtag", "z9hG4bKa2"));
  EXPECT_EQ(dialogs.size(), 1u);
  const tree* answer = last("400");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(attr(*answer, "phrase"), "Bad request");
  EXPECT_EQ(shared->findDialog(*dialogs[0]), live);
  EXPECT_EQ(live->dialog, dialogs[0].get());

  // Elsewhere the parameter names nothing: a fresh tag, the parameter gone.
  shared->acceptsPelcorTag = false;
  receive(invite_text(";pelcor-tag=PushTag", "z9hG4bKa3"));
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_NE(shared->findDialog(*dialogs[1])->localTag, "PushTag");
  EXPECT_EQ(header_line(*requests[1], "To"), "To: <sip:alice@example.com>");
  EXPECT_EQ(shared->dialogs.size(), 2u);
}

TEST_F(SipDialogs, TheDialogFormingRequestTakesTheOutboundProxiesAndKeepsGivenIds) {
  struct row {
    bool strict;
    bool given_ids;
    const char* uri;
    std::vector<std::string> routes;  // hosts, in order
  };
  const row rows[] = {
      {false, false, "sip:bob@192.0.2.10", {"p1.example", "p2.example"}},
      {true, true, "sip:p1.example:5060", {"p2.example", "192.0.2.10"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.uri);
    settings.reset(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    settings->RouteSet.push_back(route("p1.example", "5060"));
    if (r.strict) settings->RouteSet.back()["Uri"]["Params"].attributes.remove(0);
    settings->RouteSet.push_back(route("p2.example", "5060"));
    settings->RouteSet.push_back(route("p3.example", "5060", "udp", false));  // no outbound proxy
    if (shared) shared->releaseReference();
    make();
    Owned q = shared->newRequest("INVITE");
    q->attributes.set("uri", "sip:bob@192.0.2.10");
    tree& h = (*q)["Headers"];
    h["To"]["Uri"].attributes.set("host", "192.0.2.10");
    if (r.given_ids) {
      h["From"]["Params"].attributes.set("tag", "given-tag");
      h["Call-ID"].data = kivo::stable_string(kivo::string_ref("given-call"));
    }
    auto handle = shared->createDialog(std::move(q), Owned(), {}, {});
    const tree& sent = *last("INVITE");
    EXPECT_EQ(attr(sent, "uri"), r.uri);
    std::vector<std::string> hosts;
    for (const auto& route : sent["Headers"]["Route-List"].children) hosts.push_back(attr((*route)["Uri"], "host"));
    EXPECT_EQ(hosts, r.routes);
    const std::string tag(kivo::network::sip::layer::message::parameter_value(sent["Headers"]["From"], "tag").view());
    const std::string call_id(sent["Headers"]["Call-ID"].data.view());
    EXPECT_EQ(tag == "given-tag", r.given_ids);
    EXPECT_EQ(call_id == "given-call", r.given_ids);
    EXPECT_FALSE(tag.empty());
    EXPECT_FALSE(call_id.empty());
    EXPECT_EQ(header_line(sent, "CSeq"), "CSeq: 1 INVITE");
  }
}

TEST_F(SipDialogs, TheClosingRequestsOutcomeReachesTheCloseNotificationOfAReleasedDialog) {
  struct row {
    const char* label;
    bool early;     // released while early: the final 2xx sends ACK and BYE
    bool answered;  // the BYE gets a 200, else it times out
  };
  const row rows[] = {
      {"early dialog, BYE answered", true, true},
      {"early dialog, BYE timed out", true, false},
      {"dialog, BYE answered", false, true},
      {"dialog, BYE timed out", false, false},
  };
  using Note = Sip::Shared::DialogInfo::CloseNotification;
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    remake(r.early);
    std::vector<std::string> heard;
    kivo::shared_ptr<Note> note(new Note{
        [&heard](Owned q, Owned a) { heard.push_back(attr(*q, "method") + " " + attr(*a, "code")); },
        [&heard](Sip::Shared::ErrorStack e) {
          heard.push_back(!e ? "closed"
                          : e->contains(kivo::network::sip::error::domain(), kivo::network::sip::error::transaction_timed_out)
                              ? "timed out"
                              : "other error");
        },
        kivo::message::source(shared->dispatcher())});
    auto handle = invite();
    if (r.early) {
      respond("INVITE", "183", "Session Progress", std::string("Require: 100rel\r\nRSeq: 1\r\n") + peer_contact);
      ASSERT_EQ(outcomes.size(), 1u);
      ASSERT_TRUE(outcomes[0].dialog);
      respond("PRACK", "200", "OK");
      Sip::Shared::DialogInfo* record = shared->findDialog(*outcomes[0].dialog);
      outcomes[0].dialog.reset();
      run();
      record->closeNotification = note;
      EXPECT_EQ(count("BYE"), 0u);
      respond("INVITE", "200", "OK", peer_contact);
      EXPECT_EQ(count("ACK"), 1u);
    } else {
      respond("INVITE", "200", "OK", peer_contact);
      ASSERT_EQ(outcomes.size(), 1u);
      ASSERT_TRUE(outcomes[0].dialog);
      shared->findDialog(*outcomes[0].dialog)->closeNotification = note;
      outcomes[0].dialog.reset();
      run();
    }
    ASSERT_EQ(count("BYE"), 1u);
    EXPECT_EQ(shared->dialogs.size(), 1u);
    if (r.answered)
      respond("BYE", "200", "OK");
    else
      run_for(64000);
    EXPECT_EQ(heard, std::vector<std::string>{r.answered ? "BYE 200" : "timed out"});
    EXPECT_TRUE(shared->dialogs.empty());
    // Once the listener has gone, the record still disappears quietly.
    note.reset();
  }
}

namespace {
// The Debug entries of one context whose message ends with `event`.
class context_log : public kivo::incident::consumer {
 public:
  explicit context_log(const kivo::string& name)
      : kivo::incident::consumer(kivo::string("sip context test"),
                                 kivo::make_shared<const kivo::incident::filter>([name](const kivo::incident::filter_input& in) {
                                   return in.correlation_id && *in.correlation_id == name ? kivo::incident::wants_dispatch : 0u;
                                 })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override { entries.push_back(e); }
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> entries;

  const kivo::incident::entry* wait_for(const std::string& message) {
    const kivo::incident::entry* found = nullptr;
    platform::pump_run_until(
        [&] {
          for (const auto& e : entries)
            if (std::string(e->message.view()) == message) found = e.get();
          return found != nullptr;
        },
        10000);
    return found;
  }
};
}  // namespace

TEST_F(SipDialogs, DialogCreatedIsLoggedWithTheRecordsParametersInOrder) {
  struct row {
    const char* label;
    bool incoming;
    const char* method;
    const char* remote_seq;
    const char* route_host;
  };
  const row rows[] = {
      {"from a request", true, "Sip::Shared::createDialogFromRequest", "7", "in.example"},
      {"from a response", false, "Sip::Shared::createDialogResponseHandler", "null", "out.example"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    remake();
    context_log log(shared->correlationId());
    std::vector<kivo::auto_ptr<Sip::Dialog>> incoming;
    auto handler = shared->registerDialogRequestHandler(
        "INVITE", [&](kivo::auto_ptr<Sip::Dialog> d, uint32_t, Owned) { incoming.push_back(std::move(d)); });
    kivo::auto_ptr<Sip::Shared::DialogCreationHandle> handle;
    if (r.incoming) {
      receive(std::string("INVITE sip:alice@example.com SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKlog\r\n"
                          "Max-Forwards: 70\r\n"
                          "Record-Route: <sip:in.example;lr>\r\n"
                          "From: <sip:bob@example.org>;tag=Bob-Tag\r\n"
                          "To: <sip:alice@example.com>\r\n"
                          "Call-ID: Call-Log\r\n"
                          "CSeq: 7 INVITE\r\n") +
              peer_contact);
      ASSERT_EQ(incoming.size(), 1u);
    } else {
      handle = invite();
      respond("INVITE", "200", "OK", std::string(peer_contact) + "Record-Route: <sip:out.example;lr>\r\n");
      ASSERT_EQ(outcomes.size(), 1u);
      ASSERT_TRUE(outcomes[0].dialog);
    }
    const Sip::Shared::DialogInfo& record = *shared->dialogs.begin()->second;
    const kivo::incident::entry* e = log.wait_for(std::string(r.method) + "\nDialog created.");
    ASSERT_NE(e, nullptr);
    std::vector<std::string> names, values;
    for (const auto& f : e->fields) {
      names.emplace_back(f.name.view());
      values.emplace_back(f.value.view());
    }
    const std::vector<std::string> want = {"Status",      "Call Id",     "Local Tag", "Remote Tag",    "Local SeqNo",
                                           "Remote SeqNo", "Local URI",  "Remote URI", "Remote Target", "Route Set"};
    ASSERT_EQ(names, want);
    EXPECT_EQ(values[0], "Alive");
    EXPECT_EQ(values[1], std::string(record.callId.view()));
    EXPECT_EQ(values[2], std::string(record.localTag.view()));
    EXPECT_EQ(values[3], r.incoming ? "Bob-Tag" : "peer-tag");
    EXPECT_EQ(values[4], r.incoming ? "1" : "2");
    EXPECT_EQ(values[5], r.remote_seq);
    EXPECT_EQ(values[6], std::string(tree::to_string(record.localUri).view()));
    EXPECT_NE(values[6].find(std::string(record.localTag.view())), std::string::npos);
    EXPECT_EQ(values[7], std::string(tree::to_string(record.remoteUri).view()));
    EXPECT_NE(values[8].find("192.0.2.30"), std::string::npos);
    EXPECT_EQ(values[9].rfind("<Route-List", 0), 0u) << values[9];
    EXPECT_NE(values[9].find(r.route_host), std::string::npos);
  }
}
