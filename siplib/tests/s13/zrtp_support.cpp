#include "zrtp_support.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "kivo_crypto_aes.h"

namespace ZrtpTest {

std::string hex(kivo::bytes_ref b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

Bytes fromHex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

kivo::array<uint8_t> toArray(const Bytes& b) { return kivo::array<uint8_t>(kivo::bytes_ref(b.data(), int32_t(b.size()))); }

std::vector<std::string> python(const std::string& script, const std::vector<std::string>& args) {
  char path[] = "/tmp/zrtp_model_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(path) << script;
  std::string command = std::string("python3 ") + path;
  for (const std::string& a : args) command += " " + a;
  std::string output;
  int code = -1;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
    code = ::pclose(p);
  }
  ::unlink(path);
  if (code != 0) return {};
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

NetworkZrtp::RandomSource seededRandom(uint32_t seed) {
  auto state = std::make_shared<std::pair<kivo::aes_optimized2, uint64_t>>();
  uint8_t key[16] = {};
  std::memcpy(key, &seed, 4);
  state->first.set_encryption_key(kivo::bytes_ref(key, 16));
  return [state](kivo::array_ref<uint8_t> out) {
    for (int32_t at = 0; at < out.size(); at += 16) {
      uint8_t block[16] = {};
      std::memcpy(block, &state->second, 8);
      ++state->second;
      state->first.encrypt_block(block);
      for (int32_t i = 0; i < 16 && at + i < out.size(); ++i) out[at + i] = block[i];
    }
  };
}

Rtp::Settings::Srtp_::Zrtp_ allEnabled() {
  Rtp::Settings::Srtp_::Zrtp_ z;
  for (auto* list : {&z.KeyAgreements, &z.Ciphers, &z.Authentications, &z.Sases})
    for (auto& c : *list) c.enabled = true;
  return z;
}

Party::Party(Rtp::Bridge::Zrtp::ICache& cache, Rtp::ZrtpTotalHashes& totals, uint32_t seed, int64_t now_, bool audio)
    : now(now_) {
  NetworkZrtp::Dependencies d;
  d.cache = &cache;
  d.totalHashes = &totals;
  d.random = seededRandom(seed);
  int64_t* clock = &now;
  d.unixTime = [clock] { return *clock; };
  layer = std::make_unique<NetworkZrtp>(allEnabled(), audio, std::move(d));
}

namespace {

void dhPart(Party& p, NetworkZrtp::MessageType type, const char* role, const Agreement& a, uint32_t seed) {
  NetworkZrtp& z = *p.layer;
  NetworkZrtp::DhPartBody body;
  std::memcpy(body.h1, z.h(1), 32);
  NetworkZrtp::SecretIds ids;
  NetworkZrtp::computeSecretIds(a.hash, z.secrets(), role, z.ourHello().h3, ids);
  std::memcpy(body.rs1Id, ids.rs1, 8);
  std::memcpy(body.rs2Id, ids.rs2, 8);
  std::memcpy(body.auxSecretId, ids.aux, 8);
  std::memcpy(body.pbxSecretId, ids.pbx, 8);
  kivo::array<uint8_t> pv;
  NetworkZrtp::generateKeyPair(z.exchange.ourDhSecret, pv, a.keyAgreement, a.cipher, seededRandom(seed));
  body.publicValueLength = pv.size();
  std::memcpy(body.publicValue, pv.data(), size_t(pv.size()));
  auto mac = NetworkZrtp::makeHmac(NetworkZrtp::S256, kivo::bytes_ref(z.h(0), 32));
  NetworkZrtp::writeDhPart(z.exchange.ourDhPart, type, body, *mac);
}

}  // namespace

Outcome exchange(Party& initiator, Party& responder, const Agreement& a, bool calculate) {
  NetworkZrtp& I = *initiator.layer;
  NetworkZrtp& R = *responder.layer;
  for (NetworkZrtp* z : {&I, &R}) {
    z->exchange.hash = a.hash;
    z->exchange.cipher = a.cipher;
    z->exchange.authTag = a.authTag;
    z->exchange.keyAgreement = a.keyAgreement;
    z->exchange.sas = a.sas;
  }
  I.serializeHello(I.exchange.ourHello);
  R.serializeHello(R.exchange.ourHello);
  I.exchange.peerHello = R.exchange.ourHello;
  R.exchange.peerHello = I.exchange.ourHello;
  std::memcpy(I.exchange.peerZid, R.ourHello().zid, 12);
  std::memcpy(R.exchange.peerZid, I.ourHello().zid, 12);
  std::memcpy(I.exchange.peerH3, R.ourHello().h3, 32);
  std::memcpy(R.exchange.peerH3, I.ourHello().h3, 32);
  I.loadPeerSecrets(I.exchange.peerZid);
  R.loadPeerSecrets(R.exchange.peerZid);

  NetworkZrtp::CommitBody commit;
  std::memcpy(commit.h2, I.h(2), 32);
  std::memcpy(commit.zid, I.ourHello().zid, 12);
  commit.hash = a.hash;
  commit.cipher = a.cipher;
  commit.authTag = a.authTag;
  commit.keyAgreement = a.keyAgreement;
  commit.sas = a.sas;
  std::memset(commit.hvi, 0x11, 32);
  std::memset(commit.nonce, 0x22, 16);
  if (a.keyAgreement == NetworkZrtp::Prsh) {
    const bool aux = I.cacheEntry().flags & 0x04;
    NetworkZrtp::presharedKey(I.exchange.presharedKey, a.hash, I.secrets(), aux, false, false);
    NetworkZrtp::presharedKeyId(commit.keyId, a.hash, I.exchange.presharedKey.ref(), false);
  }
  auto mac = NetworkZrtp::makeHmac(NetworkZrtp::S256, kivo::bytes_ref(I.h(1), 32));
  NetworkZrtp::writeCommit(I.exchange.ourCommit, commit, *mac);
  R.exchange.peerCommit = I.exchange.ourCommit;

  if (NetworkZrtp::isDhMode(a.keyAgreement)) {
    dhPart(responder, NetworkZrtp::MessageType::DhPart1, "Responder", a, 101);
    dhPart(initiator, NetworkZrtp::MessageType::DhPart2, "Initiator", a, 202);
    I.exchange.peerDhPart = R.exchange.ourDhPart;
    R.exchange.peerDhPart = I.exchange.ourDhPart;
  } else if (a.keyAgreement == NetworkZrtp::Prsh) {
    if (!R.findPresharedKey(R.exchange.presharedKey, commit.keyId)) return Outcome{-1, -2};
  } else {
    const Bytes key(size_t(NetworkZrtp::hashLength(a.hash)), 0x5C);
    I.exchange.multistreamKey = toArray(key);
    R.exchange.multistreamKey = toArray(key);
  }
  Outcome o;
  if (calculate) {
    I.calculateKeysAndUpdateCacheEntry(o.initiator, true);
    R.calculateKeysAndUpdateCacheEntry(o.responder, false);
  }
  return o;
}

}  // namespace ZrtpTest
