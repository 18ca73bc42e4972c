// fuzz-label: s14
// link: siplib
// Arbitrary fmtp and ptime texts from a peer under an AMR-WB, Opus or iLBC
// rtpmap: vetting and reading them must give our own name or it with
// "/Unsupported", options within their ranges, and never crash.
#include <cstdint>
#include <cstdlib>

#include "Rtp_Codec_Basic.h"
#include "kivo_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 12) return 0;
  static const Rtp::Codec::Amrwb::Info amrwb;
  static const Rtp::Codec::Opus::Info opus;
  const char* names[] = {"AMR-WB/16000/1", "opus/48000/2", "iLBC/8000"};
  const uint8_t selector = data[0] % 3;
  // The rest: the fmtp text, then after a NUL the ptime text.
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t fmtpLength = 0;
  while (1 + fmtpLength < size && text[fmtpLength] != '\0') ++fmtpLength;
  const size_t ptimeStart = 1 + fmtpLength + 1;
  kivo::sdp::media_description media;
  media.line.media = "audio";
  media.line.protocol = "RTP/AVP";
  media.attributes.rtpmap.set(kivo::string("96"), kivo::string(names[selector]));
  media.attributes.fmtp.set(kivo::string("96"), kivo::string(kivo::string_ref(text, int32_t(fmtpLength))));
  if (ptimeStart < size)
    media.attributes.ptime = kivo::string_ref(reinterpret_cast<const char*>(data + ptimeStart), int32_t(size - ptimeStart));
  Rtp::CodecOptions options;
  if (selector == 0) {
    kivo::string name("AMR-WB/16000");
    amrwb.vetTheirFormat(name, media, "96");
    if (!(name == "AMR-WB/16000") && !(name == "AMR-WB/16000/Unsupported")) abort();
    amrwb.readTheirFmtp(options, media, "96");
  } else if (selector == 1) {
    options.Opus.Bandwidth = 48000;
    opus.readTheirFmtp(options, media, "96");
    const auto& o = options.Opus;
    if (o.Bandwidth != 8000 && o.Bandwidth != 16000 && o.Bandwidth != 48000) abort();
    if (o.SetBitRate && (o.BitRateInBitsPerSecond < 6000 || o.BitRateInBitsPerSecond > 510000)) abort();
  } else {
    const int32_t p = Rtp::Codec::ILBCA::readTheirFmtp(options, media, "96");
    if (p != 20 && p != 30) abort();
  }
  return 0;
}
