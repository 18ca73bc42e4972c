// fuzz-label: s13
// fuzz-sources: siplib/tests/s13/rtp_network_fuzz_support.cpp
// link: siplib
// Compound RTCP datagrams into a started stream network's RTCP socket, read
// on the loop: the first byte picks plain RTCP or SRTCP, the rest is the
// datagram. Nothing crashes; under SRTCP forged input changes nothing.
#include <cstdint>
#include <cstdlib>

#include "rtp_network_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  static s13fuzz::FuzzNetwork* networks[2] = {new s13fuzz::FuzzNetwork(false, false),
                                              new s13fuzz::FuzzNetwork(true, false)};
  s13fuzz::FuzzNetwork& n = *networks[data[0] % 2];
  n.receive(2, data + 1, size - 1);
  n.drain();
  kivo::critical_section_lock m(n.media().lock);
  const Rtp::Session::MediaRecord& r = n.media();
  if (r.fractionLostPercent > 100 || r.roundTripTimes.count > 12) std::abort();
  if (r.srtp && (r.lastSenderReport.valid || r.reportsReceived != 0 || r.peerWantsKeyFrame || r.srtp->inboundRtcpSources() != 0))
    std::abort();
  return 0;
}
