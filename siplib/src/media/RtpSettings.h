#pragma once
// The value record that configures one RTP session: profile and ports, NAT
// traversal, media security for incoming and outgoing calls, SDP and MSRP
// options, telephone events, and per kind of network the codec lists,
// jitter-buffer bounds and codec options. Built by its owner, then only read
// by the session and everything below it.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_mime_type.h"
#include "kivo_net_address.h"
#include "kivo_net_ice_sdp.h"
#include "kivo_net_tls_options.h"
#include "kivo_public_key_cryptography_pem.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace kivo {
// One entry of an algorithm list (TLS suites and curves, SRTP profiles, SDES
// suites, ZRTP algorithms): the same record the TLS options keep.
using choice = network::tls_options::entry;
}  // namespace kivo

namespace Rtp {

// The o= address of every SDP we write: a fixed private address, never the
// host's own (the connection lines carry the addresses that are used).
inline constexpr const char* PrivateOriginAddress = "172.26.170.170";

using ChoiceList = kivo::array<kivo::choice>;

struct Settings {
  // A nested type whose field bears its name ends in "_", since the field
  // hides the type inside the record.
  // Enumerations (32-bit values in the record; texts in RtpText.h).
  struct Profile_ {
    enum : int32_t { Avp = 0, Avpf = 1 };
  };
  struct NatTraversalMode {
    enum : int32_t { Disabled = 0, Stun = 1, Turn = 2, TurnOrStun = 3, TurnAlways = 4, IceWithStun = 5, IceWithTurn = 6 };
  };
  struct IceVariant {
    enum : int32_t { Standard = 0 };
  };
  struct SecurityMode {
    enum : int32_t { Disabled = 0, BestEffort = 1, Required = 2 };
  };
  struct CertificateType_ {
    enum : int32_t { Rsa = 0, Ecc = 1 };
  };
  struct AddressTransformationChoice {
    enum : int32_t { None = 0, PrivateIpv4 = 1 };
  };
  struct NetworkType {
    enum : int32_t { Wifi = 0, ThreeG = 1, Count = 2 };
  };
  struct MediaKind {
    enum : int32_t { Unspecified = 0, Audio = 1, Video = 2 };
  };
  struct Codec2Mode {
    enum : int32_t { Mode3200 = 0, Mode2400 = 1, Mode1600 = 2, Mode1400 = 3, Mode700 = 4 };
  };
  struct G722Implementation {
    enum : int32_t { ReferenceModernized = 0, Reference = 1, Original = 2 };
  };

  struct TurnServer {
    bool Enabled = true;
    kivo::network::address Address;
    kivo::string UserName;
    kivo::string Password;
    kivo::string UserAgent;
    bool RequireResponseMAC = false;
  };

  struct NatTraversal_ {
    int32_t Mode = NatTraversalMode::Disabled;
    struct {
      int32_t Variant = IceVariant::Standard;
      int32_t MaxCandidatePairCountPerMediaStream = 512;
      kivo::network::ice::default_candidate_merits MeritOfTypeOfDefaultCandidate;
    } Ice;
    struct {
      bool Ignore = false;
      struct {
        uint32_t IPv4 = 0;
        kivo::network::ipv6_address IPv6;
      } SubstituteForLocalPublicAddress;
    } SymmetricNat;
    bool UseIncomingMediaAddressForOutgoingMedia = false;
    kivo::array<TurnServer> TurnServers;
  };

  struct Srtp_ {
    struct Dtls_ {
      int32_t Mode = SecurityMode::Disabled;
      kivo::network::tls_options TlsOptions = defaultDtlsParameters();
      ChoiceList CipherSuites;
      // Our certificate and key; shared, not duplicated, by copies.
      kivo::shared_ptr<kivo::public_key_cryptography::pem::binary_data> Certificate;
      // ECDSA P-256 by default: current TLS libraries refuse small RSA keys
      // at their default security level, which would break media with them.
      int32_t CertificateType = CertificateType_::Ecc;
      kivo::string CertificateEllipticCurve = "secp256r1";
      bool UseRtpSavpTransportByDefault = false;

      Dtls_();
      // Checked in field order, the first difference deciding; certificate
      // section labels compare ignoring ASCII case.
      friend bool operator==(const Dtls_& a, const Dtls_& b) noexcept;
      friend bool operator!=(const Dtls_& a, const Dtls_& b) noexcept { return !(a == b); }
    };
    struct Zrtp_ {
      int32_t Mode = SecurityMode::Disabled;
      ChoiceList KeyAgreements;
      ChoiceList Ciphers;
      ChoiceList Authentications;
      ChoiceList Sases;
      bool EnablePreShared = false;  // dumped under KeyAgreements
      bool Zfone092Compatibility = true;
      bool FreeswitchCompatibility = false;
      int32_t MaxPacketRetransmissionCount = 10;
      int32_t ProtocolTimeoutInSeconds = 15;

      Zrtp_();
    };
    struct Sdes_ {
      int32_t Mode = SecurityMode::Disabled;
      ChoiceList CipherSuites;

      Sdes_();
    };

    Dtls_ Dtls;
    Zrtp_ Zrtp;
    Sdes_ Sdes;
    bool IgnoreRfc7714Errata4938 = false;
  };

  struct Sdp_ {
    struct Row {
      int32_t RemoteUnknown = AddressTransformationChoice::None;
      int32_t RemoteIpv4 = AddressTransformationChoice::None;
      int32_t RemoteIpv6 = AddressTransformationChoice::None;
    };
    struct {
      Row LocalIpv4;
      Row LocalIpv6{AddressTransformationChoice::PrivateIpv4, AddressTransformationChoice::PrivateIpv4,
                    AddressTransformationChoice::None};
      Row LocalDsLite;
      uint32_t PrivateIpv4 = 0xAC1AAAAAu;  // 172.26.170.170
    } AddressTransformation;
    bool IncludeRtpmapForWellKnownCodecs = false;
  };

  struct Msrp_ {
    int32_t MaxTextMessageSizeInBytes = 1048576;
    int32_t MaxTimeToWaitForMissingChunksInSeconds = 60;
    kivo::array<kivo::mime::content_type> ContentTypes;

    Msrp_();
  };

  struct DtmfRfc2833_ {
    bool Enabled = true;
    bool EnforceDurationIn8kHzTimestampUnits = false;
    bool NegotiateOnly8kHzClockRate = true;
    int32_t Volume = 10;
  };

  struct Codec {
    int32_t Media = MediaKind::Unspecified;
    kivo::wstring DisplayName;
    kivo::wstring DisplayNameShort;
    int32_t BitsPerSecond = 0;
    kivo::string PayloadNumber;
    struct {
      int32_t SampleRateInHertz = 0;
    } AudioInfo;
  };

  struct MinMax {
    int32_t Min = 0;
    int32_t Max = 0;
  };

  struct CodecOptions_ {
    int32_t MaximumTransmissionUnitInBytes = 1500;
    struct {
      int32_t PacketTimeInMilliSeconds = 20;
      bool EnforceOurPacketTime = false;
    } Audio;
    struct {
      struct {
        int32_t Width = 176;
        int32_t Height = 144;
      } Dimensions;
      MinMax BitRateInBitsPerSecond{64000, 256000};
      int32_t FramesPerSecond = 15;
      int32_t DenoiseStrengthInPercents = 20;
    } Video;
    struct {
      int32_t Bandwidth = 16000;
      int32_t Complexity = 0;
      int32_t BitRateInBitsPerSecond = 0;
      int32_t ExpectedPacketLossInPercents = 0;
      bool SetComplexity = false;
      bool SetBitRate = false;
      bool UseInbandFec = false;
      bool UseDtx = false;
      bool UseVbr = true;
    } Opus;
    struct {
      bool OctetAlign = true;
    } Amrwb;
    struct {
      kivo::array<uint8_t> Sps;
      kivo::array<uint8_t> Pps;
    } H264;
    int32_t H264Option = 0;  // reserved for the video path; kept and copied
    struct {
      int32_t Mode = Codec2Mode::Mode3200;
    } Codec2;
    struct {
      int32_t Implementation = G722Implementation::ReferenceModernized;
      int32_t ShiftValue = 2;
    } G722;
  };

  struct PerNetworkType_ {
    struct {
      kivo::array<Codec> Audio;
      kivo::array<Codec> Video;
    } Codecs;
    struct {
      struct {
        MinMax DelayInMilliSeconds{40, 500};
      } Audio, Video;
    } JitterBuffer;
    CodecOptions_ CodecOptions;
    bool HonorTheirCodecList = false;
  };

  kivo::string AccountId;
  kivo::string CName;
  int32_t Profile = Profile_::Avp;
  struct {
    uint16_t Start = 1025;
    uint16_t End = 65535;
  } RtpPortRange;
  int32_t MaxTimeToWaitForWorkingNetworkInMilliSeconds = 60000;
  bool EnableRtcpMux = false;
  bool EnableWmsSemantic = false;
  bool EnableLiveOutgoingDataDuringOutgoingEarlySession = false;
  NatTraversal_ NatTraversal;
  struct {
    Srtp_ Incoming;
    Srtp_ Outgoing;
  } Srtp;
  Sdp_ Sdp;
  Msrp_ Msrp;
  DtmfRfc2833_ DtmfRfc2833;
  PerNetworkType_ PerNetworkType[NetworkType::Count];

  Settings();
  Settings(const Settings&) = default;
  Settings& operator=(const Settings&) = default;
  Settings(Settings&&) noexcept = default;
  Settings& operator=(Settings&&) noexcept = default;
  ~Settings() = default;

  // Exchanges every field, nested records included.
  void swap(Settings& o) noexcept;

  // The DTLS endpoint's TLS options: the defaults with versions TLS 1.1
  // (DTLS 1.0) to TLS 1.2 (DTLS 1.2) and the RC4 suites removed.
  static kivo::network::tls_options defaultDtlsParameters();
};

// Default-list builders: each appends its list's default entries, in order.
void supportedDtlsSrtpProfiles(ChoiceList& out);
void supportedSdesSuites(ChoiceList& out);
void supportedZrtpKeyAgreements(ChoiceList& out);
void supportedZrtpCiphers(ChoiceList& out);
void supportedZrtpAuthentications(ChoiceList& out);
void supportedZrtpSases(ChoiceList& out);

}  // namespace Rtp
