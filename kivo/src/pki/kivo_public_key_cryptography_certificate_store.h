#pragma once
// The certificate store: certificates the system trusts or presents, each
// stored once and grouped into named sets that refer to them by a 40-byte
// key. The store does no locking; it lives in a kivo::thread::guarded holder
// whose section every user holds for the whole of its use, including while
// it uses certificate records obtained from the store.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_auto_ptr.h"
#include "kivo_public_key_cryptography_pem.h"
#include "kivo_public_key_cryptography_x509.h"
#include "kivo_shared_ptr.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"
#include "kivo_string_pair.h"
#include "kivo_thread_guarded.h"

namespace kivo::public_key_cryptography {

class certificate_set;

class certificate_store {
 public:
  // SHA-1 of the TBSCertificate bytes, and SHA-1 of the subjectKeyIdentifier
  // octets (all zero without that extension). Certificates with the same
  // subject key identifier have equal keys.
  struct key {
    uint8_t certificate_digest[20] = {};
    uint8_t key_identifier_digest[20] = {};

    bool has_identifier() const noexcept;
    // Keys without an identifier first (ordered by certificate digest), then
    // keys with one, ordered by the identifier digest alone. -1, 0 or 1.
    static int compare(const key& a, const key& b) noexcept;
    friend bool operator==(const key& a, const key& b) noexcept { return compare(a, b) == 0; }
    void wipe() noexcept;
  };

  struct entry {
    int32_t reference_count = 0;
    x509::certificate certificate;
    // (name, value) pairs, names compared ignoring ASCII case.
    array<string_pair> attributes;

    // The value of the attribute, or null.
    const string* attribute(string_ref name) const noexcept;
  };

  certificate_store() = default;
  certificate_store(const certificate_store&) = delete;
  certificate_store& operator=(const certificate_store&) = delete;
  ~certificate_store();

  // "Trusted Certificates" (0), "Trusted TLS Server Certificates" (1),
  // "TLS Client Certificates" (2), "!!!" for any other id.
  static string_ref set_name(int id) noexcept;
  static constexpr const char* private_key_attribute_name = "PrivateKey";
  static constexpr const char* server_name_attribute_name = "ServerName";

  // The set named set_name(id) (ASCII case ignored), or null.
  certificate_set* find_set(int id) noexcept;
  certificate_set* find_set(string_ref name) noexcept;
  // The set of that name, created empty at its sorted place when absent.
  certificate_set* get_or_create_set(string_ref name);

  static key make_key(const x509::certificate& c);

  // Appends the issuers found among the stored certificates until none
  // matches or the match is already in the chain. The appended pointers
  // point into the store's entries.
  void complete_chain(array<const x509::certificate*>& chain) const;

  // Whether `host` is one of the comma-separated names of a "ServerName" list.
  static bool server_name_matches(string_ref list, string_ref host) noexcept;

  // The client certificate for a server: the first entry of the client set
  // whose "PrivateKey" attribute is set and whose "ServerName" list names the
  // host, as a "CERTIFICATE" block followed by the key's blocks. Empty when
  // none, without a client set or for an empty host.
  pem::binary_data client_certificate(string_ref host);

  // Stored entries in store order (key order).
  int32_t entry_count() const noexcept { return entries_.size(); }
  const key& entry_key_at(int32_t i) const noexcept { return entries_[i].k; }
  entry* entry_at(int32_t i) noexcept { return entries_[i].e.get(); }
  const entry* entry_at(int32_t i) const noexcept { return entries_[i].e.get(); }
  // The entry of the key, or null.
  entry* find_entry(const key& k) noexcept;
  int32_t set_count() const noexcept { return sets_.size(); }

 private:
  friend class certificate_set;
  struct entry_item {
    key k;
    auto_ptr<entry> e;
  };
  struct set_item {
    stable_string name;
    auto_ptr<certificate_set> set;
  };

  int32_t lower_bound(const key& k) const noexcept;
  // Destroys every entry that no set references, keeping the others' order.
  void sweep();

  array<entry_item> entries_;
  array<set_item> sets_;
};

class certificate_set {
 public:
  explicit certificate_set(certificate_store* store) noexcept : store_(store) {}
  certificate_set(const certificate_set&) = delete;
  certificate_set& operator=(const certificate_set&) = delete;
  ~certificate_set();

  // Puts the certificate into the set (the store takes over its contents
  // when it stores it new) and returns the index of its key.
  int32_t add(x509::certificate& certificate);
  // Reads one DER Certificate and adds it; false, nothing changed, when the
  // input does not begin with one.
  bool add_der(array_const_ref<uint8_t> der, int32_t* index = nullptr);
  // Index of the key, or key_count() when absent.
  int32_t find(const certificate_store::key& k) const noexcept;
  certificate_store::entry* entry_at(int32_t i) noexcept;
  const certificate_store::entry* entry_at(int32_t i) const noexcept;
  int32_t key_count() const noexcept { return keys_.size(); }
  const certificate_store::key& key_at(int32_t i) const noexcept { return keys_[i]; }
  // Removes every key and destroys the store entries no set references any more.
  void clear();

 private:
  friend class certificate_store;
  int32_t lower_bound(const certificate_store::key& k) const noexcept;

  certificate_store* store_;
  array<certificate_store::key> keys_;
};

using guarded_certificate_store = thread::guarded<certificate_store>;

// Adds every "CERTIFICATE" or "TRUSTED CERTIFICATE" block of a PEM text to
// the set, in text order; blocks that do not read as certificates are
// skipped. Returns the number of certificates added.
int32_t add_pem_certificates(certificate_set& set, array_const_ref<char> pem_text);

// A new store whose "Trusted Certificates" set holds the certificates of a
// PEM text of trusted roots, filled before anyone else can see it.
shared_ptr<guarded_certificate_store> make_trusted_store(array_const_ref<char> pem_text);

}  // namespace kivo::public_key_cryptography
