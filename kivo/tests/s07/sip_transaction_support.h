#pragma once
// Doubles for the transaction layer tests: a transport that records what it
// is given and injects through its five callbacks, a NAPTR lookup the test
// answers by hand, and a fixture that records every report with its time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kivo_net_sip_layer_transaction.h"
#include "platform/clock.h"
#include "sip_channel_support.h"
#include "sip_tree_text.h"

namespace sip_transaction_test {

namespace layer = kivo::network::sip::layer;
using kivo::xml::tree;

class fake_transport final : public layer::abstract_transport {
 public:
  struct sent_message {
    int64_t at;
    kivo::auto_ptr<tree> message;
  };
  explicit fake_transport(kivo::shared_ptr<kivo::message::dispatcher> r);
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override { return route; }
  void do_send(kivo::auto_ptr<tree> message) override;

  kivo::shared_ptr<kivo::message::dispatcher> route;
  std::vector<sent_message> sent;
};

class fake_naptr final : public layer::naptr_lookup {
 public:
  struct query {
    std::string name;
    kivo::callback<void(kivo::auto_ptr<kivo::array<layer::naptr_record>>)> done;
    std::shared_ptr<bool> cancelled;
  };
  kivo::handle2 query_naptr(kivo::string_ref name,
                            kivo::callback<void(kivo::auto_ptr<kivo::array<layer::naptr_record>>)> done) override;
  // Answers the oldest open query (through the loop, as the communicator does).
  void answer(sip_channel_test::fake_dispatcher& loop, kivo::shared_ptr<kivo::message::dispatcher> route,
              std::vector<layer::naptr_record> records);

  bool refuse = false;
  std::vector<query> queries;
};

layer::naptr_record naptr(const char* protocol, std::vector<const char*> services, const char* replacement,
                          const char* regexp = "");

// A request as the owner builds it (or as it arrives, with `received`).
std::string request_text(const std::string& method, const std::string& branch, const std::string& extra = "",
                         int cseq = 1, const std::string& uri = "sip:bob@example.com");
std::string response_text(const std::string& code, const std::string& phrase, const tree& request,
                          const std::string& to_tag = "");
kivo::auto_ptr<tree> parse(const std::string& text, const char* transport = "udp", const char* host = "192.0.2.7",
                           const char* port = "5060");
using sip_tree_text::attr;
std::string branch(const tree& message);

class SipTransactionFixture : public ::testing::Test {
 protected:
  SipTransactionFixture();
  ~SipTransactionFixture() override;

  void make();
  int64_t now() const;
  void run_for(int64_t ms) { loop->run_for(ms); }
  void run() { loop->run(); }
  // Times (relative to the start) at which messages with this start line
  // word ("INVITE", "ACK", "100", ...) were handed to the transport.
  std::vector<int64_t> sent_times(const std::string& what) const;
  const tree* last_sent(const std::string& what) const;

  struct report {
    int64_t at;
    unsigned long id;
    kivo::auto_ptr<tree> message;
    kivo::shared_ptr<const kivo::error_stack> errors;
  };

  platform::scoped_virtual_time vt;
  sip_channel_test::fake_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  kivo::shared_ptr<fake_transport> transport;
  fake_naptr dns;
  std::unique_ptr<layer::transaction> t;
  int64_t start = 0;
  std::vector<report> requests, request_errors, responses, response_errors;
  std::vector<kivo::auto_ptr<layer::error_info>> transport_errors;
  int hooked = 0;
};

}  // namespace sip_transaction_test
