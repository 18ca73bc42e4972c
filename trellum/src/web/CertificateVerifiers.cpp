#include "CertificateVerifiers.h"

#include "kivo_crypto_aes.h"
#include "kivo_file_contents.h"
#include "kivo_filesystem2.h"
#include "kivo_gcm.h"
#include "kivo_hash_sha.h"
#include "kivo_hex.h"
#include "kivo_incident.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"
#include "kivo_str.h"
#include "kivo_stream_file.h"

// The built-in part of the exceptions key (32 hexadecimal digits): a secret
// of the program's local files, fixed when the build is configured. Builds
// that read each other's files must keep the same value.
#ifndef TRELLUM_TLS_EXCEPTIONS_KEY_CONSTANT
#define TRELLUM_TLS_EXCEPTIONS_KEY_CONSTANT "439305b96676e4c9136b6cf529c7ee33"
#endif

namespace Security::Certificates {

namespace {

constexpr int32_t tag_bytes = 16;
constexpr int32_t iv_bytes = 12;

kivo::string lower(kivo::string_ref text) {
  kivo::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

kivo::wstring wide(const kivo::string& utf8) { return kivo::filesystem2::file::path_text(utf8); }

bool is_file(const kivo::string& path) {
  return kivo::filesystem2::get_type(wide(path)) == kivo::filesystem2::type_file;
}

void report(const char* line, const kivo::string& path) {
  if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
    r.append_message("Security::Certificates::VerifierBase\n");
    r.append_message(line);
    r.add_field("Path", path.ref());
  }
}

}  // namespace

VerifierBase::VerifierBase(int32_t enabled) : enabled_(enabled) {}

VerifierBase::~VerifierBase() = default;

void VerifierBase::setEnabled(int32_t value) noexcept {
  enabled_ = value;
  if (value) warnedOff_ = false;
}

kivo::string VerifierBase::domainOf(const kivo::network::address& a) {
  if (!a.server_name.empty()) return a.server_name;
  return a.host_or_ip_text();
}

kivo::string VerifierBase::getChainHash(Chain chain) {
  kivo::hash::sha1::computer_optimized h;
  for (const kivo::array_const_ref<uint8_t>& c : chain) {
    h.put(c);
    h.put(kivo::as_bytes(kivo::string_ref(":")));
  }
  uint8_t d[20];
  h.finish_into(d);
  kivo::string out;
  kivo::append_hex(out, kivo::bytes_ref(d, 20), true);
  return out;
}

bool VerifierBase::verify(const kivo::network::address& address, Chain chain) {
  if (enabled_ == 0) {
    // Switched off by the provider: said once while it stays off.
    if (!warnedOff_) {
      warnedOff_ = true;
      if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry)
        r.append_message("Security::Certificates::VerifierBase::verify\nServer certificates are not verified.");
    }
    return true;
  }
  const kivo::string domain = domainOf(address);
  const kivo::string hash = getChainHash(chain);
  if (hasException(domain, hash)) return true;
  const bool accepted = platformVerify(address, domain, chain, hash);
  if (!accepted && failed_) failed_(domain, hash);
  return accepted;
}

void VerifierBase::addException(kivo::string_ref domain, kivo::string_ref hash) {
  const kivo::string d = lower(domain);
  kivo::array_set<kivo::string>* set = exceptions_.find(d);
  if (!set) set = &exceptions_.insert_or_assign(d, kivo::array_set<kivo::string>());
  set->insert(kivo::string(hash));
}

void VerifierBase::removeException(kivo::string_ref domain, kivo::string_ref hash) {
  const kivo::string d = lower(domain);
  kivo::array_set<kivo::string>* set = exceptions_.find(d);
  if (!set) return;
  set->erase(kivo::string(hash));
  if (set->empty()) exceptions_.erase(d);
}

void VerifierBase::removeExceptions(kivo::string_ref domain) { exceptions_.erase(lower(domain)); }

bool VerifierBase::hasException(kivo::string_ref domain, kivo::string_ref hash) const {
  const kivo::array_set<kivo::string>* set = exceptions_.find(lower(domain));
  return set && set->contains(kivo::string(hash));
}

void VerifierBase::setVerificationFailedCallback(kivo::callback<void(const kivo::string&, const kivo::string&)> c) {
  failed_ = static_cast<kivo::callback<void(const kivo::string&, const kivo::string&)>&&>(c);
}

kivo::array<uint8_t> VerifierBase::getExceptionsKey() {
  kivo::array<uint8_t> key;
  const kivo::string_ref hex(TRELLUM_TLS_EXCEPTIONS_KEY_CONSTANT);
  for (int32_t i = 0; i + 1 < hex.count() && key.size() < 16; i += 2) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    key.push_back(uint8_t(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  key.resize(16);
  for (char c : applicationId_)
    for (uint8_t& b : key)
      if (b != uint8_t(c)) b = uint8_t(b ^ uint8_t(c));
  return key;
}

kivo::string VerifierBase::getExceptionsPath() {
  kivo::string p = dataFolder_;
  if (!p.empty() && p.back() != '/') p.append('/');
  p.append("ssl.exceptions");
  return p;
}

kivo::string VerifierBase::exceptionsText() const {
  kivo::string text;
  for (const auto& e : exceptions_) {
    text.append(e.key);
    text.append('=');
    for (int32_t i = 0; i < e.value.size(); ++i) {
      if (i) text.append(',');
      text.append(e.value[i]);
    }
    text.append('\n');
  }
  return text;
}

void VerifierBase::mergeExceptionsText(kivo::string_ref text) {
  for (kivo::string_ref line : kivo::str::split(text, "\n", kivo::npos, true)) {
    const kivo::array<kivo::string_ref> parts = kivo::str::split(line, "=", kivo::npos, true);
    if (parts.size() != 2) continue;
    for (kivo::string_ref hash : kivo::str::split(parts[1], ",", kivo::npos, true))
      if (!hash.empty()) addException(parts[0], hash);
  }
}

bool VerifierBase::loadExceptions() {
  const kivo::string legacy = getExceptionsPath();
  const kivo::string current = legacy + kivo::string_ref("2");
  const kivo::array<uint8_t> key = getExceptionsKey();
  kivo::array<uint8_t> bytes;
  kivo::string text;
  if (is_file(current)) {
    if (!kivo::file_contents::read(wide(current), bytes)) return false;
    if (bytes.size() >= tag_bytes + iv_bytes) {
      const int32_t n = bytes.size() - tag_bytes - iv_bytes;
      kivo::block_cipher_mode_of_operation::aead::gcm_optimized1<kivo::aes_optimized2> gcm(key);
      kivo::array_ref<uint8_t> data(bytes.data(), n);
      if (gcm.open(kivo::bytes_ref(bytes.data() + n + tag_bytes, iv_bytes), data,
                   kivo::bytes_ref(bytes.data() + n, tag_bytes), nullptr, 0))
        text.assign(kivo::as_text(kivo::bytes_ref(bytes.data(), n)));
      else
        // Kept as it is: a damaged or foreign file is no reason to lose it.
        report("The exceptions file does not authenticate; no exceptions loaded from it.", current);
    }
  } else {
    // The older form only where no current file exists: next to a current
    // file it could replace what that file's tag protects.
    if (!kivo::file_contents::read(wide(legacy), bytes)) return false;
    if (bytes.size() % 16 == 0) {
      kivo::aes_optimized2 aes;
      aes.set_decryption_key(key);
      for (int32_t at = 0; at < bytes.size(); at += 16) aes.decrypt_block(bytes.data() + at);
      text.assign(kivo::as_text(bytes.ref()));
    }
  }
  mergeExceptionsText(text);
  kivo::secure_wipe(bytes.data(), size_t(bytes.size()));
  return true;
}

bool VerifierBase::saveExceptions() {
  const kivo::string legacy = getExceptionsPath();
  const kivo::string current = legacy + kivo::string_ref("2");
  const kivo::array<uint8_t> key = getExceptionsKey();
  const kivo::string text = exceptionsText();

  kivo::array<uint8_t> padded(kivo::as_bytes(text.ref()));
  const int32_t spaces = 16 - padded.size() % 16;
  for (int32_t i = 0; i < spaces; ++i) padded.push_back(uint8_t(' '));
  kivo::aes_optimized2 aes;
  aes.set_encryption_key(key);
  for (int32_t at = 0; at < padded.size(); at += 16) aes.encrypt_block(padded.data() + at);
  if (!kivo::file_contents::atomic_save(wide(legacy), padded)) report("The older exceptions file was not written.", legacy);

  kivo::array<uint8_t> sealed(kivo::as_bytes(text.ref()));
  const int32_t n = sealed.size();
  sealed.resize(n + tag_bytes + iv_bytes);
  uint8_t* iv = sealed.data() + n + tag_bytes;
  kivo::random::fortuna::generate(kivo::array_ref<uint8_t>(iv, iv_bytes));
  kivo::block_cipher_mode_of_operation::aead::gcm_optimized1<kivo::aes_optimized2> gcm(key);
  gcm.seal(kivo::bytes_ref(iv, iv_bytes), kivo::array_ref<uint8_t>(sealed.data(), n),
           kivo::array_ref<uint8_t>(sealed.data() + n, tag_bytes), nullptr, 0);
  const bool saved = kivo::file_contents::atomic_save(wide(current), sealed);
  if (!saved) report("The exceptions file was not written.", current);
  return saved;
}

void VerifierBase::install(kivo::network::communicator2& communicator) {
  kivo::network::communicator2* comm = &communicator;
  communicator._certificate_verifier =
      kivo::network::communicator2::certificate_verifier([this, comm](kivo::network::certificate_async_operation op) {
        kivo::network::certificate_async_operation::info& i = *op.get();
        kivo::array<kivo::array_const_ref<uint8_t>> views;
        if (i.certificate_chain)
          for (const kivo::array<uint8_t>& c : *i.certificate_chain) views.push_back(c.ref());
        static const kivo::network::address none;
        const bool accepted = verify(i.remote_address ? *i.remote_address : none, views);
        kivo::shared_ptr<const kivo::public_key_cryptography::pem::binary_data> client;
        if (accepted && i.client_certificate_requested && comm->_client_certificate_provider)
          client = comm->_client_certificate_provider(i.remote_address ? &*i.remote_address : nullptr);
        op.complete(accepted, client);
      });
}

}  // namespace Security::Certificates
