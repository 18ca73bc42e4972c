#include "Rtp_NetworkSrtp.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "kivo_crypto_aes.h"
#include "kivo_crypto_memory.h"
#include "kivo_exception.h"
#include "kivo_gcm.h"
#include "kivo_hash_hmac.h"
#include "kivo_hash_sha.h"
#include "kivo_memory.h"
#include "kivo_srtp_suites.h"

namespace Rtp::Private {

using kivo::bytes_ref;

namespace {

using Gcm = kivo::block_cipher_mode_of_operation::aead::gcm_optimized1<kivo::aes_optimized2>;

constexpr int32_t AesCmSaltLength = 14;
constexpr int32_t AeadSaltLength = 12;
constexpr int32_t AuthKeyLength = 20;
constexpr int32_t SrtcpTagLength = 10;  // HMAC-SHA1 suites send 80-bit SRTCP tags
constexpr int32_t AeadTagLength = 16;
constexpr uint32_t EncryptedFlag = 0x80000000u;
constexpr int64_t SrtcpIndexModulus = int64_t(1) << 31;

// What the transforms need of a suite.
inline uint32_t loadBe32(const uint8_t* p) noexcept {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t loadBe64(const uint8_t* p) noexcept { return uint64_t(loadBe32(p)) << 32 | loadBe32(p + 4); }
inline void storeBe32(uint8_t* p, uint32_t v) noexcept {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
inline void storeBe64(uint8_t* p, uint64_t v) noexcept {
  storeBe32(p, uint32_t(v >> 32));
  storeBe32(p + 4, uint32_t(v));
}

struct SuiteShape {
  int32_t masterKey = 0;
  int32_t masterSalt = 0;
  int32_t srtpTag = 0;
  bool aead = false;
};

bool shapeOf(uint32_t suite, SuiteShape& out) {
  if (suite < 1 || suite > 8) return false;
  const kivo::srtp::suite_parameters p = kivo::srtp::suite_parameters_of(kivo::srtp::crypto_suite(suite));
  out.masterKey = int32_t(p.master_key_length);
  out.masterSalt = int32_t(p.master_salt_length);
  out.srtpTag = kivo::srtp::tag_length(p.authentication);
  out.aead = p.cipher == kivo::srtp::cipher::aes_128_gcm || p.cipher == kivo::srtp::cipher::aes_256_gcm;
  return out.masterKey > 0 && out.srtpTag > 0;
}

// XORs n bytes of data with the AES counter-mode keystream that starts at
// counter (advanced past the blocks used).
void counterModeXor(const kivo::aes_optimized2& aes, uint8_t* counter, uint8_t* data, int32_t n) noexcept {
  if (n > 0) aes.counter_mode_xor(counter, data, size_t(n));
}

void appendBe32(kivo::array<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  storeBe32(b, v);
  out.append(bytes_ref(b, 4));
}

}  // namespace

// ---------------------------------------------------------------------------
// Replay window

void NetworkSrtp::ReplayWindow::accept(int64_t index) noexcept {
  auto slide = [this](int64_t s) {
    if (s >= 128) {
      std::memset(flags, 0, sizeof(flags));
    } else {
      std::memmove(flags, flags + s, size_t(128 - s));
      std::memset(flags + (128 - s), 0, size_t(s));
    }
    base += s;
  };
  int64_t d = index - base;
  if (d > 127) {
    int64_t run = 0;
    while (run < 128 && flags[run]) ++run;
    if (run > 0) slide(run);
    d = index - base;
    if (d > 127) slide(d - 127);
    d = index - base;
  }
  if (d >= 0) flags[d] = 1;
}

// ---------------------------------------------------------------------------
// Key record digest

void NetworkSrtp::Keys::digest(uint8_t out[20]) const noexcept {
  kivo::hash::sha1::computer_optimized sha;
  uint8_t word[8];
  auto put32 = [&](uint32_t v) {
    storeBe32(word, v);
    sha.put(bytes_ref(word, 4));
  };
  auto putBytes = [&](const kivo::array<uint8_t>& b) {
    put32(uint32_t(b.size()));
    sha.put(b.ref());
  };
  auto put64 = [&](uint64_t v) {
    put32(8);
    storeBe64(word, v);
    sha.put(bytes_ref(word, 8));
  };
  put32(4);
  put32(suite);
  putBytes(localKey);
  putBytes(localSalt);
  putBytes(remoteKey);
  putBytes(remoteSalt);
  putBytes(mki);
  put64(uint64_t(srtpLifetime));
  put64(uint64_t(srtcpLifetime));
  put64(keyDerivationRate);
  sha.finish_into(out);
}

// ---------------------------------------------------------------------------
// Transforms

namespace {

// One direction's session keys of one protocol, derived with the value r.
struct SessionKeys {
  kivo::array<uint8_t> key;  // session encryption key
  kivo::aes_optimized2 cipher;
  kivo::hash::hmac_sha1 auth{bytes_ref()};
  uint8_t salt[AesCmSaltLength] = {};
  int64_t r = 0;

  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys() { kivo::secure_wipe(salt, sizeof(salt)); }
};

}  // namespace

class NetworkSrtp::Transform {
 public:
  enum Set { SrtpOut, SrtpIn, SrtcpOut, SrtcpIn, SetCount };

  Transform(uint32_t suite, const SuiteShape& shape, Keys rtp, std::unique_ptr<Keys> rtcp, bool ignoreErrata)
      : suite_(suite), shape_(shape), rtp_(std::move(rtp)), rtcp_(std::move(rtcp)), ignoreErrata_(ignoreErrata) {
    for (int32_t s = 0; s < SetCount; ++s) derive(Set(s), 0, sets_[s]);
  }
  virtual ~Transform() = default;

  virtual void protectRtp(kivo::array<uint8_t>& packet, const IndexInfo& info, uint32_t ssrc,
                          int32_t payloadLength) = 0;
  virtual void unprotectRtp(Result& result, kivo::array<uint8_t>& payload, const IndexInfo& info, uint32_t ssrc,
                            bytes_ref packet) = 0;
  virtual void protectRtcp(kivo::array<uint8_t>& packet, int64_t index, uint32_t ssrc) = 0;
  virtual void unprotectRtcp(Result& result, int64_t& index, kivo::array<uint8_t>& packet, uint32_t ssrc,
                             const ReplayWindow& window) = 0;

  uint32_t suite() const noexcept { return suite_; }
  const Keys& rtpKeys() const noexcept { return rtp_; }
  const Keys& srtcpKeys() const noexcept { return rtcp_ ? *rtcp_ : rtp_; }

 protected:
  // The key set that serves index: the installed one, or, when the record
  // has a key derivation rate and index falls under another r than the
  // installed set's, a set derived again into scratch. Deciding by r rather
  // than by "index is a multiple of the rate" keeps the keys right when the
  // packet at the boundary is lost or arrives late.
  SessionKeys& select(Set s, int64_t index, std::optional<SessionKeys>& scratch) {
    const Keys& record = s < SrtcpOut ? rtp_ : srtcpKeys();
    if (record.keyDerivationRate == 0) return sets_[s];
    const int64_t r = int64_t(uint64_t(index) / record.keyDerivationRate);
    if (r == sets_[s].r) return sets_[s];
    derive(s, r, scratch.emplace());
    return *scratch;
  }
  // Installs a set that select() derived, after a protect or a successful
  // unprotect; a failed unprotect simply does not call this.
  void keep(Set s, SessionKeys& used) {
    if (&used != &sets_[s]) sets_[s] = used;
  }

  // True, with the result set, when an RTP payload cannot hold a t-byte tag
  // and at least one byte before it.
  static bool lacksTrailer(Result& result, const kivo::array<uint8_t>& payload, bytes_ref packet, int32_t t) {
    if (payload.size() > t && packet.count() >= payload.size()) return false;
    result = NotSrtpPacket;
    return true;
  }

  static void ivForAesCm(const SessionKeys& k, uint32_t ssrc, int64_t index, uint8_t* iv) {
    std::memcpy(iv, k.salt, AesCmSaltLength);
    iv[14] = iv[15] = 0;
    uint8_t t[8];
    storeBe32(t, ssrc);
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= t[i];
    storeBe64(t, uint64_t(index));
    for (int i = 0; i < 8; ++i) iv[6 + i] ^= t[i];
  }

  uint32_t suite_;
  SuiteShape shape_;
  Keys rtp_;
  std::unique_ptr<Keys> rtcp_;
  bool ignoreErrata_;
  SessionKeys sets_[SetCount];

 private:
  // RFC 3711 section 4.3: AES-CM under the master key from
  // (label || r) XOR master salt, shifted left by 16 bits.
  void derive(Set s, int64_t r, SessionKeys& out) const {
    const Keys& record = s < SrtcpOut ? rtp_ : srtcpKeys();
    const bool local = s == SrtpOut || s == SrtcpOut;
    const kivo::array<uint8_t>& masterKey = local ? record.localKey : record.remoteKey;
    const kivo::array<uint8_t>& masterSalt = local ? record.localSalt : record.remoteSalt;
    const int label = s < SrtcpOut ? 0 : 3;

    kivo::aes_optimized2 master;
    master.set_encryption_key(masterKey.ref());
    auto output = [&](int labelOffset, uint8_t* out, int32_t n) {
      // Bytes 10 to 15 hold r (48 bits), byte 9 the label.
      uint8_t block[16] = {};
      storeBe64(block + 8, uint64_t(r) & 0xFFFFFFFFFFFFull);
      block[9] = uint8_t(label + labelOffset);
      const int32_t saltLength = masterSalt.size();
      int32_t at = 16 - saltLength;
      if (saltLength == AeadSaltLength && !ignoreErrata_) at = 2;
      for (int32_t i = 0; i < saltLength; ++i) block[at + i] ^= masterSalt[i];
      uint8_t counter[16] = {};
      std::memcpy(counter, block + 2, 14);
      std::memset(out, 0, size_t(n));
      counterModeXor(master, counter, out, n);
      kivo::secure_wipe(block, sizeof(block));
    };
    out.key.resize(masterKey.size());
    output(0, out.key.mut().data(), masterKey.size());
    out.cipher.set_encryption_key(out.key.ref());
    if (!shape_.aead) {
      uint8_t authKey[AuthKeyLength];
      output(1, authKey, AuthKeyLength);
      out.auth = kivo::hash::hmac_sha1(bytes_ref(authKey, AuthKeyLength));
      kivo::secure_wipe(authKey, sizeof(authKey));
    }
    std::memset(out.salt, 0, sizeof(out.salt));
    output(2, out.salt, shape_.aead ? AeadSaltLength : AesCmSaltLength);
    out.r = r;
  }
};

namespace {

using Transform = NetworkSrtp::Transform;
using Result = NetworkSrtp::Result;

class Transform_AesCm_HmacSha1 final : public Transform {
 public:
  using Transform::Transform;

  void protectRtp(kivo::array<uint8_t>& packet, const NetworkSrtp::IndexInfo& info, uint32_t ssrc,
                  int32_t payloadLength) override {
    std::optional<SessionKeys> scratch;
    SessionKeys& k = select(SrtpOut, info.index, scratch);
    const int32_t t = shape_.srtpTag;
    packet.reserve(packet.size() + rtp_.mki.size() + t);
    uint8_t iv[16];
    ivForAesCm(k, ssrc, info.index, iv);
    counterModeXor(k.cipher, iv, packet.mut().data() + packet.size() - payloadLength, payloadLength);
    uint8_t roc[4];
    storeBe32(roc, uint32_t(info.roc));
    uint8_t mac[20];
    k.auth.put(packet.ref()).put(bytes_ref(roc, 4)).finish_into(mac);
    packet.append(rtp_.mki.ref());
    packet.append(bytes_ref(mac, t));
    keep(SrtpOut, k);
  }

  void unprotectRtp(Result& result, kivo::array<uint8_t>& payload, const NetworkSrtp::IndexInfo& info, uint32_t ssrc,
                    bytes_ref packet) override {
    const int32_t t = shape_.srtpTag;
    if (lacksTrailer(result, payload, packet, t)) return;
    const int32_t n = payload.size() - t;
    std::optional<SessionKeys> scratch;
    SessionKeys& k = select(SrtpIn, info.index, scratch);
    uint8_t roc[4];
    storeBe32(roc, uint32_t(info.roc));
    uint8_t mac[20];
    k.auth.put(packet.sub(0, packet.count() - t)).put(bytes_ref(roc, 4)).finish_into(mac);
    if (!kivo::constant_time_equal(mac, packet.data() + packet.count() - t, size_t(t))) {
      result = NetworkSrtp::AuthenticationFailure;
      return;
    }
    payload.resize(n);
    uint8_t iv[16];
    ivForAesCm(k, ssrc, info.index, iv);
    counterModeXor(k.cipher, iv, payload.mut().data(), n);
    keep(SrtpIn, k);
    result = NetworkSrtp::Decrypted;
  }

  void protectRtcp(kivo::array<uint8_t>& packet, int64_t index, uint32_t ssrc) override {
    std::optional<SessionKeys> scratch;
    SessionKeys& k = select(SrtcpOut, index, scratch);
    const NetworkSrtp::Keys& record = srtcpKeys();
    packet.reserve(packet.size() + 4 + record.mki.size() + SrtcpTagLength);
    if (packet.size() > 8) {
      uint8_t iv[16];
      ivForAesCm(k, ssrc, index, iv);
      counterModeXor(k.cipher, iv, packet.mut().data() + 8, packet.size() - 8);
    }
    appendBe32(packet, uint32_t(index) | EncryptedFlag);
    uint8_t mac[20];
    k.auth.put(packet.ref()).finish_into(mac);
    packet.append(record.mki.ref());
    packet.append(bytes_ref(mac, SrtcpTagLength));
    keep(SrtcpOut, k);
  }

  void unprotectRtcp(Result& result, int64_t& index, kivo::array<uint8_t>& packet, uint32_t ssrc,
                     const NetworkSrtp::ReplayWindow& window) override {
    // The "_32" suites send 80-bit SRTCP tags but some peers send 32-bit
    // ones there, so a second reading with the short tag follows.
    result = unprotectRtcpWithTag(SrtcpTagLength, index, packet, ssrc, window);
    if (shape_.srtpTag == 4 && (result == NetworkSrtp::NotSrtpPacket || result == NetworkSrtp::AuthenticationFailure))
      result = unprotectRtcpWithTag(4, index, packet, ssrc, window);
  }

 private:
  Result unprotectRtcpWithTag(int32_t t, int64_t& index, kivo::array<uint8_t>& packet, uint32_t ssrc,
                              const NetworkSrtp::ReplayWindow& window) {
    const int32_t w = packet.size() - t;
    if (w - 4 <= 8) return NetworkSrtp::NotSrtpPacket;
    const uint32_t word = loadBe32(packet.data() + w - 4);
    const bool encrypted = (word & EncryptedFlag) != 0;
    index = int64_t(word & ~EncryptedFlag);
    std::optional<SessionKeys> scratch;
    SessionKeys& k = select(SrtcpIn, index, scratch);
    uint8_t mac[20];
    k.auth.put(packet.ref().sub(0, w)).finish_into(mac);
    if (!kivo::constant_time_equal(mac, packet.data() + w, size_t(t))) return NetworkSrtp::AuthenticationFailure;
    if (window.rejects(index)) return NetworkSrtp::Replay;
    packet.resize(w - 4);
    if (encrypted) {
      uint8_t iv[16];
      ivForAesCm(k, ssrc, index, iv);
      counterModeXor(k.cipher, iv, packet.mut().data() + 8, packet.size() - 8);
    }
    keep(SrtcpIn, k);
    return NetworkSrtp::Decrypted;
  }
};

// AEAD transforms (RFC 7714): the packet layout and IVs; the cipher family
// supplies seal and open.
class Transform_Aead : public Transform {
 public:
  using Transform::Transform;

  // Enciphers data in place and writes a 16-byte tag; the associated data
  // are authenticated in order.
  virtual void seal(bytes_ref key, const uint8_t* iv, kivo::array_ref<uint8_t> data, kivo::array_ref<uint8_t> tag,
                    const bytes_ref* aad, int32_t aadCount) = 0;
  // True, data deciphered in place, when the tag matches.
  virtual bool open(bytes_ref key, const uint8_t* iv, kivo::array_ref<uint8_t> data, bytes_ref tag,
                    const bytes_ref* aad, int32_t aadCount) = 0;

  void protectRtp(kivo::array<uint8_t>& packet, const NetworkSrtp::IndexInfo& info, uint32_t ssrc,
                  int32_t payloadLength) override {
    std::optional<SessionKeys> scratch;
    SessionKeys& k = select(SrtpOut, info.index, scratch);
    packet.reserve(packet.size() + AeadTagLength + rtp_.mki.size());
    const int32_t end = packet.size();
    packet.resize(end + AeadTagLength);
    uint8_t iv[12];
    ivForAead(k, ssrc, info.index, iv);
    uint8_t* p = packet.mut().data();
    const bytes_ref header(p, end - payloadLength);
    seal(k.key.ref(), iv, kivo::array_ref<uint8_t>(p + end - payloadLength, payloadLength),
         kivo::array_ref<uint8_t>(p + end, AeadTagLength), &header, 1);
    packet.append(rtp_.mki.ref());
    keep(SrtpOut, k);
  }

  void unprotectRtp(Result& result, kivo::array<uint8_t>& payload, const NetworkSrtp::IndexInfo& info, uint32_t ssrc,
                    bytes_ref packet) override {
    if (lacksTrailer(result, payload, packet, AeadTagLength)) return;
    const int32_t n = payload.size() - AeadTagLength;
    std::optional<SessionKeys> scratch;
    SessionKeys& k = select(SrtpIn, info.index, scratch);
    uint8_t iv[12];
    ivForAead(k, ssrc, info.index, iv);
    const bytes_ref header = packet.sub(0, packet.count() - payload.size());
    uint8_t* p = payload.mut().data();
    if (!open(k.key.ref(), iv, kivo::array_ref<uint8_t>(p, n), bytes_ref(p + n, AeadTagLength), &header, 1)) {
      result = NetworkSrtp::AuthenticationFailure;
      return;
    }
    payload.resize(n);
    keep(SrtpIn, k);
    result = NetworkSrtp::Decrypted;
  }

  void protectRtcp(kivo::array<uint8_t>& packet, int64_t index, uint32_t ssrc) override {
    std::optional<SessionKeys> scratch;
    SessionKeys& k = select(SrtcpOut, index, scratch);
    const NetworkSrtp::Keys& record = srtcpKeys();
    packet.reserve(packet.size() + AeadTagLength + 4 + record.mki.size());
    const int32_t end = packet.size();
    const int32_t headerEnd = std::min<int32_t>(8, end);
    packet.resize(end + AeadTagLength + 4);
    uint8_t* p = packet.mut().data();
    storeBe32(p + end + AeadTagLength, uint32_t(index) | EncryptedFlag);
    uint8_t iv[12];
    ivForAead(k, ssrc, index, iv);
    const bytes_ref aad[2] = {bytes_ref(p, headerEnd), bytes_ref(p + end + AeadTagLength, 4)};
    seal(k.key.ref(), iv, kivo::array_ref<uint8_t>(p + headerEnd, end - headerEnd),
         kivo::array_ref<uint8_t>(p + end, AeadTagLength), aad, 2);
    packet.append(record.mki.ref());
    keep(SrtcpOut, k);
  }

  void unprotectRtcp(Result& result, int64_t& index, kivo::array<uint8_t>& packet, uint32_t ssrc,
                     const NetworkSrtp::ReplayWindow& window) override {
    const int32_t b = packet.size() - AeadTagLength - 4;
    if (b <= 8) {
      result = NetworkSrtp::NotSrtpPacket;
      return;
    }
    uint8_t* p = packet.mut().data();
    const uint32_t word = loadBe32(p + b + AeadTagLength);
    const bool encrypted = (word & EncryptedFlag) != 0;
    index = int64_t(word & ~EncryptedFlag);
    std::optional<SessionKeys> scratch;
    SessionKeys& k = select(SrtcpIn, index, scratch);
    uint8_t iv[12];
    ivForAead(k, ssrc, index, iv);
    const int32_t clear = encrypted ? 8 : b;
    const bytes_ref aad[2] = {bytes_ref(p, clear), bytes_ref(p + b + AeadTagLength, 4)};
    if (!open(k.key.ref(), iv, kivo::array_ref<uint8_t>(p + clear, b - clear), bytes_ref(p + b, AeadTagLength), aad,
              2)) {
      result = NetworkSrtp::AuthenticationFailure;
      return;
    }
    if (window.rejects(index)) {
      result = NetworkSrtp::Replay;
      return;
    }
    packet.resize(b);
    keep(SrtcpIn, k);
    result = NetworkSrtp::Decrypted;
  }

 private:
  // Two zero bytes, SSRC, 48-bit index, XOR the 12-byte session salt.
  static void ivForAead(const SessionKeys& k, uint32_t ssrc, int64_t index, uint8_t* iv) {
    uint8_t t[8];
    iv[0] = iv[1] = 0;
    storeBe32(iv + 2, ssrc);
    storeBe64(t, uint64_t(index));
    std::memcpy(iv + 6, t + 2, 6);
    for (int i = 0; i < AeadSaltLength; ++i) iv[i] ^= k.salt[i];
  }
};

class Transform_Aead_AesGcm final : public Transform_Aead {
 public:
  using Transform_Aead::Transform_Aead;

  void seal(bytes_ref key, const uint8_t* iv, kivo::array_ref<uint8_t> data, kivo::array_ref<uint8_t> tag,
            const bytes_ref* aad, int32_t aadCount) override {
    contextFor(sealing_, key).seal(bytes_ref(iv, 12), data, tag, aad, aadCount);
  }
  bool open(bytes_ref key, const uint8_t* iv, kivo::array_ref<uint8_t> data, bytes_ref tag, const bytes_ref* aad,
            int32_t aadCount) override {
    return contextFor(opening_, key).open(bytes_ref(iv, 12), data, tag, aad, aadCount);
  }

 private:
  // A GCM context is costly to build (key schedule and hash tables), so one
  // is kept per direction and rebuilt only when asked for another key, which
  // happens when SRTP and SRTCP alternate or keys are derived again.
  struct Cached {
    kivo::array<uint8_t> key;
    std::unique_ptr<Gcm> gcm;
  };
  static Gcm& contextFor(Cached& c, bytes_ref key) {
    if (!c.gcm || !kivo::constant_time_equal(c.key.ref(), key)) {
      c.gcm = std::make_unique<Gcm>(key);
      c.key.assign(key);
    }
    return *c.gcm;
  }

  Cached sealing_;
  Cached opening_;
};

// RFC 3711 appendix A: the guessed index of SEQ from the entry's ROC and s_l.
struct Estimate {
  int64_t v = 0;
  int64_t index = 0;
  enum { Same, Next, Previous } decision = Same;
};

Estimate estimateIndex(bool initialised, int64_t roc, int64_t highest, uint16_t seq) {
  const int64_t sl = initialised ? highest : seq;
  Estimate e;
  e.v = roc;
  if (sl < 32768) {
    if (int64_t(seq) - sl > 32768) {
      e.v = (roc - 1) & 0xFFFFFFFF;
      e.decision = Estimate::Previous;
    }
  } else if (sl - 32768 > int64_t(seq)) {
    e.v = (roc + 1) & 0xFFFFFFFF;
    e.decision = Estimate::Next;
  }
  e.index = e.v * 65536 + seq;
  return e;
}

template <class Entry>
void applyEstimate(Entry& entry, const Estimate& e, uint16_t seq) {
  if (!entry.initialised) {
    entry.initialised = true;
    entry.highest = seq;
  }
  if (e.decision == Estimate::Same) {
    entry.highest = std::max<int64_t>(entry.highest, seq);
  } else if (e.decision == Estimate::Next) {
    entry.highest = seq;
    entry.roc = e.v;
  }
}

// Position of ssrc in a table sorted by SSRC, and whether it is there.
template <class Entry>
int32_t findSource(const kivo::array<Entry>& table, uint32_t ssrc, bool& found) {
  const Entry* at =
      std::lower_bound(table.begin(), table.end(), ssrc, [](const Entry& e, uint32_t s) { return e.ssrc < s; });
  const int32_t pos = int32_t(at - table.begin());
  found = pos < table.size() && table[pos].ssrc == ssrc;
  return pos;
}

template <class Entry>
Entry& findOrAdd(kivo::array<Entry>& table, uint32_t ssrc) {
  bool found = false;
  const int32_t pos = findSource(table, ssrc, found);
  if (found) return table[pos];
  Entry fresh;
  fresh.ssrc = ssrc;
  return table.insert(pos, std::move(fresh));
}

std::unique_ptr<Transform> makeTransform(NetworkSrtp::Keys rtp, std::unique_ptr<NetworkSrtp::Keys> rtcp,
                                         bool ignoreErrata) {
  SuiteShape shape;
  auto fits = [&shape](const NetworkSrtp::Keys& k) {
    return k.localKey.size() == shape.masterKey && k.remoteKey.size() == shape.masterKey &&
           k.localSalt.size() == shape.masterSalt && k.remoteSalt.size() == shape.masterSalt;
  };
  if (!shapeOf(rtp.suite, shape) || !fits(rtp) || (rtcp && (rtcp->suite != rtp.suite || !fits(*rtcp))))
    throw kivo::general_exception("SRTP keys do not fit their crypto suite.");
  const uint32_t suite = rtp.suite;
  if (shape.aead)
    return std::make_unique<Transform_Aead_AesGcm>(suite, shape, std::move(rtp), std::move(rtcp), ignoreErrata);
  return std::make_unique<Transform_AesCm_HmacSha1>(suite, shape, std::move(rtp), std::move(rtcp), ignoreErrata);
}

}  // namespace

// ---------------------------------------------------------------------------
// NetworkSrtp

NetworkSrtp::NetworkSrtp(Keys keys, bool ignoreRfc7714Errata4938, kivo::string_ref mediaName)
    : transform_(makeTransform(std::move(keys), nullptr, ignoreRfc7714Errata4938)) {
  name_.append(mediaName).append("Srtp");
}

NetworkSrtp::NetworkSrtp(Keys rtpKeys, Keys rtcpKeys, bool ignoreRfc7714Errata4938, kivo::string_ref mediaName)
    : transform_(makeTransform(std::move(rtpKeys), std::make_unique<Keys>(std::move(rtcpKeys)),
                               ignoreRfc7714Errata4938)) {
  name_.append(mediaName).append("Srtp");
}

NetworkSrtp::~NetworkSrtp() = default;

uint32_t NetworkSrtp::suite() const noexcept { return transform_->suite(); }

void NetworkSrtp::protectRtp(kivo::array<uint8_t>& packet, uint16_t sequenceNumber, uint32_t ssrc,
                             int32_t payloadLength) {
  OutboundRtp& entry = findOrAdd(outboundRtp_, ssrc);
  const Estimate e = estimateIndex(entry.initialised, entry.roc, entry.highest, sequenceNumber);
  payloadLength = std::clamp<int32_t>(payloadLength, 0, packet.size());
  transform_->protectRtp(packet, IndexInfo{e.v, e.index}, ssrc, payloadLength);
  applyEstimate(entry, e, sequenceNumber);
  ++entry.packets;
}

void NetworkSrtp::unprotectRtp(Result& result, kivo::array<uint8_t>& payload, uint16_t sequenceNumber, uint32_t ssrc,
                               kivo::bytes_ref packet) {
  // A source met for the first time gets its entry only once a packet of it
  // authenticates: forged packets under random SSRCs must neither grow the
  // table nor set a starting point for the real stream.
  bool found = false;
  const int32_t pos = findSource(inboundRtp_, ssrc, found);
  InboundRtp fresh;
  fresh.ssrc = ssrc;
  InboundRtp& entry = found ? inboundRtp_[pos] : fresh;
  const Estimate e = estimateIndex(entry.initialised, entry.roc, entry.highest, sequenceNumber);
  if (entry.window.rejects(e.index)) {
    result = Replay;
    return;
  }
  transform_->unprotectRtp(result, payload, IndexInfo{e.v, e.index}, ssrc, packet);
  if (result != Decrypted) return;
  applyEstimate(entry, e, sequenceNumber);
  entry.window.accept(e.index);
  if (!found) inboundRtp_.insert(pos, std::move(fresh));
}

void NetworkSrtp::protectRtcp(kivo::array<uint8_t>& packet, uint32_t ssrc) {
  OutboundRtcp& entry = findOrAdd(outboundRtcp_, ssrc);
  transform_->protectRtcp(packet, entry.nextIndex, ssrc);
  ++entry.packets;
  entry.nextIndex = (entry.nextIndex + 1) % SrtcpIndexModulus;
}

void NetworkSrtp::unprotectRtcp(Result& result, kivo::array<uint8_t>& packet, uint32_t ssrc) {
  bool found = false;
  const int32_t pos = findSource(inboundRtcp_, ssrc, found);
  InboundRtcp fresh;
  fresh.ssrc = ssrc;
  InboundRtcp& entry = found ? inboundRtcp_[pos] : fresh;
  int64_t index = 0;
  transform_->unprotectRtcp(result, index, packet, ssrc, entry.window);
  if (result != Decrypted) return;
  entry.window.accept(index);
  if (!found) inboundRtcp_.insert(pos, std::move(fresh));
}

bool NetworkSrtp::keyLifetimeExceeded(uint32_t ssrc) const noexcept {
  bool found = false;
  int32_t pos = findSource(outboundRtp_, ssrc, found);
  if (found && outboundRtp_[pos].packets >= uint64_t(transform_->rtpKeys().srtpLifetime)) return true;
  pos = findSource(outboundRtcp_, ssrc, found);
  return found && outboundRtcp_[pos].packets >= uint64_t(transform_->srtcpKeys().srtcpLifetime);
}

kivo::string_ref NetworkSrtp::resultName(int32_t result) noexcept {
  switch (result) {
    case Decrypted:
      return "Decrypted";
    case NotSrtpPacket:
      return "Not SRTP Packet";
    case AuthenticationFailure:
      return "Authentication Failure";
    case Replay:
      return "Replay";
    default:
      return "!!!";
  }
}

}  // namespace Rtp::Private
