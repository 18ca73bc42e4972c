#include "srtp_support.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <stdexcept>


namespace Rtp::Private {

namespace {
template <class Entry>
Entry* entryOf(kivo::array<Entry>& table, uint32_t ssrc, bool add) {
  for (Entry& e : table)
    if (e.ssrc == ssrc) return &e;
  if (!add) return nullptr;
  int32_t pos = 0;
  while (pos < table.size() && table[pos].ssrc < ssrc) ++pos;
  Entry fresh;
  fresh.ssrc = ssrc;
  return &table.insert(pos, fresh);
}
}  // namespace

bool NetworkSrtpTestAccess::inbound(const NetworkSrtp& s, uint32_t ssrc, RtpState& out) {
  auto* e = entryOf(const_cast<NetworkSrtp&>(s).inboundRtp_, ssrc, false);
  if (!e) return false;
  out = {e->roc, e->highest, e->initialised};
  return true;
}

void NetworkSrtpTestAccess::setInbound(NetworkSrtp& s, uint32_t ssrc, const RtpState& state) {
  auto* e = entryOf(s.inboundRtp_, ssrc, true);
  e->roc = state.roc;
  e->highest = state.highest;
  e->initialised = state.initialised;
}

void NetworkSrtpTestAccess::setOutbound(NetworkSrtp& s, uint32_t ssrc, const RtpState& state) {
  auto* e = entryOf(s.outboundRtp_, ssrc, true);
  e->roc = state.roc;
  e->highest = state.highest;
  e->initialised = state.initialised;
}

const NetworkSrtp::ReplayWindow* NetworkSrtpTestAccess::inboundWindow(const NetworkSrtp& s, uint32_t ssrc) {
  auto* e = entryOf(const_cast<NetworkSrtp&>(s).inboundRtp_, ssrc, false);
  return e ? &e->window : nullptr;
}

void NetworkSrtpTestAccess::setNextSrtcpIndex(NetworkSrtp& s, uint32_t ssrc, int64_t index) {
  entryOf(s.outboundRtcp_, ssrc, true)->nextIndex = index;
}

}  // namespace Rtp::Private

namespace SrtpTest {

int32_t masterKeyLength(uint32_t suite) {
  static const int32_t lengths[] = {0, 16, 16, 24, 24, 32, 32, 16, 32};
  return suite <= 8 ? lengths[suite] : 0;
}
bool isAead(uint32_t suite) { return suite == 7 || suite == 8; }
int32_t masterSaltLength(uint32_t suite) { return isAead(suite) ? 12 : 14; }
int32_t srtpTagLength(uint32_t suite) { return isAead(suite) ? 16 : suite % 2 ? 10 : 4; }

NetworkSrtp::Keys makeKeys(uint32_t suite, uint8_t seed) {
  NetworkSrtp::Keys k;
  k.suite = suite;
  auto fill = [](kivo::array<uint8_t>& a, int32_t n, uint8_t start) {
    a.resize(n);
    for (int32_t i = 0; i < n; ++i) a.mut()[i] = uint8_t(start + 7 * i);
  };
  fill(k.localKey, masterKeyLength(suite), seed);
  fill(k.localSalt, masterSaltLength(suite), uint8_t(seed + 0x40));
  fill(k.remoteKey, masterKeyLength(suite), uint8_t(seed + 0x80));
  fill(k.remoteSalt, masterSaltLength(suite), uint8_t(seed + 0xC0));
  return k;
}

NetworkSrtp::Keys mirrored(const NetworkSrtp::Keys& k) {
  NetworkSrtp::Keys m = k;
  m.localKey = k.remoteKey;
  m.localSalt = k.remoteSalt;
  m.remoteKey = k.localKey;
  m.remoteSalt = k.localSalt;
  return m;
}

Bytes rtpPacket(uint16_t seq, uint32_t ssrc, int32_t payloadLength, uint8_t fill) {
  Bytes p(size_t(12 + payloadLength), fill);
  p[0] = 0x80;
  p[1] = 0x00;
  putBe32(p.data() + 4, 0x01020304u + seq * 160u);
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  putBe32(p.data() + 8, ssrc);
  for (int32_t i = 0; i < payloadLength; ++i) p[size_t(12 + i)] = uint8_t(fill + i);
  return p;
}

Bytes rtcpPacket(uint32_t ssrc, int32_t length) {
  Bytes p(size_t(length), 0);
  p[0] = 0x80;
  p[1] = 200;
  putBe32(p.data() + 4, ssrc);
  for (int32_t i = 8; i < length; ++i) p[size_t(i)] = uint8_t(i * 3);
  const int32_t words = length / 4 - 1;
  p[2] = uint8_t(words >> 8);
  p[3] = uint8_t(words);
  return p;
}

kivo::array<uint8_t> toArray(const Bytes& b) {
  kivo::array<uint8_t> a;
  a.append(kivo::bytes_ref(b.data(), int32_t(b.size())));
  return a;
}

Bytes toBytes(const kivo::array<uint8_t>& a) { return Bytes(a.begin(), a.end()); }

NetworkSrtp::Result unprotect(NetworkSrtp& s, const Bytes& packet, Bytes* plain) {
  const uint16_t seq = uint16_t(packet[2] << 8 | packet[3]);
  const uint32_t ssrc = be32(packet.data() + 8);
  kivo::array<uint8_t> payload;
  payload.append(kivo::bytes_ref(packet.data() + 12, int32_t(packet.size()) - 12));
  NetworkSrtp::Result r = NetworkSrtp::Result(-1);
  s.unprotectRtp(r, payload, seq, ssrc, kivo::bytes_ref(packet.data(), int32_t(packet.size())));
  if (plain && r == NetworkSrtp::Decrypted) {
    plain->assign(packet.begin(), packet.begin() + 12);
    plain->insert(plain->end(), payload.begin(), payload.end());
  }
  return r;
}

Bytes protect(NetworkSrtp& s, const Bytes& packet) {
  kivo::array<uint8_t> a = toArray(packet);
  s.protectRtp(a, uint16_t(packet[2] << 8 | packet[3]), be32(packet.data() + 8),
               int32_t(packet.size()) - 12);
  return toBytes(a);
}

Bytes protectRtcp(NetworkSrtp& s, const Bytes& packet) {
  kivo::array<uint8_t> a = toArray(packet);
  s.protectRtcp(a, be32(packet.data() + 4));
  return toBytes(a);
}

NetworkSrtp::Result unprotectRtcp(NetworkSrtp& s, const Bytes& packet, Bytes* plain) {
  kivo::array<uint8_t> a = toArray(packet);
  NetworkSrtp::Result r = NetworkSrtp::Result(-1);
  s.unprotectRtcp(r, a, be32(packet.data() + 4));
  if (plain && r == NetworkSrtp::Decrypted) *plain = toBytes(a);
  return r;
}

namespace {

// The "_32" suites send 80-bit SRTCP tags unless rtcpShortTag asks for the
// 32-bit ones (which then also go with the "_80" suites' ciphers).
void setPolicy(srtp_crypto_policy_t* p, uint32_t suite, bool rtcp, bool rtcpShortTag) {
  const bool isShort = rtcp ? rtcpShortTag : suite % 2 == 0;
  switch (suite) {
    case 1:
    case 2:
      return isShort ? srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(p) : srtp_crypto_policy_set_rtp_default(p);
    case 3:
    case 4:
      return isShort ? srtp_crypto_policy_set_aes_cm_192_hmac_sha1_32(p)
                     : srtp_crypto_policy_set_aes_cm_192_hmac_sha1_80(p);
    case 5:
    case 6:
      return isShort ? srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(p)
                     : srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(p);
    case 7: return srtp_crypto_policy_set_aes_gcm_128_16_auth(p);
    case 8: return srtp_crypto_policy_set_aes_gcm_256_16_auth(p);
    default: throw std::invalid_argument("suite");
  }
}

}  // namespace

Reference::Reference(uint32_t suite, const kivo::array<uint8_t>& key, const kivo::array<uint8_t>& salt, Direction d,
                     bool rtcpShortTag) {
  static const bool initialised = srtp_init() == srtp_err_status_ok;
  if (!initialised) throw std::runtime_error("srtp_init");
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  setPolicy(&policy.rtp, suite, false, rtcpShortTag);
  setPolicy(&policy.rtcp, suite, true, rtcpShortTag);
  policy.ssrc.type = d == Sending ? ssrc_any_outbound : ssrc_any_inbound;
  Bytes material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  policy.key = material.data();
  policy.window_size = 128;
  policy.allow_repeat_tx = 0;
  srtp_t s = nullptr;
  if (srtp_create(&s, &policy) != srtp_err_status_ok) throw std::runtime_error("srtp_create");
  session_ = s;
}

Reference::~Reference() { srtp_dealloc(static_cast<srtp_t>(session_)); }

bool Reference::protect(Bytes& packet) {
  int len = int(packet.size());
  packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
  const bool ok = srtp_protect(static_cast<srtp_t>(session_), packet.data(), &len) == srtp_err_status_ok;
  packet.resize(size_t(ok ? len : 0));
  return ok;
}

bool Reference::unprotect(Bytes& packet) {
  int len = int(packet.size());
  const bool ok = srtp_unprotect(static_cast<srtp_t>(session_), packet.data(), &len) == srtp_err_status_ok;
  if (ok) packet.resize(size_t(len));
  return ok;
}

bool Reference::protectRtcp(Bytes& packet) {
  int len = int(packet.size());
  packet.resize(packet.size() + (SRTP_MAX_TRAILER_LEN + 4));
  const bool ok = srtp_protect_rtcp(static_cast<srtp_t>(session_), packet.data(), &len) == srtp_err_status_ok;
  packet.resize(size_t(ok ? len : 0));
  return ok;
}

bool Reference::unprotectRtcp(Bytes& packet) {
  int len = int(packet.size());
  const bool ok = srtp_unprotect_rtcp(static_cast<srtp_t>(session_), packet.data(), &len) == srtp_err_status_ok;
  if (ok) packet.resize(size_t(len));
  return ok;
}

}  // namespace SrtpTest
