#pragma once
// SRTP and SRTCP (RFC 3711 with AES counter mode and HMAC-SHA1, RFC 6188's
// larger keys, RFC 7714's AES-GCM) for one media stream: one object holds
// the keys of one key exchange and is replaced whole when new keys arrive.
//
// The object owns the per-packet cryptography (a transform per cipher
// family) and the per-SSRC bookkeeping around it: rollover counters, replay
// windows, SRTCP indexes and packet counts. It has no lock of its own; the
// media record that holds it serialises every call.
#include <cstdint>
#include <memory>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_string.h"

namespace Rtp::Private {

class NetworkSrtp {
 public:
  // One key exchange's outcome. Key and salt storage is wiped when freed.
  struct Keys {
    uint32_t suite = 0;  // 1 to 8, the SDES crypto-suite numbers
    kivo::array<uint8_t> localKey;
    kivo::array<uint8_t> localSalt;
    kivo::array<uint8_t> remoteKey;
    kivo::array<uint8_t> remoteSalt;
    // Appended to every packet we protect; never expected on receipt.
    kivo::array<uint8_t> mki;
    int64_t srtpLifetime = int64_t(1) << 48;   // RTP packets per SSRC
    int64_t srtcpLifetime = int64_t(1) << 31;  // RTCP packets per SSRC
    uint64_t keyDerivationRate = 0;            // 0: session keys derived once

    // SHA-1 over the whole record, to tell whether new keys differ.
    void digest(uint8_t out[20]) const noexcept;
  };

  enum Result : int32_t {
    Decrypted = 0,
    NotSrtpPacket = 1,          // too short for this suite's trailer
    AuthenticationFailure = 2,  // tag or AEAD check failed
    Replay = 3,                 // already accepted, or older than the window
  };

  // Index estimate handed to the transform: v and the 48-bit packet index.
  struct IndexInfo {
    int64_t roc = 0;
    int64_t index = 0;
  };

  // 128 indexes from base up; flag i set means base + i was accepted.
  struct ReplayWindow {
    int64_t base = 0;
    uint8_t flags[128] = {};

    bool rejects(int64_t index) const noexcept {
      const int64_t d = index - base;
      return d < 0 || (d < 128 && flags[d] != 0);
    }
    void accept(int64_t index) noexcept;
  };

  class Transform;

  // Suites 1 to 8 only, with key and salt lengths of that suite; anything
  // else is a broken contract of the key exchange and raises
  // kivo::general_exception. One record keys both SRTP and SRTCP.
  NetworkSrtp(Keys keys, bool ignoreRfc7714Errata4938, kivo::string_ref mediaName);
  // The RTP record keys SRTP, the RTCP record SRTCP (RTCP on its own DTLS
  // association).
  NetworkSrtp(Keys rtpKeys, Keys rtcpKeys, bool ignoreRfc7714Errata4938, kivo::string_ref mediaName);
  ~NetworkSrtp();
  NetworkSrtp(const NetworkSrtp&) = delete;
  NetworkSrtp& operator=(const NetworkSrtp&) = delete;

  const kivo::string& name() const noexcept { return name_; }
  uint32_t suite() const noexcept;

  // packet is the whole RTP packet; its last payloadLength bytes are
  // encrypted and the tag (and MKI) appended.
  void protectRtp(kivo::array<uint8_t>& packet, uint16_t sequenceNumber, uint32_t ssrc, int32_t payloadLength);
  // payload holds the bytes after the RTP header (ciphertext and tag); on
  // Decrypted it holds the plaintext. packet is the whole received packet.
  // Any other result leaves every state as it was.
  void unprotectRtp(Result& result, kivo::array<uint8_t>& payload, uint16_t sequenceNumber, uint32_t ssrc,
                    kivo::bytes_ref packet);
  // packet is a whole compound RTCP packet; ssrc its sender's.
  void protectRtcp(kivo::array<uint8_t>& packet, uint32_t ssrc);
  // Decrypts in place and strips the SRTCP trailer on Decrypted.
  void unprotectRtcp(Result& result, kivo::array<uint8_t>& packet, uint32_t ssrc);

  // True once an SSRC has sent as many packets as the keys allow, in RTP or
  // in RTCP. Creates no entry.
  bool keyLifetimeExceeded(uint32_t ssrc) const noexcept;

  static kivo::string_ref resultName(int32_t result) noexcept;

  // Sources with state: inbound tables only hold sources that authenticated.
  int32_t inboundRtpSources() const noexcept { return inboundRtp_.size(); }
  int32_t inboundRtcpSources() const noexcept { return inboundRtcp_.size(); }

 private:
  friend struct NetworkSrtpTestAccess;

  struct InboundRtp {
    uint32_t ssrc = 0;
    int64_t roc = 0;
    int64_t highest = 0;  // s_l
    bool initialised = false;
    ReplayWindow window;
  };
  struct OutboundRtp {
    uint32_t ssrc = 0;
    int64_t roc = 0;
    int64_t highest = 0;
    bool initialised = false;
    uint64_t packets = 0;
  };
  struct InboundRtcp {
    uint32_t ssrc = 0;
    ReplayWindow window;
  };
  struct OutboundRtcp {
    uint32_t ssrc = 0;
    int64_t nextIndex = 0;
    uint64_t packets = 0;
  };

  kivo::string name_;
  std::unique_ptr<Transform> transform_;
  kivo::array<InboundRtp> inboundRtp_;
  kivo::array<OutboundRtp> outboundRtp_;
  kivo::array<InboundRtcp> inboundRtcp_;
  kivo::array<OutboundRtcp> outboundRtcp_;
};

}  // namespace Rtp::Private
