// Enumeration texts, their parsers and the small media helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "RtpSettings.h"
#include "RtpText.h"

namespace {

std::string text(kivo::string_ref s) { return std::string(s.data(), s.size()); }

}  // namespace

TEST(RtpText, ValueToText) {
  using F = const char* (*)(int32_t) noexcept;
  struct row {
    F f;
    int32_t value;
    const char* expected;
  } rows[] = {
      {Rtp::profileText, 1, "Avpf"},
      {Rtp::profileText, 2, "!!!"},
      {Rtp::natTraversalModeText, 3, "Turn or Stun"},
      {Rtp::natTraversalModeText, 6, "Ice with Turn"},
      {Rtp::natTraversalModeText, 7, "!!!"},
      {Rtp::natTraversalModeText, -1, "!!!"},
      {Rtp::iceVariantText, 0, "Standard"},
      {Rtp::iceVariantText, 1, "!!!"},
      {Rtp::securityModeText, 1, "Best Effort"},
      {Rtp::certificateTypeText, 1, "ECC"},
      {Rtp::certificateTypeText, 2, "!!!"},
      {Rtp::addressTransformationText, 1, "PrivateIpv4"},
      {Rtp::networkTypeText, 1, "ThreeG"},
      {Rtp::mediaKindText, 2, "Video"},
      {Rtp::codec2ModeText, 4, "Mode 700"},
      {Rtp::codec2ModeText, 5, "!!!"},
      {Rtp::g722ImplementationText, 0, "ReferenceModernized"},
      {Rtp::g722ImplementationText, 3, "Bug"},
      {Rtp::holdStateText, 1, "Held"},
      {Rtp::keyExchangeText, 3, "Sdes"},
      {Rtp::keyExchangeText, 4, "<Invalid Value>"},
      {Rtp::iceStateText, 3, "Failed"},
      {Rtp::iceStateText, 4, "!!!"},
      {Rtp::securityStateText, 0, "Unencrypted"},
      {Rtp::securityStateText, 1, "KeyExchange"},
      {Rtp::securityStateText, 2, "Encrypted"},
      {Rtp::securityStateText, 3, "!!!"},
      {Rtp::securityStateText, -1, "!!!"},
      {Rtp::zrtpKeyAgreementText, 0, ""},
      {Rtp::zrtpKeyAgreementText, 1, "DH_P3072"},
      {Rtp::zrtpKeyAgreementText, 5, "ECDH_P521"},
      {Rtp::zrtpKeyAgreementText, 6, ""},
      {Rtp::zrtpSasText, 2, "Base256"},
      {Rtp::zrtpSasText, 0, ""},
      {Rtp::zrtpSasText, 3, ""},
  };
  for (const row& r : rows) EXPECT_STREQ(r.f(r.value), r.expected) << r.value;
}

TEST(RtpText, BuiltTexts) {
  using K = Rtp::StreamKind;
  EXPECT_EQ(text(Rtp::streamKindsText(K::Audio | K::OutgoingVideo)), "Audio,OutgoingVideo");
  EXPECT_EQ(text(Rtp::streamKindsText(0)), "");
  EXPECT_EQ(text(Rtp::streamKindsText(15)), "Audio,IncomingVideo,OutgoingVideo,TextMessage");
  EXPECT_EQ(text(Rtp::streamKindsText(K::TextMessage)), "TextMessage");
  struct row {
    int32_t rate;
    const char* expected;
  } rows[] = {{8000, "Narrowband"}, {16000, "Wideband"}, {48000, "Fullband"}, {24000, "24000"}, {-1, "-1"}};
  for (const row& r : rows) EXPECT_EQ(text(Rtp::audioBandwidthText(r.rate)), r.expected);
}

TEST(RtpText, Parsers) {
  using P = bool (*)(kivo::string_ref, int32_t&) noexcept;
  struct row {
    P parse;
    const char* input;
    bool matched;
    int32_t value;  // the output, -7 when left unchanged
  } rows[] = {
      {Rtp::parseCertificateType, "rsa", true, 0},
      {Rtp::parseCertificateType, "Ecc", true, 1},
      {Rtp::parseCertificateType, "ECC ", false, -7},
      {Rtp::parseZrtpKeyAgreement, "ecdh_p384", true, 4},
      {Rtp::parseZrtpKeyAgreement, "ecdh-p384", false, -7},
      {Rtp::parseZrtpKeyAgreement, "DH_P3072", true, 1},
      {Rtp::parseZrtpKeyAgreement, "", false, -7},
      {Rtp::parseZrtpSas, "BASE32", true, 1},
      {Rtp::parseZrtpSas, "base256", true, 2},
      {Rtp::parseZrtpSas, "Base64", false, -7},
      {Rtp::parseG722Implementation, "original", true, 2},
      {Rtp::parseG722Implementation, "Reference", true, 1},
      {Rtp::parseG722Implementation, "Referenc", false, -7},
  };
  for (const row& r : rows) {
    int32_t v = -7;
    EXPECT_EQ(r.parse(kivo::string_ref(r.input), v), r.matched) << r.input;
    EXPECT_EQ(v, r.value) << r.input;
  }
}

TEST(RtpText, VideoSizes) {
  struct row {
    const char* name;
    int32_t size, width, height;
  } rows[] = {{"sqcif", 1, 128, 96},   {"QCIF", 2, 176, 144},     {"cif", 3, 352, 288},
              {"vga", 4, 640, 480},    {"cif4", 5, 704, 576},     {"720P", 6, 1280, 720},
              {"CIF16", 7, 1408, 1152}, {"1080p", 8, 1920, 1080}, {"cif32", 0, 0, 0},
              {"", 0, 0, 0}};
  for (const row& r : rows) {
    EXPECT_EQ(Rtp::parseVideoSize(kivo::string_ref(r.name)), r.size) << r.name;
    int32_t w = -1, h = -1;
    Rtp::videoSizeDimensions(r.size, w, h);
    EXPECT_EQ(w, r.width) << r.name;
    EXPECT_EQ(h, r.height) << r.name;
  }
  // The record's default dimensions are the "qcif" size.
  const Rtp::Settings s;
  int32_t w = 0, h = 0;
  Rtp::videoSizeDimensions(Rtp::parseVideoSize("qcif"), w, h);
  EXPECT_EQ(w, s.PerNetworkType[0].CodecOptions.Video.Dimensions.Width);
  EXPECT_EQ(h, s.PerNetworkType[0].CodecOptions.Video.Dimensions.Height);
  Rtp::videoSizeDimensions(9, w, h);
  EXPECT_EQ(w + h, 0);
}

TEST(RtpText, TelephoneEvent) {
  struct row {
    const char* name;
    bool event;
  } rows[] = {{"telephone-event/8000", true},
              {"TELEPHONE-EVENT/16000", true},
              {"telephone-event/", true},
              {"telephone-event", false},
              {"telephone-events/8000", false},
              {"PCMU/8000", false},
              {"", false}};
  for (const row& r : rows) EXPECT_EQ(Rtp::isTelephoneEvent(kivo::string_ref(r.name)), r.event) << r.name;
}

TEST(RtpText, KeyExchangeRank) {
  using K = Rtp::KeyExchange;
  EXPECT_EQ(Rtp::keyExchangeRank(K::None), 1);
  EXPECT_EQ(Rtp::keyExchangeRank(K::Sdes), 2);
  EXPECT_EQ(Rtp::keyExchangeRank(K::Dtls), 3);
  EXPECT_EQ(Rtp::keyExchangeRank(K::Zrtp), 4);
  EXPECT_EQ(Rtp::keyExchangeRank(4), 0);
  EXPECT_EQ(Rtp::keyExchangeRank(-1), 0);
  // New keys replace those in use only when the exchange in use does not
  // rank above the new one.
  auto replaces = [](int32_t inUse, int32_t fresh) { return Rtp::keyExchangeRank(inUse) <= Rtp::keyExchangeRank(fresh); };
  EXPECT_FALSE(replaces(K::Dtls, K::Sdes));
  EXPECT_TRUE(replaces(K::Sdes, K::Dtls));
  EXPECT_TRUE(replaces(K::None, K::Sdes));
}

TEST(RtpText, NewZrtpIdentifiersDiffer) {
  uint8_t a[12], b[12];
  std::memset(a, 0xAA, sizeof a);
  std::memset(b, 0xAA, sizeof b);
  Rtp::newZrtpIdentifier(a);
  Rtp::newZrtpIdentifier(b);
  EXPECT_NE(std::memcmp(a, b, 12), 0);
  int aa = 0;
  for (uint8_t x : a) aa += x == 0xAA;
  EXPECT_LT(aa, 12);
}
