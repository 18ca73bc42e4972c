// ICE through a TURN relay between two of our accounts whose direct path is
// blocked. The test runs in a private network of its own: Alice's host
// address sits on one veth pair, Bob's on another, coturn on a third, and
// an nftables rule drops every datagram between Alice and Bob except their
// SIP. Each account is a phone engine of its own that sees only its host's
// interface; ICE is on with TURN.
//
// The call connects over the relay and the agents select a relayed pair.
// Opening the direct path afterwards changes nothing by itself: the check
// lists have completed, the direct pair failed and no check is left that
// would try it again. A network change renegotiates with fresh ICE
// credentials, an ICE restart, and its checks then find and select the
// direct pair, whose priority beats the relayed ones.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <iostream>

#include <regex>

#include "e2e_net_support.h"
#include "net_namespace_support.h"
#include "sip_context_support.h"

namespace e2e_net {
namespace {

namespace ice = kivo::network::ice;
using S = Rtp::Session;

const char* const kAlice = "10.71.0.1";
const char* const kBob = "10.72.0.1";
const char* const kRelay = "10.73.0.1";
constexpr int kSipPort = 5060;
constexpr int kTurnPort = 3478;

kivo::network::address v4(const char* text, uint16_t port = 0) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  kivo::network::address out;
  out.ipv4 = ntohl(a.s_addr);
  out.port = port;
  return out;
}

// An account on `host` whose engine sees only that host's interface and
// whose requests go straight to the other host's SIP port.
Account& iceAccount(Phones& p, const std::string& user, const char* host, const char* peer) {
  kivo::network::interface_description d;
  d.name = user == "alice" ? "a0" : "b0";
  d.address = v4(host);
  d.prefix_length = 24;
  d.flags = kivo::network::interface_flag_up;
  p.detector.snapshot.clear();
  p.detector.snapshot.push_back(d);

  auto account = std::make_unique<Account>();
  account->user = user;
  account->port = kSipPort;
  kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>::Settings> s(new Siphone::UserAgent<Siphone::Sip>::Settings);
  s->sip.UserName = kivo::string_ref(user.c_str());
  s->sip.Domain = "example.com";
  s->sip.Optional.EnableToHeaderMismatch = false;
  s->sip.RouteSet.push_back(sip_context_test::route(peer, std::to_string(kSipPort).c_str(), "udp", true));
  audioOnlyPcmu(s->rtp);
  s->rtp.RtpPortRange.Start = 20000;
  s->rtp.RtpPortRange.End = 40000;
  s->rtp.NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithTurn;
  Rtp::Settings::TurnServer turn;
  turn.Address = v4(kRelay, kTurnPort);
  turn.UserName = "u";
  turn.Password = "p";
  s->rtp.NatTraversal.TurnServers.push_back(turn);
  siphone_rtp_test::layer::abstract_transport::settings ts;
  ts.desired_local_address = v4(host, kSipPort);
  ts.enable_udp_messages_from_unknown_addresses = 1;
  auto transport = kivo::make_shared<siphone_rtp_test::layer::transport2>(p.io, p.engine.shared().addressList(), ts,
                                                                          kivo::string_ref(user.c_str()));
  account->agent = Siphone::UserAgent<Siphone::Sip>::create(
      p.engine, kivo::shared_ptr<siphone_rtp_test::layer::abstract_transport>(transport), std::move(s),
      kivo::string_ref(user.c_str()));
  bool open = false;
  account->query = account->agent->stack().shared().channelAddresses([&open](const ::Sip::Shared::ChannelAddresses&) {
    open = true;
  });
  EXPECT_TRUE(p.pump([&] { return open; }, 10000)) << user << "'s SIP socket did not open";
  p.accounts.push_back(std::move(account));
  return *p.accounts.back();
}

bool onRelay(const ice::candidate* c) {
  return c && (c->type == ice::candidate_type::relayed || kivo::network::same_ip(c->address, v4(kRelay)));
}
bool relayed(const ice::candidate_pair* p) { return p && (onRelay(p->local.get()) || onRelay(p->remote.get())); }
bool direct(const ice::candidate_pair* p) {
  return p && p->local && p->remote && p->local->type == ice::candidate_type::host && !relayed(p);
}

const S::StreamIce& audioIce(const Basic& call) { return Phones::rtp(call).audio.ice; }

std::string candidateText(const ice::candidate* c) {
  if (!c) return "none";
  static const char* const types[] = {"host", "srflx", "prflx", "relay"};
  const uint32_t a = c->address.ipv4;
  return std::string(types[int(c->type) & 3]) + " " + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) +
         "." + std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + ":" + std::to_string(c->address.port);
}

std::string describe(const Basic& call) {
  const S::StreamIce& i = audioIce(call);
  std::string out = "check list " + std::string(ice::check_list_state_text(i.checkListState).view()) + ", selected ";
  if (!i.selectedRtp) return out + "none";
  return out + candidateText(i.selectedRtp->local.get()) + " -> " + candidateText(i.selectedRtp->remote.get());
}

// Both sides' audio check lists finished (completed or failed).
bool iceFinished(Phones& p, const Established& e) {
  return p.pump([&] {
    for (const Basic* c : {static_cast<const Basic*>(e.caller.get()), static_cast<const Basic*>(e.callee.get())}) {
      const S::StreamIce& i = audioIce(*c);
      if (i.checkListState == ice::check_list_state::running || !i.selectedRtp) return false;
    }
    return true;
  }, 90000);
}

// The packets the blocking rules dropped so far.
int64_t dropped() {
  std::string out;
  net_namespace::shell("nft list chain inet e2e in", &out);
  int64_t n = 0;
  static const std::regex counter("packets ([0-9]+)");
  for (std::sregex_iterator i(out.begin(), out.end(), counter), end; i != end; ++i) n += std::stoll((*i)[1]);
  return n;
}

TEST(E2eIce, RelayedWhileTheDirectPathIsBlockedDirectAfterAnIceRestart) {
  NET_NAMESPACE_TEST_PROLOGUE();
  for (const char* tool : {"ip", "nft", "turnserver"})
    if (!net_namespace::have(tool)) GTEST_SKIP() << tool << " is not installed";
  std::string log;
  // Dropped where they arrive: a sender sees no error, as with a firewall
  // on the way. SIP passes.
  const std::string sip = std::to_string(kSipPort);
  const int setup = net_namespace::shell(
      std::string("set -e; ip link set lo up; ") +
          "ip link add a0 type veth peer name a1; ip link add b0 type veth peer name b1; "
          "ip link add t0 type veth peer name t1; "
          "ip addr add " + kAlice + "/24 dev a0; ip addr add " + kBob + "/24 dev b0; ip addr add " + kRelay +
          "/24 dev t0; for d in a0 a1 b0 b1 t0 t1; do ip link set $d up; done; "
          "nft add table inet e2e; nft 'add chain inet e2e in { type filter hook input priority 0; }'; "
          "nft add rule inet e2e in udp sport " + sip + " accept; nft add rule inet e2e in udp dport " + sip + " accept; "
          "nft add rule inet e2e in ip saddr " + kAlice + " ip daddr " + kBob + " counter drop; "
          "nft add rule inet e2e in ip saddr " + kBob + " ip daddr " + kAlice + " counter drop",
      &log);
  if (setup != 0 && (log.find("Operation not permitted") != std::string::npos ||
                     log.find("Permission denied") != std::string::npos))
    GTEST_SKIP() << "no CAP_NET_ADMIN in the namespace: " << log;
  ASSERT_EQ(setup, 0) << log;

  Folder dir("ice");
  test_peers::child_process turn(
      {"turnserver", "-n", "--lt-cred-mech", "--user", "u:p", "--realm", "r", "-L", kRelay, "-E", kRelay, "-p",
       std::to_string(kTurnPort), "--min-port", "49152", "--max-port", "49252", "--no-tls", "--no-dtls", "--no-cli",
       "--no-stdout-log", "--simple-log", "--log-file", (dir.path / "turn.log").string(), "--pidfile",
       (dir.path / "turn.pid").string(), "--userdb", (dir.path / "turn.db").string()},
      (dir.path / "turn.out").string());
  ASSERT_TRUE(test_peers::wait_udp_bound_by(turn.pid(), kTurnPort, 30000))
      << "coturn did not start: " << readFile(dir.path / "turn.out");
  auto turnLog = [&] {
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(dir.path))
      if (f.path().extension() == ".log") all += readFile(f.path());
    return all;
  };

  Phones alicePhone, bobPhone;
  Account& alice = iceAccount(alicePhone, "alice", kAlice, kBob);
  Account& bob = iceAccount(bobPhone, "bob", kBob, kAlice);
  Established e = call(alicePhone, alice, bob, std::string("sip:bob@") + kBob + ":" + std::to_string(kSipPort));
  ASSERT_TRUE(bothEstablished(e)) << turnLog();

  const Basic* both[] = {e.caller.get(), e.callee.get()};
  // Over the relay: both agents completed on a relayed pair, the direct
  // checks were dropped, and RTP flows.
  ASSERT_TRUE(iceFinished(alicePhone, e)) << describe(*e.caller) << "\n" << describe(*e.callee) << "\n" << turnLog();
  for (const Basic* c : both) {
    EXPECT_EQ(audioIce(*c).checkListState, ice::check_list_state::completed) << describe(*c);
    EXPECT_TRUE(relayed(audioIce(*c).selectedRtp.get())) << describe(*c);
  }
  EXPECT_GT(dropped(), 0) << "the direct checks met the rule";
  ASSERT_TRUE(talk(alicePhone, *e.caller, *e.callee)) << describe(*e.caller) << "\n" << describe(*e.callee);

  // A check of a pair above the nominated one may still be under way when
  // the list completes; it runs out (the path is still blocked).
  ASSERT_TRUE(alicePhone.pump([&] {
    for (const Basic* c : both)
      for (const auto& pair : audioIce(*c).checkList)
        if (pair->state != ice::pair_state::succeeded && pair->state != ice::pair_state::failed) return false;
    return true;
  }, 60000)) << describe(*e.caller) << "\n" << describe(*e.callee);
  for (const Basic* c : both) {
    bool directFailed = false;
    for (const auto& pair : audioIce(*c).checkList) directFailed |= direct(pair.get()) && pair->state == ice::pair_state::failed;
    EXPECT_TRUE(directFailed) << describe(*c);
  }

  // The direct path opens. Nothing is left to check: the selection stays.
  std::string out;
  ASSERT_EQ(net_namespace::shell("nft flush chain inet e2e in", &out), 0) << out;
  ASSERT_TRUE(talk(alicePhone, *e.caller, *e.callee));
  EXPECT_TRUE(relayed(audioIce(*e.caller).selectedRtp.get())) << describe(*e.caller);
  EXPECT_TRUE(relayed(audioIce(*e.callee).selectedRtp.get())) << describe(*e.callee);

  // A network change on Alice's side: a new offer with fresh credentials
  // restarts ICE on both sides, and the direct pair wins. A process starved
  // past every retransmission of the direct checks (a heavily loaded
  // machine) ends that restart on the relay; another network change is a
  // new attempt.
  kivo::array<kivo::network::interface_description> interfaces;
  for (const auto& d : alicePhone.detector.snapshot) interfaces.push_back(d);
  bool switched = false;
  for (int attempt = 0; attempt < 3 && !switched; ++attempt) {
    // The restart is over when each side runs with the other's fresh
    // credentials and neither checks any more.
    auto text = [](const kivo::string& t) { return std::string(t.data(), t.size()); };
    const std::string aliceBefore = text(audioIce(*e.caller).local.ufrag);
    const std::string bobBefore = text(audioIce(*e.callee).local.ufrag);
    alice.agent->networkParametersChanged(interfaces, kivo::network::change_policy::if_needed);
    ASSERT_TRUE(alicePhone.pump([&] {
      const S::StreamIce& a = audioIce(*e.caller);
      const S::StreamIce& b = audioIce(*e.callee);
      const std::string aliceNow = text(a.local.ufrag), bobNow = text(b.local.ufrag);
      return aliceNow != aliceBefore && bobNow != bobBefore && text(a.remote.credentials.ufrag) == bobNow &&
             text(b.remote.credentials.ufrag) == aliceNow && a.selectedRtp && b.selectedRtp &&
             a.checkListState != ice::check_list_state::running && b.checkListState != ice::check_list_state::running &&
             Phones::rtp(*e.caller).state() == S::NotInTransaction && Phones::rtp(*e.callee).state() == S::NotInTransaction;
    }, 90000)) << describe(*e.caller) << "\n" << describe(*e.callee);
    switched = direct(audioIce(*e.caller).selectedRtp.get()) && direct(audioIce(*e.callee).selectedRtp.get());
    if (!switched) std::cout << "restart " << attempt << " ended on " << describe(*e.caller) << "\n";
  }
  ASSERT_TRUE(switched) << describe(*e.caller) << "\n" << describe(*e.callee);
  EXPECT_EQ(e.caller->state(), Basic::Established);
  for (const Basic* c : both) {
    EXPECT_EQ(audioIce(*c).checkListState, ice::check_list_state::completed) << describe(*c);
    EXPECT_TRUE(direct(audioIce(*c).selectedRtp.get())) << describe(*c);
  }
  EXPECT_TRUE(talk(alicePhone, *e.caller, *e.callee)) << describe(*e.caller) << "\n" << describe(*e.callee);

  e.caller.reset();
  ASSERT_TRUE(alicePhone.pump([&] { return Basic::isFinal(e.callee->state()); }));
}

}  // namespace
}  // namespace e2e_net
