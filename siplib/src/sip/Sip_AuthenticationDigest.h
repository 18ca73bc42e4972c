#pragma once
// Challenge-response authentication of SIP requests: the per-Call-ID sets
// that gather the challenges of a 401 or 407 by scheme, and the digest
// scheme (MD5, SHA-256, SHA-512-256; qop auth and auth-int) with one state
// per realm.
#include <cstdint>
#include <map>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_hash_hmac.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace Sip {

struct Settings;

class Authentication {
 public:
  explicit Authentication(kivo::string logName) : logName_(static_cast<kivo::string&&>(logName)) {}
  Authentication(const Authentication&) = delete;
  Authentication& operator=(const Authentication&) = delete;
  virtual ~Authentication();
  virtual bool supportsScheme(kivo::string_ref scheme) const = 0;
  virtual void authenticate(kivo::xml::tree& message) = 0;
  virtual bool processChallenges(const kivo::xml::tree& request, const kivo::array<const kivo::xml::tree*>& challenges) = 0;
  virtual void onAuthenticated(const kivo::xml::tree& message) = 0;
  virtual void reset() = 0;
  // Not used by the digest scheme.
  virtual void unused() {}

  const kivo::string& logName() const noexcept { return logName_; }

 protected:
  kivo::string logName_;
};

class AuthenticationDigest final : public Authentication {
 public:
  struct RealmState;

  AuthenticationDigest(int32_t kind, const Settings& settings, kivo::string_ref logPrefix);
  ~AuthenticationDigest() override;

  bool supportsScheme(kivo::string_ref scheme) const override;
  void authenticate(kivo::xml::tree& message) override;
  bool processChallenges(const kivo::xml::tree& request, const kivo::array<const kivo::xml::tree*>& challenges) override;
  void onAuthenticated(const kivo::xml::tree& message) override;
  void reset() override;

  // The client nonce of one credential header (18 bytes in Base64).
  kivo::string newCnonce();
  // Replaces the client nonces, for reproducing published examples.
  kivo::callback<kivo::string()> cnonceSource;

  // Algorithm rank: MD5 1, SHA-256 2, SHA-512-256 3, others 0.
  static int32_t algorithmRank(kivo::string_ref algorithm) noexcept;
  // Lower-case hexadecimal hash of the text under the algorithm (rank > 0).
  static kivo::string hashHex(kivo::string_ref algorithm, kivo::string_ref text);

  const std::map<kivo::string, kivo::auto_ptr<RealmState>>& realms() const noexcept { return realms_; }

 private:
  friend struct RealmState;
  kivo::stable_string headerListName_;
  int32_t variant_;
  int32_t maxNonceChanges_;
  kivo::stable_string userName_;
  kivo::string password_;  // never interned: the pool is process-wide and never wiped
  kivo::hash::hmac_sha256 cnonceAuthenticator_;
  std::map<kivo::string, kivo::auto_ptr<RealmState>> realms_;
};

struct AuthenticationDigest::RealmState {
  enum State : int32_t { Initial = 0, Ready = 1 };

  AuthenticationDigest* owner = nullptr;
  int32_t state = Initial;
  kivo::string realm;
  kivo::string nonce;
  kivo::string algorithm;
  kivo::string qop;
  kivo::string opaque;
  kivo::string domain;
  uint32_t nonceCount = 1;
  int32_t successCount = 0;
  int32_t nonceChangeCount = 0;

  bool handleChallenge(const kivo::xml::tree& challenge);
  void writeCredentials(kivo::xml::tree& request);
  void noteSuccess();
  void clear();

 private:
  bool prepare(const kivo::xml::tree& challenge);
  bool judge(const kivo::xml::tree& challenge);
};

class AuthenticationSet {
 public:
  AuthenticationSet(int32_t kind, const Settings& settings, kivo::string_ref logPrefix);
  AuthenticationSet(const AuthenticationSet&) = delete;
  AuthenticationSet& operator=(const AuthenticationSet&) = delete;
  ~AuthenticationSet();

  bool processChallenges(const kivo::xml::tree& request, const kivo::xml::tree& response);
  void authenticate(kivo::xml::tree& message);
  void onAuthenticated(const kivo::xml::tree& message);

  int32_t kind() const noexcept { return kind_; }
  struct Entry {
    kivo::auto_ptr<Authentication> authentication;
    kivo::array<const kivo::xml::tree*> challenges;
  };
  const std::map<kivo::string, Entry>& schemes() const noexcept { return schemes_; }

 private:
  int32_t kind_;
  const Settings& settings_;
  kivo::string logPrefix_;
  std::map<kivo::string, Entry> schemes_;
};

// A challenge parameter: the attribute's value without one pair of
// enclosing double quotes; empty when missing.
kivo::string challengeParameter(const kivo::xml::tree& params, kivo::string_ref name);

}  // namespace Sip
