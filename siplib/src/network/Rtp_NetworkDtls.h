#pragma once
// DTLS-SRTP for one media stream: a DTLS handshake over the RTP transport
// (and one over the RTCP transport when RTCP is not multiplexed), the peer's
// certificate checked against the fingerprint of its SDP, and SRTP keys from
// the DTLS exporter installed into the stream's media record unless a key
// exchange of higher rank keys the stream already.
//
// Datagrams arrive on the socket threads (incomingRtp, incomingRtcp) and
// cross to the network's loop through a queue per transport; everything
// else runs on that loop. The DTLS client and server are the TLS layer's;
// this class picks the role, configures them from the RTP settings, carries
// their datagrams and turns their result into keys.
#include <cstdint>

#include "Rtp_NetworkCommon.h"
#include "kivo_auto_ptr.h"
#include "kivo_critical_section.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_sdp.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace kivo::protocol::tls {
class private_certificate;
}

namespace Rtp::Dtls {

struct Error {
  enum Code : int32_t {
    None = 0,
    MissingPrivateCertificate = 1,
    CertificateFingerprintMismatch = 2,
    BadSrtpProfile = 3,
    DtlsError = 4,
  };
  // "DTLS"; texts "None", "Missing Private Certificate", ... and "Unknown
  // Error Code".
  class Domain final : public kivo::error_domain {
   public:
    kivo::string_ref name() const override;
    void describe(int32_t code, kivo::string& out) const override;
  };
  static const Domain& domain() noexcept;
};

}  // namespace Rtp::Dtls

namespace Rtp::Private {

class NetworkDtls final : public INetworkDtlsLayer {
 public:
  // The role asked for at start; "Unspecified" acts as "Passive".
  struct Mode {
    enum : int32_t { Unspecified = 0, Active = 1, Passive = 2 };
  };
  // "Inactive", "Passive", "Key Exchange in Progress", "Finished", "Error";
  // "!!!" otherwise.
  static const char* stateText(int32_t state) noexcept;
  // "Unspecified", "Active", "Passive"; "!!!" otherwise.
  static const char* modeText(int32_t mode) noexcept;

  // A DTLS record as the media sockets see one: at least a record header,
  // a TLS content type, a DTLS (or TLS 1.1/1.2) version, and a length that
  // fits the datagram.
  static bool isDtlsRecord(const uint8_t* data, uint32_t size) noexcept;

  // The network's layer factory slot.
  static kivo::auto_ptr<INetworkDtlsLayer> create(NetworkShared& shared);

  explicit NetworkDtls(NetworkShared& shared);
  ~NetworkDtls() override;
  NetworkDtls(const NetworkDtls&) = delete;
  NetworkDtls& operator=(const NetworkDtls&) = delete;

  // INetworkDtlsLayer.
  int32_t state() override;
  int32_t mode() override;
  void stop() override;
  void start(int32_t mode, const kivo::sdp::fingerprint& peer) override;
  void setStateMessage(kivo::auto_ptr<kivo::message> m) override;
  kivo::error_stack errors() override;
  bool consumeDatagram(int32_t component, const kivo::network::address& local, const kivo::network::address& remote,
                       const uint8_t* data, uint32_t size) override;
  kivo::sdp::fingerprint fingerprint() override { return ours_; }
  int32_t role() override;

  // Socket threads: true when the datagram was a DTLS record (consumed).
  bool incomingRtp(const uint8_t* data, uint32_t size);
  bool incomingRtcp(const uint8_t* data, uint32_t size);

  // Whether our certificate was loaded from the settings.
  bool hasCertificate() const noexcept { return bool(certificate_); }

 private:
  struct DtlsEndpoint;

  void resetEndpoints();
  void startClient(DtlsEndpoint& e);
  void startServer(DtlsEndpoint& e);
  bool incoming(DtlsEndpoint& e, const uint8_t* data, uint32_t size);
  void dtlsClientStateChanged(DtlsEndpoint* e);
  void dtlsServerStateChanged(DtlsEndpoint* e);
  void dtlsTransportIncoming(DtlsEndpoint* e);
  void dtlsTransportOutgoing(DtlsEndpoint* e);
  void dtlsConnected();
  bool verifyTheirFingerprint(const kivo::array<kivo::array<uint8_t>>* chain);
  void setState(int32_t next);
  void setStateLocked(int32_t next);  // lock_ held
  void reportError(int32_t code, const kivo::location& at, kivo::string_ref text);
  void appendObjectErrors(kivo::error_stack& out) const;
  const char* channelOf(const DtlsEndpoint& e) const noexcept;

  NetworkShared* shared_;
  kivo::string logSource_;
  mutable kivo::critical_section lock_;
  int32_t state_ = Inactive;
  int32_t mode_ = Mode::Unspecified;
  kivo::error_stack errors_;
  kivo::message::holder watcher_;
  kivo::auto_ptr<DtlsEndpoint> rtp_;
  kivo::auto_ptr<DtlsEndpoint> rtcp_;
  kivo::sdp::fingerprint ours_;
  kivo::sdp::fingerprint theirs_;
  kivo::shared_ptr<kivo::protocol::tls::private_certificate> certificate_;
};

}  // namespace Rtp::Private
