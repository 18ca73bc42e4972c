// ZRTP packet framing and the message layouts: writers build exactly the
// bytes that go on the wire; readers check every length against the bytes
// held before they read, and never throw.
#include <cstring>

#include "Rtp_NetworkZrtp.h"
#include "kivo_crypto_aes.h"
#include "kivo_hash_crc32.h"
#include "kivo_hash_sha.h"
#include "kivo_hex.h"
#include "kivo_memory.h"

namespace Rtp::Private {

namespace {

constexpr uint8_t Cookie[4] = {'Z', 'R', 'T', 'P'};
constexpr int32_t MacLength = 8;
// Where a Confirm's (and a SASrelay's) encrypted part begins.
constexpr int32_t ConfirmEncryptedAt = 36;

uint16_t zrtpBe16(const uint8_t* p) noexcept { return uint16_t(p[0] << 8 | p[1]); }
uint32_t zrtpBe32(const uint8_t* p) noexcept { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void zrtpPutBe16(kivo::array<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void zrtpPutBe32(kivo::array<uint8_t>& b, uint32_t v) {
  zrtpPutBe16(b, uint16_t(v >> 16));
  zrtpPutBe16(b, uint16_t(v));
}
void putBytes(kivo::array<uint8_t>& b, const uint8_t* p, int32_t n) { b.append(kivo::bytes_ref(p, n)); }

// Preamble, length in words (the whole message, MAC included) and type.
void putHeader(kivo::array<uint8_t>& b, NetworkZrtp::MessageType type, int32_t totalBytes) {
  b.clear();
  b.reserve(totalBytes);
  zrtpPutBe16(b, 0x505A);
  zrtpPutBe16(b, uint16_t(totalBytes / 4));
  uint8_t block[8];
  NetworkZrtp::typeBlock(type, block);
  putBytes(b, block, 8);
}

// The first 8 bytes of the MAC over everything written so far.
void appendMac(kivo::array<uint8_t>& b, NetworkZrtp::Hash& mac) {
  kivo::array<uint8_t> digest;
  mac.restart();
  mac.put(b.ref());
  mac.finish(digest);
  putBytes(b, digest.data(), MacLength);
}

void putCode(kivo::array<uint8_t>& b, NetworkZrtp::Algorithm kind, int32_t value) {
  uint8_t code[4];
  NetworkZrtp::algorithmCode(kind, value, code);
  putBytes(b, code, 4);
}

bool readCode(NetworkZrtp::Algorithm kind, const uint8_t* p, int32_t& value) noexcept {
  return NetworkZrtp::parseAlgorithmCode(kind, p, value);
}

// AES in CFB mode with 128-bit feedback, the last block partial.
void cfb(kivo::array_ref<uint8_t> data, kivo::bytes_ref key, const uint8_t iv[16], bool encrypt) {
  kivo::aes_optimized2 aes;
  aes.set_encryption_key(key);
  uint8_t feedback[16];
  std::memcpy(feedback, iv, 16);
  for (int32_t at = 0; at < data.size(); at += 16) {
    aes.encrypt_block(feedback);
    const int32_t n = data.size() - at < 16 ? data.size() - at : 16;
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t in = data[at + i];
      data[at + i] = uint8_t(in ^ feedback[i]);
      feedback[i] = encrypt ? data[at + i] : in;
    }
  }
  kivo::secure_wipe(feedback, sizeof feedback);
}

// The Confirm-style MAC: the first 8 bytes of the agreed HMAC over the
// encrypted part.
bool confirmMac(uint8_t out[8], int32_t hash, kivo::bytes_ref key, kivo::bytes_ref encrypted) {
  std::unique_ptr<NetworkZrtp::Hash> mac = NetworkZrtp::makeHmac(hash, key);
  if (!mac) return false;
  kivo::array<uint8_t> digest;
  mac->put(encrypted);
  mac->finish(digest);
  std::memcpy(out, digest.data(), 8);
  return true;
}

bool constantTimeEqual(const uint8_t* a, const uint8_t* b, int32_t n) noexcept {
  uint8_t d = 0;
  for (int32_t i = 0; i < n; ++i) d |= uint8_t(a[i] ^ b[i]);
  return d == 0;
}

// Checks the MAC of a Confirm or SASrelay and decrypts its encrypted part
// into plain (the message itself is not changed). False on a MAC mismatch.
bool openConfirm(kivo::array<uint8_t>& plain, kivo::bytes_ref message, int32_t hash, kivo::bytes_ref macKey,
                 kivo::bytes_ref zrtpKey) {
  uint8_t mac[8];
  const kivo::bytes_ref encrypted = message.sub(ConfirmEncryptedAt);
  if (!confirmMac(mac, hash, macKey, encrypted) || !constantTimeEqual(mac, message.data() + 12, 8)) return false;
  if (zrtpKey.size() != 16 && zrtpKey.size() != 24 && zrtpKey.size() != 32) return false;
  plain.assign(encrypted);
  cfb(plain.mut(), zrtpKey, message.data() + 20, false);
  return true;
}

}  // namespace

NetworkZrtp::HelloBody::~HelloBody() { kivo::secure_wipe(h3, sizeof h3); }
NetworkZrtp::CommitBody::~CommitBody() {
  kivo::secure_wipe(h2, sizeof h2);
  kivo::secure_wipe(hvi, sizeof hvi);
  kivo::secure_wipe(nonce, sizeof nonce);
}
NetworkZrtp::DhPartBody::~DhPartBody() { kivo::secure_wipe(h1, sizeof h1); }
NetworkZrtp::ConfirmBody::~ConfirmBody() { kivo::secure_wipe(h0, sizeof h0); }
NetworkZrtp::SasRelayBody::~SasRelayBody() { kivo::secure_wipe(mitmSasHash, sizeof mitmSasHash); }

// ------------------------------------------------------------------ framing

void NetworkZrtp::buildPacket(kivo::array<uint8_t>& packet, uint16_t sequenceNumber, uint32_t ssrc,
                              kivo::bytes_ref message) {
  packet.clear();
  packet.reserve(16 + message.size());
  zrtpPutBe16(packet, 0x1000);
  zrtpPutBe16(packet, sequenceNumber);
  putBytes(packet, Cookie, 4);
  zrtpPutBe32(packet, ssrc);
  packet.append(message);
  kivo::hash::crc32c crc;
  const uint32_t value = crc.put(packet.ref()).finish();
  for (int32_t i = 0; i < 4; ++i) packet.push_back(uint8_t(value >> (8 * i)));
}

NetworkZrtp::PacketCheck NetworkZrtp::checkPacket(kivo::bytes_ref datagram, uint16_t& sequenceNumber, uint32_t& ssrc,
                                                  kivo::bytes_ref& message) noexcept {
  if (datagram.size() < 16 || (datagram[0] & 0xF0) != 0x10 || std::memcmp(datagram.data() + 4, Cookie, 4) != 0)
    return PacketCheck::NotZrtp;
  const int32_t end = datagram.size() - 4;
  kivo::hash::crc32c crc;
  const uint32_t value = crc.put(datagram.first(end)).finish();
  const uint8_t* stored = datagram.data() + end;
  const uint32_t found = uint32_t(stored[0]) | uint32_t(stored[1]) << 8 | uint32_t(stored[2]) << 16 |
                         uint32_t(stored[3]) << 24;
  if (found != value) return PacketCheck::BadCrc;
  sequenceNumber = zrtpBe16(datagram.data() + 2);
  ssrc = zrtpBe32(datagram.data() + 8);
  message = datagram.sub(12, end - 12);
  return PacketCheck::Accepted;
}

bool NetworkZrtp::checkMessage(kivo::bytes_ref message, MessageType& type) noexcept {
  if (message.size() < 12 || zrtpBe16(message.data()) != 0x505A) return false;
  if (int32_t(zrtpBe16(message.data() + 2)) * 4 != message.size()) return false;
  return parseMessageType(message.data() + 4, type);
}

// ------------------------------------------------------------------- Hello

void NetworkZrtp::writeHello(kivo::array<uint8_t>& buffer, const HelloBody& body, Hash& mac) {
  int32_t codes = 0;
  for (const AlgorithmList& l : body.lists) codes += l.count;
  putHeader(buffer, MessageType::Hello, 88 + 4 * codes);
  putBytes(buffer, body.version, 4);
  putBytes(buffer, body.clientId, 16);
  putBytes(buffer, body.h3, 32);
  putBytes(buffer, body.zid, 12);
  uint32_t flags = (body.signatureCapable ? 1u << 30 : 0) | (body.mitm ? 1u << 29 : 0) | (body.passive ? 1u << 28 : 0);
  for (int32_t k = 0; k < AlgorithmKinds; ++k) flags |= uint32_t(body.lists[k].count & 0xF) << (16 - 4 * k);
  zrtpPutBe32(buffer, flags);
  for (int32_t k = 0; k < AlgorithmKinds; ++k)
    for (int32_t i = 0; i < body.lists[k].count; ++i) putCode(buffer, Algorithm(k), body.lists[k].values[i]);
  appendMac(buffer, mac);
}

bool NetworkZrtp::parseHello(kivo::bytes_ref message, HelloBody& body) noexcept {
  MessageType type;
  if (!checkMessage(message, type) || type != MessageType::Hello) return false;
  if (message.size() < 88 || message.size() > 388) return false;
  const uint8_t* p = message.data();
  const uint32_t flags = zrtpBe32(p + 76);
  int32_t counts[AlgorithmKinds], total = 0;
  for (int32_t k = 0; k < AlgorithmKinds; ++k) total += counts[k] = int32_t(flags >> (16 - 4 * k)) & 0xF;
  if (88 + 4 * total != message.size()) return false;
  HelloBody out;
  std::memcpy(out.version, p + 12, 4);
  std::memcpy(out.clientId, p + 16, 16);
  std::memcpy(out.h3, p + 32, 32);
  std::memcpy(out.zid, p + 64, 12);
  out.signatureCapable = (flags >> 30) & 1;
  out.mitm = (flags >> 29) & 1;
  out.passive = (flags >> 28) & 1;
  const uint8_t* code = p + 80;
  // A code we do not know (a newer curve, say) is one we cannot choose:
  // it is skipped, so that peers offering more than we have still meet us
  // on what we share.
  for (int32_t k = 0; k < AlgorithmKinds; ++k)
    for (int32_t i = 0; i < counts[k]; ++i, code += 4) {
      int32_t value = 0;
      if (readCode(Algorithm(k), code, value)) out.lists[k].add(value);
    }
  std::memcpy(body.version, out.version, 4);
  std::memcpy(body.clientId, out.clientId, 16);
  std::memcpy(body.h3, out.h3, 32);
  std::memcpy(body.zid, out.zid, 12);
  body.signatureCapable = out.signatureCapable;
  body.mitm = out.mitm;
  body.passive = out.passive;
  for (int32_t k = 0; k < AlgorithmKinds; ++k) body.lists[k] = out.lists[k];
  return true;
}

// ------------------------------------------------------------------ Commit

namespace {
int32_t commitLength(int32_t keyAgreement) noexcept {
  if (NetworkZrtp::isDhMode(keyAgreement)) return 116;
  if (keyAgreement == NetworkZrtp::Mult) return 100;
  if (keyAgreement == NetworkZrtp::Prsh) return 108;
  return 0;
}
}  // namespace

void NetworkZrtp::writeCommit(kivo::array<uint8_t>& buffer, const CommitBody& body, Hash& mac) {
  putHeader(buffer, MessageType::Commit, commitLength(body.keyAgreement));
  putBytes(buffer, body.h2, 32);
  putBytes(buffer, body.zid, 12);
  putCode(buffer, Algorithm::Hash, body.hash);
  putCode(buffer, Algorithm::Cipher, body.cipher);
  putCode(buffer, Algorithm::AuthTag, body.authTag);
  putCode(buffer, Algorithm::KeyAgreement, body.keyAgreement);
  putCode(buffer, Algorithm::Sas, body.sas);
  if (isDhMode(body.keyAgreement)) {
    putBytes(buffer, body.hvi, 32);
  } else {
    putBytes(buffer, body.nonce, 16);
    if (body.keyAgreement == Prsh) putBytes(buffer, body.keyId, 8);
  }
  appendMac(buffer, mac);
}

bool NetworkZrtp::parseCommit(kivo::bytes_ref message, CommitBody& body) noexcept {
  MessageType type;
  if (!checkMessage(message, type) || type != MessageType::Commit || message.size() < 100) return false;
  const uint8_t* p = message.data();
  int32_t hash = 0, cipher = 0, authTag = 0, keyAgreement = 0, sas = 0;
  if (!readCode(Algorithm::Hash, p + 56, hash) || !readCode(Algorithm::Cipher, p + 60, cipher) ||
      !readCode(Algorithm::AuthTag, p + 64, authTag) || !readCode(Algorithm::KeyAgreement, p + 68, keyAgreement) ||
      !readCode(Algorithm::Sas, p + 72, sas))
    return false;
  if (commitLength(keyAgreement) != message.size()) return false;
  std::memcpy(body.h2, p + 12, 32);
  std::memcpy(body.zid, p + 44, 12);
  body.hash = hash;
  body.cipher = cipher;
  body.authTag = authTag;
  body.keyAgreement = keyAgreement;
  body.sas = sas;
  std::memset(body.hvi, 0, 32);
  std::memset(body.nonce, 0, 16);
  std::memset(body.keyId, 0, 8);
  if (isDhMode(keyAgreement)) {
    std::memcpy(body.hvi, p + 76, 32);
  } else {
    std::memcpy(body.nonce, p + 76, 16);
    if (keyAgreement == Prsh) std::memcpy(body.keyId, p + 92, 8);
  }
  return true;
}

// ------------------------------------------------------------------ DHPart

void NetworkZrtp::writeDhPart(kivo::array<uint8_t>& buffer, MessageType type, const DhPartBody& body, Hash& mac) {
  putHeader(buffer, type, 84 + body.publicValueLength);
  putBytes(buffer, body.h1, 32);
  putBytes(buffer, body.rs1Id, 8);
  putBytes(buffer, body.rs2Id, 8);
  putBytes(buffer, body.auxSecretId, 8);
  putBytes(buffer, body.pbxSecretId, 8);
  putBytes(buffer, body.publicValue, body.publicValueLength);
  appendMac(buffer, mac);
}

int32_t NetworkZrtp::parseDhPart(kivo::bytes_ref message, int32_t keyAgreement, DhPartBody& body) noexcept {
  MessageType type;
  const int32_t pv = publicValueLength(keyAgreement);
  if (!checkMessage(message, type) || (type != MessageType::DhPart1 && type != MessageType::DhPart2) || pv == 0 ||
      message.size() != 84 + pv)
    return MalformedPacket;
  const uint8_t* p = message.data();
  std::memcpy(body.h1, p + 12, 32);
  std::memcpy(body.rs1Id, p + 44, 8);
  std::memcpy(body.rs2Id, p + 52, 8);
  std::memcpy(body.auxSecretId, p + 60, 8);
  std::memcpy(body.pbxSecretId, p + 68, 8);
  body.publicValueLength = pv;
  std::memcpy(body.publicValue, p + 76, size_t(pv));
  return 0;
}

// ----------------------------------------------------------------- Confirm

void NetworkZrtp::writeConfirm(kivo::array<uint8_t>& buffer, MessageType type, const ConfirmBody& body,
                               const uint8_t iv[16], int32_t hash, kivo::bytes_ref macKey, kivo::bytes_ref zrtpKey) {
  putHeader(buffer, type, 76);
  const int32_t macAt = buffer.size();
  buffer.resize(macAt + 8, 0);
  putBytes(buffer, iv, 16);
  putBytes(buffer, body.h0, 32);
  zrtpPutBe32(buffer, (body.e ? 8u : 0) | (body.v ? 4u : 0) | (body.a ? 2u : 0) | (body.d ? 1u : 0));
  zrtpPutBe32(buffer, body.cacheExpiration);
  cfb(buffer.mut().sub(ConfirmEncryptedAt), zrtpKey, iv, true);
  uint8_t mac[8] = {};
  confirmMac(mac, hash, macKey, buffer.ref().sub(ConfirmEncryptedAt));
  std::memcpy(buffer.data() + macAt, mac, 8);
}

int32_t NetworkZrtp::parseConfirm(kivo::bytes_ref message, int32_t hash, kivo::bytes_ref peerMacKey,
                                  kivo::bytes_ref peerZrtpKey, ConfirmBody& body) noexcept {
  MessageType type;
  if (!checkMessage(message, type) || (type != MessageType::Confirm1 && type != MessageType::Confirm2) ||
      message.size() < 76)
    return MalformedPacket;
  kivo::array<uint8_t> plain;
  if (!openConfirm(plain, message, hash, peerMacKey, peerZrtpKey)) return BadConfirmMac;
  std::memcpy(body.h0, plain.data(), 32);
  const uint8_t flags = plain[35];
  body.e = flags & 8;
  body.v = flags & 4;
  body.a = flags & 2;
  body.d = flags & 1;
  body.cacheExpiration = zrtpBe32(plain.data() + 36);
  kivo::secure_wipe(plain.data(), size_t(plain.size()));
  return 0;
}

int32_t NetworkZrtp::parseSasRelay(kivo::bytes_ref message, int32_t hash, kivo::bytes_ref peerMacKey,
                                   kivo::bytes_ref peerZrtpKey, SasRelayBody& body) noexcept {
  MessageType type;
  // The fields end at byte 76: a shorter message has nothing to read there.
  if (!checkMessage(message, type) || type != MessageType::SasRelay || message.size() < 76) return MalformedPacket;
  kivo::array<uint8_t> plain;
  if (!openConfirm(plain, message, hash, peerMacKey, peerZrtpKey)) return MalformedPacket;
  int32_t sas = 0;
  const bool known = readCode(Algorithm::Sas, plain.data() + 4, sas);
  if (known) {
    const uint8_t flags = plain[3];
    body.v = flags & 4;
    body.a = flags & 2;
    body.d = flags & 1;
    body.sas = sas;
    std::memcpy(body.mitmSasHash, plain.data() + 8, 32);
  }
  kivo::secure_wipe(plain.data(), size_t(plain.size()));
  return known ? 0 : MalformedPacket;
}

// ------------------------------------------------------------ small ones

void NetworkZrtp::writeAck(kivo::array<uint8_t>& buffer, MessageType type) { putHeader(buffer, type, 12); }

void NetworkZrtp::writeError(kivo::array<uint8_t>& buffer, uint32_t code) {
  putHeader(buffer, MessageType::Error, 16);
  zrtpPutBe32(buffer, code);
}

bool NetworkZrtp::parseError(kivo::bytes_ref message, uint32_t& code) noexcept {
  MessageType type;
  if (!checkMessage(message, type) || type != MessageType::Error || message.size() != 16) return false;
  code = zrtpBe32(message.data() + 12);
  return true;
}

bool NetworkZrtp::parsePing(kivo::bytes_ref message, uint8_t endpointHash[8]) noexcept {
  MessageType type;
  if (!checkMessage(message, type) || type != MessageType::Ping || message.size() != 24) return false;
  std::memcpy(endpointHash, message.data() + 16, 8);
  return true;
}

void NetworkZrtp::writePingAck(kivo::array<uint8_t>& buffer, const uint8_t ourZid[12], const uint8_t pingHash[8],
                               uint32_t pingSsrc) {
  putHeader(buffer, MessageType::PingAck, 36);
  putBytes(buffer, reinterpret_cast<const uint8_t*>("1.10"), 4);
  putBytes(buffer, ourZid, 8);
  putBytes(buffer, pingHash, 8);
  zrtpPutBe32(buffer, pingSsrc);
}

int32_t NetworkZrtp::compareBigEndian(kivo::bytes_ref a, kivo::bytes_ref b) noexcept {
  const int32_t n = a.size() < b.size() ? a.size() : b.size();
  for (int32_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

kivo::string NetworkZrtp::helloHashText(kivo::bytes_ref hello) {
  uint8_t digest[32];
  kivo::hash::sha256::computer_optimized sha;
  sha.put(hello).finish_into(digest);
  kivo::string text("zrtp-hash:1.10 ");
  return kivo::append_hex(text, kivo::bytes_ref(digest, 32), false);
}

}  // namespace Rtp::Private
