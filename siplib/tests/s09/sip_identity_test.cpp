// The other party of a call by the account's header order, and the STIR
// verdict of an incoming call, believed only from the signalling peer.
#include "sip_context_support.h"

using namespace sip_context_test;

namespace {

class SipIdentities : public SipContextFixture {
 protected:
  Owned invite(const std::string& headers, const char* source_host = "192.0.2.20") {
    const std::string text =
        "INVITE sip:alice@example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKid\r\n"
        "To: <sip:alice@example.com>\r\n"
        "Call-ID: id-1\r\n"
        "CSeq: 1 INVITE\r\n" + headers + "Content-Length: 0\r\n\r\n";
    return sip_transaction_test::parse(text, "udp", source_host, "5060");
  }
  void order(std::initializer_list<int32_t> sources) {
    Sip::Settings::CallerIdList list;
    for (int32_t s : sources) list.push_back(s);
    shared->settings->Optional.RemoteContactForIncomingCall = list;
  }
};

}  // namespace

TEST_F(SipIdentities, TheRemotePartyComesFromTheFirstHeaderInTheOrder) {
  make();
  using S = Sip::Settings::CallerIdSource;
  order({S::PAssertedIdentity, S::From});
  const std::string from = "From: \"Bob\" <sip:bob@example.org>;tag=b\r\n";
  const std::string pai = "P-Asserted-Identity: <sip:+15550001@example.net>\r\n";
  Sip::Address a;
  shared->getRemoteContactForIncomingCall(a, *invite(from + pai));
  EXPECT_EQ(std::string(a.user.view()), "+15550001");
  shared->getRemoteContactForIncomingCall(a, *invite(from));
  EXPECT_EQ(std::string(a.user.view()), "bob");
  EXPECT_EQ(std::string(a.displayName.view()), "Bob");
  order({S::PPreferredIdentity});
  shared->getRemoteContactForIncomingCall(a, *invite(from + pai));
  EXPECT_EQ(std::string(a.user.view()), "bob");  // none present: unchanged
}

TEST_F(SipIdentities, TheVerdictCountsOnlyFromTheSignallingPeer) {
  make();
  using S = Sip::Settings::CallerIdSource;
  order({S::From});
  shared->currentChannelAddresses.remote = kivo::network::address::from_string("192.0.2.20");
  shared->currentChannelAddresses.remote.port = 5060;
  const std::string plain_from = "From: <sip:bob@example.org>;tag=b\r\n";
  const std::string verstat_from = "From: <sip:+15550001;verstat=TN-Validation-Passed-A@example.org>;tag=b\r\n";
  struct row {
    std::string headers;
    const char* source;
    int32_t status;
    int32_t attestation;
  };
  const row rows[] = {
      {plain_from + "P-Stir-Verstat: tn-validation-passed\r\n", "192.0.2.20", 2, 0},
      {plain_from + "P-Stir-Verstat: TN-Validation-Failed\r\nP-Attestation-Indicator: b\r\n", "192.0.2.20", 3, 2},
      {plain_from + "P-Stir-Verstat: TN-Validation-Passed-A\r\nP-Attestation-Indicator: AB\r\n", "192.0.2.20", 0, 0},
      {verstat_from, "192.0.2.20", 2, 1},
      {verstat_from + "P-Attestation-Indicator: C\r\n", "192.0.2.20", 2, 1},
      {plain_from + "P-Stir-Verstat: TN-Validation-Passed\r\n", "127.0.0.3", 0, 0},
      {verstat_from, "127.0.0.3", 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.headers + r.source);
    Owned q = invite(r.headers, r.source);
    ASSERT_TRUE(q);
    Sip::CallerVerification v;
    shared->getCallerVerification(v, *q);
    EXPECT_EQ(v.status, r.status);
    EXPECT_EQ(v.attestation, r.attestation);
  }
}
