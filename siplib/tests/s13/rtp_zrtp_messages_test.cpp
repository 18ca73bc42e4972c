// ZRTP packets and messages: framing and CRC-32C, the length tables of each
// message, the readers' refusals, Confirm encryption against OpenSSL's
// AES-CFB128, and the zrtp-hash attribute.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "kivo_hash_sha.h"
#include "zrtp_support.h"

namespace rtp_zrtp_messages_test {

using namespace ZrtpTest;
using Type = NetworkZrtp::MessageType;
using Rtp::Bridge::Zrtp::MemoryCache;

std::unique_ptr<NetworkZrtp::Hash> macKeyedBy(uint8_t fill) {
  const Bytes key(32, fill);
  return NetworkZrtp::makeHmac(NetworkZrtp::S256, kivo::bytes_ref(key.data(), 32));
}

TEST(ZrtpFraming, PacketsCarryTheirCrcLeastSignificantByteFirst) {
  kivo::array<uint8_t> message, packet;
  NetworkZrtp::writeAck(message, Type::HelloAck);
  NetworkZrtp::buildPacket(packet, 0xBEEF, 0x01020304, message.ref());
  ASSERT_EQ(packet.size(), 12 + 12 + 4);
  EXPECT_EQ(hex(packet.ref().first(12)), "1000beef5a52545001020304");
  // The CRC as python's own bitwise CRC-32C computes it, stored little-endian.
  const auto lines = python(R"PY(
import sys
r = 0xFFFFFFFF
for b in bytes.fromhex(sys.argv[1]):
    r ^= b
    for _ in range(8): r = (r >> 1) ^ (0x82F63B78 if r & 1 else 0)
print((r ^ 0xFFFFFFFF).to_bytes(4, 'little').hex())
)PY",
                            {hex(packet.ref().first(24))});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(hex(packet.ref().last(4)), lines[0]);

  uint16_t sequence = 0;
  uint32_t ssrc = 0;
  kivo::bytes_ref body;
  ASSERT_EQ(NetworkZrtp::checkPacket(packet.ref(), sequence, ssrc, body), NetworkZrtp::PacketCheck::Accepted);
  EXPECT_EQ(sequence, 0xBEEF);
  EXPECT_EQ(ssrc, 0x01020304u);
  EXPECT_EQ(hex(body), hex(message));
  // Any changed byte of header or message breaks the CRC; the packet is
  // still recognised as ZRTP (consumed, no answer).
  for (int32_t i : {1, 2, 3, 8, 11, 12, 20}) {
    kivo::array<uint8_t> changed = packet;
    changed[i] ^= 0x40;
    EXPECT_EQ(NetworkZrtp::checkPacket(changed.ref(), sequence, ssrc, body), NetworkZrtp::PacketCheck::BadCrc) << i;
  }
  // Not ZRTP: short, wrong version bits, wrong cookie.
  kivo::array<uint8_t> rtp = packet;
  rtp[0] = 0x80;
  kivo::array<uint8_t> cookie = packet;
  cookie[7] = 'Q';
  for (const kivo::array<uint8_t>* p : {&rtp, &cookie})
    EXPECT_EQ(NetworkZrtp::checkPacket(p->ref(), sequence, ssrc, body), NetworkZrtp::PacketCheck::NotZrtp);
  EXPECT_EQ(NetworkZrtp::checkPacket(packet.ref().first(15), sequence, ssrc, body), NetworkZrtp::PacketCheck::NotZrtp);
}

TEST(ZrtpMessages, HelloLengthFollowsTheCodeCount) {
  NetworkZrtp::HelloBody hello;
  for (int32_t i = 0; i < 15; ++i) hello.lists[0].add(NetworkZrtp::S256);
  kivo::array<uint8_t> bytes;
  NetworkZrtp::writeHello(bytes, hello, *macKeyedBy(1));
  EXPECT_EQ(bytes.size(), 88 + 60);
  NetworkZrtp::HelloBody back;
  ASSERT_TRUE(NetworkZrtp::parseHello(bytes.ref(), back));
  EXPECT_EQ(back.lists[0].count, 15);

  // Our default Hello: S256 and S384, then the enabled settings.
  MemoryCache cache;
  Rtp::ZrtpTotalHashes totals;
  Party party(cache, totals, 5);
  party.layer->serializeHello(bytes);
  const Rtp::Settings::Srtp_::Zrtp_ settings = allEnabled();
  const int32_t codes = 2 + settings.Ciphers.size() + settings.Authentications.size() +
                        settings.KeyAgreements.size() + settings.Sases.size();
  EXPECT_EQ(bytes.size(), 88 + 4 * codes);
  EXPECT_EQ(bytes[76] & 0x70, 0);  // S, M, P clear
  ASSERT_TRUE(NetworkZrtp::parseHello(bytes.ref(), back));
  EXPECT_EQ(0, std::memcmp(back.h3, party.layer->h(3), 32));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.clientId), 16), "Vantrel/1.0     ");

  // A video stream offers Multistream alone.
  Party video(cache, totals, 6, 0, false);
  EXPECT_EQ(video.layer->ourHello().lists[3].count, 1);
  EXPECT_EQ(video.layer->ourHello().lists[3].values[0], NetworkZrtp::Mult);
}

TEST(ZrtpMessages, HelloReaderSkipsUnknownCodesAndRefusesWrongCounts) {
  NetworkZrtp::HelloBody hello;
  hello.lists[0].add(NetworkZrtp::S256);
  hello.lists[4].add(NetworkZrtp::B32);
  kivo::array<uint8_t> good;
  NetworkZrtp::writeHello(good, hello, *macKeyedBy(2));
  NetworkZrtp::HelloBody out;
  ASSERT_TRUE(NetworkZrtp::parseHello(good.ref(), out));
  kivo::array<uint8_t> unknown = good;
  std::memcpy(unknown.data() + 80, "S512", 4);
  kivo::array<uint8_t> counted = good;
  counted[78] = 0x20;  // two hash codes claimed, one present
  kivo::array<uint8_t> blankCase = good;
  std::memcpy(blankCase.data() + 84, "b32 ", 4);
  // Codes outside our tables are skipped: nothing of them is chosen.
  for (const kivo::array<uint8_t>* skipped : {&unknown, &blankCase}) {
    NetworkZrtp::HelloBody read;
    ASSERT_TRUE(NetworkZrtp::parseHello(skipped->ref(), read));
    EXPECT_EQ(read.lists[0].count + read.lists[4].count, 1);
  }
  EXPECT_FALSE(NetworkZrtp::parseHello(counted.ref(), out));
  EXPECT_FALSE(NetworkZrtp::parseHello(good.ref().first(good.size() - 4), out));
}

TEST(ZrtpMessages, CommitLengthsDependOnTheKeyAgreement) {
  NetworkZrtp::CommitBody body;
  body.hash = NetworkZrtp::S384;
  body.cipher = NetworkZrtp::AES3;
  body.authTag = NetworkZrtp::HS32;
  body.sas = NetworkZrtp::B256;
  const struct {
    int32_t keyAgreement;
    int32_t length;
  } cases[] = {{NetworkZrtp::DH3k, 116}, {NetworkZrtp::EC25, 116}, {NetworkZrtp::Mult, 100}, {NetworkZrtp::Prsh, 108}};
  for (const auto& c : cases) {
    body.keyAgreement = c.keyAgreement;
    std::memset(body.hvi, 0xA5, 32);
    kivo::array<uint8_t> bytes;
    NetworkZrtp::writeCommit(bytes, body, *macKeyedBy(3));
    ASSERT_EQ(bytes.size(), c.length);
    NetworkZrtp::CommitBody back;
    ASSERT_TRUE(NetworkZrtp::parseCommit(bytes.ref(), back));
    EXPECT_EQ(back.keyAgreement, c.keyAgreement);
    EXPECT_EQ(back.hash, NetworkZrtp::S384);
    EXPECT_EQ(back.sas, NetworkZrtp::B256);
  }
  // 112 bytes is no Commit length at all; a 116-byte Commit naming Mult is
  // refused.
  body.keyAgreement = NetworkZrtp::DH3k;
  kivo::array<uint8_t> dh;
  NetworkZrtp::writeCommit(dh, body, *macKeyedBy(3));
  NetworkZrtp::CommitBody back;
  kivo::array<uint8_t> multLabel = dh;
  std::memcpy(multLabel.data() + 68, "Mult", 4);
  EXPECT_FALSE(NetworkZrtp::parseCommit(multLabel.ref(), back));
  kivo::array<uint8_t> shorter(dh.ref().first(112));
  shorter[3] = 28;
  EXPECT_FALSE(NetworkZrtp::parseCommit(shorter.ref(), back));
  kivo::array<uint8_t> badHash = dh;
  std::memcpy(badHash.data() + 56, "SHA1", 4);
  EXPECT_FALSE(NetworkZrtp::parseCommit(badHash.ref(), back));
}

TEST(ZrtpMessages, DhPartLengthMustFitTheAgreedMode) {
  NetworkZrtp::DhPartBody body;
  body.publicValueLength = 384;
  kivo::array<uint8_t> bytes;
  NetworkZrtp::writeDhPart(bytes, Type::DhPart1, body, *macKeyedBy(4));
  ASSERT_EQ(bytes.size(), 468);
  NetworkZrtp::DhPartBody back;
  EXPECT_EQ(NetworkZrtp::parseDhPart(bytes.ref(), NetworkZrtp::DH3k, back), 0);
  for (const int32_t ka : {NetworkZrtp::DH2k, NetworkZrtp::EC25, NetworkZrtp::EC38, NetworkZrtp::EC52, NetworkZrtp::Mult})
    EXPECT_EQ(NetworkZrtp::parseDhPart(bytes.ref(), ka, back), NetworkZrtp::MalformedPacket) << ka;
  const int32_t lengths[] = {468, 340, 148, 180, 216};
  for (int32_t ka = NetworkZrtp::DH3k; ka <= NetworkZrtp::EC52; ++ka)
    EXPECT_EQ(84 + NetworkZrtp::publicValueLength(ka), lengths[ka - 1]);
}

// AES-CFB128 by OpenSSL over the encrypted part, for comparison.
Bytes opensslCfb(const Bytes& key, const uint8_t* iv, const uint8_t* data, int n, bool encrypt) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_cfb128() : key.size() == 24 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv, encrypt ? 1 : 0);
  Bytes out(size_t(n) + 16, 0);
  int len = 0;
  EVP_CipherUpdate(ctx, out.data(), &len, data, n);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(len));
  return out;
}

TEST(ZrtpMessages, ConfirmIsAesCfbUnderTheZrtpKeyAndMacedOverTheCiphertext) {
  for (const size_t keyBytes : {16u, 32u}) {
    const Bytes zrtpKey(keyBytes, 0x3C), macKey(48, 0x7E);
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = uint8_t(i * 7);
    NetworkZrtp::ConfirmBody body;
    std::memset(body.h0, 0x99, 32);
    body.v = true;
    body.cacheExpiration = 0xFFFFFFFF;
    kivo::array<uint8_t> bytes;
    NetworkZrtp::writeConfirm(bytes, Type::Confirm1, body, iv, NetworkZrtp::S384, toArray(macKey).ref(), toArray(zrtpKey).ref());
    ASSERT_EQ(bytes.size(), 76);
    const Bytes plain = opensslCfb(zrtpKey, iv, bytes.data() + 36, 40, false);
    EXPECT_EQ(hex(kivo::bytes_ref(plain.data(), 32)), std::string(64, '9'));
    EXPECT_EQ(hex(kivo::bytes_ref(plain.data() + 32, 8)), "00000004ffffffff");

    NetworkZrtp::ConfirmBody back;
    ASSERT_EQ(NetworkZrtp::parseConfirm(bytes.ref(), NetworkZrtp::S384, toArray(macKey).ref(), toArray(zrtpKey).ref(), back), 0);
    EXPECT_TRUE(back.v);
    EXPECT_FALSE(back.e || back.a || back.d);
    EXPECT_EQ(back.cacheExpiration, 0xFFFFFFFFu);
    EXPECT_EQ(0, std::memcmp(back.h0, body.h0, 32));
    // A changed ciphertext byte fails the MAC; a short one is malformed.
    kivo::array<uint8_t> changed = bytes;
    changed[50] ^= 1;
    EXPECT_EQ(NetworkZrtp::parseConfirm(changed.ref(), NetworkZrtp::S384, toArray(macKey).ref(), toArray(zrtpKey).ref(), back),
              NetworkZrtp::BadConfirmMac);
    kivo::array<uint8_t> shorter(bytes.ref().first(72));
    shorter[3] = 18;
    EXPECT_EQ(NetworkZrtp::parseConfirm(shorter.ref(), NetworkZrtp::S384, toArray(macKey).ref(), toArray(zrtpKey).ref(), back),
              NetworkZrtp::MalformedPacket);
  }
}

// A SASrelay as a trusted intermediary would send it: the Confirm layout
// with flags, rendering code and SAS hash encrypted.
kivo::array<uint8_t> sasRelay(int32_t length, const Bytes& macKey, const Bytes& zrtpKey, const char* code) {
  kivo::array<uint8_t> m;
  m.resize(length, 0);
  m[0] = 0x50;
  m[1] = 0x5A;
  m[3] = uint8_t(length / 4);
  std::memcpy(m.data() + 4, "SASrelay", 8);
  for (int i = 0; i < 16; ++i) m[20 + i] = uint8_t(100 + i);
  // As many of the fields as fit: a short one still names a rendering.
  Bytes plain(size_t(length - 36), 0);
  plain[3] = 0x05;  // V and D
  std::memcpy(plain.data() + 4, code, 4);
  std::memset(plain.data() + 8, 0xAB, plain.size() - 8);
  const Bytes enc = opensslCfb(zrtpKey, m.data() + 20, plain.data(), int(plain.size()), true);
  std::memcpy(m.data() + 36, enc.data(), enc.size());
  auto mac = NetworkZrtp::makeHmac(NetworkZrtp::S256, toArray(macKey).ref());
  kivo::array<uint8_t> digest;
  mac->put(m.ref().sub(36));
  mac->finish(digest);
  std::memcpy(m.data() + 12, digest.data(), 8);
  return m;
}

TEST(ZrtpMessages, SasRelayNeedsAllItsFieldsAndAKnownRendering) {
  const Bytes macKey(32, 0x11), zrtpKey(16, 0x22);
  NetworkZrtp::SasRelayBody body;
  kivo::array<uint8_t> good = sasRelay(76, macKey, zrtpKey, "B256");
  ASSERT_EQ(NetworkZrtp::parseSasRelay(good.ref(), NetworkZrtp::S256, toArray(macKey).ref(), toArray(zrtpKey).ref(), body), 0);
  EXPECT_TRUE(body.v && body.d && !body.a);
  EXPECT_EQ(body.sas, NetworkZrtp::B256);
  // 48 bytes with a valid MAC: the fields would lie past its end. The copy
  // is exactly 48 bytes long, so a read beyond it is caught by ASan.
  kivo::array<uint8_t> short48 = sasRelay(48, macKey, zrtpKey, "B32 ");
  Bytes exact(short48.begin(), short48.end());
  EXPECT_EQ(NetworkZrtp::parseSasRelay(kivo::bytes_ref(exact.data(), 48), NetworkZrtp::S256, toArray(macKey).ref(),
                                       toArray(zrtpKey).ref(), body),
            NetworkZrtp::MalformedPacket);
  kivo::array<uint8_t> unknown = sasRelay(76, macKey, zrtpKey, "B64 ");
  EXPECT_EQ(NetworkZrtp::parseSasRelay(unknown.ref(), NetworkZrtp::S256, toArray(macKey).ref(), toArray(zrtpKey).ref(), body),
            NetworkZrtp::MalformedPacket);
  kivo::array<uint8_t> badMac = good;
  badMac[40] ^= 1;
  EXPECT_EQ(NetworkZrtp::parseSasRelay(badMac.ref(), NetworkZrtp::S256, toArray(macKey).ref(), toArray(zrtpKey).ref(), body),
            NetworkZrtp::MalformedPacket);
}

TEST(ZrtpMessages, SmallMessagesAndCodes) {
  kivo::array<uint8_t> m;
  NetworkZrtp::writeError(m, 0x61);
  uint32_t code = 0;
  ASSERT_TRUE(NetworkZrtp::parseError(m.ref(), code));
  EXPECT_EQ(code, 0x61u);
  EXPECT_EQ(hex(m), "505a0004" + hex(kivo::as_bytes("Error   ")) + "00000061");
  NetworkZrtp::MessageType type;
  for (int32_t t = 0; t < 16; ++t) {
    uint8_t block[8];
    NetworkZrtp::typeBlock(Type(t), block);
    ASSERT_TRUE(NetworkZrtp::parseMessageType(block, type));
    EXPECT_EQ(int32_t(type), t);
  }
  EXPECT_FALSE(NetworkZrtp::parseMessageType(reinterpret_cast<const uint8_t*>("hello   "), type));
  uint8_t code4[4];
  NetworkZrtp::algorithmCode(NetworkZrtp::Algorithm::Cipher, 9, code4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(code4), 4), "Bug!");
  EXPECT_STREQ(NetworkZrtp::algorithmName(NetworkZrtp::Algorithm::KeyAgreement, NetworkZrtp::EC38),
               "Elliptic Curve Diffie-Hellman with 384-bit Prime");
  EXPECT_STREQ(NetworkZrtp::algorithmName(NetworkZrtp::Algorithm::Sas, 0), "Unspecified");
  EXPECT_STREQ(NetworkZrtp::algorithmName(NetworkZrtp::Algorithm::Sas, 3), "!!!");

  // Ping and its answer.
  kivo::array<uint8_t> ping;
  ping.append(toArray(fromHex("505a0006")).ref());
  ping.append(kivo::as_bytes("Ping    1.10"));
  ping.append(toArray(fromHex("0102030405060708")).ref());
  uint8_t hash[8];
  ASSERT_TRUE(NetworkZrtp::parsePing(ping.ref(), hash));
  const uint8_t zid[12] = {9, 9, 9, 9, 9, 9, 9, 9, 7, 7, 7, 7};
  NetworkZrtp::writePingAck(m, zid, hash, 0xCAFEBABE);
  EXPECT_EQ(hex(m), "505a0009" + hex(kivo::as_bytes("PingACK 1.10")) + "0909090909090909" + "0102030405060708cafebabe");
  EXPECT_EQ(NetworkZrtp::compareBigEndian(toArray(fromHex("0100")).ref(), toArray(fromHex("00ff")).ref()), 1);
  EXPECT_EQ(NetworkZrtp::compareBigEndian(toArray(fromHex("00ff")).ref(), toArray(fromHex("0100")).ref()), -1);
}

TEST(ZrtpMessages, OurListsFollowTheEnabledSettingsInOrder) {
  auto list = [](std::initializer_list<std::pair<const char*, bool>> entries) {
    Rtp::ChoiceList l;
    for (const auto& [name, enabled] : entries) {
      kivo::choice& c = l.emplace_back();
      c.name = name;
      c.enabled = enabled;
    }
    return l;
  };
  Rtp::Settings::Srtp_::Zrtp_ z;
  z.Ciphers = list({{"aes_256_cm", true}, {"AES_128_GCM", true}, {"AES_192_CM", false}, {"AES_128_CM", true}});
  z.Authentications = list({{"GCM_128", true}, {"HMAC_SHA1_32", true}, {"HMAC_SHA1_80", false}});
  z.KeyAgreements = list({{"ECDH_P384", true}, {"X25519", true}, {"DH_P2048", true}, {"DH_P3072", false}});
  z.Sases = list({{"Base256", true}, {"Base64", true}, {"base32", true}});
  z.EnablePreShared = true;
  MemoryCache cache;
  NetworkZrtp::Dependencies d;
  d.cache = &cache;
  d.random = seededRandom(1);
  NetworkZrtp layer(z, true, std::move(d));
  auto values = [&](int32_t kind) {
    const NetworkZrtp::AlgorithmList& l = layer.ourHello().lists[kind];
    return std::vector<int32_t>(l.values, l.values + l.count);
  };
  EXPECT_EQ(values(0), (std::vector<int32_t>{NetworkZrtp::S256, NetworkZrtp::S384}));
  EXPECT_EQ(values(1), (std::vector<int32_t>{NetworkZrtp::AES3, NetworkZrtp::AES1}));
  EXPECT_EQ(values(2), (std::vector<int32_t>{NetworkZrtp::HS32}));
  EXPECT_EQ(values(3), (std::vector<int32_t>{NetworkZrtp::Prsh, NetworkZrtp::EC38, NetworkZrtp::DH2k}));
  EXPECT_EQ(values(4), (std::vector<int32_t>{NetworkZrtp::B256, NetworkZrtp::B32}));
  uint8_t zid[12];
  cache.localZid(zid);
  EXPECT_EQ(0, std::memcmp(layer.ourHello().zid, zid, 12));
}

TEST(ZrtpMessages, HelloHashAttributeIsTheSha256OfOurHello) {
  MemoryCache cache;
  Rtp::ZrtpTotalHashes totals;
  Party party(cache, totals, 9);
  const kivo::string text = party.layer->helloHashAttribute();
  ASSERT_EQ(text.size(), 15 + 64);
  kivo::array<uint8_t> hello;
  party.layer->serializeHello(hello);
  uint8_t digest[32];
  kivo::hash::sha256::computer_optimized().put(hello.ref()).finish_into(digest);
  std::string upper = hex(kivo::bytes_ref(digest, 32));
  for (char& c : upper) c = char(std::toupper(c));
  EXPECT_EQ(std::string(text.data(), size_t(text.size())), "zrtp-hash:1.10 " + upper);
  // Its MAC is keyed by H2.
  auto mac = NetworkZrtp::makeHmac(NetworkZrtp::S256, kivo::bytes_ref(party.layer->h(2), 32));
  kivo::array<uint8_t> d;
  mac->put(hello.ref().first(hello.size() - 8));
  mac->finish(d);
  EXPECT_EQ(hex(hello.ref().last(8)), hex(d.ref().first(8)));
}

}  // namespace rtp_zrtp_messages_test
