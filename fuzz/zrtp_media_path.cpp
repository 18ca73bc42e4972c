// fuzz-label: s13
// fuzz-sources: siplib/tests/s13/rtp_network_fuzz_support.cpp
// link: siplib
// Datagrams into the RTP socket of started stream networks whose ZRTP layer
// runs, as the socket thread hands them over: the first byte picks the
// network (ZRTP over plain RTP, or with RTCP multiplexed) and whether the
// engine starts passive (bit 1); the rest is a run of datagrams (two length
// bytes, then the bytes; one that starts as a ZRTP packet gets its magic
// and CRC fixed up). ZRTP packets reach the engine through the media path
// and never the RTP receiver, and forged input keys nothing.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Rtp_NetworkZrtpLayer.h"
#include "rtp_network_fuzz_support.h"
#include "zrtp_packet_fixup.h"

namespace {

bool isZrtpPacket(const uint8_t* d, size_t n) {
  return n >= 12 && (d[0] & 0xF0) == 0x10 && d[4] == 'Z' && d[5] == 'R' && d[6] == 'T' && d[7] == 'P';
}

s13fuzz::FuzzNetwork* make(bool rtcpMux) {
  Rtp::Private::NetworkSecurityLayers layers;
  layers.zrtp = Rtp::Private::NetworkZrtpLayer::factory();
  return new s13fuzz::FuzzNetwork(
      false, rtcpMux, [](Rtp::Settings& s) { s.Srtp.Outgoing.Zrtp.Mode = Rtp::Settings::SecurityMode::BestEffort; },
      layers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  static s13fuzz::FuzzNetwork* networks[2] = {make(false), make(true)};
  s13fuzz::FuzzNetwork& n = *networks[data[0] & 1];
  Rtp::Private::INetworkZrtpLayer* zrtp = n.network().shared().zrtp;
  if (!zrtp) std::abort();
  zrtp->reset();
  zrtp->start((data[0] & 2) != 0);
  n.drain();
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t length = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    std::vector<uint8_t> packet(data + at, data + at + take);
    at += take;
    // A datagram that starts as a ZRTP packet gets its magic and CRC fixed
    // up, so that the engine reads it; any other goes as it is.
    if (!packet.empty() && (packet[0] & 0xF0) == 0x10) fix_up_zrtp_packet(packet);
    const size_t before = n.delivered();
    n.receive(1, packet.data(), packet.size());
    n.drain();
    if (isZrtpPacket(packet.data(), packet.size()) && n.delivered() != before) std::abort();
  }
  {
    kivo::critical_section_lock m(n.media().lock);
    if (n.media().srtp) std::abort();
  }
  zrtp->reset();
  n.drain();
  return 0;
}
