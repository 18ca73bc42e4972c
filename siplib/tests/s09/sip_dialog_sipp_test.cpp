// A call from the account context to a sipp UAS over loopback UDP: 180,
// then 200; our ACK keeps the INVITE's branch on the wire and sipp takes
// it; the released dialog's BYE is answered.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "kivo_net_sip_layer_transaction.h"
#include "sip_channel_support.h"
#include "sip_context_support.h"
#include "test_peers.h"

using namespace sip_context_test;
namespace layer = kivo::network::sip::layer;

namespace {

const char kRingingUas[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="ringing uas">
  <recv request="INVITE"/>
  <send>
    <![CDATA[
SIP/2.0 180 Ringing
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:sipp@[local_ip]:[local_port]>
Content-Length: 0

    ]]>
  </send>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:sipp@[local_ip]:[local_port]>
Content-Length: 0

    ]]>
  </send>
  <recv request="ACK"/>
  <recv request="BYE"/>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>
</scenario>
)";

std::string read(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The branch of the first logged request of that method.
std::string logged_branch(const std::string& log, const std::string& method) {
  const std::regex pattern("\n" + method + " sip:[^\n]*\n(?:[^\n]+\n)*?Via:[^\n]*branch=([A-Za-z0-9.!%*_+`'~-]+)");
  std::smatch m;
  return std::regex_search(log, m, pattern) ? m[1].str() : "";
}

}  // namespace

TEST(SipDialogSipp, RingingThenOkAckKeepsTheInviteBranchAndTheByeIsAnswered) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  comm.loop->clock = &vt.time();
  layer::peer_registry registry;
  const auto dir = std::filesystem::temp_directory_path() / ("sip_dialog_sipp_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "uas.xml") << kRingingUas;
  const int port = test_peers::free_loopback_port();
  auto peer = std::make_unique<test_peers::child_process>(
      std::vector<std::string>{"sipp", "-sf", (dir / "uas.xml").string(), "-i", "127.0.0.1", "-p",
                               std::to_string(port), "-m", "1", "-nostdin", "-timeout", "20", "-trace_msg",
                               "-message_file", (dir / "messages.log").string()},
      (dir / "sipp.out").string());
  ASSERT_TRUE(test_peers::wait_udp_bound(port, 5000));
  kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
  s->UserName = "alice";
  s->Domain = "sipp.example";
  s->RouteSet.push_back(route("127.0.0.1", std::to_string(port).c_str(), "udp"));
  layer::abstract_transport::settings ts;
  auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
  auto* shared =
      new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s), "Peer");
  shared->addReference();
  {
    Owned q = shared->newRequest("INVITE");
    const std::string uri = "sip:sipp@127.0.0.1:" + std::to_string(port);
    q->attributes.set("uri", kivo::string_ref(uri.c_str()));
    tree& to = (*q)["Headers"]["To"]["Uri"];
    to.attributes.set("scheme", "sip");
    to.attributes.set("user", "sipp");
    to.attributes.set("host", "127.0.0.1");
    std::vector<std::string> codes;
    kivo::auto_ptr<Sip::Dialog> dialog;
    Owned invite, ok;
    auto handle = shared->createDialog(
        std::move(q), shared->newRequest("BYE"),
        [&](kivo::auto_ptr<Sip::Dialog> d, Owned request, Owned response) {
          codes.push_back(attr(*response, "code"));
          if (d) {
            dialog = std::move(d);
            invite = std::move(request);
            ok = std::move(response);
          }
        },
        [&](Sip::Shared::ErrorStack) { codes.push_back("error"); });
    ASSERT_TRUE(comm.pump_timed([&] { return bool(dialog) || (!codes.empty() && codes.back() == "error"); }, 15000))
        << read(dir / "messages.log");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(codes, (std::vector<std::string>{"180", "200"}));
    Owned ack = shared->createACK(*dialog, *invite, *ok);
    dialog->writeACK(Owned(new tree(*ok)), std::move(ack));
    dialog.reset();  // sends the prepared BYE
    ASSERT_TRUE(comm.pump_timed([&] { return peer->exited(); }, 20000)) << read(dir / "sipp.out") << read(dir / "messages.log");
  }
  const std::string log = read(dir / "messages.log");
  EXPECT_EQ(peer->exit_code(), 0) << read(dir / "sipp.out") << log;
  const std::string invite_branch = logged_branch(log, "INVITE");
  EXPECT_FALSE(invite_branch.empty()) << log;
  EXPECT_EQ(logged_branch(log, "ACK"), invite_branch) << log;
  EXPECT_NE(logged_branch(log, "BYE"), invite_branch) << log;
  shared->releaseReference();
  peer.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
