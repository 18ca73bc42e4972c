// Retained, auxiliary, PBX and preshared secrets: loading them from the
// cache, their ids, the matching into s1, s2 and s3, and the preshared key
// with its compatibility variant.
#include <cstring>
#include <ctime>

#include "Rtp_NetworkZrtp.h"
#include "kivo_memory.h"

namespace Rtp::Private {

using Bridge::Zrtp::CacheEntry;

namespace {

void idOf(uint8_t id[8], int32_t hash, const uint8_t secret[32], kivo::bytes_ref text) {
  std::unique_ptr<NetworkZrtp::Hash> mac = NetworkZrtp::makeHmac(hash, kivo::bytes_ref(secret, 32));
  kivo::array<uint8_t> digest;
  if (mac) {
    mac->put(text);
    mac->finish(digest);
  }
  if (digest.size() < 8) digest.resize(8, 0);
  std::memcpy(id, digest.data(), 8);
}

void putLength(NetworkZrtp::Hash& h, uint32_t length, bool littleEndian) {
  uint8_t b[4];
  for (int32_t i = 0; i < 4; ++i) b[i] = uint8_t(length >> (littleEndian ? 8 * i : 24 - 8 * i));
  h.put(kivo::bytes_ref(b, 4));
}

}  // namespace

NetworkZrtp::Secrets::~Secrets() {
  kivo::secure_wipe(rs1, sizeof rs1);
  kivo::secure_wipe(rs2, sizeof rs2);
  kivo::secure_wipe(aux, sizeof aux);
  kivo::secure_wipe(pbx, sizeof pbx);
}

void NetworkZrtp::computeSecretIds(int32_t hash, const Secrets& secrets, kivo::string_ref role, const uint8_t h3[32],
                                   SecretIds& ids) {
  const kivo::bytes_ref roleBytes = kivo::as_bytes(role);
  idOf(ids.rs1, hash, secrets.rs1, roleBytes);
  idOf(ids.rs2, hash, secrets.rs2, roleBytes);
  idOf(ids.aux, hash, secrets.aux, kivo::bytes_ref(h3, 32));
  idOf(ids.pbx, hash, secrets.pbx, roleBytes);
}

void NetworkZrtp::loadPeerSecrets(const uint8_t peerZid[12]) {
  entry_.wipe();
  const int64_t now = deps_.unixTime ? deps_.unixTime() : int64_t(std::time(nullptr));
  if (deps_.cache && deps_.cache->getEntry(entry_, peerZid)) {
    if (int64_t(entry_.expiresUnixTimestamp) < now) entry_.flags &= ~uint32_t(CacheEntry::Rs1Valid | CacheEntry::Rs2Valid);
  } else {
    entry_.wipe();
    entry_.createdUnixTimestamp = int32_t(now);
  }
  // A secret the entry does not vouch for is replaced by random bytes, so
  // that its id matches nothing.
  const uint32_t f = entry_.flags;
  auto fill = [&](uint8_t* to, const uint8_t* from, bool valid) {
    if (valid) {
      std::memcpy(to, from, 32);
    } else {
      random(kivo::array_ref<uint8_t>(to, 32));
    }
  };
  fill(secrets_.rs1, entry_.rs1, f & CacheEntry::Rs1Valid);
  fill(secrets_.rs2, entry_.rs2, f & CacheEntry::Rs2Valid);
  fill(secrets_.aux, entry_.aux, f & CacheEntry::AuxValid);
  fill(secrets_.pbx, entry_.pbx, (f & CacheEntry::PbxPresent) && (f & CacheEntry::PbxTrusted));
}

void NetworkZrtp::matchSecrets(int32_t& result, bool weAreInitiator, kivo::array<uint8_t>& s1,
                               kivo::array<uint8_t>& s2, kivo::array<uint8_t>& s3) {
  result = 0;
  DhPartBody peer;
  if (parseDhPart(exchange.peerDhPart.ref(), exchange.keyAgreement, peer) != 0) {
    result = BadPublicValue;
    return;
  }
  SecretIds ours;
  computeSecretIds(exchange.hash, secrets_, weAreInitiator ? "Responder" : "Initiator", exchange.peerH3, ours);
  auto same = [](const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 8) == 0; };
  const uint8_t* chosen = nullptr;
  if (weAreInitiator) {
    if (same(ours.rs1, peer.rs1Id) || same(ours.rs1, peer.rs2Id)) {
      chosen = secrets_.rs1;
    } else if (same(ours.rs2, peer.rs1Id) || same(ours.rs2, peer.rs2Id)) {
      chosen = secrets_.rs2;
    }
  } else {
    if (same(peer.rs1Id, ours.rs1)) {
      chosen = secrets_.rs1;
    } else if (same(peer.rs1Id, ours.rs2)) {
      chosen = secrets_.rs2;
    } else if (same(peer.rs2Id, ours.rs1)) {
      chosen = secrets_.rs1;
    } else if (same(peer.rs2Id, ours.rs2)) {
      chosen = secrets_.rs2;
    }
  }
  if (chosen) s1.assign(kivo::bytes_ref(chosen, 32));
  const bool haveS2 = same(peer.auxSecretId, ours.aux);
  const bool haveS3 = same(peer.pbxSecretId, ours.pbx);
  if (haveS2) s2.assign(kivo::bytes_ref(secrets_.aux, 32));
  if (haveS3) s3.assign(kivo::bytes_ref(secrets_.pbx, 32));

  const uint32_t f = entry_.flags;
  if (f & CacheEntry::Rs1Valid) secretStates_[0] = chosen == secrets_.rs1 ? Matched : Mismatched;
  if ((f & CacheEntry::Rs2Valid) && secretStates_[0] == Mismatched)
    secretStates_[1] = chosen == secrets_.rs2 ? Matched : Mismatched;
  if (f & CacheEntry::PbxPresent) secretStates_[2] = haveS3 ? Matched : Mismatched;
  if (f & CacheEntry::AuxValid) secretStates_[3] = haveS2 ? Matched : Mismatched;
  cacheMismatch_ = (f & CacheEntry::Rs1Valid) && !chosen;
  if (secretStates_[2] != Matched) entry_.flags &= ~uint32_t(CacheEntry::PbxTrusted);
}

void NetworkZrtp::presharedKey(kivo::array<uint8_t>& out, int32_t hash, const Secrets& secrets, bool includeAux,
                               bool includePbx, bool compatibility) {
  std::unique_ptr<Hash> h = makeHash(hash);
  if (!h) {
    out.clear();
    return;
  }
  putLength(*h, 32, compatibility);
  h->put(kivo::bytes_ref(secrets.rs1, 32));
  putLength(*h, includeAux ? 32 : 0, compatibility);
  if (includeAux) h->put(kivo::bytes_ref(secrets.aux, 32));
  putLength(*h, includePbx ? 32 : 0, compatibility);
  if (includePbx) h->put(kivo::bytes_ref(secrets.pbx, 32));
  h->finish(out);
}

void NetworkZrtp::presharedKeyId(uint8_t keyId[8], int32_t hash, kivo::bytes_ref presharedKey, bool compatibility) {
  static const uint8_t label[4] = {'P', 'r', 's', 'h'};
  std::unique_ptr<Hash> mac = compatibility ? makeHmac(hash, kivo::bytes_ref(label, 4)) : makeHmac(hash, presharedKey);
  kivo::array<uint8_t> digest;
  if (mac) {
    mac->put(compatibility ? presharedKey : kivo::bytes_ref(label, 4));
    mac->finish(digest);
  }
  if (digest.size() < 8) digest.resize(8, 0);
  std::memcpy(keyId, digest.data(), 8);
}

bool NetworkZrtp::findPresharedKey(kivo::array<uint8_t>& key, const uint8_t peerKeyId[8]) {
  const uint32_t f = entry_.flags;
  const bool aux = f & CacheEntry::AuxValid;
  const bool pbx = (f & CacheEntry::PbxPresent) && (f & CacheEntry::PbxTrusted);
  const struct {
    bool withAux, withPbx, allowed;
  } variants[] = {{false, false, true}, {true, false, aux}, {false, true, pbx}, {true, true, aux && pbx}};
  kivo::array<uint8_t> candidate;
  for (bool compatibility : {false, true})
    for (const auto& v : variants) {
      if (!v.allowed) continue;
      presharedKey(candidate, exchange.hash, secrets_, v.withAux, v.withPbx, compatibility);
      uint8_t id[8];
      presharedKeyId(id, exchange.hash, candidate.ref(), compatibility);
      if (std::memcmp(id, peerKeyId, 8) == 0) {
        key.swap(candidate);
        return true;
      }
    }
  return false;
}

}  // namespace Rtp::Private
