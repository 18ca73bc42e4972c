// The audio codec adapters: descriptor data, coder sizes (packet times from
// outside included), G.711 against libspandsp over the whole 16-bit range,
// payloads equal to the bare libraries' and decoded by them, AMR-WB's two
// payload layouts, G.722's scaling and low-pass filter.
#include <gsm/gsm.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/g722.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <bcg729/encoder.h>
}

#include "Rtp_Codec_Basic.h"

using namespace Rtp::Codec;
using Rtp::Bridge::IAudioCodecInfo;
using Rtp::Bridge::IAudioDecoder;
using Rtp::Bridge::IAudioEncoder;

namespace {

// A voiced-like signal: a gliding fundamental with one harmonic.
std::vector<short> voice(int32_t rate, int32_t samples, double amplitude = 6000) {
  std::vector<short> out(static_cast<size_t>(samples));
  for (int32_t i = 0; i < samples; ++i) {
    const double t = double(i) / rate;
    const double f = 140 + 40 * std::sin(2 * M_PI * 1.3 * t);
    out[size_t(i)] = short(amplitude * std::sin(2 * M_PI * f * t) + amplitude / 3 * std::sin(4 * M_PI * f * t + 1));
  }
  return out;
}

Rtp::CodecOptions options(int32_t packetTime) {
  Rtp::CodecOptions o;
  o.Audio.PacketTimeInMilliSeconds = packetTime;
  return o;
}

// Encodes whole packets of the input; the payloads in order.
std::vector<std::vector<uint8_t>> encodeAll(IAudioEncoder& e, const std::vector<short>& pcm) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buffer(size_t(e.maxPayloadSize));
  for (size_t at = 0; at + size_t(e.samplesPerPacket) <= pcm.size(); at += size_t(e.samplesPerPacket)) {
    const int n = e.encode(buffer.data(), pcm.data() + at);
    out.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  return out;
}

std::vector<short> decodeAll(IAudioDecoder& d, const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<short> out;
  for (const auto& p : payloads) {
    const int n = d.samplesInPayload(p.data(), int32_t(p.size()));
    const size_t at = out.size();
    out.resize(at + size_t(n));
    d.decode(out.data() + at, p.data(), int32_t(p.size()));
  }
  return out;
}

// Signal-to-noise ratio in dB of `got` against `want` delayed by `delay`.
double snr(const std::vector<short>& want, const std::vector<short>& got, size_t delay, size_t skip) {
  double s = 0, n = 0;
  for (size_t i = skip; i + delay < got.size() && i < want.size(); ++i) {
    const double d = double(got[i + delay]) - want[i];
    s += double(want[i]) * want[i];
    n += d * d;
  }
  return 10 * std::log10(s / std::max(n, 1.0));
}

// The delay (0..max) at which the decoded signal best matches the input.
size_t bestDelay(const std::vector<short>& want, const std::vector<short>& got, size_t max) {
  size_t best = 0;
  double bestSnr = -1e9;
  for (size_t d = 0; d <= max; ++d) {
    const double v = snr(want, got, d, 200);
    if (v > bestSnr) bestSnr = v, best = d;
  }
  return best;
}

}  // namespace

TEST(RtpCodecs, DescriptorsCarryTheirTableRows) {
  struct Row {
    const IAudioCodecInfo& info;
    const char* encoding;
    const char16_t* display;
    const char16_t* shortName;
    const char* payload;
    int32_t bits, sampleRate, clockRate;
  };
  const Amrwb::Info amrwb;
  const G722::Info g722;
  const G729a::Info g729;
  const GSM::Info gsm;
  const Opus::Info opus;
  const PCMA::Info pcma;
  const PCMU::Info pcmu;
  const Row rows[] = {
      {amrwb, "AMR-WB/16000", u"AMR-WB (G.722.2)", u"AMR-WB", "107", 47700, 16000, 16000},
      {g722, "G722/8000", u"G.722", u"G.722", "9", 128000, 16000, 8000},
      {g729, "G729/8000", u"G.729A", u"G.729", "18", 16000, 8000, 8000},
      {gsm, "GSM/8000", u"GSM (RPE-LTP)", u"GSM", "3", 26400, 8000, 8000},
      {opus, "opus/48000", u"Opus", u"Opus", "103", 64000, 48000, 48000},
      {pcma, "PCMA/8000", u"G.711 A-law", u"A-law", "8", 128000, 8000, 8000},
      {pcmu, "PCMU/8000", u"G.711 \u03bc-law", u"\u03bc-law", "0", 128000, 8000, 8000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.encoding);
    EXPECT_EQ(r.info.encodingName, r.encoding);
    EXPECT_TRUE(r.info.displayName == kivo::wstring(r.display));
    EXPECT_TRUE(r.info.displayNameShort == kivo::wstring(r.shortName));
    EXPECT_EQ(r.info.payloadNumber, r.payload);
    EXPECT_EQ(r.info.bitsPerSecond, r.bits);
    EXPECT_EQ(r.info.sampleRate, r.sampleRate);
    EXPECT_EQ(r.info.clockRate, r.clockRate);
    EXPECT_EQ(r.info.encoderKey(options(20)), "20/0");
  }
  Rtp::CodecOptions enforced = options(30);
  enforced.Audio.EnforceOurPacketTime = true;
  EXPECT_EQ(pcmu.encoderKey(enforced), "30/1");
}

TEST(RtpCodecs, EncoderSizesFollowThePacketTime) {
  struct Row {
    const char* name;
    const IAudioCodecInfo& info;
    int32_t packetTime;
    int32_t samples, payload;
  };
  const Amrwb::Info amrwb;
  const G722::Info g722;
  const G729a::Info g729;
  const GSM::Info gsm;
  const Opus::Info opus;
  const PCMA::Info pcma;
  const PCMU::Info pcmu;
  const Row rows[] = {
      {"amr-wb 10", amrwb, 10, 320, 71},   {"amr-wb 30", amrwb, 30, 320, 71},   {"amr-wb 40", amrwb, 40, 640, 141},
      {"gsm 10", gsm, 10, 160, 33},        {"gsm 30", gsm, 30, 160, 33},        {"gsm 50", gsm, 50, 320, 66},
      {"g729 25", g729, 25, 240, 30},      {"g722 20", g722, 20, 320, 160},     {"pcma 20", pcma, 20, 160, 160},
      {"pcmu 30", pcmu, 30, 240, 240},     {"opus 30", opus, 30, 320, 1460},    {"opus 50", opus, 50, 640, 1460},
      // Packet times from outside are taken as at most 200 ms.
      {"amr-wb huge", amrwb, 2147483647, 3200, 701}, {"gsm huge", gsm, 2147483647, 1600, 330},
      {"g729 huge", g729, 2147483647, 1600, 200},    {"g722 huge", g722, 2147483647, 3200, 1600},
      {"pcma huge", pcma, 2147483647, 1600, 1600},   {"pcmu huge", pcmu, 2147483647, 1600, 1600},
      {"opus huge", opus, 2147483647, 960, 1460},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    kivo::auto_ptr<IAudioEncoder> e = r.info.createEncoder(options(r.packetTime));
    EXPECT_EQ(e->samplesPerPacket, r.samples);
    EXPECT_EQ(e->maxPayloadSize, r.payload);
    kivo::auto_ptr<IAudioEncoder> c = e->clone();
    EXPECT_EQ(c->samplesPerPacket, r.samples);
    EXPECT_EQ(c->maxPayloadSize, r.payload);
  }
  Rtp::CodecOptions o = options(20);
  o.MaximumTransmissionUnitInBytes = 0;
  EXPECT_EQ(opus.createEncoder(o)->maxPayloadSize, 4056);
  o.MaximumTransmissionUnitInBytes = 30;  // no room left: the error payload still fits
  EXPECT_EQ(opus.createEncoder(o)->maxPayloadSize, 4);
  o.MaximumTransmissionUnitInBytes = 1500;
  o.Opus.Bandwidth = 48000;
  EXPECT_EQ(opus.createEncoder(o)->samplesPerPacket, 960);
  EXPECT_EQ(opus.sampleRateFor(o), 48000);
}

// A-law agrees with libspandsp wherever both see the same 13-bit value; they
// differ only where our truncation of negative samples toward zero (the
// table index) meets spandsp's one's-complement magnitude: -1..-7 are a
// positive zero here, and other negative samples code as spandsp codes the
// sample one below.
TEST(RtpCodecs, ALawMatchesTheReferenceOverTheWholeRange) {
  for (int32_t s = -32768; s <= 32767; ++s) {
    const int32_t reference = s > -8 ? std::max(s, 0) : std::max(s - 1, -32768);
    ASSERT_EQ(PCMA::encodeSample(int16_t(s)), linear_to_alaw(reference)) << s;
  }
  for (int32_t c = 0; c < 256; ++c) ASSERT_EQ(PCMA::decodeSample(uint8_t(c)), alaw_to_linear(uint8_t(c))) << c;
  EXPECT_EQ(PCMA::encodeSample(-32768), 0x7F ^ 0x55);  // table entry 4096: the largest negative code
  EXPECT_EQ(PCMA::decodeSample(0xAA), 32256);
}

// μ-law is the standard's table: decoding gives ±32124 at full scale (the
// expansion of the largest code, not the 32256 of its biased form), as the
// reference library does; encoding looks up the sample's multiple of 8.
TEST(RtpCodecs, MuLawMatchesTheReferenceOverTheWholeRange) {
  for (int32_t s = -32768; s <= 32767; ++s) {
    ASSERT_EQ(PCMU::encodeSample(int16_t(s)), linear_to_ulaw(s & ~7)) << s;
    if (s % 8 == 0) ASSERT_EQ(PCMU::encodeSample(int16_t(s)), linear_to_ulaw(s)) << s;
  }
  for (int32_t c = 0; c < 256; ++c) ASSERT_EQ(PCMU::decodeSample(uint8_t(c)), ulaw_to_linear(uint8_t(c))) << c;
  EXPECT_EQ(PCMU::decodeSample(0x00), -32124);
  EXPECT_EQ(PCMU::decodeSample(0x80), 32124);
  EXPECT_EQ(PCMU::decodeSample(0x7F), 0);
  EXPECT_EQ(PCMU::decodeSample(0xFF), 0);
}

TEST(RtpCodecs, G711DecodersConcealAndDelayThroughTheConcealer) {
  const PCMU::Info pcmu;
  kivo::auto_ptr<IAudioEncoder> e = pcmu.createEncoder(options(20));
  kivo::auto_ptr<IAudioDecoder> d = pcmu.createDecoder(options(20));
  const std::vector<short> in = voice(8000, 1600);
  std::vector<short> out = decodeAll(*d, encodeAll(*e, in));
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(bestDelay(in, out, 60), 30u);  // the concealer's look-back
  EXPECT_GT(snr(in, out, 30, 100), 30);
  std::vector<short> lost(160, -7);
  EXPECT_TRUE(d->conceal(lost.data(), 160));
  EXPECT_NE(lost[100], -7);
  std::vector<short> odd(100, -7);
  EXPECT_FALSE(d->conceal(odd.data(), 100));
  EXPECT_EQ(odd[0], -7);
}

// Our GSM and G.729A payloads are the bare libraries' bytes for the same
// input, and decode back to the signal.
TEST(RtpCodecs, GsmAndG729PayloadsEqualTheBareLibraries) {
  const std::vector<short> in = voice(8000, 8000);
  {
    const GSM::Info info;
    kivo::auto_ptr<IAudioEncoder> e = info.createEncoder(options(40));
    const auto payloads = encodeAll(*e, in);
    gsm bare = gsm_create();
    std::vector<short> block(160);
    size_t at = 0;
    for (const auto& p : payloads) {
      ASSERT_EQ(p.size(), 66u);
      for (int f = 0; f < 2; ++f, at += 160) {
        gsm_byte frame[33];
        std::memcpy(block.data(), in.data() + at, 320);
        gsm_encode(bare, block.data(), frame);
        ASSERT_EQ(std::memcmp(frame, p.data() + 33 * f, 33), 0);
      }
    }
    gsm_destroy(bare);
    kivo::auto_ptr<IAudioDecoder> d = info.createDecoder(options(40));
    const std::vector<short> out = decodeAll(*d, payloads);
    EXPECT_GT(snr(in, out, bestDelay(in, out, 80), 1000), 5);
  }
  {
    const G729a::Info info;
    kivo::auto_ptr<IAudioEncoder> e = info.createEncoder(options(20));
    const auto payloads = encodeAll(*e, in);
    bcg729EncoderChannelContextStruct* bare = initBcg729EncoderChannel(0);
    size_t at = 0;
    for (const auto& p : payloads) {
      ASSERT_EQ(p.size(), 20u);
      for (int f = 0; f < 2; ++f, at += 80) {
        uint8_t frame[10];
        uint8_t length = 0;
        bcg729Encoder(bare, in.data() + at, frame, &length);
        ASSERT_EQ(length, 10);
        ASSERT_EQ(std::memcmp(frame, p.data() + 10 * f, 10), 0);
      }
    }
    closeBcg729EncoderChannel(bare);
    kivo::auto_ptr<IAudioDecoder> d = info.createDecoder(options(20));
    std::vector<short> out = decodeAll(*d, payloads);
    EXPECT_GT(snr(in, out, bestDelay(in, out, 80), 1000), 0.5);
    std::vector<short> lost(160);
    EXPECT_TRUE(d->conceal(lost.data(), 160));
    EXPECT_EQ(d->samplesInPayload(payloads[0].data(), 25), 160);  // trailing bytes ignored
  }
}

// Every G.722 implementation makes the library's bytes; each decodes the
// others' streams.
TEST(RtpCodecs, G722ImplementationsAgree) {
  const G722::Info info;
  const std::vector<short> in = voice(16000, 16000, 3000);
  g722_encode_state_t* bare = g722_encode_init(nullptr, 64000, 0);
  std::vector<uint8_t> reference(in.size() / 2);
  g722_encode(bare, reference.data(), in.data(), int(in.size()));
  g722_encode_free(bare);
  std::vector<std::vector<short>> decoded;
  for (int32_t implementation : {0, 1, 2}) {
    SCOPED_TRACE(implementation);
    Rtp::CodecOptions o = options(20);
    o.G722.Implementation = implementation;
    o.G722.ShiftValue = 0;
    kivo::auto_ptr<IAudioEncoder> e = info.createEncoder(o);
    const auto payloads = encodeAll(*e, in);
    std::vector<uint8_t> joined;
    for (const auto& p : payloads) joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(joined, reference);
    kivo::auto_ptr<IAudioDecoder> d = info.createDecoder(o);
    decoded.push_back(decodeAll(*d, payloads));
    EXPECT_GT(snr(in, decoded.back(), bestDelay(in, decoded.back(), 120), 2000), 15);
  }
  EXPECT_EQ(decoded[1], decoded[2]);
  EXPECT_GT(snr(decoded[1], decoded[0], 0, 0), 40);
}

TEST(RtpCodecs, G722ShiftDoublesQuietAudioUntilItWouldClip) {
  const G722::Info info;
  Rtp::CodecOptions plain = options(20), shifted = options(20);
  plain.G722.ShiftValue = 0;
  shifted.G722.ShiftValue = 1;
  kivo::auto_ptr<IAudioEncoder> e = info.createEncoder(plain);
  const auto quiet = encodeAll(*e, voice(16000, 1600, 2000));
  const auto loud = encodeAll(*e, voice(16000, 320, 30000));
  const auto quietAgain = encodeAll(*e, voice(16000, 1600, 2000));
  kivo::auto_ptr<IAudioDecoder> a = info.createDecoder(plain), b = info.createDecoder(shifted);
  const std::vector<short> one = decodeAll(*a, quiet), two = decodeAll(*b, quiet);
  for (size_t i = 200; i < one.size(); ++i) ASSERT_NEAR(two[i], 2 * one[i], 3) << i;
  decodeAll(*a, loud);
  decodeAll(*b, loud);
  const std::vector<short> later1 = decodeAll(*a, quietAgain), later2 = decodeAll(*b, quietAgain);
  for (size_t i = 200; i < later1.size(); ++i) ASSERT_NEAR(later2[i], later1[i], 1) << i;
}

// Linear phase, unity gain at DC; the impulse response is the coefficient
// row, one sample late.
TEST(RtpCodecs, G722LowPassFilter) {
  G722::LowPassFilter filter;
  std::vector<short> impulse(80, 0);
  impulse[0] = 32767;
  filter.filter(impulse.data(), int32_t(impulse.size()));
  EXPECT_EQ(impulse[0], 0);
  EXPECT_EQ(impulse[30], short(std::lround(0.8750005 * 32767 / 32768 * 32768)));
  for (int k = 1; k < 30; ++k) EXPECT_EQ(impulse[size_t(30 - k)], impulse[size_t(30 + k)]) << k;
  EXPECT_EQ(impulse[60], 0);
  G722::LowPassFilter dc;
  std::vector<short> level(400, 10000);
  dc.filter(level.data(), 200);
  dc.filter(level.data() + 200, 200);  // the state carries across blocks
  for (size_t i = 100; i < level.size(); ++i) ASSERT_NEAR(level[i], 10000, 3) << i;
}

TEST(RtpCodecs, OpusRoundTripFecAndRejectedPayloads) {
  const Opus::Info info;
  Rtp::CodecOptions o = options(20);
  o.Opus.Bandwidth = 16000;
  o.Opus.UseInbandFec = true;
  o.Opus.ExpectedPacketLossInPercents = 10;
  kivo::auto_ptr<IAudioEncoder> e = info.createEncoder(o);
  ASSERT_EQ(e->samplesPerPacket, 320);
  const std::vector<short> in = voice(16000, 16000);
  const auto payloads = encodeAll(*e, in);
  // The bare library decodes what we sent.
  int error = 0;
  OpusDecoder* bare = opus_decoder_create(16000, 1, &error);
  std::vector<short> reference;
  for (const auto& p : payloads) {
    std::vector<short> pcm(320);
    ASSERT_EQ(opus_decode(bare, p.data(), int(p.size()), pcm.data(), 320, 0), 320);
    reference.insert(reference.end(), pcm.begin(), pcm.end());
  }
  opus_decoder_destroy(bare);
  kivo::auto_ptr<IAudioDecoder> d = info.createDecoder(o);
  const std::vector<short> out = decodeAll(*d, payloads);
  EXPECT_EQ(out, reference);
  EXPECT_GT(snr(in, out, bestDelay(in, out, 200), 2000), 2);
  const auto& p = payloads.back();
  EXPECT_EQ(d->samplesRecoverable(p.data(), int32_t(p.size())), 320);
  std::vector<short> recovered(320);
  EXPECT_TRUE(d->decodeRecovered(recovered.data(), p.data(), int32_t(p.size())));
  EXPECT_TRUE(d->conceal(recovered.data(), 320));
  const uint8_t junk[] = {0xFF, 0xFF, 0xFF};  // code 3 with an impossible frame count
  EXPECT_EQ(d->samplesInPayload(junk, 3), 0);
  EXPECT_EQ(d->samplesInPayload(nullptr, 0), 0);
}

// Both AMR-WB layouts carry the same frames: the decoded audio is identical.
TEST(RtpCodecs, AmrwbLayoutsCarryTheSameFrames) {
  const Amrwb::Info info;
  const std::vector<short> in = voice(16000, 16000);
  Rtp::CodecOptions octet = options(40), efficient = options(40);
  octet.Amrwb.OctetAlign = true;
  efficient.Amrwb.OctetAlign = false;
  kivo::auto_ptr<IAudioEncoder> e1 = info.createEncoder(octet), e2 = info.createEncoder(efficient);
  const auto p1 = encodeAll(*e1, in), p2 = encodeAll(*e2, in);
  ASSERT_EQ(p1.size(), 25u);
  // Two mode-8 frames: 0xF0, two entries, 2 x 60 speech bytes; packed: 4 +
  // 2 x 6 + 2 x 477 bits.
  EXPECT_EQ(p1[0].size(), 123u);
  EXPECT_EQ(p1[0][0], 0xF0);
  EXPECT_EQ(p1[0][1], 0x80 | (8 << 3) | 0x04);
  EXPECT_EQ(p1[0][2], (8 << 3) | 0x04);
  EXPECT_EQ(p2[0].size(), size_t((4 + 12 + 954 + 7) / 8));
  // Packed: request 1111, then F=1 FT=1000 Q=1, F=0 FT=1000 Q=1.
  EXPECT_EQ(p2[0][0], 0xFC);
  EXPECT_EQ(p2[0][1], 0x51);
  // The 16 header bits end on a byte: the first speech byte follows as is.
  EXPECT_EQ(p2[0][2], p1[0][3]);
  kivo::auto_ptr<IAudioDecoder> d1 = info.createDecoder(octet), d2 = info.createDecoder(efficient);
  const std::vector<short> o1 = decodeAll(*d1, p1), o2 = decodeAll(*d2, p2);
  ASSERT_EQ(o1.size(), in.size());
  EXPECT_EQ(o1, o2);
  EXPECT_GT(snr(in, o1, bestDelay(in, o1, 200), 2000), 2);
  std::vector<short> lost(320);
  EXPECT_TRUE(d1->conceal(lost.data(), 320));
}

TEST(RtpCodecs, AmrwbRefusesBrokenTablesAndZeroFillsShortPayloads) {
  const Amrwb::Info info;
  Rtp::CodecOptions o = options(20);
  o.Amrwb.OctetAlign = true;
  kivo::auto_ptr<IAudioDecoder> d = info.createDecoder(o);
  // Three entries of mode 8 (60 speech bytes each), the second frame cut short.
  std::vector<uint8_t> p = {0xF0, 0x80 | 0x44, 0x80 | 0x44, 0x44};
  p.resize(p.size() + 60 + 20, 0x5A);
  ASSERT_EQ(d->samplesInPayload(p.data(), int32_t(p.size())), 960);
  std::vector<short> pcm(960, 0x7777);
  d->decode(pcm.data(), p.data(), int32_t(p.size()));
  for (size_t i = 320; i < 960; ++i) ASSERT_EQ(pcm[i], 0) << i;
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool octetAlign;
  };
  const Case broken[] = {
      {"table runs off the end", {0xF0, 0xC4, 0xC4}, true},
      {"eleven entries", {0xF0, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0x44}, true},
      {"only a mode request", {0xF0}, true},
      {"packed: entry cut", {0xF8}, false},
      {"packed: all entries follow", {0xFF, 0xFF}, false},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    Rtp::CodecOptions co = options(20);
    co.Amrwb.OctetAlign = c.octetAlign;
    kivo::auto_ptr<IAudioDecoder> dd = info.createDecoder(co);
    EXPECT_EQ(dd->samplesInPayload(c.payload.data(), int32_t(c.payload.size())), 0);
  }
}

// A third opinion on G.711: Python's audioop over the whole range, with the
// same differences as against spandsp (our table lookups truncate).
TEST(RtpCodecs, G711MatchesPythonAudioop) {
  FILE* p = popen(SOFTPHONE_PYTHON3 " -W ignore -c \"import audioop, struct, sys\n"
                                    "pcm = struct.pack('<65536h', *range(-32768, 32768))\n"
                                    "codes = bytes(range(256))\n"
                                    "sys.stdout.buffer.write(audioop.lin2ulaw(pcm, 2) + audioop.lin2alaw(pcm, 2) +"
                                    " audioop.ulaw2lin(codes, 2) + audioop.alaw2lin(codes, 2))\"",
                  "r");
  ASSERT_NE(p, nullptr);
  std::vector<uint8_t> out(65536 * 2 + 256 * 4);
  const size_t n = fread(out.data(), 1, out.size(), p);
  pclose(p);
  if (n == 0) GTEST_SKIP() << "this Python has no audioop";
  ASSERT_EQ(n, out.size());
  for (int32_t s = -32768; s <= 32767; ++s) {
    ASSERT_EQ(PCMU::encodeSample(int16_t(s)), out[size_t((s & ~7) + 32768)]) << s;
    const int32_t alawReference = s > -8 ? std::max(s, 0) : std::max(s - 1, -32768);
    ASSERT_EQ(PCMA::encodeSample(int16_t(s)), out[65536 + size_t(alawReference + 32768)]) << s;
  }
  for (int32_t c = 0; c < 256; ++c) {
    const uint8_t* u = out.data() + 131072 + 2 * c;
    const uint8_t* a = out.data() + 131072 + 512 + 2 * c;
    ASSERT_EQ(PCMU::decodeSample(uint8_t(c)), int16_t(u[0] | u[1] << 8)) << c;
    ASSERT_EQ(PCMA::decodeSample(uint8_t(c)), int16_t(a[0] | a[1] << 8)) << c;
  }
}
