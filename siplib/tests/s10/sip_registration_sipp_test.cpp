// The default registration against a sipp registrar over loopback UDP that
// answers the first REGISTER with 423 and Min-Expires 600; and a stream
// route nobody listens on, where each refused connection is retried 2 s
// later, three times, before the registration gives up.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Sip_Registration.h"
#include "Sip_RegistrationCisco.h"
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

// A sipp answer with the request's own dialog headers.
std::string sipp_answer(const std::string& status, const std::string& extra = "") {
  return "  <send>\n    <![CDATA[\nSIP/2.0 " + status +
         "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n" +
         extra + "Content-Length: 0\n\n    ]]>\n  </send>\n";
}

std::string sipp_scenario(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"server\">\n" + body + "</scenario>\n";
}

// Server 0: its REGISTER (one call) is refused, later accepted; its token
// request (another call) is granted. The refusal ends our channel to it, so
// the later REGISTER of that call comes from another port: the server
// answers it there, at the request's source, as a registrar does (sipp by
// itself would answer at the call's first address).
std::string first_server() {
  return sipp_scenario(
      "  <recv request=\"REGISTER\" optional=\"true\" next=\"register\"/>\n"
      "  <recv request=\"REFER\">\n    <action>\n      <ereg regexp=\"Refer-To: .urn:X-cisco-remotecc:token-registration.\" "
      "search_in=\"msg\" check_it=\"true\" assign_to=\"t\"/>\n    </action>\n  </recv>\n" +
      sipp_answer("202 Accepted") +
      "  <nop next=\"end\"/>\n  <label id=\"register\"/>\n" + sipp_answer("503 Service Unavailable") +
      "  <recv request=\"REGISTER\">\n    <action>\n      <ereg regexp=\"Via: SIP/2.0/UDP 127.0.0.1:([0-9]+)\" "
      "search_in=\"msg\" check_it=\"true\" assign_to=\"via,source\"/>\n"
      "      <setdest host=\"127.0.0.1\" port=\"[$source]\" protocol=\"udp\"/>\n    </action>\n  </recv>\n" +
      sipp_answer("200 OK", "[last_Contact:]\n") +
      "  <label id=\"end\"/>\n  <Reference variables=\"t,via\"/>\n");
}

// Server 1: accepts the REGISTER, then the un-REGISTER of the fall-back.
std::string second_server() {
  return sipp_scenario("  <recv request=\"REGISTER\"/>\n" + sipp_answer("200 OK", "[last_Contact:]\n") +
                       "  <recv request=\"REGISTER\">\n    <action>\n      <ereg regexp=\"Expires: 0\" "
                       "search_in=\"msg\" check_it=\"true\" assign_to=\"u\"/>\n    </action>\n  </recv>\n" +
                       sipp_answer("200 OK") + "  <Reference variables=\"u\"/>\n");
}

// Server 2: answers the keep-alive ping.
std::string third_server() {
  return sipp_scenario("  <recv request=\"REGISTER\">\n    <action>\n      <ereg regexp=\"cisco-keep-alive\" "
                       "search_in=\"msg\" check_it=\"true\" assign_to=\"k\"/>\n    </action>\n  </recv>\n" +
                       sipp_answer("200 OK") + "  <Reference variables=\"k\"/>\n");
}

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

TEST_F(RegistrationSipp, ServerGroupFailsOverAndFallsBack) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const std::string scenarios[] = {first_server(), second_server(), third_server()};
  const int calls[] = {2, 1, 1};
  int ports[3];
  std::vector<std::unique_ptr<test_peers::child_process>> peers;
  for (int i = 0; i < 3; ++i) {
    ports[i] = test_peers::free_loopback_port();
    const std::string name = "server" + std::to_string(i);
    std::ofstream(dir / (name + ".xml")) << scenarios[i];
    peers.push_back(std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"sipp", "-sf", (dir / (name + ".xml")).string(), "-i", "127.0.0.1", "-p",
                                 std::to_string(ports[i]), "-m", std::to_string(calls[i]), "-nostdin", "-timeout",
                                 "20", "-trace_msg", "-message_file", (dir / (name + ".log")).string()},
        (dir / (name + ".out")).string()));
    ASSERT_TRUE(test_peers::wait_udp_bound(ports[i], 10000)) << read(dir / (name + ".out"));
  }
  kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
  s->UserName = "alice";
  s->Domain = "127.0.0.1";
  s->Optional.Capabilities.set(Sip::kServerGroupDeviceModelTag, "TRUE");
  s->RouteSet.push_back(route("127.0.0.1", std::to_string(ports[0]).c_str(), "udp"));
  for (int i = 1; i < 3; ++i) {
    Sip::RouteList more;
    more.push_back(route("127.0.0.1", std::to_string(ports[i]).c_str(), "udp"));
    s->Optional.Cisco.RedundantRouteSets.push_back(more);
  }
  layer::abstract_transport::settings ts;
  auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
  shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s),
                           "Peer");
  shared->addReference();
  Sip::IRegistration::create(*shared, handle);
  auto* group = dynamic_cast<Sip::RegistrationCisco*>(handle.registration.get());
  ASSERT_NE(group, nullptr);
  reg().doRegisterWithServer();
  auto logs = [&] { return read(dir / "server0.log") + read(dir / "server1.log") + read(dir / "server2.log"); };
  // Registered with server 1 first (server 0 refused); then server 0's token
  // turns it back: un-REGISTER at server 1, REGISTER at server 0. The sipp
  // scenarios check each request on the wire, the ping's keep-alive mark
  // and the token's Refer-To included.
  bool reached_second = false;
  ASSERT_TRUE(comm.pump_timed(
      [&] {
        reached_second = reached_second || group->activeIndex() == 1;
        return reached_second && group->controllerState() == Sip::RegistrationCisco::FallingBack;
      },
      20000))
      << logs();
  // Server 0's 200 to that REGISTER reaches the registration: registered
  // there again.
  EXPECT_TRUE(comm.pump_timed(
      [&] {
        return group->controllerState() == Sip::RegistrationCisco::Idle && group->activeIndex() == 0 &&
               reg().doState() == State::Registered;
      },
      20000))
      << "controller " << int(group->controllerState()) << ", active " << group->activeIndex() << ", state "
      << int(reg().doState()) << ", last " << reg().doLastResponseCodeAndPhrase().view() << "\n"
      << logs();
  ASSERT_TRUE(comm.pump_timed([&] { return peers[0]->exited() && peers[1]->exited() && peers[2]->exited(); }, 20000))
      << logs();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(peers[i]->exit_code(), 0) << i << read(dir / ("server" + std::to_string(i) + ".out")) << logs();
}
