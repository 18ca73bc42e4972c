// The settings dump: defaults, masking of secrets, value texts, and a second
// dump updating the element rather than duplicating it.
#include <gtest/gtest.h>

#include <string>

#include "RtpSettingsDump.h"
#include "kivo_base64.h"
#include "kivo_xml_tree.h"

namespace {

using kivo::xml::tree;

std::string text(kivo::string_ref s) { return std::string(s.data(), s.size()); }

std::string attr(const tree& e, const char* name) { return text(e.attributes[kivo::string_ref(name)].value); }

const tree& at(const tree& e, std::initializer_list<const char*> path) {
  const tree* t = &e;
  for (const char* p : path) t = &(*t)[kivo::string_ref(p)];
  return *t;
}

}  // namespace

TEST(RtpSettingsDump, Defaults) {
  const Rtp::Settings s;
  tree e("RtpSettings");
  Rtp::toXml(s, e);
  EXPECT_EQ(attr(e, "Profile"), "Avp");
  EXPECT_EQ(attr(e, "EnableRtcpMux"), "No");
  EXPECT_EQ(attr(at(e, {"RtpPortRange"}), "Start"), "1025");
  EXPECT_EQ(attr(at(e, {"RtpPortRange"}), "End"), "65535");
  EXPECT_EQ(attr(at(e, {"NatTraversal"}), "Mode"), "Disabled");
  EXPECT_EQ(attr(at(e, {"NatTraversal", "Ice", "MeritOfTypeOfDefaultCandidate"}), "Relayed"), "2");
  EXPECT_EQ(attr(at(e, {"NatTraversal", "SymmetricNat", "SubstituteForLocalPublicAddress"}), "IPv4"), "0.0.0.0");
  for (const char* direction : {"Incoming", "Outgoing"}) {
    for (const char* key : {"Dtls", "Zrtp", "Sdes"}) EXPECT_EQ(attr(at(e, {"Srtp", direction, key}), "Mode"), "Disabled");
    const tree& dtls = at(e, {"Srtp", direction, "Dtls"});
    EXPECT_EQ(attr(dtls, "CertificateEllipticCurve"), "secp256r1");
    EXPECT_EQ(attr(dtls, "CertificateType"), "ECC");
    EXPECT_EQ(attr(at(dtls, {"TlsOptions"}), "MinVersion"), "TLS 1.1");
    EXPECT_EQ(attr(at(dtls, {"TlsOptions"}), "MaxVersion"), "TLS 1.2");
    ASSERT_NE(dtls.find("Certificate"), nullptr);
    EXPECT_EQ(at(dtls, {"Certificate"}).child_count(), 0);
    EXPECT_EQ(at(dtls, {"CipherSuites"}).child_count(), 4);
    EXPECT_EQ(attr(at(dtls, {"CipherSuites"}).child(0), "Identifier"), "AEAD_AES_256_GCM");
    const tree& zrtp = at(e, {"Srtp", direction, "Zrtp"});
    EXPECT_EQ(attr(zrtp, "Zfone0.92Compatibility"), "Yes");
    EXPECT_EQ(attr(at(zrtp, {"KeyAgreements"}), "EnablePreShared"), "No");
    EXPECT_EQ(at(zrtp, {"KeyAgreements"}).child_count(), 5);
    EXPECT_EQ(attr(at(zrtp, {"KeyAgreements"}).child(3), "Enabled"), "No");
    EXPECT_EQ(text(at(zrtp, {"Sases"}).child(0).name), "Sas");
  }
  const tree& at6 = at(e, {"Sdp", "AddressTransformation"});
  EXPECT_EQ(attr(at6, "PrivateIpv4"), "172.26.170.170");
  EXPECT_EQ(attr(at(at6, {"LocalIpv6"}), "RemoteUnknown"), "PrivateIpv4");
  EXPECT_EQ(attr(at(at6, {"LocalIpv6"}), "RemoteIpv6"), "None");
  const tree& types = at(e, {"Msrp", "ContentTypes"});
  ASSERT_EQ(types.child_count(), 1);
  EXPECT_EQ(text(types.child(0).name), "Accept");
  EXPECT_EQ(attr(types.child(0), "ContentType"), "text/plain");
  EXPECT_EQ(attr(at(e, {"DtmfRfc2833"}), "Volume"), "10");
  EXPECT_EQ(attr(at(e, {"PerNetworkType", "ThreeG", "CodecOptions", "Video", "BitRateInBitsPerSecond"}), "Max"), "64000");
  EXPECT_EQ(attr(at(e, {"PerNetworkType", "Wifi", "CodecOptions", "Video", "BitRateInBitsPerSecond"}), "Max"), "256000");
  EXPECT_EQ(attr(at(e, {"PerNetworkType", "Wifi", "JitterBuffer", "Audio", "DelayInMilliSeconds"}), "Max"), "500");
}

TEST(RtpSettingsDump, SecretsNeverWritten) {
  Rtp::Settings s;
  auto& servers = s.NatTraversal.TurnServers;
  servers.emplace_back().Password = "hunter2-secret";
  servers.emplace_back();
  auto pem = kivo::make_shared<kivo::public_key_cryptography::pem::binary_data>();
  const char* const labels[] = {"CERTIFICATE", "ec private key", "Private Key", "RSA PRIVATE KEY"};
  for (const char* label : labels) {
    auto& b = pem->emplace_back();
    b.label = label;
    for (uint8_t c : std::string("KEYBYTES-") + label) b.data.push_back(c);
  }
  s.Srtp.Outgoing.Dtls.Certificate = pem;
  tree e("RtpSettings");
  Rtp::toXml(s, e);
  const tree& turn = at(e, {"NatTraversal", "TurnServers"});
  ASSERT_EQ(turn.child_count(), 2);
  EXPECT_EQ(attr(turn.child(0), "Password"), "Not Empty");
  EXPECT_EQ(attr(turn.child(1), "Password"), "Empty");
  const tree& cert = at(e, {"Srtp", "Outgoing", "Dtls", "Certificate"});
  ASSERT_EQ(cert.child_count(), 4);
  kivo::string b64;
  kivo::base64::encode_append(b64, kivo::bytes_ref((*pem)[0].data.data(), (*pem)[0].data.size()));
  EXPECT_EQ(text(cert.child(0).data), text(b64));
  EXPECT_EQ(attr(cert.child(1), "Name"), "ec private key");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(text(cert.child(i).data), "********") << i;
  const std::string all = text(tree::to_string(e));
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  for (int i = 1; i < 4; ++i) {
    kivo::string key64;
    kivo::base64::encode_append(key64, kivo::bytes_ref((*pem)[i].data.data(), (*pem)[i].data.size()));
    EXPECT_EQ(all.find(text(key64)), std::string::npos) << i;
    EXPECT_EQ(all.find("KEYBYTES-" + std::string(labels[i])), std::string::npos) << i;
  }
}

TEST(RtpSettingsDump, ValueTextsAndRedump) {
  Rtp::Settings s;
  s.NatTraversal.Mode = 9;
  s.Srtp.Incoming.Dtls.CertificateType = 5;
  auto& options = s.PerNetworkType[0].CodecOptions;
  options.H264.Sps.push_back(0x67);
  options.H264.Sps.push_back(0x4D);
  options.G722.Implementation = 3;
  options.Opus.Bandwidth = 24000;
  auto& codec = s.PerNetworkType[0].Codecs.Audio.emplace_back();
  codec.Media = Rtp::Settings::MediaKind::Audio;
  codec.DisplayName = kivo::wstring(u"G.711 \u03bc-law");
  codec.PayloadNumber = "0";
  codec.AudioInfo.SampleRateInHertz = 8000;
  s.PerNetworkType[0].Codecs.Video.emplace_back().Media = Rtp::Settings::MediaKind::Video;
  tree e("RtpSettings");
  Rtp::toXml(s, e);
  EXPECT_EQ(attr(at(e, {"NatTraversal"}), "Mode"), "!!!");
  EXPECT_EQ(attr(at(e, {"Srtp", "Incoming", "Dtls"}), "CertificateType"), "!!!");
  const tree& audio = at(e, {"PerNetworkType", "Wifi", "Codecs", "Audio"});
  ASSERT_EQ(audio.child_count(), 1);
  EXPECT_EQ(attr(audio.child(0), "DisplayName"), "G.711 \xce\xbc-law");
  EXPECT_EQ(attr(audio.child(0), "Media"), "Audio");
  EXPECT_EQ(attr(at(audio.child(0), {"AudioInfo"}), "SampleRateInHertz"), "8000");
  const tree& video = at(e, {"PerNetworkType", "Wifi", "Codecs", "Video"});
  ASSERT_EQ(video.child_count(), 1);
  EXPECT_NE(video.child(0).find("VideoInfo"), nullptr);
  EXPECT_EQ(video.child(0).find("AudioInfo"), nullptr);

  tree full("CodecOptions");
  Rtp::toFullXml(options, full);
  EXPECT_EQ(attr(at(full, {"H264"}), "Sps"), "674D");
  EXPECT_EQ(attr(at(full, {"H264"}), "Pps"), "");
  EXPECT_EQ(attr(at(full, {"G722"}), "Implementation"), "Bug");
  EXPECT_EQ(attr(at(full, {"Opus"}), "Bandwidth"), "24000");
  EXPECT_EQ(attr(at(full, {"Opus"}), "UseDtx"), "No");
  EXPECT_EQ(attr(at(full, {"Opus"}), "UseVbr"), "Yes");
  EXPECT_EQ(attr(at(full, {"Video", "Dimensions"}), "Width"), "176");
  EXPECT_EQ(attr(at(full, {"Codec2"}), "Mode"), "Mode 3200");

  // A second dump reuses the named children and appends list entries only.
  const int32_t children = e.child_count();
  Rtp::toXml(s, e);
  EXPECT_EQ(e.child_count(), children);
  EXPECT_EQ(at(e, {"PerNetworkType", "Wifi", "Codecs", "Audio"}).child_count(), 2);
}
