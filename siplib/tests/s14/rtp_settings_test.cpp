// The RTP settings record: defaults, the DTLS options, copies sharing the
// certificate, swap and the DTLS equality.
#include <gtest/gtest.h>

#include <string>

#include "RtpSettings.h"
#include "kivo_protocol_tls_registry.h"

namespace {

using Rtp::Settings;

std::string text(kivo::string_ref s) { return std::string(s.data(), s.size()); }

std::string names(const Rtp::ChoiceList& list, bool enabledOnly = false) {
  std::string out;
  for (const kivo::choice& c : list) {
    if (enabledOnly && !c.enabled) continue;
    if (!out.empty()) out += ',';
    out += text(c.name);
    if (!enabledOnly && !c.enabled) out += "(off)";
  }
  return out;
}

kivo::shared_ptr<kivo::public_key_cryptography::pem::binary_data> certificate(const char* label, uint8_t byte) {
  auto pem = kivo::make_shared<kivo::public_key_cryptography::pem::binary_data>();
  auto& block = pem->emplace_back();
  block.label = label;
  block.data.push_back(byte);
  return pem;
}

}  // namespace

TEST(RtpSettings, Defaults) {
  const Settings s;
  EXPECT_EQ(s.RtpPortRange.Start, 1025);
  EXPECT_EQ(s.RtpPortRange.End, 65535);
  EXPECT_EQ(s.MaxTimeToWaitForWorkingNetworkInMilliSeconds, 60000);
  EXPECT_EQ(s.Profile, Settings::Profile_::Avp);
  EXPECT_EQ(s.NatTraversal.Mode, Settings::NatTraversalMode::Disabled);
  EXPECT_EQ(s.NatTraversal.Ice.MaxCandidatePairCountPerMediaStream, 512);
  EXPECT_EQ(s.NatTraversal.Ice.MeritOfTypeOfDefaultCandidate.host, 0);
  EXPECT_EQ(s.NatTraversal.Ice.MeritOfTypeOfDefaultCandidate.server_reflexive, 1);
  EXPECT_EQ(s.NatTraversal.Ice.MeritOfTypeOfDefaultCandidate.relayed, 2);
  for (const auto* srtp : {&s.Srtp.Incoming, &s.Srtp.Outgoing}) {
    EXPECT_EQ(srtp->Dtls.Mode, Settings::SecurityMode::Disabled);
    EXPECT_EQ(srtp->Zrtp.Mode, Settings::SecurityMode::Disabled);
    EXPECT_EQ(srtp->Sdes.Mode, Settings::SecurityMode::Disabled);
    EXPECT_EQ(text(srtp->Dtls.CertificateEllipticCurve), "secp256r1");
    // ECDSA P-256 by default (an RSA-1024 certificate is refused by common peers).
    EXPECT_EQ(srtp->Dtls.CertificateType, Settings::CertificateType_::Ecc);
    EXPECT_FALSE(srtp->Dtls.Certificate);
    EXPECT_EQ(names(srtp->Dtls.CipherSuites),
              "AEAD_AES_256_GCM,AEAD_AES_128_GCM,AES_CM_128_HMAC_SHA1_80,AES_CM_128_HMAC_SHA1_32");
    EXPECT_EQ(names(srtp->Sdes.CipherSuites),
              "AES_CM_128_HMAC_SHA1_80,AES_CM_128_HMAC_SHA1_32,AES_192_CM_HMAC_SHA1_80(off),"
              "AES_192_CM_HMAC_SHA1_32(off),AES_256_CM_HMAC_SHA1_80(off),AES_256_CM_HMAC_SHA1_32(off),"
              "AEAD_AES_128_GCM(off),AEAD_AES_256_GCM(off)");
    EXPECT_EQ(names(srtp->Zrtp.Ciphers), "AES_256_CM,AES_192_CM,AES_128_CM");
    EXPECT_EQ(names(srtp->Zrtp.Authentications), "HMAC_SHA1_80,HMAC_SHA1_32");
    EXPECT_TRUE(srtp->Zrtp.Zfone092Compatibility);
    EXPECT_EQ(srtp->Zrtp.MaxPacketRetransmissionCount, 10);
    EXPECT_EQ(srtp->Zrtp.ProtocolTimeoutInSeconds, 15);
    for (const auto* list : {&srtp->Dtls.CipherSuites, &srtp->Sdes.CipherSuites, &srtp->Zrtp.KeyAgreements})
      for (const kivo::choice& c : *list) EXPECT_EQ(c.enabled_by_default, c.enabled) << text(c.name);
  }
  EXPECT_EQ(s.Sdp.AddressTransformation.PrivateIpv4, (172u << 24) | (26u << 16) | (170u << 8) | 170u);
  const int32_t P = Settings::AddressTransformationChoice::PrivateIpv4, N = Settings::AddressTransformationChoice::None;
  const auto& at = s.Sdp.AddressTransformation;
  const int32_t cells[9] = {at.LocalIpv4.RemoteUnknown,   at.LocalIpv4.RemoteIpv4,   at.LocalIpv4.RemoteIpv6,
                            at.LocalIpv6.RemoteUnknown,   at.LocalIpv6.RemoteIpv4,   at.LocalIpv6.RemoteIpv6,
                            at.LocalDsLite.RemoteUnknown, at.LocalDsLite.RemoteIpv4, at.LocalDsLite.RemoteIpv6};
  const int32_t expected[9] = {N, N, N, P, P, N, N, N, N};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(cells[i], expected[i]) << i;
  EXPECT_EQ(s.Msrp.MaxTextMessageSizeInBytes, 1048576);
  EXPECT_EQ(s.Msrp.MaxTimeToWaitForMissingChunksInSeconds, 60);
  ASSERT_EQ(s.Msrp.ContentTypes.size(), 1);
  EXPECT_EQ(text(s.Msrp.ContentTypes[0].type) + "/" + text(s.Msrp.ContentTypes[0].subtype), "text/plain");
  EXPECT_TRUE(s.DtmfRfc2833.Enabled);
  EXPECT_EQ(s.DtmfRfc2833.Volume, 10);
  EXPECT_TRUE(s.DtmfRfc2833.NegotiateOnly8kHzClockRate);
  EXPECT_FALSE(s.DtmfRfc2833.EnforceDurationIn8kHzTimestampUnits);
}

TEST(RtpSettings, PerNetworkTypeDefaults) {
  const Settings s;
  struct row {
    int32_t type;
    int32_t maxBitRate;
  } rows[] = {{Settings::NetworkType::Wifi, 256000}, {Settings::NetworkType::ThreeG, 64000}};
  for (const row& r : rows) {
    const auto& p = s.PerNetworkType[r.type];
    SCOPED_TRACE(r.type);
    EXPECT_EQ(p.CodecOptions.Video.BitRateInBitsPerSecond.Min, 64000);
    EXPECT_EQ(p.CodecOptions.Video.BitRateInBitsPerSecond.Max, r.maxBitRate);
    EXPECT_EQ(p.CodecOptions.MaximumTransmissionUnitInBytes, 1500);
    EXPECT_EQ(p.CodecOptions.Audio.PacketTimeInMilliSeconds, 20);
    EXPECT_EQ(p.CodecOptions.Video.Dimensions.Width, 176);
    EXPECT_EQ(p.CodecOptions.Video.Dimensions.Height, 144);
    EXPECT_EQ(p.CodecOptions.Video.FramesPerSecond, 15);
    EXPECT_EQ(p.CodecOptions.Opus.Bandwidth, 16000);
    EXPECT_TRUE(p.CodecOptions.Opus.UseVbr);
    EXPECT_TRUE(p.CodecOptions.Amrwb.OctetAlign);
    EXPECT_EQ(p.CodecOptions.G722.ShiftValue, 2);
    EXPECT_EQ(p.JitterBuffer.Audio.DelayInMilliSeconds.Min, 40);
    EXPECT_EQ(p.JitterBuffer.Audio.DelayInMilliSeconds.Max, 500);
    EXPECT_EQ(p.JitterBuffer.Video.DelayInMilliSeconds.Min, 40);
    EXPECT_EQ(p.JitterBuffer.Video.DelayInMilliSeconds.Max, 500);
  }
}

TEST(RtpSettings, DtlsTlsOptionsDropRc4AndSetVersions) {
  namespace tls = kivo::protocol::tls;
  const kivo::network::tls_options defaults;
  const kivo::network::tls_options dtls = Settings::defaultDtlsParameters();
  EXPECT_TRUE(dtls.min_version == tls::tls_1_1);
  EXPECT_TRUE(dtls.max_version == tls::tls_1_2);
  // Every default entry that is not an RC4 suite survives, in order, with
  // both flags; no RC4 suite remains.
  int32_t j = 0, rc4 = 0;
  for (const auto& e : defaults.cipher_suites) {
    tls::cipher_suite suite{};
    ASSERT_TRUE(tls::cipher_suite_from_name(e.name, suite)) << text(e.name);
    if (tls::cipher_suite_info::lookup(suite, tls::tls_1_2).bulk_cipher == tls::bulk_rc4_128) {
      ++rc4;
      continue;
    }
    ASSERT_LT(j, dtls.cipher_suites.size());
    EXPECT_TRUE(dtls.cipher_suites[j] == e) << text(e.name);
    ++j;
  }
  EXPECT_GT(rc4, 0);
  EXPECT_EQ(dtls.cipher_suites.size(), j);
  EXPECT_EQ(dtls.cipher_suites.size(), defaults.cipher_suites.size() - rc4);
  EXPECT_TRUE(Settings().Srtp.Incoming.Dtls.TlsOptions == dtls);
  EXPECT_TRUE(dtls.elliptic_curves == defaults.elliptic_curves);
}

TEST(RtpSettings, CopySharesCertificate) {
  auto* first = new Settings;
  first->Srtp.Incoming.Dtls.Certificate = certificate("CERTIFICATE", 7);
  first->PerNetworkType[0].CodecOptions.H264.Sps.push_back(0x67);
  first->NatTraversal.TurnServers.emplace_back().UserName = "u";
  EXPECT_EQ(first->Srtp.Incoming.Dtls.Certificate.use_count(), 1);
  Settings copy(*first);
  EXPECT_EQ(copy.Srtp.Incoming.Dtls.Certificate.get(), first->Srtp.Incoming.Dtls.Certificate.get());
  EXPECT_EQ(copy.Srtp.Incoming.Dtls.Certificate.use_count(), 2);
  delete first;
  ASSERT_TRUE(copy.Srtp.Incoming.Dtls.Certificate);
  EXPECT_EQ(copy.Srtp.Incoming.Dtls.Certificate.use_count(), 1);
  EXPECT_EQ(text((*copy.Srtp.Incoming.Dtls.Certificate)[0].label), "CERTIFICATE");
  EXPECT_EQ(copy.PerNetworkType[0].CodecOptions.H264.Sps.size(), 1);
  EXPECT_EQ(text(copy.NatTraversal.TurnServers[0].UserName), "u");
  EXPECT_TRUE(copy.NatTraversal.TurnServers[0].Enabled);
}

TEST(RtpSettings, SwapExchangesEveryField) {
  Settings a, b;
  b.AccountId = "b";
  b.RtpPortRange.Start = 4000;
  b.Srtp.Outgoing.Dtls.CertificateType = Settings::CertificateType_::Rsa;
  b.Srtp.Outgoing.Dtls.CertificateEllipticCurve = "secp384r1";
  b.Srtp.Outgoing.Dtls.Certificate = certificate("CERTIFICATE", 1);
  b.PerNetworkType[1].CodecOptions.H264.Sps.push_back(1);
  b.PerNetworkType[1].CodecOptions.H264.Pps.push_back(2);
  b.PerNetworkType[1].CodecOptions.H264Option = 5;
  b.Msrp.ContentTypes.clear();
  const Settings before(b);
  a.swap(b);
  EXPECT_EQ(text(a.AccountId), "b");
  EXPECT_EQ(a.RtpPortRange.Start, 4000);
  EXPECT_EQ(a.Srtp.Outgoing.Dtls.CertificateType, Settings::CertificateType_::Rsa);
  EXPECT_EQ(text(a.Srtp.Outgoing.Dtls.CertificateEllipticCurve), "secp384r1");
  EXPECT_TRUE(a.Srtp.Outgoing.Dtls == before.Srtp.Outgoing.Dtls);
  EXPECT_EQ(a.PerNetworkType[1].CodecOptions.H264.Sps.size(), 1);
  EXPECT_EQ(a.PerNetworkType[1].CodecOptions.H264.Pps[0], 2);
  EXPECT_EQ(a.PerNetworkType[1].CodecOptions.H264Option, 5);
  EXPECT_EQ(a.Msrp.ContentTypes.size(), 0);
  EXPECT_TRUE(b.AccountId.empty());
  EXPECT_EQ(b.RtpPortRange.Start, 1025);
  EXPECT_FALSE(b.Srtp.Outgoing.Dtls.Certificate);
  EXPECT_EQ(b.Srtp.Outgoing.Dtls.CertificateType, Settings::CertificateType_::Ecc);
  EXPECT_EQ(b.PerNetworkType[1].CodecOptions.H264.Sps.size(), 0);
  EXPECT_EQ(b.Msrp.ContentTypes.size(), 1);
}

TEST(RtpSettings, DtlsEquality) {
  using Dtls = Settings::Srtp_::Dtls_;
  struct row {
    const char* what;
    void (*change)(Dtls&);
    bool equal;
  } rows[] = {
      {"nothing", [](Dtls&) {}, true},
      {"certificate label case", [](Dtls& d) { d.Certificate = certificate("certificate", 7); }, true},
      {"certificate bytes", [](Dtls& d) { d.Certificate = certificate("CERTIFICATE", 8); }, false},
      {"no certificate", [](Dtls& d) { d.Certificate = {}; }, false},
      {"suite identifier case", [](Dtls& d) { d.CipherSuites[0].name = "aead_aes_256_gcm"; }, false},
      {"suite default flag", [](Dtls& d) { d.CipherSuites[1].enabled_by_default = false; }, false},
      {"suite count", [](Dtls& d) { d.CipherSuites.pop_back(); }, false},
      {"mode", [](Dtls& d) { d.Mode = Settings::SecurityMode::Required; }, false},
      {"tls options", [](Dtls& d) { d.TlsOptions.min_version = kivo::protocol::tls::tls_1_2; }, false},
      {"certificate type", [](Dtls& d) { d.CertificateType = Settings::CertificateType_::Rsa; }, false},
      {"curve case", [](Dtls& d) { d.CertificateEllipticCurve = "SECP256R1"; }, false},
      {"transport", [](Dtls& d) { d.UseRtpSavpTransportByDefault = true; }, false},
  };
  for (const row& r : rows) {
    Dtls a, b;
    a.Certificate = certificate("CERTIFICATE", 7);
    b.Certificate = certificate("CERTIFICATE", 7);
    r.change(b);
    EXPECT_EQ(a == b, r.equal) << r.what;
    EXPECT_EQ(b == a, r.equal) << r.what;
  }
}

TEST(RtpSettings, DefaultListBuildersAppend) {
  Rtp::ChoiceList list;
  list.emplace_back().name = "first";
  Rtp::supportedZrtpSases(list);
  EXPECT_EQ(names(list), "first(off),Base256,Base32");
  Rtp::ChoiceList ka;
  Rtp::supportedZrtpKeyAgreements(ka);
  EXPECT_EQ(names(ka, true), "DH_P3072,ECDH_P384,ECDH_P256");
  EXPECT_EQ(names(ka), "DH_P3072,ECDH_P384,ECDH_P256,ECDH_P521(off),DH_P2048(off)");
}
