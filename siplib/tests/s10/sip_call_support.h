#pragma once
// Calls over the account context of the context's own tests: the real
// transaction layer and the recording transport, in virtual time.
#include <string>
#include <vector>

#include "Sip_Call.h"
#include "kivo_sdp.h"
#include "s09/sip_context_support.h"

namespace sip_call_test {

using namespace sip_context_test;

// A small SDP; `extra` lines go after the audio line.
std::string sdp_text(int port = 4000, const std::string& extra = "");
kivo::auto_ptr<kivo::sdp::session_description> sdp(int port = 4000, const std::string& extra = "");
// The wire body of a message.
std::string body_of(const tree& message);

// Counts deliveries of a one-shot notice and installs it again each time.
struct notice_counter {
  int count = 0;
  kivo::callback<void(kivo::auto_ptr<kivo::message>)> arm;
  kivo::auto_ptr<kivo::message> make();
};

class SipCallFixture : public SipContextFixture {
 protected:
  ~SipCallFixture() override;
  // A fresh account for the next row of a table: the default settings
  // (change them before make()), nothing sent, no incoming calls.
  void renew();
  // An outgoing call to bob@example.com, with an offer unless told not to.
  kivo::auto_ptr<Sip::Call> place(bool offer = true);
  void watch(Sip::Call& call);
  // An established call on the account as the settings stand (its 200
  // carries an answer).
  kivo::auto_ptr<Sip::Call> established();
  // The code of our last final answer to that request ("" none yet).
  std::string answer_code(int cseq, const std::string& method) const;
  // Receives a new INVITE (body optional) and keeps the incoming call the
  // dialog handler builds; the handler is registered by make_incoming().
  void make_incoming();
  void receive_invite(const std::string& body = "", const std::string& extra = "", const char* transport = "udp");
  // A request in the dialog of the last call, from the peer.
  void receive_in_dialog(const std::string& method, int cseq, const std::string& body = "",
                         const std::string& extra = "", const char* transport = "udp");
  int64_t now() const;
  std::vector<int64_t> sent_times(const std::string& what) const;

  notice_counter state_notices, offer_notices, completed_notices;
  kivo::shared_ptr<Sip::Shared::DialogRequestInfo> invite_handler;
  kivo::shared_ptr<Sip::IncomingCall::Monikers> monikers = kivo::make_shared<Sip::IncomingCall::Monikers>();
  std::vector<kivo::auto_ptr<Sip::IncomingCall>> incoming;
  // Tags of the dialog as the peer sees it (outgoing: our From tag).
  std::string peer_call_id = "call-in-1";
  std::string peer_tag = "peer-tag";
  std::string our_tag;
  std::string peer_branch_prefix = "z9hG4bKpeer";
  int peer_branches = 0;
  int64_t start = 0;
};

}  // namespace sip_call_test
