// fuzz-label: s14
// link: siplib
// The RTCP readers over arbitrary bytes: never read past the packet, and
// what a reader accepts is written back to the same fields.
#include <cstdint>
#include <cstdlib>

#include "Rtp_Rtcp.h"

using namespace Rtp::Rtcp;

namespace {

bool sameBlocks(const ReportBlocks& a, const ReportBlocks& b) {
  if (a.size() != b.size()) return false;
  for (int32_t i = 0; i < a.size(); ++i) {
    if (a[i].ssrc != b[i].ssrc || a[i].fractionLost != b[i].fractionLost || a[i].cumulativeLost != b[i].cumulativeLost ||
        a[i].extendedHighest != b[i].extendedHighest || a[i].jitter != b[i].jitter || a[i].lastSr != b[i].lastSr ||
        a[i].delaySinceLastSr != b[i].delaySinceLastSr)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const kivo::bytes_ref packet(data, int32_t(size));
  const bool rtcp = isRtcp(packet);
  if (rtcp && (size < 4 || (data[0] >> 6) != 2)) abort();

  SenderReport sr;
  if (readSenderReport(packet, sr)) {
    kivo::array<uint8_t> out;
    writeSenderReport(sr, out);
    SenderReport back;
    if (!readSenderReport(kivo::bytes_ref(out.data(), out.size()), back)) abort();
    if (back.ssrc != sr.ssrc || back.ntp != sr.ntp || back.rtpTimestamp != sr.rtpTimestamp ||
        back.packetCount != sr.packetCount || back.octetCount != sr.octetCount || !sameBlocks(sr.blocks, back.blocks))
      abort();
  }
  ReceiverReport rr;
  if (readReceiverReport(packet, rr)) {
    kivo::array<uint8_t> out;
    writeReceiverReport(rr, out);
    ReceiverReport back;
    if (!readReceiverReport(kivo::bytes_ref(out.data(), out.size()), back)) abort();
    if (back.ssrc != rr.ssrc || !sameBlocks(rr.blocks, back.blocks)) abort();
    if (out.size() % 4 != 0) abort();
  }
  PayloadSpecificFeedback fb;
  if (readPayloadSpecificFeedback(packet, fb)) {
    if (fb.fmt > 31) abort();
    kivo::array<uint8_t> out;
    writePayloadSpecificFeedback(fb, out);
    PayloadSpecificFeedback back;
    if (!readPayloadSpecificFeedback(kivo::bytes_ref(out.data(), out.size()), back)) abort();
    if (back.fmt != fb.fmt || back.senderSsrc != fb.senderSsrc || back.mediaSsrc != fb.mediaSsrc) abort();
  }
  ReportBlock b;
  if (readReportBlock(packet, b) != (size == 24)) abort();
  if (size == 24 && (b.cumulativeLost < -0x800000 || b.cumulativeLost > 0x7FFFFF)) abort();
  return 0;
}
