// Transfer between phone-engine accounts with real RTP sessions, registered
// with kamailio: a blind transfer sends our transferee to a sipp UAS, whose
// 200 comes back to the transferor in the transferee's NOTIFY; an attended
// transfer makes the transferee replace the transferor's call with the
// target, and the two then talk with each other.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "e2e_net_support.h"

namespace e2e_net {
namespace {

using S = Rtp::Session;

const char* const kSippSdp =
    "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio [media_port] RTP/AVP 0\n";

// sipp answers one INVITE that names its referrer, then waits for the BYE.
std::string sippUas() {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"transfer target\">\n"
         "  <recv request=\"INVITE\">\n    <action>\n"
         "      <ereg regexp=\"Referred-By: .sip:alice@example[.]com\" search_in=\"msg\" check_it=\"true\" assign_to=\"r\"/>\n"
         "    </action>\n  </recv>\n  <Reference variables=\"r\"/>\n"
         "  <send>\n    <![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n"
         "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:sipp@[local_ip]:[local_port]>\n"
         "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
         std::string(kSippSdp) +
         "    ]]>\n  </send>\n  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n"
         "  <send>\n    <![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
         "Content-Length: 0\n\n    ]]>\n  </send>\n</scenario>\n";
}

// The transferor's `start` sends the REFER; the transferee's engine is
// offered the transfer to `targetUser` and accepts it. The call it places,
// or none; `results` collects what the transferor's transfer reports.
kivo::auto_ptr<SipCall> acceptOfferedTransfer(Phones& p, SipCall& transferee, const std::string& targetUser,
                                              std::vector<bool>& results,
                                              const std::function<void(kivo::callback<void(bool)>)>& start) {
  int offered = 0;
  transferee.notifyTransferOffered(kivo::make_fun_message(KIVO_HERE, [&] { ++offered; }));
  start([&results](bool ok) { results.push_back(ok); });
  EXPECT_TRUE(p.pump([&] { return offered > 0 || !results.empty(); }));
  if (offered != 1) return {};
  auto offer = transferee.transferOffer();
  if (!offer) return {};
  EXPECT_EQ(std::string(offer->user.view()), targetUser);
  return transferee.acceptTransferOffer(0, S::Media::Audio);
}

class E2eTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests for "sipp" go to their Request-URI: sipp registers nowhere.
    const std::string why = k.start("  if ($rU == \"sipp\") { t_relay(); exit; }\n");
    if (!why.empty() && why[0] == '!') FAIL() << why;
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* user : {"alice", "bob", "carol"}) {
      Account& a = p.addAccount(user, k.port);
      ASSERT_TRUE(registered(p, a)) << user << "\n" << k.output();
    }
  }
  Account& account(int i) { return *p.accounts[size_t(i)]; }

  Folder dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  Registrar k{dir.path};
  Phones p;
};

// Alice talks with Bob and transfers him to sipp: Bob accepts the REFER, his
// INVITE reaches sipp with Alice as referrer, and sipp's 200 reaches Alice
// as the transfer's success.
TEST_F(E2eTransfer, BlindTransferToASippTarget) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  Account& alice = account(0);
  Account& bob = account(1);
  std::ofstream(dir.path / "uas.xml") << sippUas();
  int sippPort = 0;
  std::unique_ptr<test_peers::child_process> sipp;
  for (int attempt = 0; attempt < 3 && !sipp; ++attempt) {
    sippPort = test_peers::free_loopback_port();
    sipp = std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"sipp", "-sf", (dir.path / "uas.xml").string(), "-i", "127.0.0.1", "-p",
                                 std::to_string(sippPort), "-mp", std::to_string(test_peers::free_loopback_port()), "-m",
                                 "1", "-nostdin", "-timeout", "60", "-trace_msg", "-message_file",
                                 (dir.path / "sipp.log").string()},
        (dir.path / "sipp.out").string());
    if (!test_peers::wait_udp_bound_by(sipp->pid(), sippPort, 10000)) sipp.reset();
  }
  ASSERT_TRUE(sipp) << "sipp did not start";
  auto logs = [&] { return readFile(dir.path / "sipp.log") + readFile(dir.path / "sipp.out") + k.output(); };

  Established e = call(p, alice, bob, "sip:bob@example.com");
  ASSERT_TRUE(bothEstablished(e)) << k.output();
  ASSERT_TRUE(talk(p, *e.caller, *e.callee));

  std::vector<bool> results;
  const std::string target = "sip:sipp@127.0.0.1:" + std::to_string(sippPort);
  auto transferred = acceptOfferedTransfer(p, *e.callee, "sipp", results, [&](kivo::callback<void(bool)> done) {
    e.caller->transferTo(*alice.agent->parseAddress(kivo::string_ref(target.c_str())), std::move(done));
  });
  ASSERT_TRUE(transferred) << logs();
  ASSERT_TRUE(p.pump([&] {
    return !results.empty() && (transferred->state() == Basic::Established || Basic::isFinal(transferred->state()));
  })) << logs();
  EXPECT_EQ(transferred->state(), Basic::Established) << logs();
  EXPECT_EQ(results, std::vector<bool>{true}) << "the transferee's NOTIFY carried sipp's 200\n" << logs();

  // The transferor leaves; the transferee hangs up on sipp, whose
  // scenario then ends well.
  e.caller.reset();
  ASSERT_TRUE(p.pump([&] { return Basic::isFinal(e.callee->state()); })) << logs();
  transferred.reset();
  ASSERT_TRUE(p.pump([&] { return sipp->exited(); })) << logs();
  EXPECT_EQ(sipp->exit_code(), 0) << logs();
}

// Alice talks with Bob, calls Carol, then transfers Bob to Carol: Bob's
// INVITE replaces Alice's dialog with Carol, Alice's call with Carol ends,
// and Bob and Carol talk with each other.
TEST_F(E2eTransfer, AttendedTransferWithReplacesBetweenOurAccounts) {
  Account& alice = account(0);
  Account& bob = account(1);
  Account& carol = account(2);
  Established first = call(p, alice, bob, "sip:bob@example.com");
  ASSERT_TRUE(bothEstablished(first)) << k.output();
  Established second = call(p, alice, carol, "sip:carol@example.com");
  ASSERT_TRUE(bothEstablished(second)) << k.output();
  ASSERT_TRUE(talk(p, *second.caller, *second.callee));
  const kivo::string carolsFirstDialog = second.callee->callId();

  std::vector<bool> results;
  auto transferred = acceptOfferedTransfer(p, *first.callee, "carol", results, [&](kivo::callback<void(bool)> done) {
    first.caller->transferTo(*second.caller, std::move(done));
  });
  ASSERT_TRUE(transferred) << k.output();
  ASSERT_TRUE(p.pump([&] {
    return !results.empty() && Basic::isFinal(second.caller->state()) &&
           (transferred->state() == Basic::Established || Basic::isFinal(transferred->state()));
  })) << Basic::stateText(transferred->state()).view() << " " << Basic::stateText(second.caller->state()).view() << "\n"
      << k.output();
  EXPECT_EQ(results, std::vector<bool>{true});
  ASSERT_EQ(transferred->state(), Basic::Established);
  // Carol's call goes on, now on Bob's dialog.
  ASSERT_EQ(second.callee->state(), Basic::Established);
  EXPECT_FALSE(second.callee->callId() == carolsFirstDialog);
  EXPECT_TRUE(second.callee->callId() == transferred->callId());
  EXPECT_EQ(std::string(second.callee->remoteParty().user.view()), "bob");
  ASSERT_TRUE(p.pump([&] {
    Rtp::Session::StreamNetwork* n = Phones::rtp(*second.callee).audio.streamNetwork();
    return n && n->state() == Rtp::Private::Network::Started && Phones::rtp(*second.callee).state() == S::NotInTransaction;
  }));
  EXPECT_TRUE(talk(p, *transferred, *second.callee)) << "Bob and Carol hear each other";

  first.caller.reset();
  ASSERT_TRUE(p.pump([&] { return Basic::isFinal(first.callee->state()); })) << k.output();
  transferred.reset();
  ASSERT_TRUE(p.pump([&] { return Basic::isFinal(second.callee->state()); })) << k.output();
}

}  // namespace
}  // namespace e2e_net
