#pragma once
// The judgement of TLS server certificate chains: accepted when checking is
// switched off, when the user accepted exactly this chain for this domain
// (an exception, kept in an enciphered file of the data folder), or when
// the platform's trust decision accepts it.
//
// Exceptions files: "ssl.exceptions2" holds the exceptions text under
// AES-128-GCM (ciphertext, 16-byte tag, 12-byte IV); "ssl.exceptions" is
// the form older versions read (space-padded, AES-128 per block). Both are
// written; the older form is read only when the current file is missing,
// so it cannot stand in for a file whose tag fails.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_net_address.h"
#include "kivo_net_communicator2.h"
#include "kivo_string.h"

namespace Security::Certificates {

using Chain = kivo::array_const_ref<kivo::array_const_ref<uint8_t>>;
using Exceptions = kivo::array_map<kivo::string, kivo::array_set<kivo::string>>;

class VerifierBase {
 public:
  explicit VerifierBase(int32_t enabled);
  virtual ~VerifierBase();
  VerifierBase(const VerifierBase&) = delete;
  VerifierBase& operator=(const VerifierBase&) = delete;

  // Reads the exceptions files and merges them into the map; false when a
  // file exists but cannot be read.
  virtual bool loadExceptions();
  // Writes both files; false when the current one could not be written.
  virtual bool saveExceptions();
  virtual kivo::array<uint8_t> getExceptionsKey();
  // The older file's path ("ssl.exceptions" in the data folder); the
  // current file is the same with "2" appended.
  virtual kivo::string getExceptionsPath();
  virtual bool platformVerify(const kivo::network::address& address, const kivo::string& domain, Chain chain,
                              const kivo::string& chainHash) = 0;

  // The decision for a server's chain (DER, server first).
  bool verify(const kivo::network::address& address, Chain chain);
  bool isEnabled() const noexcept { return enabled_ != 0; }
  void setEnabled(int32_t value) noexcept;
  // SHA-1 over each certificate followed by ":", in lower-case hexadecimal.
  static kivo::string getChainHash(Chain chain);
  // The domain a connection is judged for: the TLS server name, else the
  // host name, else the IP text.
  static kivo::string domainOf(const kivo::network::address& address);

  void addException(kivo::string_ref domain, kivo::string_ref hash);
  void removeException(kivo::string_ref domain, kivo::string_ref hash);
  void removeExceptions(kivo::string_ref domain);
  bool hasException(kivo::string_ref domain, kivo::string_ref hash) const;
  const Exceptions& getExceptions() const noexcept { return exceptions_; }
  void setVerificationFailedCallback(kivo::callback<void(const kivo::string&, const kivo::string&)> callback);

  // Where the files live, and the application identifier mixed into the key.
  void setDataFolder(kivo::string_ref utf8Folder) { dataFolder_ = utf8Folder; }
  void setApplicationId(kivo::string_ref id) { applicationId_ = id; }

  // The exceptions text, and its reading (merged into the map).
  kivo::string exceptionsText() const;
  void mergeExceptionsText(kivo::string_ref text);

  // Makes this verifier decide the communicator's TLS server certificates.
  void install(kivo::network::communicator2& communicator);

 private:
  int32_t enabled_;
  Exceptions exceptions_;
  kivo::callback<void(const kivo::string&, const kivo::string&)> failed_;
  kivo::string dataFolder_;
  kivo::string applicationId_;
  bool warnedOff_ = false;
};

// Accepts every chain and keeps no file: the accept-all form, for tests
// only. The engine's verifier always checks chains (see CertificateVerifier).
class DummyVerifier final : public VerifierBase {
 public:
  using VerifierBase::VerifierBase;
  bool loadExceptions() override { return true; }
  bool saveExceptions() override { return true; }
  bool platformVerify(const kivo::network::address&, const kivo::string&, Chain, const kivo::string&) override {
    return true;
  }
};

}  // namespace Security::Certificates
