// How the codecs present themselves in SDP beyond the rtpmap line: the
// format parameters we offer, the peer's parameters folded into our codec
// options, the AMR-WB variants we refuse, and Opus's packet times.
#include <algorithm>

#include "Rtp_Codec_Basic.h"
#include "kivo_convert.h"
#include "kivo_mime_type.h"
#include "kivo_sdp.h"
#include "kivo_sdp_codecs.h"

namespace Rtp::Codec {

namespace {

// The peer's format for the payload when it is audio/<subtype>.
bool theirFormat(const kivo::sdp::media_description& media, kivo::string_ref payload, kivo::string_ref subtype,
                 kivo::mime::content_type& type) {
  const kivo::string text = kivo::sdp::mime_type_of(media, payload);
  return !text.empty() && type.parse(text) && kivo::sdp::is_audio_subtype(type, subtype);
}

bool hasValue(const kivo::mime::content_type& type, const char* name, const char* value) {
  const kivo::stable_string* v = type.parameters.find(name);
  return v && *v == kivo::string_ref(value);
}

void appendNumber(kivo::string& out, int32_t value) { out.append(kivo::convert::int_to_text(value).c_str()); }

void setFmtp(kivo::sdp::media_description& media, kivo::string_ref payload, const kivo::string& text) {
  media.attributes.fmtp.set(kivo::string(payload), text);
}

}  // namespace

// ---- AMR-WB ------------------------------------------------------------

Amrwb::CommonInfo::CommonInfo()
    : IAudioCodecInfo(u"AMR-WB (G.722.2)", u"AMR-WB", "AMR-WB/16000", "107", 47700, 16000) {}

void Amrwb::CommonInfo::writeOurFmtp(kivo::sdp::media_description& media, kivo::string_ref payload,
                                     const CodecOptions& options) const {
  kivo::string text("octet-align=");
  text.append(options.Amrwb.OctetAlign ? "1" : "0");
  text.append(";max-red=0");
  setFmtp(media, payload, text);
}

void Amrwb::CommonInfo::readTheirFmtp(CodecOptions& options, const kivo::sdp::media_description& media,
                                      kivo::string_ref payload) const {
  kivo::mime::content_type type;
  if (theirFormat(media, payload, "AMR-WB", type)) options.Amrwb.OctetAlign = hasValue(type, "octet-align", "1");
}

void Amrwb::CommonInfo::vetTheirFormat(kivo::string& encodingName, const kivo::sdp::media_description& media,
                                       kivo::string_ref payload) const {
  kivo::mime::content_type type;
  if (theirFormat(media, payload, "AMR-WB", type)) {
    const auto differs = [&](const char* name, const char* accepted) {
      const kivo::stable_string* v = type.parameters.find(name);
      return v && !(*v == kivo::string_ref(accepted));
    };
    // Mode sets, CRCs, robust sorting and interleaving are what our coders
    // do not do: such a format matches none of our codecs.
    if (differs("mode-set", "0,1,2,3,4,5,6,7,8") || differs("crc", "0") || differs("robust-sorting", "0") ||
        type.parameters.find("interleaving")) {
      encodingName.append("/Unsupported");
      return;
    }
  }
  encodingName = this->encodingName;
}

// ---- G.729A ------------------------------------------------------------

void G729a::Info::writeOurFmtp(kivo::sdp::media_description& media, kivo::string_ref payload,
                               const CodecOptions&) const {
  setFmtp(media, payload, kivo::string("annexb=no"));
}

// ---- Opus --------------------------------------------------------------

namespace {
constexpr int32_t LeastOpusBitRate = 6000, MostOpusBitRate = 510000;
bool opusBitRate(int32_t v) { return v >= LeastOpusBitRate && v <= MostOpusBitRate; }
}  // namespace

void Opus::Info::writeOurFmtp(kivo::sdp::media_description& media, kivo::string_ref payload,
                              const CodecOptions& options) const {
  const auto& o = options.Opus;
  kivo::string text("maxplaybackrate=");
  appendNumber(text, o.Bandwidth);
  if (o.SetBitRate && opusBitRate(o.BitRateInBitsPerSecond)) {
    text.append(";maxaveragebitrate=");
    appendNumber(text, o.BitRateInBitsPerSecond);
  }
  if (o.UseInbandFec) text.append(";useinbandfec=1");
  if (o.UseDtx) text.append(";usedtx=1");
  if (!o.UseVbr) text.append(";cbr=1");
  setFmtp(media, payload, text);
}

void Opus::Info::readTheirFmtp(CodecOptions& options, const kivo::sdp::media_description& media,
                               kivo::string_ref payload) const {
  kivo::mime::content_type type;
  if (!theirFormat(media, payload, "opus", type)) return;
  auto& o = options.Opus;
  int32_t rate = sampleRate;
  int32_t number = 0;
  if (const kivo::stable_string* v = type.parameters.find("maxplaybackrate")) {
    if (kivo::convert::parse_int32(number, *v)) rate = number <= 8000 ? 8000 : number <= 16000 ? 16000 : 48000;
  } else if (const kivo::stable_string* b = type.parameters.find("maxcodedaudiobandwidth")) {
    if (kivo::equals_ignore_case(*b, "nb")) rate = 8000;
    else if (kivo::equals_ignore_case(*b, "wb")) rate = 16000;
  }
  o.Bandwidth = std::min(o.Bandwidth, rate);
  if (const kivo::stable_string* v = type.parameters.find("maxaveragebitrate");
      v && kivo::convert::parse_int32(number, *v) && opusBitRate(number)) {
    o.SetBitRate = true;
    o.BitRateInBitsPerSecond = number;
  }
  o.UseInbandFec = o.UseInbandFec && hasValue(type, "useinbandfec", "1");
  o.UseDtx = o.UseDtx && hasValue(type, "usedtx", "1");
  if (const kivo::stable_string* v = type.parameters.find("cbr"); v && o.UseVbr) o.UseVbr = !(*v == kivo::string_ref("1"));
}

// ---- iLBC --------------------------------------------------------------

void ILBCA::writeOurFmtp(kivo::sdp::media_description& media, kivo::string_ref payload,
                         const CodecOptions& options) {
  setFmtp(media, payload, kivo::string(options.Audio.PacketTimeInMilliSeconds < 30 ? "mode=20" : "mode=30"));
}

int32_t ILBCA::readTheirFmtp(CodecOptions& options, const kivo::sdp::media_description& media,
                             kivo::string_ref payload) {
  int32_t& p = options.Audio.PacketTimeInMilliSeconds;
  if (p == 20) {
    int32_t mode = 30;
    kivo::mime::content_type type;
    const kivo::stable_string* v = theirFormat(media, payload, "iLBC", type) ? type.parameters.find("mode") : nullptr;
    int32_t ptime = 0;
    if (v && (*v == kivo::string_ref("20") || *v == kivo::string_ref("30"))) mode = *v == kivo::string_ref("20") ? 20 : 30;
    else if (kivo::convert::parse_int32(ptime, media.attributes.ptime) && ptime > 0) mode = ptime < 25 ? 20 : 30;
    if (mode == 20) return p;
  }
  p = 30;
  return p;
}

}  // namespace Rtp::Codec
