// fuzz-label: s14
// fuzz-sources: siplib/tests/s14/rtp_session_support.cpp
// link: siplib
// The peer's SDES crypto attributes and remote-candidates text: the answer
// side takes at most one attribute, answers it with our own key material
// of the suite's length, and a remote-candidates text either reads whole or
// not at all.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rtp_session_support.h"

using namespace rtp_session_test;

namespace {

SessionFixture& fixture() {
  static SessionFixture* fx = new SessionFixture([](Rtp::Settings& s) {
    s.Srtp.Incoming.Sdes.Mode = Rtp::Settings::SecurityMode::BestEffort;
    for (auto& e : s.Srtp.Incoming.Sdes.CipherSuites) e.enabled = true;
  });
  return *fx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string text = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/SAVP 0\r\n" + input;
  kivo::sdp::session_description theirs;
  if (kivo::sdp::parse(theirs, kivo::string_ref(text.data(), int32_t(text.size()))) && theirs.media.size() > 0) {
    Rtp::Session& session = *fixture().session;
    session.audio.generateSdesKeys(session.srtp().Sdes.CipherSuites);
    kivo::sdp::media_description answer;
    kivo::auto_ptr<Rtp::Session::SdesCrypto> taken =
        Rtp::Session::negotiateSdesCrypto(answer, *theirs.media[0], session.audio);
    if (taken) {
      if (answer.attributes.cryptos.size() != 1) abort();
      const kivo::sdp::crypto& c = *answer.attributes.cryptos[0];
      if (c.keys.size() != 1 || c.keys[0].key_salt.size() != taken->masterKey.size() + taken->masterSalt.size()) abort();
      if (taken->theirMasterKey.size() != taken->masterKey.size() || taken->mki.size() > 8) abort();
      if (memcmp(c.keys[0].key_salt.data(), taken->masterKey.data(), size_t(taken->masterKey.size())) != 0) abort();
    } else if (answer.attributes.cryptos.size() != 0) {
      abort();
    }
  }
  Rtp::Session::RemoteCandidates record;
  if (!Rtp::Session::readRemoteCandidates(record, kivo::string_ref(input.data(), int32_t(input.size()))) &&
      !(record.rtp.is_unspecified() && record.rtcp.is_unspecified()))
    abort();
  return 0;
}
