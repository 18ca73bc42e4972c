#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cert_trust_test_support.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_public_key_cryptography_x509_validation.h"
#include "platform/system_certificates.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace certificate_store_test {

namespace pkc = kivo::public_key_cryptography;
namespace x509 = kivo::public_key_cryptography::x509;
using cert_trust_test::test_pki;
using pki_test::bytes;
using store_type = pkc::certificate_store;

namespace {

kivo::array_const_ref<char> text(const std::string& s) { return pki_test::text_view(s); }

class CertificateStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_pki& p = test_pki::shared();
    if (!p.ready()) return;
    const std::string plain = "basicConstraints=CA:FALSE\nsubjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n";
    made_ = p.root("st_root", "root", "/CN=Store Root") &&
            // The same key again: the same subject key identifier, other bytes.
            p.root("st_root_again", "root", "/CN=Store Root", test_pki::default_ca_extensions, 2000) &&
            p.issue("st_inter", "inter", "/CN=Store Intermediate", "st_root", "root", test_pki::default_ca_extensions) &&
            p.issue("st_leaf", "leaf", "/CN=sip.example.test", "st_inter", "inter", test_pki::default_leaf_extensions) &&
            // Without subject key identifiers.
            p.issue("st_plain_a", "plain_a", "/CN=plain a", "st_root", "root", plain) &&
            p.issue("st_plain_b", "plain_b", "/CN=plain b", "st_root", "root", plain) &&
            p.root("st_other_root", "other", "/CN=Other Root") &&
            p.issue("st_foreign", "leaf", "/CN=foreign", "st_other_root", "other", test_pki::default_leaf_extensions);
  }
  void SetUp() override {
    if (!test_pki::shared().ready()) GTEST_SKIP() << "the openssl tool is not installed";
    ASSERT_TRUE(made_) << test_pki::shared().dir().log();
    lock_.emplace(holder_->section());
  }
  void TearDown() override { lock_.reset(); }

  static bytes der(const char* name) { return test_pki::shared().der(name); }
  int32_t add(pkc::certificate_set* set, const char* name) {
    int32_t index = -1;
    EXPECT_TRUE(set->add_der(pki_test::view(der(name)), &index)) << name;
    return index;
  }

  kivo::shared_ptr<pkc::guarded_certificate_store> holder_ = kivo::make_shared<pkc::guarded_certificate_store>();
  std::optional<kivo::critical_section_lock> lock_;
  store_type& store() { return holder_->value(); }
  static bool made_;
};
bool CertificateStore::made_ = false;

TEST_F(CertificateStore, SetsShareOneEntryPerKey) {
  pkc::certificate_set* a = store().get_or_create_set("A");
  pkc::certificate_set* b = store().get_or_create_set("B");
  const int32_t first = add(a, "st_inter");
  EXPECT_EQ(add(a, "st_inter"), first);
  EXPECT_EQ(a->key_count(), 1);
  ASSERT_EQ(store().entry_count(), 1);
  EXPECT_EQ(store().entry_at(0)->reference_count, 1);

  add(b, "st_inter");
  ASSERT_EQ(store().entry_count(), 1);
  EXPECT_EQ(store().entry_at(0)->reference_count, 2);
  a->clear();
  EXPECT_EQ(a->key_count(), 0);
  ASSERT_EQ(store().entry_count(), 1);
  EXPECT_EQ(store().entry_at(0)->reference_count, 1);
  EXPECT_EQ(b->entry_at(0), store().entry_at(0));
  b->clear();
  EXPECT_EQ(store().entry_count(), 0);
}

TEST_F(CertificateStore, SameKeyIdentifierKeepsTheFirstCertificate) {
  pkc::certificate_set* set = store().get_or_create_set(store_type::set_name(0));
  const int32_t i = add(set, "st_root");
  EXPECT_EQ(add(set, "st_root_again"), i);
  EXPECT_EQ(set->key_count(), 1);
  ASSERT_EQ(store().entry_count(), 1);
  kivo::array<uint8_t> stored;
  x509::write_certificate(stored, set->entry_at(i)->certificate);
  EXPECT_EQ(bytes(stored.begin(), stored.end()), der("st_root"));
  EXPECT_EQ(store().entry_at(0)->reference_count, 1);

  // The record given to add is taken over when new, left alone otherwise.
  x509::certificate again = cert_trust_test::read(der("st_root_again"));
  set->add(again);
  EXPECT_FALSE(again.tbs_certificate_blob.empty());
  pkc::certificate_set* other = store().get_or_create_set("other");
  x509::certificate inter = cert_trust_test::read(der("st_inter"));
  other->add(inter);
  EXPECT_TRUE(inter.tbs_certificate_blob.empty());
}

TEST_F(CertificateStore, KeysWithoutIdentifierSortFirst) {
  pkc::certificate_set* set = store().get_or_create_set("mixed");
  add(set, "st_leaf");
  add(set, "st_plain_a");
  add(set, "st_inter");
  add(set, "st_plain_b");
  ASSERT_EQ(store().entry_count(), 4);
  ASSERT_EQ(set->key_count(), 4);
  EXPECT_FALSE(set->key_at(0).has_identifier());
  EXPECT_FALSE(set->key_at(1).has_identifier());
  EXPECT_TRUE(set->key_at(2).has_identifier());
  EXPECT_TRUE(set->key_at(3).has_identifier());
  for (int32_t i = 0; i + 1 < store().entry_count(); ++i)
    EXPECT_LT(store_type::key::compare(store().entry_key_at(i), store().entry_key_at(i + 1)), 0);
  for (int32_t i = 0; i < set->key_count(); ++i) EXPECT_EQ(set->find(set->key_at(i)), i);
  EXPECT_EQ(set->find(store_type::key()), set->key_count());
  // Two certificates without identifier differ by their TBS digest.
  EXPECT_NE(std::memcmp(set->key_at(0).certificate_digest, set->key_at(1).certificate_digest, 20), 0);
}

TEST_F(CertificateStore, SetNamesAndLookups) {
  EXPECT_EQ(std::string(store_type::set_name(0).view()), "Trusted Certificates");
  EXPECT_EQ(std::string(store_type::set_name(1).view()), "Trusted TLS Server Certificates");
  EXPECT_EQ(std::string(store_type::set_name(2).view()), "TLS Client Certificates");
  EXPECT_EQ(std::string(store_type::set_name(3).view()), "!!!");
  EXPECT_EQ(std::string(store_type::set_name(-1).view()), "!!!");
  EXPECT_EQ(std::string(store_type::private_key_attribute_name), "PrivateKey");
  EXPECT_EQ(std::string(store_type::server_name_attribute_name), "ServerName");

  auto built = pkc::make_trusted_store(text(""));
  kivo::critical_section_lock lock(built->section());
  store_type& s = built->value();
  ASSERT_NE(s.find_set(0), nullptr);
  EXPECT_EQ(s.find_set(0)->key_count(), 0);
  EXPECT_EQ(s.find_set(1), nullptr);
  EXPECT_EQ(s.find_set(2), nullptr);
  EXPECT_EQ(s.find_set(3), nullptr);
  EXPECT_EQ(s.get_or_create_set("trusted certificates"), s.find_set(0));
  EXPECT_EQ(s.set_count(), 1);
  // Names sort ignoring case, a prefix first; all stay reachable.
  pkc::certificate_set* longer = s.get_or_create_set("Trusted Certificates Extra");
  pkc::certificate_set* upper = s.get_or_create_set("ABC");
  EXPECT_EQ(s.get_or_create_set("abc"), upper);
  EXPECT_EQ(s.get_or_create_set("TRUSTED CERTIFICATES EXTRA"), longer);
  EXPECT_EQ(s.set_count(), 3);
}

TEST_F(CertificateStore, TrustedRootsTextSkipsWhatIsNoCertificate) {
  test_pki& p = test_pki::shared();
  ASSERT_TRUE(p.dir().run("openssl x509 -in st_root.pem -trustout -addtrust serverAuth -out st_root_trusted.pem"));
  ASSERT_NE(p.dir().read_text("st_root_trusted.pem").find("BEGIN TRUSTED CERTIFICATE"), std::string::npos);
  std::string corrupt = p.pem("st_plain_a");
  corrupt.replace(corrupt.find("MII") + 8, 8, "AAAAAAAA");
  const std::string pem_text = p.dir().read_text("st_root_trusted.pem") + corrupt + p.pem("st_inter") +
                               p.dir().read_text("leaf.key") + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto built = pkc::make_trusted_store(text(pem_text));
  kivo::critical_section_lock lock(built->section());
  pkc::certificate_set* roots = built->value().find_set(0);
  ASSERT_NE(roots, nullptr);
  EXPECT_EQ(roots->key_count(), 2);
  EXPECT_EQ(built->value().entry_count(), 2);
  EXPECT_LT(roots->find(store_type::make_key(cert_trust_test::read(der("st_root")))), roots->key_count());
  EXPECT_LT(roots->find(store_type::make_key(cert_trust_test::read(der("st_inter")))), roots->key_count());
  // Input that is not a DER Certificate changes nothing.
  const bytes leaf = der("st_leaf");
  EXPECT_FALSE(roots->add_der(pki_test::view(bytes(leaf.begin(), leaf.begin() + 200))));
  EXPECT_FALSE(roots->add_der(pki_test::view(bytes())));
  EXPECT_EQ(roots->key_count(), 2);
}

TEST_F(CertificateStore, CompleteChain) {
  pkc::certificate_set* set = store().get_or_create_set(store_type::set_name(0));
  add(set, "st_root");
  add(set, "st_inter");
  add(set, "st_plain_a");
  const x509::certificate leaf = cert_trust_test::read(der("st_leaf"));
  kivo::array<const x509::certificate*> chain;
  chain.push_back(&leaf);
  store().complete_chain(chain);
  ASSERT_EQ(chain.size(), 3);
  EXPECT_EQ(chain[1], &set->entry_at(set->find(store_type::make_key(cert_trust_test::read(der("st_inter")))))->certificate);
  EXPECT_EQ(chain[2]->tbs_certificate_blob, cert_trust_test::read(der("st_root")).tbs_certificate_blob);
  // Ending in the self-signed root: nothing more is appended.
  store().complete_chain(chain);
  EXPECT_EQ(chain.size(), 3);
  // The peer's own copy of the root also ends the chain.
  const x509::certificate root = cert_trust_test::read(der("st_root"));
  kivo::array<const x509::certificate*> rooted;
  rooted.push_back(&root);
  store().complete_chain(rooted);
  EXPECT_EQ(rooted.size(), 1);
  // An issuer the store does not have: unchanged.
  const x509::certificate foreign = cert_trust_test::read(der("st_foreign"));
  kivo::array<const x509::certificate*> lone;
  lone.push_back(&foreign);
  store().complete_chain(lone);
  EXPECT_EQ(lone.size(), 1);
  // Without an authorityKeyIdentifier the issuer is found by its name.
  const x509::certificate plain = cert_trust_test::read(der("st_plain_b"));
  kivo::array<const x509::certificate*> by_name;
  by_name.push_back(&plain);
  store().complete_chain(by_name);
  ASSERT_EQ(by_name.size(), 2);
  EXPECT_EQ(by_name[1]->tbs_certificate_blob, root.tbs_certificate_blob);
}

TEST_F(CertificateStore, TrustedSetsSkipNullAndLookInEach) {
  pkc::certificate_set* server = store().get_or_create_set(store_type::set_name(1));
  add(server, "st_leaf");
  const x509::certificate leaf = cert_trust_test::read(der("st_leaf"));
  const x509::certificate inter = cert_trust_test::read(der("st_inter"));
  pkc::certificate_set* sets[3] = {nullptr, store().find_set(0), store().find_set(1)};
  const kivo::array_const_ref<pkc::certificate_set*> trusted(sets, 3);
  EXPECT_TRUE(x509::is_trusted(trusted, leaf));
  EXPECT_FALSE(x509::is_trusted(trusted, inter));
  EXPECT_EQ(x509::find_trusted(trusted, leaf), &server->entry_at(0)->certificate);
  EXPECT_FALSE(x509::is_trusted(kivo::array_const_ref<pkc::certificate_set*>(sets, 2), leaf));
}

TEST(CertificateStoreNames, ServerNameLists) {
  struct name_case {
    const char* list;
    const char* host;
    bool matches;
  };
  const name_case cases[] = {
      {" a.example.test ,  SIP.EXAMPLE.TEST ,, ", "sip.example.test", true},
      {" a.example.test ,  SIP.EXAMPLE.TEST ,, ", "a.example.test", true},
      {"sip.example.test", "example.test", false},
      {"sip.example.test", "sip.example", false},
      {"", "", false},
      {",,", "", false},
      {"\tsip\n", "SIP", true},
  };
  for (const name_case& c : cases)
    EXPECT_EQ(store_type::server_name_matches(kivo::string_ref(c.list), kivo::string_ref(c.host)), c.matches)
        << c.list << " / " << c.host;
}

TEST_F(CertificateStore, ClientCertificateForAServer) {
  test_pki& p = test_pki::shared();
  EXPECT_TRUE(store().client_certificate("sip.example.test").empty());  // no client set
  pkc::certificate_set* clients = store().get_or_create_set(store_type::set_name(2));
  add(clients, "st_plain_a");
  add(clients, "st_leaf");
  EXPECT_TRUE(store().client_certificate("sip.example.test").empty());  // no attributes yet
  const std::string key_text = p.dir().read_text("leaf.key");
  for (int32_t i = 0; i < clients->key_count(); ++i) {
    pkc::certificate_store::entry* e = clients->entry_at(i);
    e->attributes.push_back(kivo::string_pair("servername", " other.example.test, Sip.Example.Test"));
    if (e->certificate.tbs_certificate.extensions.subject_alt_name)
      e->attributes.push_back(kivo::string_pair("PRIVATEKEY", kivo::string_ref(key_text.data(), int32_t(key_text.size()))));
  }
  const pkc::pem::binary_data none = store().client_certificate("third.example.test");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(store().client_certificate("").empty());
  const pkc::pem::binary_data chosen = store().client_certificate("sip.example.test");
  ASSERT_EQ(chosen.size(), 2);
  EXPECT_EQ(std::string(chosen[0].label.view()), "CERTIFICATE");
  EXPECT_EQ(bytes(chosen[0].data.begin(), chosen[0].data.end()), der("st_leaf"));
  EXPECT_EQ(std::string(chosen[1].label.view()), "PRIVATE KEY");
}

// The Debian bundle through the platform reader: every certificate is in the
// trusted set, and certificates that share a subject key identifier share
// the first one's entry. OpenSSL reads the same file as the reference.
TEST(CertificateStoreSystemRoots, DebianBundleLoads) {
  if (!std::filesystem::exists(platform::system_certificates::bundle_file))
    GTEST_SKIP() << "no system bundle at " << platform::system_certificates::bundle_file;
  platform::system_certificates::set_path("");
  std::string pem_text;
  ASSERT_TRUE(platform::system_certificates::read_trusted_roots(pem_text));

  BIO* bio = BIO_new_file(platform::system_certificates::bundle_file, "r");
  ASSERT_NE(bio, nullptr);
  std::vector<bytes> certificates;
  std::map<std::string, std::vector<size_t>> by_identifier;
  std::map<bytes, int> without_identifier;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    certificates.emplace_back(out, out + n);
    OPENSSL_free(out);
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x))
      by_identifier[std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), size_t(ASN1_STRING_length(ski)))]
          .push_back(certificates.size() - 1);
    else
      without_identifier[certificates.back()]++;
    X509_free(x);
  }
  ERR_clear_error();
  BIO_free(bio);
  ASSERT_GT(certificates.size(), 50u);

  auto built = pkc::make_trusted_store(text(pem_text));
  kivo::critical_section_lock lock(built->section());
  pkc::certificate_set* roots = built->value().find_set(0);
  ASSERT_NE(roots, nullptr);
  const size_t expected = by_identifier.size() + without_identifier.size();
  EXPECT_EQ(size_t(roots->key_count()), expected);
  EXPECT_EQ(size_t(built->value().entry_count()), expected);

  pkc::certificate_set* sets[1] = {roots};
  const kivo::array_const_ref<pkc::certificate_set*> trusted(sets, 1);
  int shared_pairs = 0;
  for (const auto& [identifier, group] : by_identifier) {
    for (size_t k = 0; k < group.size(); ++k) {
      const x509::certificate c = cert_trust_test::read(certificates[group[k]]);
      const int32_t at = roots->find(store_type::make_key(c));
      ASSERT_LT(at, roots->key_count());
      kivo::array<uint8_t> stored;
      x509::write_certificate(stored, roots->entry_at(at)->certificate);
      // The entry holds the first certificate of the group, in file order.
      EXPECT_EQ(bytes(stored.begin(), stored.end()), certificates[group[0]]);
      // Only the stored bytes themselves are trusted as they are.
      EXPECT_EQ(x509::is_trusted(trusted, c), k == 0);
      if (k > 0) ++shared_pairs;
    }
  }
  std::printf("system bundle: %zu certificates, %zu entries, %d sharing an earlier one's key identifier\n",
              certificates.size(), expected, shared_pairs);
  EXPECT_EQ(certificates.size(), expected + size_t(shared_pairs));
}

TEST(CertificateStoreSystemRoots, InjectedFileAndFolder) {
  if (!test_pki::shared().ready()) GTEST_SKIP() << "the openssl tool is not installed";
  test_pki& p = test_pki::shared();
  ASSERT_TRUE(p.root("sys_a", "root", "/CN=System A") && p.root("sys_b", "inter", "/CN=System B"));
  pki_test::scratch_dir folder;
  folder.write_text("b.pem", p.pem("sys_b"));
  folder.write_text("a.crt", p.pem("sys_a"));
  folder.write_text("ignored.txt", p.pem("st_leaf"));
  std::string pem_text;
  platform::system_certificates::set_path(folder.path().string());
  ASSERT_TRUE(platform::system_certificates::read_trusted_roots(pem_text));
  EXPECT_EQ(pem_text, p.pem("sys_a") + "\n" + p.pem("sys_b") + "\n");
  platform::system_certificates::set_path(folder.file("b.pem"));
  ASSERT_TRUE(platform::system_certificates::read_trusted_roots(pem_text));
  EXPECT_EQ(pem_text, p.pem("sys_b"));
  platform::system_certificates::set_path(folder.file("missing.pem"));
  EXPECT_FALSE(platform::system_certificates::read_trusted_roots(pem_text));
  EXPECT_TRUE(pem_text.empty());
  platform::system_certificates::set_path("");
}

}  // namespace

}  // namespace certificate_store_test
