// AMR-WB coders: the libraries' interface format (one header byte with the
// frame type and quality bit, then the speech bits) repacked into the RTP
// payload's octet-aligned or bandwidth-efficient layout.
#include <opencore-amrwb/dec_if.h>
#include <vo-amrwbenc/enc_if.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "Rtp_Codec_Basic.h"

namespace Rtp::Codec {

using Rtp::Bridge::IAudioDecoder;
using Rtp::Bridge::IAudioEncoder;

int32_t Amrwb::speechBits(int32_t frameType) noexcept {
  static constexpr int32_t bits[10] = {132, 177, 253, 285, 317, 365, 397, 461, 477, 40};
  return frameType >= 0 && frameType < 10 ? bits[frameType] : 0;
}

namespace Amrwb {

namespace {

constexpr int32_t FrameSamples = 320;
constexpr int32_t MostFrames = 10;
constexpr int32_t LargestFrame = 1 + 70;  // header byte and the most speech bytes a buffer gets
constexpr int32_t EncoderMode = 8;        // 23.85 kbit/s
constexpr uint8_t NoRequest = 0xF0;       // codec mode request 15, reserved bits clear
constexpr uint8_t FollowBit = 0x80;

int32_t speechBytes(int32_t frameType) { return (speechBits(frameType) + 7) / 8; }
int32_t frameTypeOf(uint8_t header) { return (header >> 3) & 0x0F; }

// Big-endian bit writer and reader over a byte range.
class BitWriter {
 public:
  BitWriter(uint8_t* out, int32_t size) : out_(out), size_(size) { std::memset(out, 0, size_t(size)); }
  void put(uint32_t value, int32_t bits) {
    for (int32_t b = bits - 1; b >= 0; --b) putBit((value >> b) & 1);
  }
  void putBit(uint32_t bit) {
    if (at_ / 8 < size_ && bit) out_[at_ / 8] |= uint8_t(0x80 >> (at_ % 8));
    ++at_;
  }
  int32_t bytes() const { return std::min((at_ + 7) / 8, size_); }

 private:
  uint8_t* out_;
  int32_t size_;
  int32_t at_ = 0;
};

class BitReader {
 public:
  BitReader(const uint8_t* in, int32_t size) : in_(in), bits_(int64_t(size) * 8) {}
  bool has(int32_t bits) const { return at_ + bits <= bits_; }
  uint32_t get(int32_t bits) {
    uint32_t v = 0;
    for (int32_t i = 0; i < bits; ++i, ++at_) v = (v << 1) | ((in_[at_ / 8] >> (7 - at_ % 8)) & 1);
    return v;
  }

 private:
  const uint8_t* in_;
  int64_t bits_;
  int64_t at_ = 0;
};

}  // namespace

class Encoder final : public IAudioEncoder {
 public:
  Encoder(int32_t frames, bool octetAlign) : frames_(frames), octetAlign_(octetAlign), state_(E_IF_init()) {
    if (!state_) throw std::bad_alloc();
    samplesPerPacket = FrameSamples * frames;
    maxPayloadSize = 70 * frames + 1;
  }
  ~Encoder() override { E_IF_exit(state_); }
  kivo::auto_ptr<IAudioEncoder> clone() override {
    return kivo::auto_ptr<IAudioEncoder>(new Encoder(frames_, octetAlign_));
  }

  int encode(uint8_t* payload, const short* pcm) override {
    // Each frame in the library's format: header byte and speech bytes.
    uint8_t frames[MostFrames * 2][LargestFrame];
    uint8_t* frame = frames[0];
    int32_t lengths[MostFrames * 2];
    const int32_t n = std::min<int32_t>(frames_, MostFrames * 2);
    for (int32_t f = 0; f < n; ++f) {
      frame = frames[f];
      std::memset(frame, 0, LargestFrame);
      lengths[f] = E_IF_encode(state_, EncoderMode, pcm + FrameSamples * f, frame, 0);
    }
    if (octetAlign_) {
      int32_t at = 0;
      payload[at++] = NoRequest;
      for (int32_t f = 0; f < n; ++f) payload[at++] = uint8_t((frames[f][0] & 0x7F) | (f + 1 < n ? FollowBit : 0));
      for (int32_t f = 0; f < n; ++f) {
        const int32_t bytes = std::clamp(lengths[f] - 1, 0, LargestFrame - 1);
        std::memcpy(payload + at, frames[f] + 1, size_t(bytes));
        at += bytes;
      }
      return at;
    }
    BitWriter out(payload, maxPayloadSize);
    out.put(NoRequest >> 4, 4);
    for (int32_t f = 0; f < n; ++f) {
      out.putBit(f + 1 < n ? 1 : 0);
      out.put(uint32_t(frameTypeOf(frames[f][0])), 4);
      out.putBit((frames[f][0] >> 2) & 1);
    }
    for (int32_t f = 0; f < n; ++f) {
      BitReader speech(frames[f] + 1, LargestFrame - 1);
      const int32_t bits = speechBits(frameTypeOf(frames[f][0]));
      for (int32_t b = 0; b < bits; ++b) out.putBit(speech.get(1));
    }
    return out.bytes();
  }

 private:
  int32_t frames_;
  bool octetAlign_;
  void* state_;
};

class Decoder final : public IAudioDecoder {
 public:
  explicit Decoder(bool octetAlign) : octetAlign_(octetAlign), state_(D_IF_init()) {
    if (!state_) throw std::bad_alloc();
  }
  ~Decoder() override { D_IF_exit(state_); }

  int samplesInPayload(const uint8_t* payload, int32_t length) override {
    return FrameSamples * tableOfContents(payload, length, nullptr);
  }

  bool conceal(short* pcm, int32_t count) override {
    uint8_t lost[LargestFrame] = {};
    lost[0] = uint8_t(14 << 3);  // speech lost
    for (int32_t at = 0; at + FrameSamples <= count; at += FrameSamples) D_IF_decode(state_, lost, pcm + at, 2);
    return true;
  }

  void decode(short* pcm, const uint8_t* payload, int32_t length) override {
    uint8_t entries[MostFrames];
    const int32_t n = tableOfContents(payload, length, entries);
    int32_t decoded = 0;
    if (octetAlign_) {
      int32_t at = 1 + n;
      for (; decoded < n; ++decoded) {
        const int32_t bytes = speechBytes(frameTypeOf(entries[decoded]));
        if (at + bytes > length) break;  // the frame runs past the payload
        uint8_t frame[LargestFrame] = {};
        frame[0] = uint8_t(entries[decoded] & 0x7F);
        std::memcpy(frame + 1, payload + at, size_t(bytes));
        D_IF_decode(state_, frame, pcm + FrameSamples * decoded, 0);
        at += bytes;  // the library uses 1 + the type's speech bytes
      }
    } else {
      BitReader in(payload, length);
      in.get(4 + 6 * n);
      for (; decoded < n; ++decoded) {
        const int32_t bits = speechBits(frameTypeOf(entries[decoded]));
        if (!in.has(bits)) break;
        BitWriter frame(frameBuffer_, LargestFrame);
        frame.put(entries[decoded] & 0x7F, 8);
        for (int32_t b = 0; b < bits; ++b) frame.putBit(in.get(1));
        D_IF_decode(state_, frameBuffer_, pcm + FrameSamples * decoded, 0);
      }
    }
    // What could not be decoded is silence rather than stale memory.
    std::fill(pcm + FrameSamples * decoded, pcm + FrameSamples * n, short(0));
  }

 private:
  // The entries as header bytes (frame type and quality bit in their
  // interface-format places, follow bit as sent); their count, or 0 when they
  // do not end inside the payload or are more than ten.
  int32_t tableOfContents(const uint8_t* payload, int32_t length, uint8_t* entries) const {
    if (!payload || length <= 0) return 0;
    int32_t n = 0;
    if (octetAlign_) {
      for (int32_t at = 1;; ++at) {
        if (at >= length || n == MostFrames) return 0;
        if (entries) entries[n] = payload[at];
        ++n;
        if ((payload[at] & FollowBit) == 0) return n;
      }
    }
    BitReader in(payload, length);
    if (!in.has(4)) return 0;
    in.get(4);
    for (;;) {
      if (!in.has(6) || n == MostFrames) return 0;
      const uint32_t entry = in.get(6);  // F, FT (4 bits), Q
      if (entries) entries[n] = uint8_t(((entry & 0x20) << 2) | ((entry & 0x1F) << 2));
      ++n;
      if ((entry & 0x20) == 0) return n;
    }
  }

  bool octetAlign_;
  void* state_;
  uint8_t frameBuffer_[LargestFrame] = {};
};

}  // namespace Amrwb

kivo::auto_ptr<IAudioEncoder> Amrwb::Info::createEncoder(const CodecOptions& options) const {
  return kivo::auto_ptr<IAudioEncoder>(
      new Encoder(std::max(boundedPacketTime(options) / 20, 1), options.Amrwb.OctetAlign));
}

kivo::auto_ptr<IAudioDecoder> Amrwb::Info::createDecoder(const CodecOptions& options) const {
  return kivo::auto_ptr<IAudioDecoder>(new Decoder(options.Amrwb.OctetAlign));
}

}  // namespace Rtp::Codec
