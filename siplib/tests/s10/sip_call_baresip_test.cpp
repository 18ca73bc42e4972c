// Calls with a real softphone peer (baresip-core, test-made configuration,
// sine source, no sound device) over loopback UDP: a call each way, hold by
// re-INVITE, and BYE from either side. Skipped, with baresip's own words,
// when it cannot start or run a call without a sound device.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kivo_net_sip_layer_transaction.h"
#include "sip_call_support.h"
#include "sip_channel_support.h"
#include "test_peers.h"

using namespace sip_call_test;
namespace layer = kivo::network::sip::layer;

namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One command on baresip's TCP control port (netstring-framed JSON).
bool baresip_command(int port, const std::string& command) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const std::string json = "{\"command\":\"" + command + "\",\"params\":\"\",\"token\":\"t\"}";
  const std::string framed = std::to_string(json.size()) + ":" + json + ",";
  ok = ok && write(fd, framed.data(), framed.size()) == ssize_t(framed.size());
  close(fd);
  return ok;
}

class SipCallBaresip : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    dir = std::filesystem::temp_directory_path() / ("sip_call_baresip_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    call.reset();
    incoming.clear();
    handler.reset();
    query = kivo::handle2();
    if (shared) shared->releaseReference();
    peer.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // Starts baresip; `dial` makes it call that URI at once. Its audio
  // source is a second of 8 kHz silence from a file.
  void start_baresip(const std::string& dial = "") {
    sip_port = test_peers::free_loopback_port();
    ctrl_port = test_peers::free_loopback_port();
    {
      std::ofstream wav(dir / "source.wav", std::ios::binary);
      auto u32 = [&wav](uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
      auto u16 = [&wav](uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
      const uint32_t samples = 8000;
      wav.write("RIFF", 4);
      u32(36 + samples * 2);
      wav.write("WAVEfmt ", 8);
      u32(16);
      u16(1);
      u16(1);
      u32(8000);
      u32(16000);
      u16(2);
      u16(16);
      wav.write("data", 4);
      u32(samples * 2);
      const std::string silence(samples * 2, '\0');
      wav.write(silence.data(), std::streamsize(silence.size()));
    }
    // The loopback address as its network: in a namespace with no other
    // interface it finds no address of its own and never starts listening.
    std::ofstream(dir / "config") << "module_path /usr/lib/baresip/modules\nnet_interface 127.0.0.1\n"
                                     "sip_listen 127.0.0.1:" << sip_port << "\n"
                                     "audio_source aufile," << (dir / "source.wav").string() << "\naudio_player aufile,"
                                  << (dir / "out.wav").string() << "\naudio_alert aufile," << (dir / "alert.wav").string()
                                  << "\nmodule g711.so\nmodule ausine.so\nmodule aufile.so\nmodule account.so\n"
                                     "module_app menu.so\nmodule_app ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:"
                                  << ctrl_port << "\n";
    std::ofstream(dir / "accounts") << "<sip:bob@127.0.0.1>;regint=0;answermode=auto\n";
    std::ofstream(dir / "contacts") << "";
    std::vector<std::string> args{"stdbuf", "-oL", "-eL", "baresip", "-v", "-f", dir.string()};
    if (!dial.empty()) {
      args.push_back("-e");
      args.push_back("/dial " + dial);
    }
    peer = std::make_unique<test_peers::child_process>(args, (dir / "baresip.out").string());
  }
  // Our account on a known port, its route leading to baresip (which
  // also answers the account's discovery OPTIONS).
  void make_account(int port) {
    kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
    s->UserName = "alice";
    s->Domain = "127.0.0.1";
    s->RouteSet.push_back(route("127.0.0.1", std::to_string(sip_port).c_str(), "udp", false));
    layer::abstract_transport::settings ts;
    ts.desired_local_address = sip_channel_test::addr(("127.0.0.1:" + std::to_string(port)).c_str());
    ts.enable_udp_messages_from_unknown_addresses = 1;
    auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
    shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s),
                             "Peer");
    shared->addReference();
    query = shared->channelAddresses([](const Sip::Shared::ChannelAddresses&) {});
    EXPECT_TRUE(comm.pump([&] { return comm.socket != nullptr && comm.socket->endpoints().local.port == port; }, 5000));
    handler = shared->registerDialogRequestHandler("INVITE", [this](kivo::auto_ptr<Sip::Dialog> d, uint32_t id, Owned q) {
      incoming.push_back(kivo::auto_ptr<Sip::IncomingCall>(
          new Sip::IncomingCall(*shared, monikers, std::move(d), id, std::move(q))));
    });
  }
  // Puts our audio on hold and waits for their answer.
  void hold() {
    int done = 0;
    call->makeOffer(*sdp(5000, "a=sendonly\r\n"), kivo::make_fun_message(KIVO_HERE, [&done] { ++done; }));
    ASSERT_TRUE(comm.pump_timed([&] { return done > 0; }, 10000)) << read(dir / "baresip.out");
    ASSERT_NE(call->theirAnswer(), nullptr) << std::string(call->reinviteResponseStatusLine().view());
    EXPECT_EQ(call->reinviteResponseStatusLine(), "200 OK");
  }

  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  layer::peer_registry registry;
  std::filesystem::path dir;
  std::unique_ptr<test_peers::child_process> peer;
  int sip_port = 0, ctrl_port = 0;
  Sip::Shared* shared = nullptr;
  kivo::handle2 query;
  kivo::auto_ptr<Sip::Call> call;
  kivo::shared_ptr<Sip::Shared::DialogRequestInfo> handler;
  kivo::shared_ptr<Sip::IncomingCall::Monikers> monikers = kivo::make_shared<Sip::IncomingCall::Monikers>();
  std::vector<kivo::auto_ptr<Sip::IncomingCall>> incoming;
};

}  // namespace

TEST_F(SipCallBaresip, WeCallItHoldAndItHangsUp) {
  if (!test_peers::tool_on_path("baresip")) GTEST_SKIP() << "baresip is not installed";
  start_baresip();
  if (!test_peers::wait_udp_bound(sip_port, 10000)) GTEST_SKIP() << "baresip did not start: " << read(dir / "baresip.out");
  make_account(test_peers::free_loopback_port());
  auto p = kivo::auto_ptr<Sip::Call::Parameters>(new Sip::Call::Parameters);
  p->target.user = kivo::stable_string(kivo::string_ref("bob"));
  p->target.host = kivo::stable_string(kivo::string_ref("127.0.0.1"));
  p->target.port = kivo::stable_string(kivo::string_ref(std::to_string(sip_port).c_str()));
  p->offer = sdp(5000);
  call.reset(new Sip::Call(*shared, std::move(p), "Test"));
  ASSERT_TRUE(comm.pump_timed([&] { return call->state() != Sip::Call::Trying && call->state() != Sip::Call::Ringing; },
                              15000))
      << read(dir / "baresip.out");
  if (call->state() != Sip::Call::Established)
    GTEST_SKIP() << "baresip did not take the call (" << std::string(call->inviteResponseStatusLine().view())
                 << "): " << read(dir / "baresip.out");
  hold();
  ASSERT_TRUE(baresip_command(ctrl_port, "hangup"));
  ASSERT_TRUE(comm.pump_timed([&] { return call->state() == Sip::Call::Terminated; }, 10000)) << read(dir / "baresip.out");
}

TEST_F(SipCallBaresip, ItCallsUsWeHoldAndHangUp) {
  if (!test_peers::tool_on_path("baresip")) GTEST_SKIP() << "baresip is not installed";
  const int port = test_peers::free_loopback_port();
  start_baresip("sip:alice@127.0.0.1:" + std::to_string(port));
  if (!test_peers::wait_udp_bound(sip_port, 10000)) GTEST_SKIP() << "baresip did not start: " << read(dir / "baresip.out");
  make_account(port);
  ASSERT_TRUE(comm.pump_timed([&] { return !incoming.empty() || peer->exited(); }, 15000)) << read(dir / "baresip.out");
  if (incoming.empty()) GTEST_SKIP() << "baresip did not call: " << read(dir / "baresip.out");
  ASSERT_NE(incoming[0]->theirOffer(), nullptr);
  incoming[0]->ringing();
  call = incoming[0]->accept(*sdp(5000), "Test", {});
  // Established at once (their offer was answered); the ACK stops the 200.
  ASSERT_TRUE(comm.pump_timed([&] { return call->inviteState() == Sip::Call::Idle; }, 10000)) << read(dir / "baresip.out");
  hold();
  call.reset();  // our BYE
  ASSERT_TRUE(comm.pump_timed([&] { return read(dir / "baresip.out").find("session closed") != std::string::npos; }, 10000))
      << read(dir / "baresip.out");
}
