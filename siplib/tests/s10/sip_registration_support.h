#pragma once
// An account context with its registration over the real transaction layer
// and the recording transport of the transaction layer's tests, in virtual
// time; the test plays the registrar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sip_Registration.h"
#include "Sip_Shared.h"
#include "s09/sip_context_support.h"
#include "sip_transaction_support.h"

namespace sip_registration_test {

using kivo::xml::tree;
using Owned = kivo::auto_ptr<tree>;

// The message helpers of the account context's fixture.
using sip_context_test::attr;
using sip_context_test::header_line;
using sip_context_test::wire;
// The Contact line of a REGISTER as a registrar echoes it ("Contact: ...\r\n").
std::string echoed_contact(const tree& request, const std::string& expires = "");
tree route(const char* host, const char* port, const char* transport = "udp");

// The recording transport of the transaction layer's tests, plus what the
// real channel does last before writing: the pre-send callback sees (and
// may rewrite) a copy of each message, as the registration relies on.
class PreSendTransport final : public kivo::network::sip::layer::abstract_transport {
 public:
  explicit PreSendTransport(kivo::shared_ptr<kivo::message::dispatcher> r)
      : abstract_transport(abstract_transport::settings{}, "test"), route(std::move(r)) {}
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override { return route; }
  void do_send(kivo::auto_ptr<tree> message) override;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  std::vector<sip_transaction_test::fake_transport::sent_message> sent;
  const char* local_host = "192.0.2.1";
  const char* local_port = "5062";
};

// A refresh scheduler that records what it was asked.
struct RecordingScheduler final : Sip::RefreshScheduler {
  kivo::shared_ptr<Ticket> schedule(uint32_t ms) override;
  std::vector<uint32_t> asked;
  kivo::weak_ptr<Ticket> last;
};
struct RecordingSchedulerFactory final : Sip::RefreshSchedulerFactory {
  kivo::auto_ptr<Sip::RefreshScheduler> create(Sip::Subscription&) override { return {}; }
  kivo::auto_ptr<Sip::RefreshScheduler> create(Sip::RegistrationHandle&) override;
  RecordingScheduler* made = nullptr;
};

class RegistrationFixture : public ::testing::Test {
 protected:
  RegistrationFixture();
  ~RegistrationFixture() override;

  // Builds the context from `settings` (taken over) and its registration.
  void make(Sip::RefreshSchedulerFactory* factory = nullptr);
  // The context alone.
  void make_context();
  Sip::IRegistration& reg() { return *handle.registration; }
  void run() { loop->run(); }
  void run_for(int64_t ms) { loop->run_for(ms); }

  std::vector<const tree*> sent(const std::string& method) const;
  const tree* last(const std::string& method) const;
  size_t count(const std::string& method) const { return sent(method).size(); }
  // Answers the last REGISTER (or the given request) as the registrar would.
  void respond(const std::string& code, const std::string& phrase, const std::string& extra = "");
  void respond_to(const tree& request, const std::string& code, const std::string& phrase,
                  const std::string& extra = "");
  // The last REGISTER answered 200 with its own Contact echoed.
  void accept(const std::string& expires = "300");
  // A transport failure towards host:port over the transport.
  void fail_transport(const char* host, const char* port, const char* transport, int32_t code,
                      const kivo::error_domain& domain);
  // Counts deliveries of the state-changed notification.
  void arm();
  int notifications = 0;

  platform::scoped_virtual_time vt;
  sip_channel_test::fake_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route_;
  kivo::shared_ptr<PreSendTransport> transport;
  kivo::network::sip::layer::peer_registry registry;
  kivo::auto_ptr<Sip::Settings> settings;
  Sip::Shared* shared = nullptr;
  Sip::RegistrationHandle handle;
};

}  // namespace sip_registration_test
