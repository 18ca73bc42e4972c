#include "Rtp_Codec_Basic.h"

#include <gsm/gsm.h>
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
#include <spandsp/private/g722.h>

#include <algorithm>
#include <array>
#include <vector>
#include <cmath>
#include <cstring>
#include <new>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "RtpPacketLossConcealer.h"
#include "kivo_convert.h"
#include "kivo_dsp_g722.h"
#include "kivo_incident.h"

namespace Rtp::Bridge {

ICommonCodecInfo::ICommonCodecInfo(const char16_t* display, const char16_t* displayShort, const char* encoding,
                                   const char* payload, int32_t bits)
    : displayName(display), displayNameShort(displayShort), encodingName(encoding), payloadNumber(payload),
      bitsPerSecond(bits) {
  const int32_t slash = encodingName.find('/');
  int32_t rate = 0;
  if (slash >= 0 && kivo::convert::parse_int32(rate, encodingName.substr(slash + 1))) clockRate = rate;
}

void ICommonCodecInfo::writeOurFmtp(kivo::sdp::media_description&, kivo::string_ref, const CodecOptions&) const {}
void ICommonCodecInfo::readTheirFmtp(CodecOptions&, const kivo::sdp::media_description&, kivo::string_ref) const {}
void ICommonCodecInfo::vetTheirFormat(kivo::string&, const kivo::sdp::media_description&, kivo::string_ref) const {}
kivo::string ICommonCodecInfo::encoderKey(const CodecOptions&) const { return kivo::string(); }

kivo::string IAudioCodecInfo::encoderKey(const CodecOptions& options) const {
  kivo::string key(kivo::convert::int_to_text(options.Audio.PacketTimeInMilliSeconds).ref());
  key.append('/');
  key.append(options.Audio.EnforceOurPacketTime ? '1' : '0');
  return key;
}

}  // namespace Rtp::Bridge

namespace Rtp::Codec {

using Rtp::Bridge::IAudioDecoder;
using Rtp::Bridge::IAudioEncoder;

int32_t boundedPacketTime(const CodecOptions& options) {
  const int32_t p = options.Audio.PacketTimeInMilliSeconds;
  if (p <= MaximumPacketTimeInMilliSeconds) return std::max(p, 0);
  if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry)
    r.append_message("Packet time above 200 ms taken as 200 ms").add_field("Packet Time", p);
  return MaximumPacketTimeInMilliSeconds;
}

namespace {

template <class T, class... A>
kivo::auto_ptr<T> own(A&&... args) {
  return kivo::auto_ptr<T>(new T(std::forward<A>(args)...));
}

// ---- G.711 -------------------------------------------------------------

// A-law: 7-bit segment and step code of a magnitude in 12-bit units.
constexpr uint8_t alawCode(int32_t m) {
  if (m > 4095) m = 4095;
  if (m < 32) return uint8_t(m >> 1);
  int32_t segment = 1;
  while ((32 << segment) <= m) ++segment;
  return uint8_t((segment << 4) | ((m >> segment) & 0x0F));
}

// The decoded magnitude of a 7-bit A-law code, in 16-bit units.
constexpr int16_t alawMagnitude(int32_t code) {
  const int32_t segment = code >> 4, step = code & 0x0F;
  const int32_t m = segment == 0 ? (step << 1) + 1 : ((step << 1) + 33) << (segment - 1);
  return int16_t(m << 3);
}

// μ-law code of a 16-bit sample as the standard's reference coder forms it:
// 14-bit magnitude plus the bias of 33, segment and step inverted.
constexpr uint8_t ulawCode(int32_t sample) {
  int32_t magnitude = (sample < 0 ? (~sample) >> 2 : sample >> 2) + 33;
  if (magnitude > 0x1FFF) magnitude = 0x1FFF;
  int32_t segment = 1;
  for (int32_t i = magnitude >> 6; i != 0; i >>= 1) ++segment;
  const int32_t high = 8 - segment, low = 0x0F - ((magnitude >> segment) & 0x0F);
  int32_t code = (high << 4) | low;
  if (sample >= 0) code |= 0x80;
  return uint8_t(code);
}

// The standard's decoder output for a μ-law code: ±32124 at full scale.
constexpr int16_t ulawSample(uint8_t code) {
  const int32_t u = ~code & 0xFF;
  const int32_t t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
  return int16_t((u & 0x80) ? 0x84 - t : t - 0x84);
}

// The A-law tables fold in the sign and the XOR with 0x55: the encoder's
// entry for q = sample / 8 (toward zero) sits at q + 4096, the decoder's
// entry is the sample of the byte as sent.
struct G711Tables {
  uint8_t alawEncode[8193];
  int16_t alawDecode[256];
  uint8_t ulawEncode[8192];
  int16_t ulawDecode[256];
  G711Tables() {
    for (int32_t q = -4096; q <= 4096; ++q)
      alawEncode[q + 4096] = uint8_t((q < 0 ? alawCode(-q) : (alawCode(q) | 0x80)) ^ 0x55);
    for (int32_t b = 0; b < 256; ++b) {
      const int32_t c = b ^ 0x55;
      const int16_t m = alawMagnitude(c & 0x7F);
      alawDecode[b] = (c & 0x80) ? m : int16_t(-m);
    }
    for (int32_t u = 0; u < 8192; ++u) ulawEncode[u] = ulawCode(int16_t(uint16_t(u << 3)));
    for (int32_t c = 0; c < 256; ++c) ulawDecode[c] = ulawSample(uint8_t(c));
  }
};

const G711Tables& g711() {
  static const G711Tables tables;
  return tables;
}

}  // namespace

uint8_t PCMA::encodeSample(int16_t sample) noexcept { return g711().alawEncode[sample / 8 + 4096]; }
int16_t PCMA::decodeSample(uint8_t code) noexcept { return g711().alawDecode[code]; }

uint8_t PCMU::encodeSample(int16_t sample) noexcept { return g711().ulawEncode[uint16_t(sample) >> 3]; }
int16_t PCMU::decodeSample(uint8_t code) noexcept { return g711().ulawDecode[code]; }

namespace {

// G.711 of either law: the tables are the whole codec, losses go to the
// shared concealer.
template <uint8_t (*Encode)(int16_t) noexcept>
class G711Encoder final : public IAudioEncoder {
 public:
  explicit G711Encoder(int32_t samples) {
    samplesPerPacket = samples;
    maxPayloadSize = samples;
  }
  kivo::auto_ptr<IAudioEncoder> clone() override { return own<G711Encoder>(samplesPerPacket); }
  int encode(uint8_t* payload, const short* pcm) override {
    for (int32_t i = 0; i < samplesPerPacket; ++i) payload[i] = Encode(pcm[i]);
    return samplesPerPacket;
  }
};

template <int16_t (*Decode)(uint8_t) noexcept>
class G711Decoder final : public IAudioDecoder {
 public:
  int samplesInPayload(const uint8_t*, int32_t length) override { return std::max(length, 0); }
  bool conceal(short* pcm, int32_t count) override { return plc_.conceal(pcm, count); }
  void decode(short* pcm, const uint8_t* payload, int32_t length) override {
    for (int32_t i = 0; i < length; ++i) pcm[i] = Decode(payload[i]);
    plc_.addToHistory(pcm, length);
  }

 private:
  PacketLossConcealer plc_{8000};
};

int32_t g711Samples(const CodecOptions& options) { return 8 * boundedPacketTime(options); }

// ---- GSM 06.10 ---------------------------------------------------------

class GsmEncoder final : public IAudioEncoder {
 public:
  explicit GsmEncoder(int32_t frames) : frames_(frames), state_(gsm_create()) {
    if (!state_) throw std::bad_alloc();
    samplesPerPacket = 160 * frames;
    maxPayloadSize = 33 * frames;
  }
  ~GsmEncoder() override { gsm_destroy(state_); }
  kivo::auto_ptr<IAudioEncoder> clone() override { return own<GsmEncoder>(frames_); }
  int encode(uint8_t* payload, const short* pcm) override {
    gsm_signal block[160];
    for (int32_t f = 0; f < frames_; ++f) {
      std::memcpy(block, pcm + 160 * f, sizeof block);  // the library takes a non-const block
      gsm_encode(state_, block, payload + 33 * f);
    }
    return 33 * frames_;
  }

 private:
  int32_t frames_;
  gsm state_;
};

class GsmDecoder final : public IAudioDecoder {
 public:
  GsmDecoder() : state_(gsm_create()) {
    if (!state_) throw std::bad_alloc();
  }
  ~GsmDecoder() override { gsm_destroy(state_); }
  int samplesInPayload(const uint8_t*, int32_t length) override { return 160 * (std::max(length, 0) / 33); }
  bool conceal(short* pcm, int32_t count) override {
    bool all = true;
    for (int32_t at = 0; at + 160 <= count; at += 160) all = plc_.conceal(pcm + at, 160) && all;
    return all;
  }
  void decode(short* pcm, const uint8_t* payload, int32_t length) override {
    for (int32_t f = 0; f < length / 33; ++f) {
      gsm_byte frame[33];
      std::memcpy(frame, payload + 33 * f, 33);
      gsm_decode(state_, frame, pcm + 160 * f);
      plc_.addToHistory(pcm + 160 * f, 160);
    }
  }

 private:
  gsm state_;
  PacketLossConcealer plc_{8000};
};

// Whole 20 ms frames nearest the packet time, ties to the smaller, at least one.
int32_t gsmFrames(int32_t p) { return std::max((p + 9) / 20, 1); }

// ---- G.729 Annex A -----------------------------------------------------

class G729Encoder final : public IAudioEncoder {
 public:
  explicit G729Encoder(int32_t frames) : frames_(frames), state_(initBcg729EncoderChannel(0)) {
    if (!state_) throw std::bad_alloc();
    samplesPerPacket = 80 * frames;
    maxPayloadSize = 10 * frames;
  }
  ~G729Encoder() override { closeBcg729EncoderChannel(state_); }
  kivo::auto_ptr<IAudioEncoder> clone() override { return own<G729Encoder>(frames_); }
  int encode(uint8_t* payload, const short* pcm) override {
    for (int32_t f = 0; f < frames_; ++f) {
      uint8_t length = 0;
      bcg729Encoder(state_, pcm + 80 * f, payload + 10 * f, &length);
    }
    return 10 * frames_;
  }

 private:
  int32_t frames_;
  bcg729EncoderChannelContextStruct* state_;
};

class G729Decoder final : public IAudioDecoder {
 public:
  G729Decoder() : state_(initBcg729DecoderChannel()) {
    if (!state_) throw std::bad_alloc();
  }
  ~G729Decoder() override { closeBcg729DecoderChannel(state_); }
  int samplesInPayload(const uint8_t*, int32_t length) override { return 80 * (std::max(length, 0) / 10); }
  bool conceal(short* pcm, int32_t count) override {
    for (int32_t at = 0; at + 80 <= count; at += 80) bcg729Decoder(state_, nullptr, 0, 1, 0, 0, pcm + at);
    return true;
  }
  void decode(short* pcm, const uint8_t* payload, int32_t length) override {
    for (int32_t f = 0; f < length / 10; ++f) bcg729Decoder(state_, payload + 10 * f, 10, 0, 0, 0, pcm + 80 * f);
  }

 private:
  bcg729DecoderChannelContextStruct* state_;
};

// ---- G.722 -------------------------------------------------------------

// 2 to the power of the shift, which is kept where both directions stay in
// 32-bit arithmetic.
int32_t g722Shift(const CodecOptions& options) { return std::clamp(options.G722.ShiftValue, 0, 16); }
bool g722Ours(int32_t implementation) {
  return implementation != Settings::G722Implementation::Reference &&
         implementation != Settings::G722Implementation::Original;
}

class G722Encoder final : public IAudioEncoder {
 public:
  G722Encoder(int32_t packetTime, int32_t implementation, int32_t shift)
      : ours_(g722Ours(implementation)), shift_(shift), pcm_(size_t(16 * packetTime)) {
    samplesPerPacket = 16 * packetTime;
    maxPayloadSize = 8 * packetTime;
    if (ours_) kivo::dsp::g722::reset_encoder(own_);
    else g722_encode_init(&library_, 64000, 0);
  }
  // The clone continues from a copy of this coder's state.
  G722Encoder(const G722Encoder& o) : IAudioEncoder(), ours_(o.ours_), shift_(o.shift_), pcm_(o.pcm_.size()) {
    samplesPerPacket = o.samplesPerPacket;
    maxPayloadSize = o.maxPayloadSize;
    own_ = o.own_;
    std::memcpy(&library_, &o.library_, sizeof library_);
  }
  kivo::auto_ptr<IAudioEncoder> clone() override { return own<G722Encoder>(*this); }
  int encode(uint8_t* payload, const short* pcm) override {
    const short* in = pcm;
    if (shift_ != 0) {
      const int32_t divisor = 1 << shift_;
      for (int32_t i = 0; i < samplesPerPacket; ++i) pcm_[size_t(i)] = short(pcm[i] / divisor);
      in = pcm_.data();
    }
    if (ours_) kivo::dsp::g722::encode(own_, in, size_t(samplesPerPacket), payload);
    else g722_encode(&library_, payload, in, samplesPerPacket);
    return maxPayloadSize;
  }

 private:
  bool ours_;
  int32_t shift_;
  std::vector<short> pcm_;
  kivo::dsp::g722::state own_;
  g722_encode_state_t library_{};
};

class G722Decoder final : public IAudioDecoder {
 public:
  G722Decoder(int32_t implementation, int32_t shift) : ours_(g722Ours(implementation)), gain_(1 << shift) {
    if (ours_) kivo::dsp::g722::reset_decoder(own_);
    else g722_decode_init(&library_, 64000, 0);
  }
  int samplesInPayload(const uint8_t*, int32_t length) override { return 2 * std::max(length, 0); }
  bool conceal(short* pcm, int32_t count) override {
    if (!plc_.conceal(pcm, count)) return false;
    filter_.filter(pcm, count);
    return true;
  }
  void decode(short* pcm, const uint8_t* payload, int32_t length) override {
    if (length <= 0) return;
    const int32_t n = 2 * length;
    if (ours_) kivo::dsp::g722::decode(own_, payload, size_t(length), pcm, 1);
    else g722_decode(&library_, pcm, payload, length);
    // Scale back what the encoder divided, giving up the gain for good
    // where it would clip.
    for (int32_t i = n - 1; i >= 0 && gain_ > 1; --i) {
      while (gain_ > 1 && (int32_t(pcm[i]) * gain_ > 32767 || int32_t(pcm[i]) * gain_ < -32768)) gain_ /= 2;
      pcm[i] = short(int32_t(pcm[i]) * gain_);
    }
    plc_.addToHistory(pcm, n);
    filter_.filter(pcm, n);
  }

 private:
  bool ours_;
  int32_t gain_;
  kivo::dsp::g722::state own_;
  g722_decode_state_t library_{};
  PacketLossConcealer plc_{16000};
  G722::LowPassFilter filter_;
};

constexpr int32_t FilterTaps = 59;
constexpr float FilterHalf[30] = {
    0.0f,          1.205788e-05f,  -4.678876e-05f, 8.536440e-05f,  -8.772019e-05f, 0.0f,
    2.296195e-04f, -6.274939e-04f, 1.167418e-03f,  -1.747449e-03f, 2.180849e-03f,  -2.211419e-03f,
    1.559819e-03f, 0.0f,           -2.545055e-03f, 5.908947e-03f,  -9.615940e-03f, 1.287075e-02f,
    -1.462352e-02f, 1.371428e-02f, -9.081523e-03f, 0.0f,           1.370087e-02f,  -3.149041e-02f,
    5.210520e-02f, -7.365525e-02f, 9.386196e-02f,  -0.1103919f,    0.1212271f,     0.8750005f};

float filterTap(int32_t k) { return FilterHalf[k <= 29 ? k : FilterTaps - 1 - k]; }

// R registers of type V full of the filter's outputs from its line, over the
// given taps in order, lane by lane.
template <class V, int R>
[[gnu::always_inline]] inline void filterIn(const float* line, const int32_t* at, const float* taps, int32_t count,
                                            float* sums) {
  constexpr int w = sizeof(V) / sizeof(float);
  V a[R] = {};
  for (int32_t m = 0; m < count; ++m) {
    const float* in = line + at[m];
    V tap;
    for (int l = 0; l < w; ++l) tap[l] = taps[m];
    for (int32_t r = 0; r < R; ++r) {
      V v;
      std::memcpy(&v, in + w * r, sizeof v);
      a[r] += tap * v;
    }
  }
  std::memcpy(sums, a, sizeof a);
}

// 4 * R outputs in SSE registers.
template <int R>
void filterQuads(const float* line, const int32_t* at, const float* taps, int32_t count, float* sums) {
  filterIn<float __attribute__((vector_size(16))), R>(line, at, taps, count, sums);
}

// 8 * R outputs in AVX registers, where the processor has them (multiplies
// and adds only: the lanes give exactly the SSE results).
template <int R>
__attribute__((target("avx"))) void filterOctets(const float* line, const int32_t* at, const float* taps,
                                                 int32_t count, float* sums) {
  filterIn<float __attribute__((vector_size(32))), R>(line, at, taps, count, sums);
}

}  // namespace

G722::LowPassFilter::LowPassFilter() { line_.resize(FilterTaps); }

void G722::LowPassFilter::filter(int16_t* pcm, int32_t count) {
  if (count <= 0) return;
  // The taps that are not zero, in tap order. Leaving out the zero ones
  // changes no sum: a sum that starts at +0 is never -0, and adding a
  // (finite) input times 0 to it gives it back unchanged.
  static const auto live = [] {
    struct {
      int32_t at[FilterTaps];
      float tap[FilterTaps];
      int32_t count = 0;
    } l;
    for (int32_t k = 0; k < FilterTaps; ++k)
      if (filterTap(k) != 0.0f) l.at[l.count] = k, l.tap[l.count++] = filterTap(k);
    return l;
  }();
  if (line_.size() < FilterTaps + count) line_.resize(FilterTaps + count);
  if (sums_.size() < count) sums_.resize(count);
  float* line = line_.data();
  float* sums = sums_.data();
  for (int32_t i = 0; i < count; ++i) line[FilterTaps + i] = float(pcm[i]) / 32768.0f;
  // 64 or 32 (then 4) outputs at a time held in registers through all taps: each
  // output still sums its products in tap order, lane by lane.
  static const bool avx = __builtin_cpu_supports("avx");
  int32_t i = 0;
  if (avx)
    for (; i + 64 <= count; i += 64) filterOctets<8>(line + i, live.at, live.tap, live.count, sums + i);
  for (; i + 32 <= count; i += 32) filterQuads<8>(line + i, live.at, live.tap, live.count, sums + i);
  for (; i + 4 <= count; i += 4) filterQuads<1>(line + i, live.at, live.tap, live.count, sums + i);
  for (; i < count; ++i) {
    float sum = 0.0f;
    for (int32_t m = 0; m < live.count; ++m) sum += live.tap[m] * line[live.at[m] + i];
    sums[i] = sum;
  }
  // Rounding half away from zero: the scaled sum has at most 24 significant
  // bits and stays far below 2^31, so adding the half is exact and the
  // truncating conversion gives what std::round would.
  for (int32_t k = 0; k < count; ++k) {
    const double scaled = double(sums[k]) * 32768.0;
    const int32_t rounded = int32_t(scaled + (scaled < 0 ? -0.5 : 0.5));
    pcm[k] = int16_t(std::clamp(rounded, -32768, 32767));
  }
  std::memmove(line, line + count, FilterTaps * sizeof(float));
}

// ---- descriptors -------------------------------------------------------

PCMA::Info::Info() : IAudioCodecInfo(u"G.711 A-law", u"A-law", "PCMA/8000", "8", 128000, 8000) {}
kivo::auto_ptr<IAudioEncoder> PCMA::Info::createEncoder(const CodecOptions& options) const {
  return own<G711Encoder<PCMA::encodeSample>>(g711Samples(options));
}
kivo::auto_ptr<IAudioDecoder> PCMA::Info::createDecoder(const CodecOptions&) const {
  return own<G711Decoder<PCMA::decodeSample>>();
}

PCMU::Info::Info() : IAudioCodecInfo(u"G.711 \u03bc-law", u"\u03bc-law", "PCMU/8000", "0", 128000, 8000) {}
kivo::auto_ptr<IAudioEncoder> PCMU::Info::createEncoder(const CodecOptions& options) const {
  return own<G711Encoder<PCMU::encodeSample>>(g711Samples(options));
}
kivo::auto_ptr<IAudioDecoder> PCMU::Info::createDecoder(const CodecOptions&) const {
  return own<G711Decoder<PCMU::decodeSample>>();
}

GSM::Info::Info() : IAudioCodecInfo(u"GSM (RPE-LTP)", u"GSM", "GSM/8000", "3", 26400, 8000) {}
kivo::auto_ptr<IAudioEncoder> GSM::Info::createEncoder(const CodecOptions& options) const {
  return own<GsmEncoder>(gsmFrames(boundedPacketTime(options)));
}
kivo::auto_ptr<IAudioDecoder> GSM::Info::createDecoder(const CodecOptions&) const { return own<GsmDecoder>(); }

G729a::Info::Info() : IAudioCodecInfo(u"G.729A", u"G.729", "G729/8000", "18", 16000, 8000) {}
kivo::auto_ptr<IAudioEncoder> G729a::Info::createEncoder(const CodecOptions& options) const {
  return own<G729Encoder>(std::max((boundedPacketTime(options) + 9) / 10, 1));
}
kivo::auto_ptr<IAudioDecoder> G729a::Info::createDecoder(const CodecOptions&) const { return own<G729Decoder>(); }

G722::Info::Info() : IAudioCodecInfo(u"G.722", u"G.722", "G722/8000", "9", 128000, 16000) {}
kivo::auto_ptr<IAudioEncoder> G722::Info::createEncoder(const CodecOptions& options) const {
  return own<G722Encoder>(boundedPacketTime(options), options.G722.Implementation, g722Shift(options));
}
kivo::auto_ptr<IAudioDecoder> G722::Info::createDecoder(const CodecOptions& options) const {
  return own<G722Decoder>(options.G722.Implementation, g722Shift(options));
}

}  // namespace Rtp::Codec
