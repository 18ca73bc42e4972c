#include "Rtp_MediaCertificate.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "kivo_asn1.h"
#include "kivo_background_work.h"
#include "kivo_hash_computer.h"
#include "kivo_memory.h"
#include "kivo_msg_loop.h"
#include "kivo_protected_bytes.h"
#include "kivo_protocol_tls_public_key_cryptography.h"
#include "kivo_protocol_tls_registry.h"
#include "kivo_public_key_cryptography_ecc.h"
#include "kivo_public_key_cryptography_rsa.h"
#include "kivo_public_key_cryptography_x509.h"
#include "kivo_random_fortuna.h"
#include "kivo_time.h"

namespace Rtp {

namespace MediaCertificate {

namespace {

namespace pkc = kivo::public_key_cryptography;
namespace x509 = pkc::x509;

constexpr int32_t secp256r1 = 23;
constexpr int64_t day = 86400;
const char* const commonName = "Vantrel SRTP+DTLS";
const char* const organizationName = "Vantrel";
const char* const localityName = "Lisbon";

// A DER element header: the tag, then the definite length.
void appendHeader(kivo::string& out, uint8_t tag, int32_t length) {
  out.append(char(tag));
  if (length < 128) {
    out.append(char(length));
    return;
  }
  uint8_t octets[4];
  int32_t n = 0;
  for (uint32_t v = uint32_t(length); v != 0; v >>= 8) octets[n++] = uint8_t(v);
  out.append(char(0x80 | n));
  while (n > 0) out.append(char(octets[--n]));
}

// SEQUENCE around content already written from `start` on.
void wrapSequence(kivo::string& out, int32_t start) {
  kivo::string wrapped(kivo::string_ref(out.data(), start));
  appendHeader(wrapped, 0x30, out.size() - start);
  wrapped.append(kivo::string_ref(out.data() + start, out.size() - start));
  out = std::move(wrapped);
}

kivo::array<uint8_t> bytesOf(const kivo::string& s) {
  kivo::array<uint8_t> out;
  out.assign(kivo::bytes_ref(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return out;
}

void addAttribute(x509::name& name, std::initializer_list<uint32_t> arcs, const char* text) {
  if (!*text) return;
  kivo::string der;
  appendHeader(der, 0x0C, int32_t(strlen(text)));  // UTF8String
  der.append(text);
  x509::relative_distinguished_name rdn;
  x509::arcs key;
  for (uint32_t a : arcs) key.push_back(a);
  rdn.insert_or_assign(key, bytesOf(der));
  name.push_back(std::move(rdn));
}

x509::arcs arcsOf(std::initializer_list<uint32_t> arcs) {
  x509::arcs out;
  for (uint32_t a : arcs) out.push_back(a);
  return out;
}

// The to-be-signed part common to both key types.
void fillTbs(x509::tbs_certificate& tbs, int64_t now) {
  tbs.version = 2;
  uint8_t serial[16];
  kivo::random::fortuna::generate(serial);
  serial[0] &= 0x7F;  // a positive INTEGER of 16 octets
  if (serial[0] == 0) serial[0] = 1;
  tbs.serial_number.assign(kivo::bytes_ref(serial, 16));
  addAttribute(tbs.subject, {2, 5, 4, 3}, commonName);
  addAttribute(tbs.subject, {2, 5, 4, 10}, organizationName);
  addAttribute(tbs.subject, {2, 5, 4, 7}, localityName);
  tbs.issuer = tbs.subject;
  const int64_t notBefore = now - 3 * day;
  tbs.validity.not_before = kivo::time::parts_from_unix(kivo::time::unix_timestamp64(notBefore));
  tbs.validity.not_after = kivo::time::parts_from_unix(kivo::time::unix_timestamp64(notBefore + 7 * day));
  x509::basic_constraints constraints;
  constraints.ca = false;
  tbs.extensions.basic_constraints = constraints;
  x509::key_usage usage;
  usage.bits = x509::key_usage::digital_signature | x509::key_usage::key_encipherment;
  tbs.extensions.key_usage = usage;
  x509::extended_key_usage purposes;
  purposes.purposes.push_back(arcsOf({1, 3, 6, 1, 5, 5, 7, 3, 2}));
  purposes.purposes.push_back(arcsOf({1, 3, 6, 1, 5, 5, 7, 3, 1}));
  tbs.extensions.extended_key_usage = std::move(purposes);
}

kivo::array<uint8_t> tbsDer(const x509::tbs_certificate& tbs) {
  kivo::array<uint8_t> content;
  x509::write_tbs_certificate(content, tbs);
  kivo::string s(kivo::string_ref(reinterpret_cast<const char*>(content.data()), content.size()));
  wrapSequence(s, 0);
  return bytesOf(s);
}

kivo::shared_ptr<Document> finish(x509::certificate& c, kivo::array<uint8_t> signature, const char* keyLabel,
                                  const kivo::string& keyDer) {
  c.signature_algorithm = c.tbs_certificate.signature_algorithm;
  c.signature.padding_bit_count = 0;
  c.signature.data = std::move(signature);
  kivo::array<uint8_t> der;
  x509::write_certificate(der, c);
  kivo::shared_ptr<Document> doc(new Document);
  pkc::pem::block& certificate = doc->emplace_back();
  certificate.label = "CERTIFICATE";
  certificate.data = std::move(der);
  pkc::pem::block& key = doc->emplace_back();
  key.label = keyLabel;
  key.data = bytesOf(keyDer);
  return doc;
}

kivo::shared_ptr<Document> makeEc(int32_t tlsCurve, int64_t now) {
  const pkc::ecc::named_curve number = pkc::ecc::named_curves::from_tls_named_curve(tlsCurve);
  if (number == 0) return nullptr;
  pkc::ecc::domain_parameters parameters;
  parameters.curve = number;
  kivo::auto_ptr<pkc::ecc::curve> curve = pkc::ecc::make_curve(parameters);
  pkc::ecc::key key;
  key.parameters.curve = number;
  int32_t result = 0;
  if (pkc::ecc::generate_key_pair(result, key.private_key, key.public_key, curve) != 0) return nullptr;

  x509::certificate c;
  x509::tbs_certificate& tbs = c.tbs_certificate;
  fillTbs(tbs, now);
  tbs.signature_algorithm.object_identifier = arcsOf({1, 2, 840, 10045, 4, 3, 2});
  key.to_subject_public_key_info(tbs.subject_public_key_info);
  c.tbs_certificate_blob = tbsDer(tbs);

  kivo::hash::computer sha(kivo::hash::algorithm::sha256);
  sha.put(c.tbs_certificate_blob);
  const kivo::array<uint8_t> digest(sha.finish());
  pkc::ecc::signature signature;
  if (pkc::ecc::sign(result, signature, digest, key.private_key, curve) != 0) return nullptr;
  kivo::string sig;
  signature.write_der_content(sig);
  wrapSequence(sig, 0);
  kivo::string keyDer;
  key.write_der_content(keyDer);
  wrapSequence(keyDer, 0);
  return finish(c, bytesOf(sig), "EC PRIVATE KEY", keyDer);
}

kivo::shared_ptr<Document> makeRsa(int32_t bits, int64_t now) {
  pkc::rsa::private_key key;
  if (!pkc::rsa::generate_key(key, bits, 65537)) return nullptr;
  x509::certificate c;
  x509::tbs_certificate& tbs = c.tbs_certificate;
  fillTbs(tbs, now);
  tbs.signature_algorithm.object_identifier = arcsOf({1, 2, 840, 113549, 1, 1, 11});
  const uint8_t null[] = {0x05, 0x00};
  tbs.signature_algorithm.parameters = kivo::bytes_ref(null);
  key.to_subject_public_key_info(tbs.subject_public_key_info);
  c.tbs_certificate_blob = tbsDer(tbs);
  kivo::array<uint8_t> signature = pkc::rsa::sign_sha256(key, c.tbs_certificate_blob);
  if (signature.empty()) return nullptr;
  kivo::string keyDer;
  key.write_der_content(keyDer);
  wrapSequence(keyDer, 0);
  return finish(c, std::move(signature), "RSA PRIVATE KEY", keyDer);
}

// The private key of a certificate the process made, enciphered while no
// DTLS credential is being read from it; dropped once its document is gone.
struct ProtectedKey {
  kivo::weak_ptr<Document> document;
  kivo::string label;
  kivo::protected_bytes key;
};

std::mutex& keysLock() {
  static std::mutex m;
  return m;
}

// Never destroyed, like the slots.
std::vector<ProtectedKey*>& keys() {
  static auto* k = new std::vector<ProtectedKey*>;
  return *k;
}

// Held under keysLock(): the entry of a live document.
ProtectedKey* keyOf(const Document* document) {
  for (ProtectedKey* k : keys())
    if (k->document.lock().get() == document) return k;
  return nullptr;
}

// The shared form of a certificate just made: its key sections move into
// protected memory (the plain bytes wiped), the document keeps the others.
kivo::shared_ptr<Document> protectKeys(kivo::shared_ptr<Document> made) {
  if (!made) return made;
  kivo::shared_ptr<Document> shared(new Document);
  kivo::auto_ptr<ProtectedKey> entry(new ProtectedKey);
  for (pkc::pem::block& b : *made) {
    if (kivo::equals_ignore_case(b.label.ref(), "CERTIFICATE")) {
      shared->push_back(b);
      continue;
    }
    entry->label = b.label;
    entry->key.assign(b.data.ref());
    kivo::secure_wipe(b.data.data(), size_t(b.data.size()));
  }
  entry->document = shared;
  std::lock_guard<std::mutex> lock(keysLock());
  std::vector<ProtectedKey*>& all = keys();
  for (size_t i = 0; i < all.size();)
    if (all[i]->document.expired()) {
      delete all[i];
      all.erase(all.begin() + ptrdiff_t(i));
    } else {
      ++i;
    }
  all.push_back(entry.release());
  return shared;
}

struct Waiter {
  kivo::shared_ptr<kivo::message::dispatcher::multi_thread_context> loop;
  kivo::auto_ptr<kivo::message> message;
};

struct Slot {
  KeyKind kind;
  kivo::shared_ptr<Document> document;
  int64_t notAfter = 0;
  bool making = false;
  bool failed = false;
  std::vector<Waiter> waiters;
  kivo::background_work_handle<bool> work;
};

std::mutex& slotsLock() {
  static std::mutex m;
  return m;
}

// Never destroyed: background work may still publish into it at exit.
std::vector<Slot*>& slots() {
  static auto* s = new std::vector<Slot*>;
  return *s;
}

Slot& slotFor(const KeyKind& kind) {
  for (Slot* s : slots())
    if (s->kind == kind) return *s;
  Slot* s = new Slot;
  s->kind = kind;
  slots().push_back(s);
  return *s;
}

void publish(const KeyKind& kind, kivo::shared_ptr<Document> document, int64_t now) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> lock(slotsLock());
    Slot& s = slotFor(kind);
    s.making = false;
    s.failed = !document;
    if (document) {
      s.document = std::move(document);
      s.notAfter = now + 4 * day;
    }
    waiters.swap(s.waiters);
  }
  for (Waiter& w : waiters)
    if (w.loop) w.loop->post(std::move(w.message));
}

kivo::shared_ptr<Document> lookUp(const KeyKind& kind, int64_t now, kivo::auto_ptr<kivo::message> whenReady,
                                  bool* failed) {
  std::lock_guard<std::mutex> lock(slotsLock());
  Slot& s = slotFor(kind);
  if (failed) *failed = s.failed && !s.making;
  // Renewed once less than a day is left; the old one serves meanwhile.
  const bool fresh = s.document && s.notAfter - now > day;
  if (!fresh && !s.making && !(s.failed && failed)) {
    s.making = true;
    s.failed = false;
    s.work = kivo::launch_background_work<bool>(KIVO_HERE, [kind, now] {
      publish(kind, protectKeys(make(kind, now)), now);
      return true;
    });
  }
  if (s.document && s.notAfter > now) return s.document;
  if (whenReady) s.waiters.push_back(Waiter{kivo::message_loop::get_multi_thread_context(), std::move(whenReady)});
  return nullptr;
}

}  // namespace

KeyKind keyKindOf(const Settings::Srtp_::Dtls_& dtls) {
  KeyKind k;
  if (dtls.CertificateType == Settings::CertificateType_::Rsa) {
    // Current TLS libraries refuse RSA keys below 2048 bits at their default
    // security level.
    k.rsaBits = dtls.TlsOptions.min_rsa_modulus_size_in_bits > 2048 ? dtls.TlsOptions.min_rsa_modulus_size_in_bits : 2048;
    return k;
  }
  kivo::protocol::tls::named_curve curve{};
  if (kivo::protocol::tls::named_curve_from_name(dtls.CertificateEllipticCurve, curve)) {
    k.tlsCurve = int32_t(curve);
    return k;
  }
  for (const auto& entry : dtls.TlsOptions.elliptic_curves)
    if (entry.enabled) {
      if (kivo::protocol::tls::named_curve_from_name(entry.name, curve)) k.tlsCurve = int32_t(curve);
      break;
    }
  if (k.tlsCurve == 0) k.tlsCurve = secp256r1;
  return k;
}

kivo::shared_ptr<Document> make(const KeyKind& kind, int64_t now) {
  return kind.tlsCurve != 0 ? makeEc(kind.tlsCurve, now) : makeRsa(kind.rsaBits, now);
}

kivo::shared_ptr<Document> current(const KeyKind& kind, int64_t now, kivo::auto_ptr<kivo::message> whenReady) {
  return lookUp(kind, now, std::move(whenReady), nullptr);
}

void forgetAll() {
  std::lock_guard<std::mutex> lock(slotsLock());
  for (Slot* s : slots()) {
    s->document.reset();
    s->notAfter = 0;
    s->failed = false;
  }
}

kivo::shared_ptr<kivo::protocol::tls::private_certificate> credentialOf(const kivo::shared_ptr<Document>& document) {
  if (!document) return nullptr;
  kivo::array<pkc::pem::block> blocks;
  for (const pkc::pem::block& b : *document) blocks.push_back(b);
  pkc::pem::block* key = nullptr;
  {
    std::lock_guard<std::mutex> lock(keysLock());
    if (ProtectedKey* k = keyOf(document.get())) {
      key = &blocks.emplace_back();
      key->label = k->label;
      kivo::protected_bytes::access open(k->key);
      key->data.assign(open.bytes());
    }
  }
  kivo::shared_ptr<kivo::protocol::tls::private_certificate> credential(
      new kivo::protocol::tls::private_certificate(blocks.ref()));
  if (key) kivo::secure_wipe(key->data.data(), size_t(key->data.size()));
  return credential;
}

bool holdsProtectedKey(const kivo::shared_ptr<Document>& document) {
  std::lock_guard<std::mutex> lock(keysLock());
  return document && keyOf(document.get()) != nullptr;
}

bool failed(const KeyKind& kind) {
  std::lock_guard<std::mutex> lock(slotsLock());
  const Slot& s = slotFor(kind);
  return s.failed && !s.making;
}

}  // namespace MediaCertificate

Settings::Srtp_ prepareSrtpSettings(Settings::Srtp_ copy) {
  if (copy.Dtls.Mode == Settings::SecurityMode::Disabled || copy.Dtls.Certificate) return copy;
  const MediaCertificate::KeyKind kind = MediaCertificate::keyKindOf(copy.Dtls);
  const int64_t now = kivo::time::now_utc() / 1000000;
  copy.Dtls.Certificate = MediaCertificate::current(kind, now);
  // Making it failed: the session goes on without DTLS.
  if (!copy.Dtls.Certificate && MediaCertificate::failed(kind)) copy.Dtls.Mode = Settings::SecurityMode::Disabled;
  return copy;
}

}  // namespace Rtp
