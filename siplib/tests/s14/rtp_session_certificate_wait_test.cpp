// A session made before the process's DTLS certificate exists: its offer or
// answer waits for the certificate, goes out with fingerprint and setup, and
// the media gets encrypted; a session destroyed while it waits is not
// called afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Rtp_MediaCertificate.h"
#include "kivo_msg_loop.h"
#include "kivo_time.h"
#include "platform/message_window.h"
#include "rtp_session_net_support.h"
#include "rtp_session_support.h"

namespace rtp_session_test {
namespace {

using S = Rtp::Session;
using Mode = Rtp::Settings::SecurityMode;
namespace cert = Rtp::MediaCertificate;

std::string text(const kivo::string& s) { return std::string(s.data(), size_t(s.size())); }

// Every active DTLS-SRTP line carries a fingerprint and one of `roles`;
// false when there is no such line. `why` names what is missing.
bool dtlsLinesComplete(const kivo::sdp::session_description& d, std::initializer_list<kivo::sdp::setup> roles,
                       std::string& why) {
  int32_t lines = 0;
  for (const auto& m : d.media) {
    if (text(m->line.protocol).rfind("UDP/TLS/RTP/SAVP", 0) != 0 || text(m->line.port) == "0") continue;
    ++lines;
    if (m->attributes.fingerprint.hash_function.empty() || m->attributes.fingerprint.value.empty())
      why += "no fingerprint; ";
    bool roleOk = false;
    for (kivo::sdp::setup r : roles) roleOk = roleOk || m->attributes.setup == r;
    if (!roleOk) why += "setup " + std::to_string(int(m->attributes.setup)) + "; ";
  }
  if (lines == 0) why += "no active DTLS-SRTP line; ";
  return why.empty();
}

bool encryptedByDtls(Party& p) {
  kivo::critical_section_lock lock(p.s().audioRecord.lock);
  return p.s().audioRecord.security.state == S::SecurityStatus::Encrypted &&
         p.s().audioRecord.security.keyExchange == Rtp::KeyExchange::Dtls;
}

TEST(SessionCertificateWait, DescriptionsWaitForTheCertificateAndMediaIsEncrypted) {
  struct Row {
    const char* name;
    int32_t mode;
    bool offererFresh;   // made before the certificate exists
    bool answererFresh;
  };
  const Row rows[] = {
      {"required, fresh offerer", Mode::Required, true, false},
      {"required, fresh answerer", Mode::Required, false, true},
      {"best effort, both fresh", Mode::BestEffort, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Party::Configure dtls = [&](Rtp::Settings& s) {
      s.Srtp.Outgoing.Dtls.Mode = row.mode;
      s.Srtp.Incoming.Dtls.Mode = row.mode;
    };
    NetEnvironment env;
    std::unique_ptr<Party> a, b;
    // Parties that are not fresh are made with the certificate ready; then
    // the process forgets it and the fresh ones are made.
    if (!row.offererFresh) a = std::make_unique<Party>(env, S::CallDirection::Outgoing, dtls);
    if (!row.answererFresh) b = std::make_unique<Party>(env, S::CallDirection::Incoming, dtls);
    cert::forgetAll();
    // The first fresh party starts making the certificate; a second one may
    // find it made already.
    if (!a) {
      a = std::make_unique<Party>(env, S::CallDirection::Outgoing, dtls, S::Media::Audio, false);
      ASSERT_FALSE(a->s().srtp().Dtls.Certificate) << "the certificate was there before the session";
    }
    if (!b) {
      b = std::make_unique<Party>(env, S::CallDirection::Incoming, dtls, S::Media::Audio, false);
      if (!row.offererFresh) ASSERT_FALSE(b->s().srtp().Dtls.Certificate) << "the certificate was there before";
    }

    a->s().prepareOurOffer();
    ASSERT_TRUE(pumpUntil([&] { return a->s().state() == S::OurOfferChanged || a->s().state() == S::Error; }, 120000));
    ASSERT_EQ(a->s().state(), S::OurOfferChanged);
    const auto offer = a->s().ourDescription();
    std::string why;
    EXPECT_TRUE(dtlsLinesComplete(*offer, {kivo::sdp::setup::actpass}, why)) << why << "\n" << sdpText(*offer);

    b->s().processTheirOfferAndConclude(*offer, true);
    ASSERT_TRUE(pumpUntil([&] { return b->s().state() == S::OurAnswerReady || b->s().state() == S::Error; }, 120000));
    ASSERT_EQ(b->s().state(), S::OurAnswerReady);
    const auto answer = b->s().takeOurAnswer();
    ASSERT_TRUE(answer);
    why.clear();
    EXPECT_TRUE(dtlsLinesComplete(*answer, {kivo::sdp::setup::active, kivo::sdp::setup::passive}, why))
        << why << "\n" << sdpText(*answer);

    a->s().processTheirAnswer(*offer, *answer, true, true);
    EXPECT_TRUE(pumpUntil([&] { return encryptedByDtls(*a) && encryptedByDtls(*b); }, 120000));
    EXPECT_TRUE(a->s().errors().empty());
    EXPECT_TRUE(b->s().errors().empty());
  }
}

// The certificate arrives after its session is gone: nothing reaches the
// destroyed session (ASan reports a use after free otherwise).
TEST(SessionCertificateWait, SessionDestroyedWhileWaiting) {
  NetEnvironment env;
  const Party::Configure dtls = [](Rtp::Settings& s) { s.Srtp.Outgoing.Dtls.Mode = Mode::Required; };
  cert::forgetAll();
  auto p = std::make_unique<Party>(env, S::CallDirection::Outgoing, dtls, S::Media::Audio, false);
  ASSERT_FALSE(p->s().srtp().Dtls.Certificate);
  const cert::KeyKind kind = cert::keyKindOf(p->s().srtp().Dtls);
  p->s().prepareOurOffer();
  ASSERT_EQ(p->s().state(), S::PreparingOurOffer);
  p.reset();
  // Told after the session's own notice, so that one has run by then.
  bool ready = false;
  if (!cert::current(kind, kivo::time::now_utc() / 1000000,
                     kivo::make_fun_message(KIVO_HERE, [&ready] { ready = true; })))
    ASSERT_TRUE(pumpUntil([&] { return ready; }, 120000));
  platform::pump_pending();
}

}  // namespace
}  // namespace rtp_session_test
