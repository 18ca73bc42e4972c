#pragma once
// Subscriptions, publications and presence packages over the account
// context of the context's own tests, in virtual time: requests inside the
// dialogs our SUBSCRIBEs made, and counted one-shot notices.
#include <string>
#include <vector>

#include "Sip_Shared.h"
#include "s09/sip_context_support.h"

namespace sip_presence_test {

using namespace sip_context_test;

// Counts deliveries of a one-shot notice, armed again each time.
struct counter {
  int count = 0;
  kivo::callback<void(kivo::auto_ptr<kivo::message>)> arm;
  kivo::auto_ptr<kivo::message> make();
};

class SipPresenceFixture : public SipContextFixture {
 protected:
  // A request from the peer in the dialog with that Call-ID (the only
  // dialog when empty), with extra header lines and a body.
  void receive_in_dialog(const std::string& method, int cseq, const std::string& extra = "",
                         const std::string& body = "", const std::string& call_id = "");
  // The requests of that method we sent, each once (retransmissions of
  // UDP transactions left out), in order.
  std::vector<const tree*> requests(const std::string& method) const;
  size_t distinct(const std::string& method) const { return requests(method).size(); }
  // The code of our last answer to that request ("" none yet).
  std::string answer_code(int cseq, const std::string& method) const;
  // The Subscription-State line of a NOTIFY, the Expires value of a request.
  static std::string header(const tree& message, const char* name);
  static std::string body(const tree& message);
  int64_t now() const;
  // A transport failure notice for that destination, as the transport
  // reports it.
  void fail_transport(const char* host, const char* port, const char* transport_name, int32_t code,
                      const kivo::error_domain& domain);
  int peer_branches = 0;
};

}  // namespace sip_presence_test
