// fuzz-label: s13
// link: siplib
// Received datagrams through SRTP and SRTCP unprotect under every suite: the
// first byte picks the suite and whether the datagram is RTP or RTCP, the
// rest is the datagram. Nothing crashes, a result is one of the four, a
// packet that does not authenticate leaves no inbound state, and a
// decrypted one is no longer than what came in.
#include <cstdint>
#include <cstdlib>

#include "Rtp_NetworkSrtp.h"

namespace {

Rtp::Private::NetworkSrtp::Keys keysFor(uint32_t suite) {
  Rtp::Private::NetworkSrtp::Keys k;
  k.suite = suite;
  const int32_t key = suite == 3 || suite == 4 ? 24 : suite == 5 || suite == 6 || suite == 8 ? 32 : 16;
  const int32_t salt = suite >= 7 ? 12 : 14;
  k.localKey.resize(key, 0x11);
  k.remoteKey.resize(key, 0x22);
  k.localSalt.resize(salt, 0x33);
  k.remoteSalt.resize(salt, 0x44);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Rtp::Private::NetworkSrtp;
  if (size < 1 || size > 1 << 16) return 0;
  const uint32_t suite = 1 + data[0] % 8;
  const bool rtcp = (data[0] & 0x80) != 0;
  NetworkSrtp srtp(keysFor(suite), (data[0] & 0x40) != 0, "fuzz");
  const kivo::bytes_ref datagram(data + 1, int32_t(size - 1));
  NetworkSrtp::Result result = NetworkSrtp::Result(-1);
  if (rtcp) {
    if (datagram.count() < 8) return 0;
    kivo::array<uint8_t> packet(datagram);
    const uint32_t ssrc = uint32_t(datagram[4]) << 24 | uint32_t(datagram[5]) << 16 | uint32_t(datagram[6]) << 8 | datagram[7];
    srtp.unprotectRtcp(result, packet, ssrc);
    if (result == NetworkSrtp::Decrypted && packet.size() >= datagram.count()) std::abort();
  } else {
    if (datagram.count() < 12) return 0;
    kivo::array<uint8_t> payload(datagram.sub(12, datagram.count() - 12));
    const uint16_t seq = uint16_t(datagram[2] << 8 | datagram[3]);
    const uint32_t ssrc = uint32_t(datagram[8]) << 24 | uint32_t(datagram[9]) << 16 | uint32_t(datagram[10]) << 8 | datagram[11];
    srtp.unprotectRtp(result, payload, seq, ssrc, datagram);
    if (result == NetworkSrtp::Decrypted && payload.size() >= datagram.count() - 12) std::abort();
  }
  if (result < NetworkSrtp::Decrypted || result > NetworkSrtp::Replay) std::abort();
  if (result != NetworkSrtp::Decrypted && (srtp.inboundRtpSources() != 0 || srtp.inboundRtcpSources() != 0)) std::abort();
  return 0;
}
