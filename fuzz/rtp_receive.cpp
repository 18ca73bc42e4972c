// fuzz-label: s13
// fuzz-sources: siplib/tests/s13/rtp_network_fuzz_support.cpp
// link: siplib
// Datagrams into a started stream network's RTP socket, as the socket thread
// hands them over: the first byte picks the network (without SRTP, with
// SRTP, with RTCP multiplexed on the RTP port), the rest is the datagram.
// Nothing crashes, what the receiver delivers has sane lengths and counts,
// and a network with SRTP delivers nothing that did not authenticate.
#include <cstdint>
#include <cstdlib>

#include "rtp_network_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  static s13fuzz::FuzzNetwork* networks[3] = {new s13fuzz::FuzzNetwork(false, false),
                                              new s13fuzz::FuzzNetwork(true, false),
                                              new s13fuzz::FuzzNetwork(false, true)};
  s13fuzz::FuzzNetwork& n = *networks[data[0] % 3];
  const size_t before = n.delivered();
  int32_t sources = 0;
  {
    kivo::critical_section_lock m(n.media().lock);
    if (n.media().srtp) sources = n.media().srtp->inboundRtpSources();
  }
  n.receive(1, data + 1, size - 1);
  n.drain();
  kivo::critical_section_lock m(n.media().lock);
  // Forged input never authenticates: no delivery, no new SRTP source.
  if (n.media().srtp && (n.delivered() != before || n.media().srtp->inboundRtpSources() != sources)) std::abort();
  return 0;
}
