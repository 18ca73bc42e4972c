#pragma once
// A SIP account context over the real transaction layer and the recording
// transport of the transaction layer's tests, in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sip_Shared.h"
#include "sip_transaction_support.h"

namespace sip_context_test {

using kivo::xml::tree;
using Owned = kivo::auto_ptr<tree>;

std::string attr(const tree& node, const char* name);
// The wire text of a message as the message layer writes it.
std::string wire(const tree& message);
// A header line of the wire text ("CSeq: 2 MESSAGE"), empty when absent.
std::string header_line(const tree& message, const std::string& name);

// A route to an IP host ("udp" by default), outbound proxy, loose routing.
kivo::xml::tree route(const char* host, const char* port, const char* transport = "udp", bool outbound = true);

class SipContextFixture : public ::testing::Test {
 protected:
  SipContextFixture();
  ~SipContextFixture() override;

  // Builds the context from `settings` (taken over).
  void make();
  void run() { loop->run(); }
  void run_for(int64_t ms) { loop->run_for(ms); }

  // What the transport was given, in order.
  std::vector<const tree*> sent(const std::string& what) const;
  const tree* last(const std::string& what) const;
  size_t count(const std::string& what) const { return sent(what).size(); }

  // Answers the last request of that method as the peer would.
  void respond(const std::string& method, const std::string& code, const std::string& phrase,
               const std::string& extra_headers = "", const std::string& to_tag = "peer-tag", bool run_loop = true,
               const std::string& body = "");
  void respond_to(const tree& request, const std::string& code, const std::string& phrase,
                  const std::string& extra_headers = "", const std::string& to_tag = "peer-tag",
                  bool run_loop = true, const std::string& body = "");
  // Delivers a request from the network (text without Content-Length),
  // with the body and the transport it came over.
  void receive(const std::string& text, const std::string& body = "", const char* over = "udp");

  // A MESSAGE to the host with a text body, sent out of a dialog; results
  // are recorded below.
  kivo::auto_ptr<Sip::Shared::ClientRequestId> send_message(const char* to_host = "192.0.2.10", const char* body = "hi");

  struct result {
    Owned request;
    Owned response;
    kivo::shared_ptr<const kivo::error_stack> errors;
  };
  std::vector<result> results;
  Sip::Shared::ResponseCallback record_response();
  Sip::Shared::ErrorCallback record_error();
  uint32_t cseq = 1;

  platform::scoped_virtual_time vt;
  sip_channel_test::fake_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route_;
  kivo::shared_ptr<sip_transaction_test::fake_transport> transport;
  kivo::network::sip::layer::peer_registry registry;
  kivo::auto_ptr<Sip::Settings> settings;
  Sip::Shared* shared = nullptr;
};

}  // namespace sip_context_test
