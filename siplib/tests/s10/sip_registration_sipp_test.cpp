// The default registration against a sipp registrar over loopback UDP that
// answers the first REGISTER with 423 and Min-Expires 600; and a stream
// route nobody listens on, where each refused connection is retried 2 s
// later, three times, before the registration gives up.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Sip_Registration.h"
#include "kivo_net_platform.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_time_uptime.h"
#include "sip_channel_support.h"
#include "sip_registration_support.h"
#include "test_peers.h"

using namespace sip_registration_test;
namespace layer = kivo::network::sip::layer;
using State = Sip::IRegistration::State;

namespace {

const char kBriefIntervalRegistrar[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar asking for 600 s">
  <recv request="REGISTER">
    <action>
      <ereg regexp="Expires: 300" search_in="msg" check_it="true" assign_to="e1"/>
    </action>
  </recv>
  <send>
    <![CDATA[
SIP/2.0 423 Interval Too Brief
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Min-Expires: 600
Content-Length: 0

    ]]>
  </send>
  <recv request="REGISTER">
    <action>
      <ereg regexp="Expires: 600" search_in="msg" check_it="true" assign_to="e2"/>
      <ereg regexp="expires=600" search_in="hdr" header="Contact:" check_it="true" assign_to="e3"/>
    </action>
  </recv>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
[last_Contact:]
Content-Length: 0

    ]]>
  </send>
  <Reference variables="e1,e2,e3"/>
</scenario>
)";

class RegistrationSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    dir = std::filesystem::temp_directory_path() / ("sip_registration_sipp_" + std::to_string(getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    handle.reset();
    if (shared) shared->releaseReference();
    peer.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string read(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void start_account(int port, const char* transport_name) {
    kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
    s->UserName = "alice";
    s->Domain = "127.0.0.1";
    s->RouteSet.push_back(route("127.0.0.1", std::to_string(port).c_str(), transport_name));
    layer::abstract_transport::settings ts;
    auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
    shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s),
                             "Peer");
    shared->addReference();
    Sip::IRegistration::create(*shared, handle);
  }
  Sip::IRegistration& reg() { return *handle.registration; }

  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  layer::peer_registry registry;
  std::filesystem::path dir;
  std::unique_ptr<test_peers::child_process> peer;
  Sip::Shared* shared = nullptr;
  Sip::RegistrationHandle handle;
};

}  // namespace

TEST_F(RegistrationSipp, IntervalTooBriefIsAnsweredWithMinExpires) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const int port = test_peers::free_loopback_port();
  std::ofstream(dir / "uas.xml") << kBriefIntervalRegistrar;
  peer = std::make_unique<test_peers::child_process>(
      std::vector<std::string>{"sipp", "-sf", (dir / "uas.xml").string(), "-i", "127.0.0.1", "-p", std::to_string(port),
                               "-m", "1", "-nostdin", "-timeout", "15", "-trace_msg", "-message_file",
                               (dir / "messages.log").string()},
      (dir / "sipp.out").string());
  ASSERT_TRUE(test_peers::wait_udp_bound(port, 10000)) << read(dir / "sipp.out");
  start_account(port, "udp");
  reg().doRegisterWithServer();
  // sipp may be gone before its 200 is read: wait for the state alone.
  ASSERT_TRUE(comm.pump_timed([&] { return reg().doRealState() == State::Registered; }, 20000))
      << read(dir / "messages.log");
  EXPECT_EQ(reg().doState(), State::Registered) << read(dir / "messages.log");
  EXPECT_GT(reg().doActualExpires(), 590000u);
  ASSERT_TRUE(comm.pump_timed([&] { return peer->exited(); }, 20000));
  EXPECT_EQ(peer->exit_code(), 0) << read(dir / "sipp.out") << read(dir / "messages.log");
}

TEST_F(RegistrationSipp, RefusedStreamConnectionsAreRetriedTwoSecondsApart) {
  // A loopback TCP port with nobody listening refuses at once.
  const int port = test_peers::free_loopback_port(SOCK_STREAM);
  start_account(port, "tcp");
  // Each refused attempt is reported as a transport failure.
  std::vector<int64_t> attempts;
  Sip::Shared::Listener seen(*shared);
  seen.onTransportError = [&attempts](Sip::Shared::ErrorStack, kivo::shared_ptr<const layer::error_info>) {
    attempts.push_back(kivo::time::uptime_ms());
  };
  reg().doRegisterWithServer();
  // The test's connection refuses synchronously: virtual time alone moves.
  for (int waited = 0; waited < 30000 && reg().doRealState() != State::Error; waited += 20) comm.loop->run_for(20);
  ASSERT_EQ(reg().doRealState(), State::Error) << attempts.size();
  EXPECT_EQ(std::string(reg().doRegistrationState().SeqNo.view()), "5");  // four REGISTERs
  ASSERT_EQ(attempts.size(), 4u);
  for (size_t i = 1; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i] - attempts[i - 1], 2000) << i;
    EXPECT_LE(attempts[i] - attempts[i - 1], 2100) << i;
  }
  kivo::error_stack errors;
  reg().doError(errors);
  EXPECT_TRUE(errors.contains(kivo::network::socket_error::domain(), kivo::network::socket_error::cannot_connect))
      << errors.to_string().view();
}
