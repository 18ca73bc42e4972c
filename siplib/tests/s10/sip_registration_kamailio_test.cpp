// The default registration against kamailio's registrar over loopback UDP:
// digest authentication, the binding the registrar keeps (read back with
// kamcmd), the refresh time, a restart that un-registers the binding of the
// previous run, and re-registration after a network change.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>

#include "Sip_Registration.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_time_uptime.h"
#include "sip_channel_support.h"
#include "sip_registration_support.h"
#include "test_peers.h"

using namespace sip_registration_test;
namespace layer = kivo::network::sip::layer;
using State = Sip::IRegistration::State;

namespace {

class RegistrationKamailio : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    dir = std::filesystem::temp_directory_path() / ("sip_registration_peer_" + std::to_string(getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir / "db");
    std::ofstream(dir / "db" / "version") << "table_name(str) table_version(int)\nsubscriber:7\nlocation:9\n";
    std::ofstream(dir / "db" / "subscriber")
        << "id(int,auto) username(str) domain(str) password(str) ha1(str,null) ha1b(str,null)\n"
        << "1:alice:example.com:secret:::\n";
  }
  void TearDown() override {
    stop_account();
    kamailio.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Adds users "user0" ... to the registrar's subscribers (password "secret").
  void add_subscribers(int n) {
    std::ofstream f(dir / "db" / "subscriber", std::ios::app);
    for (int i = 0; i < n; ++i) f << (i + 2) << ":user" << i << ":example.com:secret:::\n";
  }
  // Runs the loop with virtual time following the wall clock, so that a
  // busy loop does not make retransmission timers fire early.
  template <class Done>
  bool pump_wall(Done done, int limit_ms) {
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    int64_t moved = 0;
    for (;;) {
      const int64_t elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count();
      comm.loop->run_for(elapsed - moved);
      moved = elapsed;
      if (done()) return true;
      if (elapsed >= limit_ms) return false;
      comm.poll_socket(20);
    }
  }

  bool start() {
    const std::vector<std::string> modules = {"tm",       "sl",    "sanity", "db_text", "auth", "auth_db",
                                              "usrloc",   "registrar", "ctl"};
    const std::string missing = test_peers::kamailio_server::missing_module(modules);
    if (!missing.empty()) {
      skip = "kamailio's " + missing + " is not installed";
      return false;
    }
    port = test_peers::free_loopback_port();
    const std::string url = "text://" + (dir / "db").string();
    kamailio = std::make_unique<test_peers::kamailio_server>(
        dir, port, modules,
        "modparam(\"usrloc\", \"db_mode\", 0)\n"
        "modparam(\"registrar\", \"gruu_enabled\", 1)\n"
        "modparam(\"ctl\", \"binrpc\", \"unix:" + (dir / "ctl.sock").string() + "\")\n"
        "modparam(\"auth_db\", \"db_url\", \"" + url + "\")\n"
        "modparam(\"auth_db\", \"calculate_ha1\", 1)\n"
        "modparam(\"auth_db\", \"password_column\", \"password\")\n"
        "modparam(\"auth_db\", \"use_domain\", 0)\n"
        "request_route {\n"
        "  if (!sanity_check(\"17895\", \"7\")) { exit; }\n"
        "  if (method == \"REGISTER\") {\n"
        "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
        "    if (!auth_check(\"example.com\", \"subscriber\", \"1\")) { auth_challenge(\"example.com\", \"1\"); exit; }\n"
        "    if (!save(\"location\")) { sl_reply_error(); }\n"
        "    exit;\n"
        "  }\n"
        "  sl_send_reply(\"404\", \"Not Here\");\n"
        "}\n");
    if (!kamailio->running()) {
      failure = kamailio->output();
      return false;
    }
    return true;
  }

  // The account's context and registration over a fresh UDP socket.
  void start_account(const Sip::RegistrationRecord* saved = nullptr, bool instance = false) {
    kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
    s->UserName = "alice";
    s->Domain = "example.com";
    s->ProxyUserName = "alice";
    s->ProxyPassword = "secret";
    s->Optional.RegistrationRefreshFactorInPercents = 50;
    s->RouteSet.push_back(route("127.0.0.1", std::to_string(port).c_str(), "udp"));
    if (saved) s->Optional.RegistrationState = *saved;
    if (instance) s->Optional.Capabilities.set("sip.instance", "<urn:uuid:00000000-0000-4000-8000-000000000001>");
    layer::abstract_transport::settings ts;
    auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
    shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s),
                             "Peer");
    shared->addReference();
    // Older than the registration's: sees each REGISTER as it leaves.
    listener = std::make_unique<Sip::Shared::Listener>(*shared);
    listener->onRegisterPreSend = [this](tree& r) { wires.push_back({kivo::time::uptime_ms(), tree(r)}); };
    Sip::IRegistration::create(*shared, handle);
  }
  void stop_account() {
    handle.reset();
    listener.reset();
    if (shared) shared->releaseReference();
    shared = nullptr;
    comm.socket = nullptr;
  }
  Sip::IRegistration& reg() { return *handle.registration; }
  bool wait_state(State s, size_t min_wires = 0) {
    return comm.pump_timed([&] { return reg().doRealState() == s && wires.size() >= min_wires; }, 10000);
  }
  std::string ul_dump() {
    const std::string out = (dir / "ul.txt").string();
    const std::string cmd = "kamcmd -s unix:" + (dir / "ctl.sock").string() + " ul.dump > " + out + " 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  struct sent_register {
    int64_t at;
    tree request;
  };
  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  layer::peer_registry registry;
  std::filesystem::path dir;
  std::unique_ptr<test_peers::kamailio_server> kamailio;
  Sip::Shared* shared = nullptr;
  std::unique_ptr<Sip::Shared::Listener> listener;
  Sip::RegistrationHandle handle;
  std::vector<sent_register> wires;
  int port = 0;
  std::string skip, failure;
};

std::string h(const tree& m, const char* name) { return header_line(m, name); }

}  // namespace

TEST_F(RegistrationKamailio, RegisterRefreshRestartAndNetworkChange) {
  if (!test_peers::tool_on_path("kamailio") || !test_peers::tool_on_path("kamcmd"))
    GTEST_SKIP() << "kamailio is not installed";
  if (!start()) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << failure;
  }
  start_account();
  reg().doRegisterWithServer();
  ASSERT_TRUE(wait_state(State::Registered)) << kamailio->output();
  // 401, then the REGISTER with credentials.
  ASSERT_EQ(wires.size(), 2u);
  EXPECT_EQ(h(wires[0].request, "Authorization"), "");
  EXPECT_NE(h(wires[1].request, "Authorization"), "");
  EXPECT_EQ(std::string(reg().doLastResponseCodeAndPhrase().view()), "200 OK");
  EXPECT_TRUE(shared->registered);
  const std::string rinstance(reg().doRegistrationState().Rinstance.view());
  const std::string call_id(reg().doRegistrationState().CallId.view());
  const std::string first_port = attr(wires[1].request["Headers"]["Contact-List"]["Contact"]["Uri"], "port");
  std::string dump = ul_dump();
  EXPECT_NE(dump.find("rinstance=" + rinstance), std::string::npos) << dump;
  EXPECT_EQ(occurrences(dump, "rinstance="), 1u) << dump;

  // Refresh at half the granted 300 s, less 5 to 20 s.
  const uint32_t granted = reg().doActualExpires();
  EXPECT_GT(granted, 290000u);
  EXPECT_LE(granted, 300000u);
  const int64_t registered_at = kivo::time::uptime_ms() - (300000 - granted);
  comm.loop->run_for(130000 - 1 - (kivo::time::uptime_ms() - registered_at));
  EXPECT_EQ(wires.size(), 2u);
  comm.loop->run_for(15001);
  ASSERT_GE(wires.size(), 3u);  // with retransmissions while no answer was read
  const int64_t refresh_after = wires[2].at - registered_at;
  EXPECT_GE(refresh_after, 130000);
  EXPECT_LE(refresh_after, 145000 + 100);
  EXPECT_EQ(reg().doState(), State::Registered);
  ASSERT_TRUE(wait_state(State::Registered));
  EXPECT_EQ(h(wires.back().request, "Call-ID"), "Call-ID: " + call_id);

  // A restart from the saved record on another local port: the old binding
  // goes first, then ours with the same Call-ID and the next CSeq.
  const Sip::RegistrationRecord saved = reg().doRegistrationState();
  const std::string next_cseq(saved.SeqNo.view());
  stop_account();
  wires.clear();
  start_account(&saved);
  reg().doRegisterWithServer();
  ASSERT_TRUE(wait_state(State::Registered, 3)) << kamailio->output();
  const tree& un = wires[0].request;
  EXPECT_EQ(h(un, "Expires"), "Expires: 0");
  EXPECT_EQ(attr(un["Headers"]["Contact-List"]["Contact"]["Uri"], "port"), first_port);
  EXPECT_EQ(h(un, "CSeq"), "CSeq: " + next_cseq + " REGISTER");
  const tree& ours = wires.back().request;
  EXPECT_EQ(h(ours, "Expires"), "Expires: 300");
  EXPECT_NE(attr(ours["Headers"]["Contact-List"]["Contact"]["Uri"], "port"), first_port);
  EXPECT_EQ(h(ours, "Call-ID"), "Call-ID: " + call_id);
  EXPECT_EQ(std::stoul(std::string(ours["Headers"]["CSeq"].data.view())), std::stoul(next_cseq) + wires.size() - 1);
  dump = ul_dump();
  EXPECT_EQ(occurrences(dump, "rinstance=" + rinstance), 1u) << dump;
  EXPECT_EQ(dump.find(":" + first_port + ";rinstance"), std::string::npos) << dump;

  // A network change registers afresh at once.
  const size_t before = wires.size();
  shared->networkParametersChanged();
  EXPECT_EQ(reg().doState(), State::NotRegistered);
  ASSERT_TRUE(comm.pump_timed([&] { return wires.size() > before && reg().doRealState() == State::Registered; },
                              10000))
      << kamailio->output();
  EXPECT_EQ(h(wires.back().request, "Expires"), "Expires: 300");
}

TEST_F(RegistrationKamailio, PublicGruuBecomesOurContact) {
  if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  if (!start()) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << failure;
  }
  start_account(nullptr, true);
  reg().doRegisterWithServer();
  ASSERT_TRUE(wait_state(State::Registered)) << kamailio->output();
  const tree& sent = wires.back().request;
  EXPECT_NE(header_line(sent, "Contact").find("reg-id="), std::string::npos) << header_line(sent, "Contact");
  // The registrar's pub-gruu (with its "gr" parameter) is our Contact now.
  const tree& contact = shared->getCurrentContact();
  EXPECT_EQ(attr(contact["Uri"], "host"), "example.com") << kivo::xml::tree::to_string(contact).view();
  EXPECT_TRUE(contact["Uri"]["Params"].attributes.find_index("gr") < contact["Uri"]["Params"].attributes.size())
      << kivo::xml::tree::to_string(contact).view();
  EXPECT_EQ(reg().doRegistrationState().RegisteredContacts.child_count(), 0);
}

// Many accounts of one process registering at once from one loop; the time
// until the last is registered goes to the test's output.
TEST_F(RegistrationKamailio, ManyAccountsFromOneLoop) {
  if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  constexpr int kAccounts = 1000;
  // A socket each, beside the test's own descriptors.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kAccounts) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kAccounts);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2 * kAccounts) GTEST_SKIP() << "too few file descriptors for " << kAccounts << " sockets";
  add_subscribers(kAccounts);
  if (!start()) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << failure;
  }
  struct one {
    Sip::Shared* shared = nullptr;
    Sip::RegistrationHandle handle;
  };
  std::vector<std::unique_ptr<one>> accounts;
  for (int i = 0; i < kAccounts; ++i) {
    auto a = std::make_unique<one>();
    kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
    // One user each: a registrar lists all bindings of an address in every
    // answer, so a thousand bindings of one user would not fit a datagram.
    s->UserName = "user" + std::to_string(i);
    s->Domain = "example.com";
    s->ProxyUserName = s->UserName;
    s->ProxyPassword = "secret";
    s->RouteSet.push_back(route("127.0.0.1", std::to_string(port).c_str(), "udp"));
    layer::abstract_transport::settings ts;
    auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
    a->shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport),
                                std::move(s), "Peer");
    a->shared->addReference();
    Sip::IRegistration::create(*a->shared, a->handle);
    accounts.push_back(std::move(a));
  }
  const auto started = std::chrono::steady_clock::now();
  for (auto& a : accounts) a->handle.registration->doRegisterWithServer();
  auto registered = [&] {
    int n = 0;
    for (auto& a : accounts) n += a->handle.registration->doRealState() == State::Registered;
    return n;
  };
  const bool all = pump_wall([&] { return registered() == kAccounts; }, 60000);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d accounts registered (digest, 2 REGISTERs each) in %lld ms\n", registered(), (long long)ms);
  EXPECT_TRUE(all) << registered() << " of " << kAccounts << kamailio->output();
  for (auto& a : accounts) {
    a->handle.reset();
    a->shared->releaseReference();
  }
  accounts.clear();
  comm.socket = nullptr;
}
