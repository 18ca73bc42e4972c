#include "RtpSettingsDump.h"

#include "RtpText.h"
#include "kivo_base64.h"
#include "kivo_charset.h"
#include "kivo_convert.h"
#include "kivo_hex.h"
#include "kivo_xml_tree.h"

namespace Rtp {

namespace {

using kivo::xml::tree;

void put(tree& e, const char* name, kivo::string_ref value) { e.attributes.set(kivo::string_ref(name), value); }
void put(tree& e, const char* name, const char* value) { put(e, name, kivo::string_ref(value)); }
void put(tree& e, const char* name, const kivo::string& value) { put(e, name, kivo::string_ref(value)); }
void putBool(tree& e, const char* name, bool value) { put(e, name, value ? "Yes" : "No"); }
void putInt(tree& e, const char* name, int32_t value) { put(e, name, kivo::convert::int_to_text(value).ref()); }
void putPort(tree& e, const char* name, uint16_t value) { put(e, name, kivo::convert::uint_to_text(value).ref()); }
void putIpv4(tree& e, const char* name, uint32_t value) { put(e, name, kivo::network::ipv4_to_text(value).ref()); }

void putHex(tree& e, const char* name, const kivo::array<uint8_t>& bytes) {
  kivo::string hex;
  kivo::append_hex(hex, kivo::array_const_ref<uint8_t>(bytes.data(), bytes.size()), false);
  put(e, name, hex);
}

void putWide(tree& e, const char* name, const kivo::wstring& value) {
  kivo::string utf8;
  kivo::str::from_wide(utf8, kivo::wstring_ref(value));
  put(e, name, utf8);
}

void appendChoices(tree& list, const char* entryName, const ChoiceList& choices) {
  for (const kivo::choice& c : choices) {
    tree& entry = list.add(kivo::string_ref(entryName));
    put(entry, "Identifier", c.name);
    putBool(entry, "Enabled", c.enabled);
  }
}

const char* versionText(kivo::protocol::tls::protocol_version v) noexcept {
  if (v.major != 3) return "!!!";
  switch (v.minor) {
    case 1: return "TLS 1.0";
    case 2: return "TLS 1.1";
    case 3: return "TLS 1.2";
    default: return "!!!";
  }
}

bool isPrivateKeyLabel(kivo::string_ref label) noexcept {
  static const char* const labels[] = {"ANY PRIVATE KEY",       "DSA PRIVATE KEY", "EC PRIVATE KEY",
                                       "ENCRYPTED PRIVATE KEY", "PRIVATE KEY",     "RSA PRIVATE KEY"};
  for (const char* l : labels)
    if (kivo::equals_ignore_case(label, kivo::string_ref(l))) return true;
  return false;
}

void dumpTlsOptions(const kivo::network::tls_options& o, tree& e) {
  put(e, "MinVersion", versionText(o.min_version));
  put(e, "MaxVersion", versionText(o.max_version));
  putInt(e, "MinRsaModulusSizeInBits", o.min_rsa_modulus_size_in_bits);
  putInt(e, "MinDhModulusSizeInBits", o.min_dh_modulus_size_in_bits);
  putInt(e, "DhModulusIsPrimeTestIterationCount", o.dh_modulus_is_prime_test_iteration_count);
  appendChoices(e["CipherSuites"], "CipherSuite", o.cipher_suites);
  appendChoices(e["EllipticCurves"], "EllipticCurve", o.elliptic_curves);
}

void dumpDtls(const Settings::Srtp_::Dtls_& d, tree& e) {
  put(e, "Mode", securityModeText(d.Mode));
  putBool(e, "UseRtpSavpTransportByDefault", d.UseRtpSavpTransportByDefault);
  put(e, "CertificateType", certificateTypeText(d.CertificateType));
  put(e, "CertificateEllipticCurve", d.CertificateEllipticCurve);
  dumpTlsOptions(d.TlsOptions, e["TlsOptions"]);
  appendChoices(e["CipherSuites"], "CipherSuite", d.CipherSuites);
  tree& certificate = e["Certificate"];
  if (!d.Certificate) return;
  for (const auto& section : *d.Certificate) {
    kivo::string content;
    if (isPrivateKeyLabel(kivo::string_ref(section.label)))
      content = "********";
    else
      kivo::base64::encode_append(content, kivo::bytes_ref(section.data.data(), section.data.size()));
    tree& s = certificate.add(kivo::string_ref("Section"), kivo::string_ref(content));
    put(s, "Name", section.label);
  }
}

void dumpZrtp(const Settings::Srtp_::Zrtp_& z, tree& e) {
  put(e, "Mode", securityModeText(z.Mode));
  putBool(e, "Zfone0.92Compatibility", z.Zfone092Compatibility);
  putBool(e, "FreeswitchCompatibility", z.FreeswitchCompatibility);
  putInt(e, "MaxPacketRetransmissionCount", z.MaxPacketRetransmissionCount);
  putInt(e, "ProtocolTimeoutInSeconds", z.ProtocolTimeoutInSeconds);
  tree& keyAgreements = e["KeyAgreements"];
  putBool(keyAgreements, "EnablePreShared", z.EnablePreShared);
  appendChoices(keyAgreements, "KeyAgreement", z.KeyAgreements);
  appendChoices(e["Ciphers"], "Cipher", z.Ciphers);
  appendChoices(e["Authentications"], "Authentication", z.Authentications);
  appendChoices(e["Sases"], "Sas", z.Sases);
}

void dumpRow(const Settings::Sdp_::Row& r, tree& e) {
  put(e, "RemoteUnknown", addressTransformationText(r.RemoteUnknown));
  put(e, "RemoteIpv4", addressTransformationText(r.RemoteIpv4));
  put(e, "RemoteIpv6", addressTransformationText(r.RemoteIpv6));
}

void dumpMinMax(const Settings::MinMax& m, tree& e) {
  putInt(e, "Min", m.Min);
  putInt(e, "Max", m.Max);
}

// The part both forms of the codec options begin with.
void dumpTransmission(const Settings::CodecOptions_& o, tree& e) {
  putInt(e, "MaximumTransmissionUnitInBytes", o.MaximumTransmissionUnitInBytes);
  tree& audio = e["Audio"];
  putInt(audio, "PacketTimeInMilliSeconds", o.Audio.PacketTimeInMilliSeconds);
  putBool(audio, "EnforceOurPacketTime", o.Audio.EnforceOurPacketTime);
}

void dumpShortCodecOptions(const Settings::CodecOptions_& o, tree& e) {
  dumpTransmission(o, e);
  tree& video = e["Video"];
  putInt(video, "Width", o.Video.Dimensions.Width);
  putInt(video, "Height", o.Video.Dimensions.Height);
  putInt(video, "FramesPerSecond", o.Video.FramesPerSecond);
  putInt(video, "DenoiseStrengthInPercents", o.Video.DenoiseStrengthInPercents);
  dumpMinMax(o.Video.BitRateInBitsPerSecond, video["BitRateInBitsPerSecond"]);
}

void appendCodecs(tree& list, const kivo::array<Settings::Codec>& codecs) {
  for (const Settings::Codec& c : codecs) {
    tree& e = list.add(kivo::string_ref("Codec"));
    put(e, "Media", mediaKindText(c.Media));
    putWide(e, "DisplayName", c.DisplayName);
    putWide(e, "DisplayNameShort", c.DisplayNameShort);
    putInt(e, "BitsPerSecond", c.BitsPerSecond);
    put(e, "PayloadNumber", c.PayloadNumber);
    if (c.Media == Settings::MediaKind::Audio)
      putInt(e["AudioInfo"], "SampleRateInHertz", c.AudioInfo.SampleRateInHertz);
    else if (c.Media == Settings::MediaKind::Video)
      e["VideoInfo"];
  }
}

}  // namespace

tree& toXml(const Settings::NatTraversal_& n, tree& e) {
  put(e, "Mode", natTraversalModeText(n.Mode));
  putBool(e, "UseIncomingMediaAddressForOutgoingMedia", n.UseIncomingMediaAddressForOutgoingMedia);
  tree& ice = e["Ice"];
  put(ice, "Variant", iceVariantText(n.Ice.Variant));
  putInt(ice, "MaxCandidatePairCountPerMediaStream", n.Ice.MaxCandidatePairCountPerMediaStream);
  tree& merit = ice["MeritOfTypeOfDefaultCandidate"];
  putInt(merit, "Host", n.Ice.MeritOfTypeOfDefaultCandidate.host);
  putInt(merit, "ServerReflexive", n.Ice.MeritOfTypeOfDefaultCandidate.server_reflexive);
  putInt(merit, "Relayed", n.Ice.MeritOfTypeOfDefaultCandidate.relayed);
  tree& symmetric = e["SymmetricNat"];
  putBool(symmetric, "Ignore", n.SymmetricNat.Ignore);
  tree& substitute = symmetric["SubstituteForLocalPublicAddress"];
  putIpv4(substitute, "IPv4", n.SymmetricNat.SubstituteForLocalPublicAddress.IPv4);
  put(substitute, "IPv6", kivo::network::ipv6_to_text(n.SymmetricNat.SubstituteForLocalPublicAddress.IPv6).ref());
  tree& servers = e["TurnServers"];
  for (const Settings::TurnServer& t : n.TurnServers) {
    tree& s = servers.add(kivo::string_ref("TurnServer"));
    putBool(s, "Enabled", t.Enabled);
    put(s, "Address", t.Address.to_string());
    put(s, "UserName", t.UserName);
    put(s, "Password", t.Password.empty() ? "Empty" : "Not Empty");
    put(s, "UserAgent", t.UserAgent);
    putBool(s, "RequireResponseMAC", t.RequireResponseMAC);
  }
  return e;
}

tree& toXml(const Settings::Srtp_& s, tree& e) {
  putBool(e, "IgnoreRfc7714Errata4938", s.IgnoreRfc7714Errata4938);
  dumpDtls(s.Dtls, e["Dtls"]);
  dumpZrtp(s.Zrtp, e["Zrtp"]);
  tree& sdes = e["Sdes"];
  put(sdes, "Mode", securityModeText(s.Sdes.Mode));
  appendChoices(sdes["CipherSuites"], "CipherSuite", s.Sdes.CipherSuites);
  return e;
}

tree& toXml(const Settings::Sdp_& s, tree& e) {
  putBool(e, "IncludeRtpmapForWellKnownCodecs", s.IncludeRtpmapForWellKnownCodecs);
  tree& at = e["AddressTransformation"];
  putIpv4(at, "PrivateIpv4", s.AddressTransformation.PrivateIpv4);
  dumpRow(s.AddressTransformation.LocalIpv4, at["LocalIpv4"]);
  dumpRow(s.AddressTransformation.LocalIpv6, at["LocalIpv6"]);
  dumpRow(s.AddressTransformation.LocalDsLite, at["LocalDsLite"]);
  return e;
}

tree& toXml(const Settings::Msrp_& m, tree& e) {
  putInt(e, "MaxTextMessageSizeInBytes", m.MaxTextMessageSizeInBytes);
  putInt(e, "MaxTimeToWaitForMissingChunksInSeconds", m.MaxTimeToWaitForMissingChunksInSeconds);
  tree& types = e["ContentTypes"];
  for (const kivo::mime::content_type& t : m.ContentTypes) {
    kivo::string text;
    t.format(text);
    put(types.add(kivo::string_ref("Accept")), "ContentType", text);
  }
  return e;
}

tree& toXml(const Settings::DtmfRfc2833_& d, tree& e) {
  putBool(e, "Enabled", d.Enabled);
  putBool(e, "EnforceDurationIn8kHzTimestampUnits", d.EnforceDurationIn8kHzTimestampUnits);
  putBool(e, "NegotiateOnly8kHzClockRate", d.NegotiateOnly8kHzClockRate);
  putInt(e, "Volume", d.Volume);
  return e;
}

tree& toXml(const Settings::PerNetworkType_& p, tree& e) {
  putBool(e, "HonorTheirCodecList", p.HonorTheirCodecList);
  tree& jitter = e["JitterBuffer"];
  dumpMinMax(p.JitterBuffer.Audio.DelayInMilliSeconds, jitter["Audio"]["DelayInMilliSeconds"]);
  dumpMinMax(p.JitterBuffer.Video.DelayInMilliSeconds, jitter["Video"]["DelayInMilliSeconds"]);
  dumpShortCodecOptions(p.CodecOptions, e["CodecOptions"]);
  tree& codecs = e["Codecs"];
  appendCodecs(codecs["Audio"], p.Codecs.Audio);
  appendCodecs(codecs["Video"], p.Codecs.Video);
  return e;
}

tree& toFullXml(const Settings::CodecOptions_& o, tree& e) {
  dumpTransmission(o, e);
  tree& video = e["Video"];
  putInt(video, "FramesPerSecond", o.Video.FramesPerSecond);
  putInt(video, "DenoiseStrengthInPercents", o.Video.DenoiseStrengthInPercents);
  tree& dimensions = video["Dimensions"];
  putInt(dimensions, "Width", o.Video.Dimensions.Width);
  putInt(dimensions, "Height", o.Video.Dimensions.Height);
  dumpMinMax(o.Video.BitRateInBitsPerSecond, video["BitRateInBitsPerSecond"]);
  tree& opus = e["Opus"];
  put(opus, "Bandwidth", audioBandwidthText(o.Opus.Bandwidth));
  putBool(opus, "SetComplexity", o.Opus.SetComplexity);
  putInt(opus, "Complexity", o.Opus.Complexity);
  putBool(opus, "SetBitRate", o.Opus.SetBitRate);
  putInt(opus, "BitRateInBitsPerSecond", o.Opus.BitRateInBitsPerSecond);
  putInt(opus, "ExpectedPacketLossInPercents", o.Opus.ExpectedPacketLossInPercents);
  putBool(opus, "UseInbandFec", o.Opus.UseInbandFec);
  putBool(opus, "UseDtx", o.Opus.UseDtx);
  putBool(opus, "UseVbr", o.Opus.UseVbr);
  putBool(e["Amrwb"], "OctetAlign", o.Amrwb.OctetAlign);
  tree& h264 = e["H264"];
  putHex(h264, "Sps", o.H264.Sps);
  putHex(h264, "Pps", o.H264.Pps);
  put(e["Codec2"], "Mode", codec2ModeText(o.Codec2.Mode));
  tree& g722 = e["G722"];
  put(g722, "Implementation", g722ImplementationText(o.G722.Implementation));
  putInt(g722, "ShiftValue", o.G722.ShiftValue);
  return e;
}

tree& toXml(const Settings& s, tree& e) {
  put(e, "AccountId", s.AccountId);
  put(e, "CName", s.CName);
  putInt(e, "MaxTimeToWaitForWorkingNetworkInMilliSeconds", s.MaxTimeToWaitForWorkingNetworkInMilliSeconds);
  putBool(e, "EnableRtcpMux", s.EnableRtcpMux);
  putBool(e, "EnableWmsSemantic", s.EnableWmsSemantic);
  putBool(e, "EnableLiveOutgoingDataDuringOutgoingEarlySession", s.EnableLiveOutgoingDataDuringOutgoingEarlySession);
  put(e, "Profile", profileText(s.Profile));
  tree& ports = e["RtpPortRange"];
  putPort(ports, "Start", s.RtpPortRange.Start);
  putPort(ports, "End", s.RtpPortRange.End);
  toXml(s.NatTraversal, e["NatTraversal"]);
  tree& srtp = e["Srtp"];
  toXml(s.Srtp.Incoming, srtp["Incoming"]);
  toXml(s.Srtp.Outgoing, srtp["Outgoing"]);
  toXml(s.Sdp, e["Sdp"]);
  toXml(s.Msrp, e["Msrp"]);
  toXml(s.DtmfRfc2833, e["DtmfRfc2833"]);
  tree& perNetworkType = e["PerNetworkType"];
  toXml(s.PerNetworkType[Settings::NetworkType::Wifi], perNetworkType["Wifi"]);
  toXml(s.PerNetworkType[Settings::NetworkType::ThreeG], perNetworkType["ThreeG"]);
  return e;
}

}  // namespace Rtp
