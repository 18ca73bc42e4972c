#pragma once
// Helpers of the SRTP tests: key records, RTP and RTCP packets, and libsrtp2
// sessions keyed the same way as a reference on the other end.
#include <cstdint>
#include <vector>

#include "Rtp_NetworkSrtp.h"

namespace Rtp::Private {
// Reaches the per-SSRC state the way a long-running stream would have left it.
struct NetworkSrtpTestAccess {
  struct RtpState {
    int64_t roc = 0;
    int64_t highest = 0;
    bool initialised = false;
  };
  // false when the source has no inbound entry.
  static bool inbound(const NetworkSrtp& s, uint32_t ssrc, RtpState& out);
  static void setInbound(NetworkSrtp& s, uint32_t ssrc, const RtpState& state);
  static void setOutbound(NetworkSrtp& s, uint32_t ssrc, const RtpState& state);
  static const NetworkSrtp::ReplayWindow* inboundWindow(const NetworkSrtp& s, uint32_t ssrc);
  static void setNextSrtcpIndex(NetworkSrtp& s, uint32_t ssrc, int64_t index);
};
}  // namespace Rtp::Private

namespace SrtpTest {

using Bytes = std::vector<uint8_t>;
using Rtp::Private::NetworkSrtp;

// Master key and salt lengths of a suite (1 to 8).
int32_t masterKeyLength(uint32_t suite);
int32_t masterSaltLength(uint32_t suite);
bool isAead(uint32_t suite);
int32_t srtpTagLength(uint32_t suite);

// Keys whose bytes follow from seed; local and remote differ.
NetworkSrtp::Keys makeKeys(uint32_t suite, uint8_t seed = 1);
// The same record seen from the peer: local and remote swapped.
NetworkSrtp::Keys mirrored(const NetworkSrtp::Keys& k);

inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

Bytes rtpPacket(uint16_t seq, uint32_t ssrc, int32_t payloadLength, uint8_t fill = 0x5A);
// A sender report without blocks followed by padding bytes up to length.
Bytes rtcpPacket(uint32_t ssrc, int32_t length = 28);

kivo::array<uint8_t> toArray(const Bytes& b);
Bytes toBytes(const kivo::array<uint8_t>& a);

// Our receiver's RTP step: the payload after the 12-byte header is
// unprotected; on Decrypted the result is header and plaintext.
NetworkSrtp::Result unprotect(NetworkSrtp& s, const Bytes& packet, Bytes* plain = nullptr);
Bytes protect(NetworkSrtp& s, const Bytes& packet);
Bytes protectRtcp(NetworkSrtp& s, const Bytes& packet);
NetworkSrtp::Result unprotectRtcp(NetworkSrtp& s, const Bytes& packet, Bytes* plain = nullptr);

// A libsrtp2 session with one key (master key then salt) for any SSRC.
class Reference {
 public:
  enum Direction { Sending, Receiving };
  // rtcpShortTag: SRTCP under a "_32" suite with 32-bit tags.
  Reference(uint32_t suite, const kivo::array<uint8_t>& key, const kivo::array<uint8_t>& salt, Direction d,
            bool rtcpShortTag = false);
  ~Reference();
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  bool protect(Bytes& packet);
  bool unprotect(Bytes& packet);
  bool protectRtcp(Bytes& packet);
  bool unprotectRtcp(Bytes& packet);

 private:
  void* session_ = nullptr;
};

}  // namespace SrtpTest
