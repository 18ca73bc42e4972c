// The default registration after transport failures and network changes:
// retries, their spacing in virtual time, and failures that are not ours.
#include "Sip_RegistrationDefault.h"
#include "kivo_net_platform.h"
#include "kivo_time_uptime.h"
#include "kivo_net_sip_layer_message.h"
#include "sip_registration_support.h"

#include <set>

using namespace sip_registration_test;
using State = Sip::IRegistration::State;
namespace sip_error = kivo::network::sip::error;
using kivo::network::socket_error;

namespace {

class RegistrationTransport : public RegistrationFixture {
 protected:
  void registered(const char* transport_name = "udp") {
    settings->RouteSet.clear();
    settings->RouteSet.push_back(route("192.0.2.10", "5060", transport_name));
    make();
    reg().doRegisterWithServer();
    run();
    accept();
    ASSERT_EQ(reg().doState(), State::Registered);
  }
  void disconnect(const char* t = "udp") {
    fail_transport("192.0.2.10", "5060", t, sip_error::transport_disconnected, sip_error::domain());
  }
  void refuse(const char* t) {
    fail_transport("192.0.2.10", "5060", t, socket_error::cannot_connect, socket_error::domain());
  }
  std::vector<int64_t> register_times() const {
    std::vector<int64_t> out;
    std::set<std::string> branches;
    for (auto& s : transport->sent)
      if (attr(*s.message, "method") == "REGISTER" &&
          branches.insert(attr((*s.message)["Headers"]["Via-List"]["Via"]["Params"], "branch")).second)
        out.push_back(s.at);
    return out;
  }
  kivo::error_stack errors() {
    kivo::error_stack e;
    reg().doError(e);
    return e;
  }
};

}  // namespace

TEST_F(RegistrationTransport, DisconnectionsRetryThreeTimesAtOnce) {
  registered();
  arm();
  for (int i = 1; i <= 3; ++i) {
    disconnect();
    ASSERT_EQ(count("REGISTER"), size_t(1 + i)) << i;
    EXPECT_EQ(reg().doState(), State::Registering);
    EXPECT_FALSE(shared->registered);
  }
  EXPECT_EQ(notifications, 1);
  disconnect();
  EXPECT_EQ(count("REGISTER"), 4u);
  EXPECT_EQ(reg().doState(), State::Error);
  ASSERT_EQ(errors().size(), 1);
  EXPECT_TRUE(errors().contains(sip_error::domain(), sip_error::transport_disconnected));
  // A success in between starts the count afresh.
  reg().doReset();
  reg().doRegisterWithServer();
  run();
  disconnect();
  accept();
  EXPECT_EQ(reg().doState(), State::Registered);
  tree dump(kivo::string_ref("R"));
  reg().doToLoggingXml(dump);
  EXPECT_EQ(attr(dump, "RetryCount"), "0");
}

TEST_F(RegistrationTransport, RefusedConnectionsWaitTwoSecondsOverStreams) {
  registered("tcp");
  const int64_t start = kivo::time::uptime_ms();
  for (int i = 1; i <= 3; ++i) {
    refuse("tcp");
    EXPECT_EQ(reg().doRealState(), State::Registering);
    EXPECT_EQ(count("REGISTER"), size_t(i));
    run_for(1999);
    EXPECT_EQ(count("REGISTER"), size_t(i));
    run_for(1);
    ASSERT_EQ(count("REGISTER"), size_t(1 + i));
  }
  const auto times = register_times();
  ASSERT_EQ(times.size(), 4u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(times[i] - (i == 1 ? start : times[i - 1]), 2000) << i;
  refuse("tcp");
  EXPECT_EQ(reg().doState(), State::Error);
  run_for(10000);
  EXPECT_EQ(count("REGISTER"), 4u);
  EXPECT_TRUE(errors().contains(socket_error::domain(), socket_error::cannot_connect));
}

TEST_F(RegistrationTransport, RefusedConnectionOverUdpFailsAtOnce) {
  registered("udp");
  refuse("udp");
  EXPECT_EQ(reg().doState(), State::Error);
  run_for(10000);
  EXPECT_EQ(count("REGISTER"), 1u);
}

TEST_F(RegistrationTransport, FailuresTowardsOtherHostsAreNotOurs) {
  registered();
  fail_transport("192.0.2.77", "5060", "udp", sip_error::transport_disconnected, sip_error::domain());
  fail_transport("192.0.2.10", "5061", "udp", sip_error::transport_disconnected, sip_error::domain());
  fail_transport("192.0.2.10", "5060", "tcp", socket_error::cannot_connect, socket_error::domain());
  EXPECT_EQ(reg().doState(), State::Registered);
  EXPECT_EQ(reg().doRealState(), State::Registered);
  EXPECT_EQ(count("REGISTER"), 1u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(RegistrationTransport, FailureWhileUnregisteringEndsInError) {
  registered();
  reg().doUnregisterFromServer();
  run();
  disconnect();
  EXPECT_EQ(reg().doState(), State::Error);
  EXPECT_EQ(count("REGISTER"), 2u);
}

TEST_F(RegistrationTransport, NetworkChange) {
  registered();
  arm();
  shared->networkParametersChanged();
  EXPECT_EQ(reg().doState(), State::NotRegistered);
  EXPECT_FALSE(shared->registered);
  EXPECT_EQ(count("REGISTER"), 1u);
  run();
  ASSERT_EQ(count("REGISTER"), 2u);
  EXPECT_EQ(reg().doState(), State::Registering);
  EXPECT_EQ(notifications, 1);
  // Unstable: the REGISTER is in flight.
  shared->networkParametersChanged();
  EXPECT_EQ(reg().doState(), State::Error);
  ASSERT_EQ(errors().size(), 1);
  EXPECT_EQ(std::string(errors()[0].note.view()), "Network parameters changed while in unstable state.");
  // Later failures keep the first entry.
  disconnect();
  respond("500", "Server Internal Error");
  EXPECT_EQ(errors().size(), 1);
  // In Error a network change does nothing.
  shared->networkParametersChanged();
  run();
  EXPECT_EQ(count("REGISTER"), 2u);
  // Registering again leaves Error; the old entry stays until a reset.
  reg().doRegisterWithServer();
  run();
  EXPECT_EQ(reg().doState(), State::Registering);
  EXPECT_EQ(errors().size(), 1);
  respond("404", "Not Found");
  EXPECT_EQ(errors().size(), 2);
}
