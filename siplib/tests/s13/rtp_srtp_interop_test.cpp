// The SRTP transforms against libsrtp2 on the same keys: every suite, both
// directions, byte for byte where the two must agree.
#include <gtest/gtest.h>

#include "srtp_support.h"

using namespace SrtpTest;

namespace {

class SrtpInterop : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    // libsrtp2 (2.5) keys its AES-192 key derivation with AES-256 over the
    // master key and the first 8 salt bytes, so no RFC 6188 implementation
    // meets it there; those suites are checked against independently
    // derived session keys instead.
    if (GetParam() == 3 || GetParam() == 4) GTEST_SKIP() << "libsrtp2's AES-192 key derivation is not RFC 6188's";
  }
};

// Sequence numbers that cross the 16-bit wrap: the second half runs under
// rollover counter 1 on both sides.
const uint16_t WrappingSequence[] = {65530, 65531, 65533, 65535, 0, 3, 2, 4};

TEST_P(SrtpInterop, OurRtpEqualsLibsrtpByteForByteAndEachReadsTheOther) {
  const uint32_t suite = GetParam();
  const NetworkSrtp::Keys keys = makeKeys(suite);
  NetworkSrtp ours(keys, false, "audio");
  NetworkSrtp oursReceiving(mirrored(keys), false, "audio");
  Reference refSending(suite, keys.localKey, keys.localSalt, Reference::Sending);
  Reference refReceiving(suite, keys.localKey, keys.localSalt, Reference::Receiving);
  for (int32_t length : {1, 160, 1200}) {
    for (uint16_t seq : WrappingSequence) {
      const uint32_t ssrc = 0xCAFE0000u + uint32_t(length);
      SCOPED_TRACE(testing::Message() << "length " << length << " seq " << seq);
      const Bytes plain = rtpPacket(seq, ssrc, length);
      const Bytes mine = protect(ours, plain);
      Bytes theirs = plain;
      ASSERT_TRUE(refSending.protect(theirs));
      EXPECT_EQ(mine, theirs);
      ASSERT_EQ(mine.size(), plain.size() + size_t(srtpTagLength(suite)));

      Bytes back = mine;
      ASSERT_TRUE(refReceiving.unprotect(back));
      EXPECT_EQ(back, plain);
      Bytes ourPlain;
      ASSERT_EQ(unprotect(oursReceiving, theirs, &ourPlain), NetworkSrtp::Decrypted);
      EXPECT_EQ(ourPlain, plain);
    }
  }
}

TEST_P(SrtpInterop, SrtcpBothWays) {
  const uint32_t suite = GetParam();
  const NetworkSrtp::Keys keys = makeKeys(suite);
  NetworkSrtp ours(keys, false, "audio");
  NetworkSrtp oursReceiving(mirrored(keys), false, "audio");
  Reference refSending(suite, keys.localKey, keys.localSalt, Reference::Sending);
  Reference refReceiving(suite, keys.localKey, keys.localSalt, Reference::Receiving);
  for (int32_t length : {8, 28, 52, 400}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << "length " << length << " round " << round);
      const Bytes plain = rtcpPacket(0x51515151u + uint32_t(length), length);
      Bytes mine = protectRtcp(ours, plain);
      ASSERT_TRUE(refReceiving.unprotectRtcp(mine));
      EXPECT_EQ(mine, plain);
      Bytes theirs = plain;
      ASSERT_TRUE(refSending.protectRtcp(theirs));
      Bytes ourPlain;
      if (length == 8) {
        // Nothing to encrypt: too short for our receiver, which wants at
        // least one byte after the sender SSRC ("_32" suites then try the
        // short tag, which leaves room but does not authenticate).
        EXPECT_EQ(unprotectRtcp(oursReceiving, theirs),
                  srtpTagLength(suite) == 4 ? NetworkSrtp::AuthenticationFailure : NetworkSrtp::NotSrtpPacket);
        continue;
      }
      ASSERT_EQ(unprotectRtcp(oursReceiving, theirs, &ourPlain), NetworkSrtp::Decrypted);
      EXPECT_EQ(ourPlain, plain);
    }
  }
}

TEST_P(SrtpInterop, OnlyTheDefaultErrataReadingOfAeadSaltsInteroperates) {
  // libsrtp2 pads the 96-bit AEAD master salt on the right during key
  // derivation; the setting that ignores the erratum shifts it instead and
  // then no longer meets it. The HMAC-SHA1 suites do not depend on it.
  const uint32_t suite = GetParam();
  const NetworkSrtp::Keys keys = makeKeys(suite);
  Reference refReceiving(suite, keys.localKey, keys.localSalt, Reference::Receiving);
  for (bool ignoreErrata : {false, true}) {
    NetworkSrtp ours(keys, ignoreErrata, "audio");
    Bytes packet = protect(ours, rtpPacket(uint16_t(100 + ignoreErrata), 7, 160));
    EXPECT_EQ(refReceiving.unprotect(packet), !(ignoreErrata && isAead(suite))) << ignoreErrata;
  }
}

TEST_P(SrtpInterop, ShortSrtcpTagsAreReadUnderThe32BitSuitesOnly) {
  const uint32_t suite = GetParam();
  if (isAead(suite)) GTEST_SKIP() << "AEAD suites have one tag length";
  const NetworkSrtp::Keys keys = makeKeys(suite);
  Reference refSending(suite, keys.localKey, keys.localSalt, Reference::Sending, /*rtcpShortTag=*/true);
  NetworkSrtp oursReceiving(mirrored(keys), false, "audio");
  const Bytes plain = rtcpPacket(42, 40);
  Bytes theirs = plain;
  ASSERT_TRUE(refSending.protectRtcp(theirs));
  const bool shortSuite = srtpTagLength(suite) == 4;
  ASSERT_EQ(theirs.size(), plain.size() + 4 + 4);
  Bytes ourPlain;
  EXPECT_EQ(unprotectRtcp(oursReceiving, theirs, &ourPlain),
            shortSuite ? NetworkSrtp::Decrypted : NetworkSrtp::AuthenticationFailure);
  if (shortSuite) EXPECT_EQ(ourPlain, plain);
}

INSTANTIATE_TEST_SUITE_P(EverySuite, SrtpInterop, ::testing::Range(1u, 9u));

}  // namespace
