// The end of a ZRTP exchange: the total hash and the nonce-reuse guard, s0
// for each key agreement mode, every key derived from it, the rotation of
// the retained secrets, and the hand-over of the cache entry, the security
// record and the SRTP keys.
#include <cstdio>
#include <cstring>
#include <string>
#include <ctime>

#include "Rtp_NetworkZrtpStatus.h"
#include "kivo_hex.h"
#include "kivo_incident.h"
#include "kivo_memory.h"
#include "kivo_srtp_suites.h"

namespace Rtp::Private {

using Bridge::Zrtp::CacheEntry;

namespace {

void wipe(kivo::array<uint8_t>& a) {
  if (!a.empty()) kivo::secure_wipe(a.data(), size_t(a.size()));
  a.clear();
}

// Log entries go under the layer's tag.
const char* const LogTag = "Zrtp";

kivo::string hexText(kivo::bytes_ref b) {
  kivo::string s;
  return kivo::append_hex(s, b, false);
}

// Key material is named with its length, never shown.
void addLength(kivo::incident::report& r, const char* name, int32_t length) {
  kivo::string text;
  text.append(kivo::string_ref(std::to_string(length).c_str()));
  text.append(" bytes");
  r.add_field(name, kivo::string_ref(text));
}

void putBe32(NetworkZrtp::Hash& h, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  h.put(kivo::bytes_ref(b, 4));
}

int32_t suiteOf(int32_t cipher, int32_t authTag) noexcept {
  using S = kivo::srtp::crypto_suite;
  const bool hs80 = authTag == NetworkZrtp::HS80;
  if (authTag != NetworkZrtp::HS80 && authTag != NetworkZrtp::HS32) return 0;
  switch (cipher) {
    case NetworkZrtp::AES1: return int32_t(hs80 ? S::aes_cm_128_hmac_sha1_80 : S::aes_cm_128_hmac_sha1_32);
    case NetworkZrtp::AES2: return int32_t(hs80 ? S::aes_192_cm_hmac_sha1_80 : S::aes_192_cm_hmac_sha1_32);
    case NetworkZrtp::AES3: return int32_t(hs80 ? S::aes_256_cm_hmac_sha1_80 : S::aes_256_cm_hmac_sha1_32);
    default: return 0;
  }
}

}  // namespace

void NetworkZrtp::wipeDerived() {
  for (kivo::array<uint8_t>* a : {&totalHash_, &kdfContext_, &s0_, &sessionKey_, &sasHash_, &macKey_, &peerMacKey_,
                                  &zrtpKey_, &peerZrtpKey_})
    wipe(*a);
  sasValue_ = 0;
  srtpKeys_.reset();
}

void NetworkZrtp::resetExchange() {
  kivo::critical_section_lock lock(lock_);
  wipeDerived();
  for (int32_t& s : secretStates_) s = NotAvailable;
  cacheMismatch_ = false;
  for (kivo::array<uint8_t>* a : {&exchange.ourHello, &exchange.peerHello, &exchange.ourCommit, &exchange.peerCommit,
                                  &exchange.ourDhPart, &exchange.peerDhPart, &exchange.ourDhSecret,
                                  &exchange.presharedKey, &exchange.multistreamKey})
    wipe(*a);
  kivo::secure_wipe(exchange.peerH3, sizeof exchange.peerH3);
  std::memset(exchange.peerZid, 0, sizeof exchange.peerZid);
  exchange.peerMitm = exchange.peerE = exchange.peerV = exchange.peerD = false;
  exchange.peerCacheExpiration = 0xFFFFFFFF;
  entry_.wipe();
  kivo::secure_wipe(&secrets_, sizeof secrets_);
}

void NetworkZrtp::calculateKeysAndUpdateCacheEntry(int32_t& result, bool weAreInitiator) {
  Exchange& x = exchange;
  const int32_t ka = x.keyAgreement;
  std::unique_ptr<Hash> h = makeHash(x.hash);
  const int32_t hashBytes = hashLength(x.hash);
  const int32_t keyBytes = cipherKeyLength(x.cipher);
  if (!h || keyBytes == 0 || !(isDhMode(ka) || ka == Prsh || ka == Mult)) {
    // Nothing we offer leads here; refuse rather than derive short keys.
    result = MalformedPacket;
    return;
  }

  // 1. Total hash over the responder's Hello, the Commit and, in the DH
  // modes, DHPart1 (the responder's) and DHPart2 (the initiator's).
  const kivo::array<uint8_t>& responderHello = weAreInitiator ? x.peerHello : x.ourHello;
  const kivo::array<uint8_t>& commit = weAreInitiator ? x.ourCommit : x.peerCommit;
  h->put(responderHello.ref());
  h->put(commit.ref());
  if (isDhMode(ka)) {
    h->put((weAreInitiator ? x.peerDhPart : x.ourDhPart).ref());
    h->put((weAreInitiator ? x.ourDhPart : x.peerDhPart).ref());
  }
  kivo::array<uint8_t> total;
  h->finish(total);

  // 2. A total hash seen before in this RTP context is a reused nonce.
  if (deps_.totalHashes && !deps_.totalHashes->recordIfNew(total.ref())) {
    result = NonceReuse;
    return;
  }
  wipeDerived();
  totalHash_.swap(total);

  // 3. KDF context = ZIDi || ZIDr || total hash.
  const uint8_t* zidI = weAreInitiator ? hello_.zid : x.peerZid;
  const uint8_t* zidR = weAreInitiator ? x.peerZid : hello_.zid;
  kdfContext_.append(kivo::bytes_ref(zidI, 12));
  kdfContext_.append(kivo::bytes_ref(zidR, 12));
  kdfContext_.append(totalHash_.ref());
  const kivo::bytes_ref context = kdfContext_.ref();
  const uint32_t hashBits = uint32_t(hashBytes * 8);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, kivo::string(LogTag)); r.entry) {
    r.append_message("Rtp::Private::NetworkZrtp::calculateKeysAndUpdateCacheEntry");
    r.add_field("Total Hash", kivo::string_ref(hexText(totalHash_.ref())));
    r.add_field("KDF Context", kivo::string_ref(hexText(kdfContext_.ref())));
  }
  int32_t traced[3] = {0, 0, 0};  // s1, s2, s3 lengths
  int32_t dhLength = 0, presharedLength = 0;

  // 5. s0.
  if (ka == Mult) {
    kdf(s0_, x.hash, x.multistreamKey.ref(), "ZRTP MSK", context, hashBits);
  } else if (ka == Prsh) {
    presharedLength = x.presharedKey.size();
    kdf(s0_, x.hash, x.presharedKey.ref(), "ZRTP PSK", context, hashBits);
    wipe(x.presharedKey);
  } else {
    kivo::array<uint8_t> s1, s2, s3, dhResult;
    matchSecrets(result, weAreInitiator, s1, s2, s3);
    DhPartBody peer;
    const bool usable = result == 0 && parseDhPart(x.peerDhPart.ref(), ka, peer) == 0 &&
                        computeDhResult(dhResult, x.ourDhSecret.ref(),
                                        kivo::bytes_ref(peer.publicValue, peer.publicValueLength), ka);
    if (!usable) {
      for (kivo::array<uint8_t>* a : {&s1, &s2, &s3, &dhResult}) wipe(*a);
      wipeDerived();
      result = BadPublicValue;
      return;
    }
    h->restart();
    putBe32(*h, 1);
    h->put(dhResult.ref());
    h->put(kivo::as_bytes("ZRTP-HMAC-KDF"));
    h->put(kivo::bytes_ref(zidI, 12));
    h->put(kivo::bytes_ref(zidR, 12));
    h->put(totalHash_.ref());
    for (kivo::array<uint8_t>* s : {&s1, &s2, &s3}) {
      putBe32(*h, uint32_t(s->size()));
      h->put(s->ref());
    }
    h->finish(s0_);
    traced[0] = s1.size();
    traced[1] = s2.size();
    traced[2] = s3.size();
    dhLength = dhResult.size();
    for (kivo::array<uint8_t>* a : {&s1, &s2, &s3, &dhResult}) wipe(*a);
  }

  // 6. Keys from s0.
  const kivo::bytes_ref s0 = s0_.ref();
  auto derive = [&](kivo::array<uint8_t>& out, const char* label, uint32_t bits, int32_t keep) {
    kdf(out, x.hash, s0, kivo::string_ref(label, int32_t(std::strlen(label))), context, bits);
    if (keep < out.size()) {
      kivo::secure_wipe(out.data() + keep, size_t(out.size() - keep));
      out.resize(keep);
    }
  };
  if (ka == Mult) {
    sessionKey_.assign(x.multistreamKey.ref());
  } else {
    derive(sessionKey_, "ZRTP Session Key", hashBits, hashBytes);
    derive(sasHash_, "SAS", 256, 32);
    sasValue_ = uint32_t(sasHash_[0]) << 24 | uint32_t(sasHash_[1]) << 16 | uint32_t(sasHash_[2]) << 8 | sasHash_[3];
  }
  derive(weAreInitiator ? macKey_ : peerMacKey_, "Initiator HMAC key", hashBits, hashBytes);
  derive(weAreInitiator ? peerMacKey_ : macKey_, "Responder HMAC key", hashBits, hashBytes);
  derive(weAreInitiator ? zrtpKey_ : peerZrtpKey_, "Initiator ZRTP key", uint32_t(keyBytes * 8), keyBytes);
  derive(weAreInitiator ? peerZrtpKey_ : zrtpKey_, "Responder ZRTP key", uint32_t(keyBytes * 8), keyBytes);
  if (isDhMode(ka)) {
    if (entry_.flags & CacheEntry::Rs1Valid) {
      std::memcpy(entry_.rs2, entry_.rs1, 32);
      entry_.flags |= CacheEntry::Rs2Valid;
    }
    kivo::array<uint8_t> rs1;
    derive(rs1, "retained secret", 256, 32);
    std::memcpy(entry_.rs1, rs1.data(), 32);
    wipe(rs1);
    entry_.flags |= CacheEntry::Rs1Valid;
  }
  srtpKeys_ = std::make_unique<NetworkSrtp::Keys>();
  NetworkSrtp::Keys& k = *srtpKeys_;
  k.suite = uint32_t(suiteOf(x.cipher, x.authTag));
  const uint32_t keyBits = uint32_t(keyBytes * 8);
  derive(weAreInitiator ? k.localKey : k.remoteKey, "Initiator SRTP master key", keyBits, keyBytes);
  derive(weAreInitiator ? k.localSalt : k.remoteSalt, "Initiator SRTP master salt", 112, 14);
  derive(weAreInitiator ? k.remoteKey : k.localKey, "Responder SRTP master key", keyBits, keyBytes);
  derive(weAreInitiator ? k.remoteSalt : k.localSalt, "Responder SRTP master salt", 112, 14);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, kivo::string(LogTag)); r.entry) {
    r.append_message("Rtp::Private::NetworkZrtp::calculateKeysAndUpdateCacheEntry\nKeys derived.");
    addLength(r, "S0", s0_.size());
    addLength(r, "S1", traced[0]);
    addLength(r, "S2", traced[1]);
    addLength(r, "S3", traced[2]);
    addLength(r, "DH Result", dhLength);
    addLength(r, "PreShared Key", presharedLength);
    addLength(r, "ZRTP Session Key", sessionKey_.size());
    addLength(r, "SAS Value", ka == Mult ? 0 : 4);
    addLength(r, "MAC Key", macKey_.size());
    addLength(r, "Peer's MAC Key", peerMacKey_.size());
    addLength(r, "ZRTP Key", zrtpKey_.size());
    addLength(r, "Peer's ZRTP Key", peerZrtpKey_.size());
    addLength(r, "SRTP Key", k.localKey.size());
    addLength(r, "Peer's SRTP Key", k.remoteKey.size());
    addLength(r, "SRTP Salt", k.localSalt.size());
    addLength(r, "Peer's SRTP Salt", k.remoteSalt.size());
  }
  result = 0;
}

bool NetworkZrtp::finishKeyExchange(bool weAreInitiator, IKeySink& sink) {
  const Exchange& x = exchange;
  if (!srtpKeys_ || srtpKeys_->suite == 0) return false;
  if (x.keyAgreement != Mult) {
    const int64_t now = deps_.unixTime ? deps_.unixTime() : int64_t(std::time(nullptr));
    const int64_t expiry = now + int64_t(x.peerCacheExpiration);
    entry_.expiresUnixTimestamp = int32_t(expiry > 0x7FFFFFFF ? 0x7FFFFFFF : expiry);
    if (x.peerV) {
      entry_.flags |= CacheEntry::PeerSentV;
    } else {
      entry_.flags &= ~uint32_t(CacheEntry::PeerSentV);
    }
    if (x.peerE && secretStates_[2] != Matched) {
      // PBX enrolment: the new secret is used only once declared trusted.
      kivo::array<uint8_t> zids, pbx;
      zids.append(kivo::bytes_ref(weAreInitiator ? hello_.zid : x.peerZid, 12));
      zids.append(kivo::bytes_ref(weAreInitiator ? x.peerZid : hello_.zid, 12));
      kdf(pbx, x.hash, sessionKey_.ref(), "Trusted MiTM key", zids.ref(), 256);
      std::memcpy(entry_.pbx, pbx.data(), 32);
      wipe(pbx);
      entry_.flags |= CacheEntry::PbxPresent;
      entry_.flags &= ~uint32_t(CacheEntry::PbxTrusted);
    }
    if (auto r = kivo::incident::report::debug(KIVO_HERE, kivo::string(LogTag)); r.entry) {
      r.append_message("Rtp::Private::NetworkZrtp::finishKeyExchange\nSaving cache entry.");
      r.add_field("Zid", kivo::string_ref(hexText(kivo::bytes_ref(x.peerZid, 12))));
      r.add_field("Expires", int64_t(entry_.expiresUnixTimestamp));
      char flags[16];
      std::snprintf(flags, sizeof flags, "0x%08X", entry_.flags);
      r.add_field("Flags", flags);
      const uint32_t f = entry_.flags;
      r.add_field("Rs1", (f & CacheEntry::Rs1Valid) ? "32 bytes" : "none");
      r.add_field("Rs2", (f & CacheEntry::Rs2Valid) ? "32 bytes" : "none");
      r.add_field("Aux", (f & CacheEntry::AuxValid) ? "32 bytes" : "none");
      r.add_field("Pbx", (f & CacheEntry::PbxPresent) ? "32 bytes" : "none");
    }
    if (deps_.cache) deps_.cache->putEntry(entry_, x.peerZid, cacheMismatch_);
  }

  IKeySink::Result r;
  r.keyExchangeMethod = 2;  // ZRTP
  uint8_t code[4];
  algorithmCode(Algorithm::KeyAgreement, x.keyAgreement, code);
  r.description = kivo::string(kivo::srtp::crypto_suite_name(kivo::srtp::crypto_suite(srtpKeys_->suite)));
  r.description += ", ZRTP ";
  r.description += kivo::string_ref(reinterpret_cast<const char*>(code), 4);
  if (x.keyAgreement != Mult) {
    r.hasSas = true;
    r.sasForMitm = x.peerMitm;
    renderSas(r.sas);
  }
  r.peerV = x.peerV;
  r.peerD = x.peerD;
  r.peerE = x.peerE;
  r.peerM = x.peerMitm;
  std::memcpy(r.peerZid, x.peerZid, 12);
  r.cacheFlags = entry_.flags;
  std::memcpy(r.secretStates, secretStates_, sizeof r.secretStates);
  r.cacheMismatch = cacheMismatch_;
  sink.installZrtpKeys(r, std::move(srtpKeys_));
  kivo::incident::report::debug(KIVO_HERE, kivo::string(LogTag))
      .append_message("Rtp::Private::NetworkZrtp::finishKeyExchange\nKey exchange succeeded.");
  return true;
}

void writeZrtpSecurityStatus(SessionRecords::SecurityStatus& status, const NetworkZrtp::IKeySink::Result& result) {
  status.reset();
  status.state = SessionRecords::SecurityStatus::Encrypted;
  status.keyExchange = result.keyExchangeMethod;
  status.cipherSuite.name = result.description;
  status.cipherSuite.description = result.description;
  if (result.hasSas) {
    SessionRecords::SecurityStatus::Sas& slot = result.sasForMitm ? status.confirmInfoFromMitm : status.confirmInfo;
    slot.valid = true;
    slot.text = result.sas;
    slot.verified = result.peerV;
    slot.disclosed = result.peerD;
  }
  std::memcpy(status.remoteZid, result.peerZid, 12);
  status.flags = result.cacheFlags;
  std::memcpy(status.secretStates, result.secretStates, sizeof status.secretStates);
  status.mismatch = result.cacheMismatch;
  status.pbxEnrollment = result.peerE;
  status.mitm = result.peerM;
}

}  // namespace Rtp::Private
