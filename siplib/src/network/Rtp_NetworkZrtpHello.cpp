// The discovery half of the ZRTP engine: our Hello, the checks of the
// peer's Hello with the algorithms every endpoint supports added, the
// choice of algorithms from both Hellos, the SAS relayed by a trusted
// intermediary, and the answer to a Ping.
#include <cstdio>
#include <cstring>

#include "Rtp_NetworkZrtp.h"
#include "kivo_hex.h"
#include "kivo_incident.h"

namespace Rtp::Private {

using Bridge::Zrtp::CacheEntry;

namespace {

const char* const HelloLogTag = "Zrtp";

kivo::incident::report helloDebug(const kivo::location& at, const char* operation) {
  kivo::incident::report r = kivo::incident::report::debug(at, kivo::string(HelloLogTag));
  if (r.entry) r.append_message(operation);
  return r;
}

const char* yesNo(bool b) { return b ? "Yes" : "No"; }

kivo::string names(NetworkZrtp::Algorithm kind, const NetworkZrtp::AlgorithmList& list) {
  kivo::string text;
  for (int32_t i = 0; i < list.count; ++i) {
    if (i > 0) text += ", ";
    text += NetworkZrtp::algorithmName(kind, list.values[i]);
  }
  return text;
}

void logHello(kivo::incident::report& r, const NetworkZrtp::HelloBody& h) {
  kivo::string zid;
  kivo::append_hex(zid, kivo::bytes_ref(h.zid, 12), false);
  r.add_field("Zid", kivo::string_ref(zid));
  r.add_field("Signature Capable", yesNo(h.signatureCapable));
  r.add_field("Man in the Middle", yesNo(h.mitm));
  r.add_field("Passive", yesNo(h.passive));
  using A = NetworkZrtp::Algorithm;
  r.add_field("Hashes", kivo::string_ref(names(A::Hash, h.lists[0])));
  r.add_field("Ciphers", kivo::string_ref(names(A::Cipher, h.lists[1])));
  r.add_field("Authentications", kivo::string_ref(names(A::AuthTag, h.lists[2])));
  r.add_field("Key Agreements", kivo::string_ref(names(A::KeyAgreement, h.lists[3])));
  r.add_field("Sas", kivo::string_ref(names(A::Sas, h.lists[4])));
}

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The rank of a DH mode when both sides' first choices differ.
int32_t rankOf(int32_t keyAgreement) {
  static const int32_t order[] = {NetworkZrtp::DH2k, NetworkZrtp::EC25, NetworkZrtp::DH3k, NetworkZrtp::EC38,
                                  NetworkZrtp::EC52};
  for (int32_t i = 0; i < 5; ++i)
    if (order[i] == keyAgreement) return i;
  return 5;
}

}  // namespace

const char* NetworkZrtp::keyAgreementShortName(int32_t value) noexcept {
  static const char* const texts[] = {"Unspecified", "DH3k", "DH2k", "EC25", "EC38", "EC52", "Pre-Shared",
                                      "Multi-Stream"};
  return value >= 0 && value <= 7 ? texts[value] : "!!!";
}

const char* NetworkZrtp::sasRenderingName(int32_t value) noexcept {
  static const char* const texts[] = {"Unspecified", "Base32", "Base256"};
  return value >= 0 && value <= 2 ? texts[value] : "!!!";
}

void NetworkZrtp::logChoice(kivo::incident::report& r) const {
  r.add_field("Hash", algorithmName(Algorithm::Hash, exchange.hash));
  r.add_field("Cipher", algorithmName(Algorithm::Cipher, exchange.cipher));
  r.add_field("Authentication", algorithmName(Algorithm::AuthTag, exchange.authTag));
  r.add_field("Key Agreement", algorithmName(Algorithm::KeyAgreement, exchange.keyAgreement));
  r.add_field("Sas Rendering", sasRenderingName(exchange.sas));
}

// -------------------------------------------------------------------- Hello

void NetworkZrtp::sendHello() {
  if (auto r = helloDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::sendHello\nSending HELLO packet."); r.entry)
    logHello(r, hello_);
  kivo::array<uint8_t> message, packet;
  serializeHello(message);
  frame(packet, nextSequence(), message.ref());
  exchange.ourHello.swap(message);
  addRecord(MessageType::Hello, std::move(packet));
}

int32_t NetworkZrtp::parseIncomingHelloMessage(kivo::bytes_ref message, bool& ignore) {
  ignore = false;
  const int32_t length = message.size();
  if (length < 88 || length > 388) return MalformedPacket;
  const uint8_t* p = message.data();
  if (!isDigit(p[12]) || p[13] != '.' || !isDigit(p[14])) return MalformedPacket;
  const int32_t theirs = 10 * p[12] + p[14];
  const int32_t ours = 10 * '1' + '1';
  if (theirs > ours) {
    ignore = true;
    return NoError;
  }
  if (theirs < ours) return UnsupportedZrtpVersion;
  HelloBody body;
  std::memcpy(body.version, p + 12, 4);
  std::memcpy(body.clientId, p + 16, 16);
  std::memcpy(body.h3, p + 32, 32);
  std::memcpy(body.zid, p + 64, 12);
  body.signatureCapable = p[76] & 0x40;
  body.mitm = p[76] & 0x20;
  body.passive = p[76] & 0x10;
  const int32_t counts[AlgorithmKinds] = {p[77] & 0x0F, p[78] >> 4, p[78] & 0x0F, p[79] >> 4, p[79] & 0x0F};
  int32_t total = 0;
  for (int32_t c : counts) total += c;
  if (length != 88 + 4 * total) return MalformedPacket;
  // An algorithm we do not know (a newer curve, say) is one we cannot
  // choose: it is left out, so that a peer offering more than we have
  // still meets us on what both have instead of being refused.
  const uint8_t* code = p + 80;
  for (int32_t k = 0; k < AlgorithmKinds; ++k)
    for (int32_t i = 0; i < counts[k]; ++i, code += 4) {
      int32_t value = 0;
      if (parseAlgorithmCode(Algorithm(k), code, value)) body.lists[k].add(value);
    }
  // What every endpoint supports, when not listed and while there is room.
  auto addMissing = [&](Algorithm kind, int32_t value) {
    AlgorithmList& l = body.lists[int32_t(kind)];
    if (!l.contains(value) && l.count < AlgorithmList::Capacity) l.add(value);
  };
  addMissing(Algorithm::Hash, S256);
  addMissing(Algorithm::Cipher, AES1);
  if (!freeswitchCompatibility_) addMissing(Algorithm::AuthTag, HS80);
  addMissing(Algorithm::AuthTag, HS32);
  addMissing(Algorithm::KeyAgreement, DH3k);
  addMissing(Algorithm::Sas, B32);

  peerHello_ = body;
  return NoError;
}

bool NetworkZrtp::processIncomingHelloMessage(Held& held, kivo::bytes_ref message) {
  bool ignore = false;
  const int32_t code = parseIncomingHelloMessage(message, ignore);
  if (ignore) return false;
  if (code != NoError) {
    removePackets(MessageType::Hello);
    reportError(held, code);
    return false;
  }
  if (auto r = helloDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::processIncomingHelloMessage\nReceived HELLO packet.");
      r.entry)
    logHello(r, peerHello_);
  if (std::memcmp(peerHello_.zid, hello_.zid, 12) == 0) {
    removePackets(MessageType::Hello);
    reportError(held, EqualZidsInHello);
    return false;
  }
  std::memcpy(exchange.peerZid, peerHello_.zid, 12);
  std::memcpy(exchange.peerH3, peerHello_.h3, 32);
  exchange.peerMitm = peerHello_.mitm;
  loadPeerSecrets(peerHello_.zid);
  if (auto r = helloDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::processIncomingHelloMessage"); r.entry) {
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%08X", entry_.flags);
    r.append_message("\nLoaded Cache Entry:");
    kivo::string zid;
    kivo::append_hex(zid, kivo::bytes_ref(peerHello_.zid, 12), false);
    r.add_field("Zid", kivo::string_ref(zid));
    r.add_field("Expires", int64_t(entry_.expiresUnixTimestamp));
    r.add_field("Flags", flags);
  }
  if (exchange.keyAgreement != Mult) {
    const int32_t failure = negotiateAlgorithms();
    if (failure != NoError) {
      removePackets(MessageType::Hello);
      reportError(held, failure);
      return false;
    }
  }
  exchange.peerHello.assign(message);
  return true;
}

// -------------------------------------------------------------- negotiation

int32_t NetworkZrtp::negotiateAlgorithms() {
  auto common = [&](Algorithm kind, AlgorithmList& a, AlgorithmList& b) {
    const AlgorithmList& ours = hello_.lists[int32_t(kind)];
    const AlgorithmList& theirs = peerHello_.lists[int32_t(kind)];
    for (int32_t i = 0; i < ours.count; ++i)
      if (theirs.contains(ours.values[i])) a.add(ours.values[i]);
    for (int32_t i = 0; i < theirs.count; ++i)
      if (ours.contains(theirs.values[i])) b.add(theirs.values[i]);
  };
  Exchange& x = exchange;
  {
    AlgorithmList a, b;
    common(Algorithm::AuthTag, a, b);
    if (a.count == 0) return SrtpAuthenticationNotSupported;
    x.authTag = a.values[0];
  }
  {
    AlgorithmList a, b;
    common(Algorithm::KeyAgreement, a, b);
    if (a.count == 0) return PublicKeyExchangeNotSupported;
    const int32_t first = a.values[0], peerFirst = b.values[0];
    const uint32_t f = entry_.flags;
    if (first == Mult) {
      x.keyAgreement = Mult;
    } else if (first == Prsh && peerFirst == Prsh && (f & CacheEntry::Rs1Valid) && (f & CacheEntry::SasVerified)) {
      x.keyAgreement = Prsh;
    } else {
      if ((first == Prsh && a.count < 2) || (peerFirst == Prsh && b.count < 2)) return PublicKeyExchangeNotSupported;
      const int32_t mine = first == Prsh ? a.values[1] : first;
      const int32_t its = peerFirst == Prsh ? b.values[1] : peerFirst;
      x.keyAgreement = rankOf(its) < rankOf(mine) ? its : mine;
    }
  }
  {
    AlgorithmList a, b;
    common(Algorithm::Sas, a, b);
    if (a.count == 0) return SasRenderingSchemeNotSupported;
    x.sas = a.values[0];
  }
  const bool strong = x.keyAgreement == EC38 || x.keyAgreement == EC52;
  {
    AlgorithmList a, b;
    common(Algorithm::Hash, a, b);
    if (a.count == 0) return HashTypeNotSupported;
    if (strong) {
      if (a.contains(N384)) {
        x.hash = N384;
      } else if (a.contains(S384)) {
        x.hash = S384;
      } else {
        return HashTypeNotSupported;
      }
    } else {
      x.hash = a.values[0];
    }
  }
  {
    AlgorithmList a, b;
    common(Algorithm::Cipher, a, b);
    if (a.count == 0) return CipherTypeNotSupported;
    if (strong) {
      if (a.contains(AES3)) {
        x.cipher = AES3;
      } else if (a.contains(AES2)) {
        x.cipher = AES2;
      } else {
        return CipherTypeNotSupported;
      }
    } else {
      x.cipher = a.values[0];
    }
  }
  return NoError;
}

// ----------------------------------------------------------------- SASrelay

void NetworkZrtp::processIncomingSasRelayMessage(kivo::bytes_ref message) {
  if (!peerHello_.mitm) {
    helloDebug(KIVO_HERE,
          "Rtp::Private::NetworkZrtp::processIncomingSasRelayMessage\nIgnored SasRelay message from a peer without "
          "the Man in the Middle flag set.");
    return;
  }
  if (exchange.keyAgreement == Mult) {
    helloDebug(KIVO_HERE,
          "Rtp::Private::NetworkZrtp::processIncomingSasRelayMessage\nIgnored SasRelay message received on a "
          "secondary media stream.");
    return;
  }
  if (sasRelaySeen_) return;
  if (parseIncomingSasRelayMessage(message) != NoError) return;
  sasRelaySeen_ = true;
  if (stream_) {
    kivo::string sas;
    renderSas(sas);
    stream_->sasRelayed(entry_.flags, sas, exchange.peerV, exchange.peerD);
  }
}

int32_t NetworkZrtp::parseIncomingSasRelayMessage(kivo::bytes_ref message) {
  if (message.size() % 4 != 0 || message.size() < 48) return MalformedPacket;
  SasRelayBody body;
  if (parseSasRelay(message, exchange.hash, peerMacKey_.ref(), peerZrtpKey_.ref(), body) != 0) return MalformedPacket;
  exchange.sas = body.sas;
  exchange.peerV = body.v;
  peerA_ = body.a;
  exchange.peerD = body.d;
  bool zero = true;
  for (uint8_t b : body.mitmSasHash) zero = zero && b == 0;
  const uint32_t pbxBits = CacheEntry::PbxPresent | CacheEntry::PbxTrusted;
  if ((entry_.flags & pbxBits) == pbxBits && !zero) {
    const uint8_t* h = body.mitmSasHash;
    sasValue_ = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
  }
  return NoError;
}

// --------------------------------------------------------------------- Ping

void NetworkZrtp::sendPingAck(uint32_t ssrc, kivo::bytes_ref message) {
  uint8_t endpointHash[8];
  if (!parsePing(message, endpointHash)) return;
  kivo::array<uint8_t> ack, packet;
  writePingAck(ack, hello_.zid, endpointHash, ssrc);
  frame(packet, nextSequence(), ack.ref());
  queuePacket(std::move(packet));
}

}  // namespace Rtp::Private
