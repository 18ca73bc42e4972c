// The server-group registration over the real transaction layer in virtual
// time: selection of the active server, the standby pings and the token
// request, fall-back, pauses between cycles, reset.
#include <algorithm>

#include "Sip_RegistrationCisco.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_time_uptime.h"
#include "sip_registration_support.h"

using namespace sip_registration_test;
using State = Sip::IRegistration::State;
using Group = Sip::RegistrationCisco;
namespace sip_error = kivo::network::sip::error;

namespace {

class ServerGroupRegistration : public RegistrationFixture {
 protected:
  // Servers on 192.0.2.10, .11, .12 (the first is the account's route set).
  void make_group(int count, const char* transport_name = "udp") {
    ASSERT_TRUE(settings->Optional.Capabilities.set(Sip::kServerGroupDeviceModelTag, "TRUE"));
    settings->RouteSet.clear();
    for (int i = 0; i < count; ++i) {
      std::string host = "192.0.2." + std::to_string(10 + i);
      Sip::RouteList routes;
      routes.push_back(route(host.c_str(), "5060", transport_name));
      if (i == 0)
        settings->RouteSet = routes;
      else
        settings->Optional.Cisco.RedundantRouteSets.push_back(routes);
    }
    make();
    group = dynamic_cast<Group*>(handle.registration.get());
    ASSERT_NE(group, nullptr);
  }
  // The requests sent to a server, each once.
  std::vector<const tree*> to(int server, const char* method) const {
    std::vector<const tree*> out;
    const std::string host = "192.0.2." + std::to_string(10 + server);
    for (const tree* r : sent(method))
      if (attr(*r, "host") == host) out.push_back(r);
    return out;
  }
  bool is_ping(const tree& r) const { return header_line(r, "Contact").find("cisco-keep-alive") != std::string::npos; }
  // The newest REGISTER to the server that is no ping.
  const tree* register_to(int server) const {
    const tree* found = nullptr;
    for (const tree* r : to(server, "REGISTER"))
      if (!is_ping(*r)) found = r;
    return found;
  }
  const tree* ping_to(int server) const {
    const tree* found = nullptr;
    for (const tree* r : to(server, "REGISTER"))
      if (is_ping(*r)) found = r;
    return found;
  }
  Group* group = nullptr;
};

}  // namespace

TEST_F(ServerGroupRegistration, FactoryPicksTheGroupByFeatureTag) {
  make_group(1);
  EXPECT_EQ(group->serverCount(), 1);
  handle.reset();
  shared->settings->Optional.Capabilities.clear();
  Sip::IRegistration::create(*shared, handle);
  EXPECT_EQ(dynamic_cast<Group*>(handle.registration.get()), nullptr);
}

TEST_F(ServerGroupRegistration, FailOverToTheSecondThenFallBackToTheFirst) {
  make_group(3);
  arm();
  reg().doRegisterWithServer();
  run();
  EXPECT_EQ(reg().doState(), State::Registering);
  ASSERT_NE(register_to(0), nullptr);
  respond_to(*register_to(0), "503", "Service Unavailable");
  ASSERT_NE(register_to(1), nullptr);
  EXPECT_EQ(reg().doState(), State::Registering);
  respond_to(*register_to(1), "200", "OK", echoed_contact(*register_to(1)));
  EXPECT_EQ(reg().doState(), State::Registered);
  EXPECT_EQ(group->activeIndex(), 1);
  EXPECT_TRUE(shared->registered);
  EXPECT_EQ(std::string(reg().doLastResponseCodeAndPhrase().view()), "200 OK");
  // The standby search pings server 2; the token is asked of server 0.
  ASSERT_NE(ping_to(2), nullptr);
  EXPECT_EQ(group->failoverState(), Group::SelectingStandbyServer);
  ASSERT_EQ(to(0, "REFER").size(), 1u);
  EXPECT_EQ(header_line(*to(0, "REFER")[0], "Refer-To"), "Refer-To: <urn:X-cisco-remotecc:token-registration>");
  respond_to(*ping_to(2), "200", "OK");
  EXPECT_EQ(group->failoverState(), Group::GotStandbyServer);
  EXPECT_EQ(group->standbyIndex(), 2);
  // The token: un-REGISTER at server 1, then REGISTER at server 0.
  respond_to(*to(0, "REFER")[0], "202", "Accepted");
  ASSERT_EQ(to(1, "REGISTER").size(), 2u);
  const tree& un = *register_to(1);
  EXPECT_EQ(header_line(un, "Expires"), "Expires: 0");
  EXPECT_EQ(group->controllerState(), Group::FallingBack);
  EXPECT_EQ(reg().doState(), State::Registering);
  respond_to(un, "200", "OK");
  ASSERT_EQ(to(0, "REGISTER").size(), 2u);
  EXPECT_EQ(header_line(*register_to(0), "Expires"), "Expires: 300");
  respond_to(*register_to(0), "200", "OK", echoed_contact(*register_to(0)));
  EXPECT_EQ(group->activeIndex(), 0);
  EXPECT_EQ(reg().doState(), State::Registered);
  EXPECT_EQ(group->controllerState(), Group::Idle);
  EXPECT_EQ(to(0, "REFER").size(), 1u);  // no token asked any more
  EXPECT_EQ(notifications, 1);
}

TEST_F(ServerGroupRegistration, TryLaterWaitsAtMostTenMinutes) {
  make_group(2);
  reg().doRegisterWithServer();
  run();
  respond_to(*register_to(0), "503", "Service Unavailable");
  respond_to(*register_to(1), "200", "OK", echoed_contact(*register_to(1)));
  ASSERT_EQ(to(0, "REFER").size(), 1u);
  respond_to(*to(0, "REFER")[0], "486", "Busy Here", "Retry-After: 900\r\n");
  EXPECT_EQ(group->fallbackState(), Group::SelectingFallbackServerPaused);
  run_for(600000 - 1);
  EXPECT_EQ(to(0, "REFER").size(), 1u);
  run_for(1);
  EXPECT_EQ(to(0, "REFER").size(), 2u);
}

TEST_F(ServerGroupRegistration, OneFailingServerPausesBetweenCycles) {
  make_group(1);
  reg().doRegisterWithServer();
  run();
  respond_to(*register_to(0), "500", "Server Internal Error");
  EXPECT_EQ(group->controllerState(), Group::SelectingActiveServerPaused);
  EXPECT_EQ(reg().doRealState(), State::Error);
  kivo::error_stack errors;
  reg().doError(errors);
  ASSERT_EQ(errors.size(), 1);  // the failure the user sees
  EXPECT_EQ(std::string(reg().doLastResponseCodeAndPhrase().view()), "500 Server Internal Error");
  run_for(15000 - 1);
  EXPECT_EQ(to(0, "REGISTER").size(), 1u);
  run_for(1);
  EXPECT_EQ(to(0, "REGISTER").size(), 2u);
  EXPECT_TRUE(sent("REFER").empty());
  for (const tree* r : sent("REGISTER")) EXPECT_FALSE(is_ping(*r));
}

TEST_F(ServerGroupRegistration, DeadChannelsNeverCycleWithoutPause) {
  make_group(3, "tcp");
  reg().doRegisterWithServer();
  run();
  // Every server's channel dies at once: a time-out asks for no pause, yet
  // cycles start 2 s apart.
  std::vector<int64_t> cycle_starts;
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int server = 0; server < 3; ++server) {
      ASSERT_EQ(to(server, "REGISTER").size(), size_t(cycle + 1)) << cycle << " " << server;
      if (server == 0) cycle_starts.push_back(kivo::time::uptime_ms());
      std::string host = "192.0.2." + std::to_string(10 + server);
      fail_transport(host.c_str(), "5060", "tcp", sip_error::transport_dead_channel, sip_error::domain());
    }
    EXPECT_EQ(group->controllerState(), Group::SelectingActiveServerPaused);
    run_for(1999);
    EXPECT_EQ(to(0, "REGISTER").size(), size_t(cycle + 1));
    run_for(1);
  }
  for (size_t i = 1; i < cycle_starts.size(); ++i) EXPECT_EQ(cycle_starts[i] - cycle_starts[i - 1], 2000);
}

TEST_F(ServerGroupRegistration, RefreshShowsRegisteredAndResetSilences) {
  make_group(1);
  reg().doRegisterWithServer();
  run();
  respond_to(*register_to(0), "200", "OK", echoed_contact(*register_to(0), "60"));
  EXPECT_EQ(reg().doState(), State::Registered);
  EXPECT_EQ(reg().doActualExpires(), 60000u);
  run_for(60000);  // refresh at 100 % less 5 to 20 s
  ASSERT_EQ(to(0, "REGISTER").size(), 2u);
  EXPECT_EQ(group->controllerState(), Group::Updating);
  EXPECT_EQ(reg().doRealState(), State::Registering);
  EXPECT_EQ(reg().doState(), State::Registered);
  respond_to(*register_to(0), "200", "OK", echoed_contact(*register_to(0), "60"));
  EXPECT_EQ(group->controllerState(), Group::Idle);
  arm();
  reg().doReset();
  run_for(120000);
  EXPECT_EQ(reg().doState(), State::NotRegistered);
  EXPECT_EQ(notifications, 0);
  EXPECT_EQ(to(0, "REGISTER").size(), 2u);
  tree dump(kivo::string_ref("R"));
  reg().doToLoggingXml(dump);
  EXPECT_EQ(attr(dump, "StateChanged"), "not armed");
  EXPECT_EQ(attr(dump, "ControllerState"), "Idle");
  EXPECT_EQ(attr(dump["IndexOf"], "ActiveServer"), "2147483647");
}

TEST_F(ServerGroupRegistration, UnregisterWhileTheRegisterIsInFlight) {
  make_group(1);
  reg().doRegisterWithServer();
  run();
  reg().doUnregisterFromServer();
  run();
  EXPECT_EQ(reg().doState(), State::Unregistering);
  respond_to(*register_to(0), "200", "OK", echoed_contact(*register_to(0)));
  ASSERT_EQ(to(0, "REGISTER").size(), 2u);
  EXPECT_EQ(header_line(*register_to(0), "Expires"), "Expires: 0");
  respond_to(*register_to(0), "200", "OK");
  EXPECT_EQ(reg().doState(), State::NotRegistered);
  EXPECT_EQ(group->controllerState(), Group::Idle);
  EXPECT_FALSE(shared->registered);
}

TEST_F(ServerGroupRegistration, FailedRefreshGoesStraightToTheVerifiedStandby) {
  settings->Optional.Cisco.PauseBetweenStandbyServerVerificationCyclesInMilliseconds = 600000;
  make_group(3);
  reg().doRegisterWithServer();
  run();
  respond_to(*register_to(0), "200", "OK", echoed_contact(*register_to(0), "60"));
  EXPECT_EQ(group->activeIndex(), 0);
  EXPECT_TRUE(sent("REFER").empty());  // the active server is the most preferred
  ASSERT_NE(ping_to(1), nullptr);
  respond_to(*ping_to(1), "200", "OK");
  EXPECT_EQ(group->standbyIndex(), 1);
  run_for(60000);  // the refresh
  ASSERT_EQ(group->controllerState(), Group::Updating);
  respond_to(*register_to(0), "500", "Server Internal Error");
  EXPECT_EQ(group->controllerState(), Group::FailingOver);
  EXPECT_EQ(reg().doState(), State::Registering);
  ASSERT_NE(register_to(1), nullptr);
  respond_to(*register_to(1), "200", "OK", echoed_contact(*register_to(1)));
  EXPECT_EQ(group->activeIndex(), 1);
  EXPECT_EQ(reg().doState(), State::Registered);
  EXPECT_NE(ping_to(2), nullptr);          // a new standby after the new active one
  EXPECT_EQ(to(0, "REFER").size(), 1u);  // and the way back to server 0
}

TEST_F(ServerGroupRegistration, TokenDuringACallIsDroppedAndAskedAgainLater) {
  make_group(2);
  reg().doRegisterWithServer();
  run();
  respond_to(*register_to(0), "503", "Service Unavailable");
  respond_to(*register_to(1), "200", "OK", echoed_contact(*register_to(1)));
  ASSERT_EQ(to(0, "REFER").size(), 1u);
  shared->activeCallCount = 1;
  respond_to(*to(0, "REFER")[0], "202", "Accepted");
  EXPECT_EQ(group->fallbackState(), Group::SelectingFallbackServerPaused);
  EXPECT_EQ(group->fallbackIndex(), Group::None);
  EXPECT_EQ(group->activeIndex(), 1);
  EXPECT_EQ(to(1, "REGISTER").size(), 1u);  // no un-REGISTER while the call is up
  shared->activeCallCount = 0;
  run_for(30000 - 1);
  EXPECT_EQ(to(0, "REFER").size(), 1u);
  run_for(1);
  EXPECT_EQ(to(0, "REFER").size(), 2u);
}

TEST_F(ServerGroupRegistration, NetworkChangeResendsTheRegisterInFlight) {
  make_group(2);
  reg().doRegisterWithServer();
  run();
  ASSERT_EQ(to(0, "REGISTER").size(), 1u);
  shared->networkParametersChanged();
  run();
  EXPECT_EQ(to(0, "REGISTER").size(), 2u);  // the same server again
  EXPECT_EQ(reg().doRealState(), State::Registering);
  EXPECT_EQ(group->controllerState(), Group::SelectingActiveServer);
  respond_to(*register_to(0), "200", "OK", echoed_contact(*register_to(0)));
  EXPECT_EQ(reg().doState(), State::Registered);
  // Idle and registered: a network change registers again with the active server.
  shared->networkParametersChanged();
  run();
  EXPECT_EQ(to(0, "REGISTER").size(), 3u);
  EXPECT_EQ(group->controllerState(), Group::Updating);
  EXPECT_EQ(reg().doState(), State::Registered);
}

TEST_F(ServerGroupRegistration, FailedRefreshDuringVerificationWaitsForThePing) {
  make_group(3);
  reg().doRegisterWithServer();
  run();
  respond_to(*register_to(0), "200", "OK", echoed_contact(*register_to(0), "90"));
  respond_to(*ping_to(1), "200", "OK");
  run_for(60000);  // verification pings server 1 again
  EXPECT_EQ(group->failoverState(), Group::VerifyingStandbyServer);
  run_for(25000);  // the refresh REGISTER goes to server 0 before that ping times out
  ASSERT_EQ(group->controllerState(), Group::Updating);
  respond_to(*register_to(0), "500", "Server Internal Error");
  EXPECT_EQ(group->controllerState(), Group::FailingOver);
  EXPECT_EQ(register_to(1), nullptr);  // the ping's answer decides
  respond_to(*ping_to(1), "200", "OK");
  ASSERT_NE(register_to(1), nullptr);
  respond_to(*register_to(1), "200", "OK", echoed_contact(*register_to(1)));
  EXPECT_EQ(group->activeIndex(), 1);
}
