// The media certificate: what it holds (checked with the openssl tool), the
// key kind the settings ask for, and one certificate per process made in
// the background and shared by the sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "Rtp_MediaCertificate.h"
#include "kivo_protocol_tls_public_key_cryptography.h"
#include "kivo_time.h"
#include "platform/message_window.h"
#include "rtp_session_support.h"

using namespace rtp_session_test;
namespace cert = Rtp::MediaCertificate;

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

std::string writeTemp(const std::string& name, const kivo::array<uint8_t>& der) {
  const std::string path = "/tmp/rtp_cert_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), der.size());
  return path;
}

void checkWithOpenssl(const cert::Document& doc, const char* keyLabel, const char* keyCommand, const char* algorithm,
                      int64_t now) {
  ASSERT_EQ(doc.size(), 2);
  EXPECT_EQ(doc[0].label, "CERTIFICATE");
  EXPECT_EQ(doc[1].label, keyLabel);
  const std::string der = writeTemp(std::string(keyLabel).substr(0, 2) + ".der", doc[0].data);
  const std::string pem = der + ".pem";
  ASSERT_EQ(run("openssl x509 -inform DER -in " + der + " -out " + pem), "");
  const std::string text = run("openssl x509 -in " + pem + " -noout -text");
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = \"Vantrel SRTP+DTLS\", O = Vantrel, L = Lisbon"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = \"Vantrel SRTP+DTLS\", O = Vantrel, L = Lisbon"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Client Authentication, TLS Web Server Authentication"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("Signature Algorithm: ") + algorithm), std::string::npos) << text;
  // 16 serial octets: 15 colons in the hexadecimal form.
  const std::string serial = run("openssl x509 -in " + pem + " -noout -serial");
  EXPECT_EQ(serial.size(), std::string("serial=").size() + 32 + 1) << serial;
  // Valid from 3 days before to 4 days after the time it was made.
  const std::string dates = run("openssl x509 -in " + pem + " -noout -startdate -enddate -dateopt iso_8601");
  auto stamp = [](int64_t t) {
    const kivo::time::parts p = kivo::time::parts_from_unix(kivo::time::unix_timestamp64(t));
    char b[32];
    snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02dZ", p.year, p.month, p.day, p.hour, p.minute, p.second);
    return std::string(b);
  };
  EXPECT_NE(dates.find("notBefore=" + stamp(now - 3 * 86400)), std::string::npos) << dates;
  EXPECT_NE(dates.find("notAfter=" + stamp(now + 4 * 86400)), std::string::npos) << dates;
  const std::string verified =
      run("openssl verify -check_ss_sig -partial_chain -attime " + std::to_string(now) + " -CAfile " + pem + " " + pem);
  EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;
  const std::string key = writeTemp(std::string(keyLabel).substr(0, 2) + ".key", doc[1].data);
  const std::string checked = run(std::string("openssl ") + keyCommand + " -inform DER -in " + key + " -noout -check");
  EXPECT_TRUE(checked.find("EC Key valid.") != std::string::npos || checked.find("RSA key ok") != std::string::npos)
      << checked;
  // The key is the certificate's.
  const std::string certificateKey = run("openssl x509 -in " + pem + " -noout -pubkey");
  ASSERT_NE(certificateKey.find("BEGIN PUBLIC KEY"), std::string::npos);
  EXPECT_NE(run(std::string("openssl ") + keyCommand + " -inform DER -in " + key + " -pubout").find(certificateKey),
            std::string::npos);
  if (!getenv("KEEP_CERT")) for (const std::string& f : {der, pem, key}) std::remove(f.c_str());
}

}  // namespace

TEST(RtpMediaCertificate, EcdsaP256CertificateAsOpensslReadsIt) {
  const int64_t now = 1790000000;
  const auto doc = cert::make(cert::KeyKind{23, 0}, now);
  ASSERT_TRUE(doc);
  checkWithOpenssl(*doc, "EC PRIVATE KEY", "ec", "ecdsa-with-SHA256", now);
  const std::string der = writeTemp("p256.der", (*doc)[0].data);
  EXPECT_NE(run("openssl x509 -inform DER -in " + der + " -noout -text").find("NIST CURVE: P-256"), std::string::npos);
  std::remove(der.c_str());
}

TEST(RtpMediaCertificate, RsaCertificateAsOpensslReadsIt) {
  const int64_t now = 1790000000;
  const auto doc = cert::make(cert::KeyKind{0, 2048}, now);
  ASSERT_TRUE(doc);
  checkWithOpenssl(*doc, "RSA PRIVATE KEY", "rsa", "sha256WithRSAEncryption", now);
}

TEST(RtpMediaCertificate, KeyKindFromTheSettings) {
  const struct {
    const char* name;
    int32_t type;
    const char* curve;
    const char* firstEnabled;  // nullptr: no curve of the TLS options enabled
    int32_t minRsa;
    cert::KeyKind expected;
  } cases[] = {
      {"P-256", 1, "secp256r1", "secp384r1", 1024, {23, 0}},
      {"name case ignored", 1, "SECP384R1", "secp256r1", 1024, {24, 0}},
      {"unknown curve, first enabled TLS curve", 1, "curve9999", "secp521r1", 1024, {25, 0}},
      {"unknown curve, none enabled", 1, "curve9999", nullptr, 1024, {23, 0}},
      {"RSA at least 2048", 0, "secp256r1", "secp256r1", 1024, {0, 2048}},
      {"RSA above 2048", 0, "secp256r1", "secp256r1", 3072, {0, 3072}},
  };
  for (const auto& c : cases) {
    Rtp::Settings::Srtp_::Dtls_ dtls;
    dtls.CertificateType = c.type;
    dtls.CertificateEllipticCurve = c.curve;
    dtls.TlsOptions.min_rsa_modulus_size_in_bits = c.minRsa;
    for (auto& e : dtls.TlsOptions.elliptic_curves) e.enabled = c.firstEnabled && e.name == c.firstEnabled;
    if (c.firstEnabled) {
      bool found = false;
      for (auto& e : dtls.TlsOptions.elliptic_curves) found = found || e.enabled;
      ASSERT_TRUE(found) << c.name;
    }
    EXPECT_EQ(cert::keyKindOf(dtls), c.expected) << c.name;
  }
}

TEST(RtpMediaCertificate, OneCertificateMadeInTheBackgroundServesEverySession) {
  cert::forgetAll();
  const int64_t now = kivo::time::now_utc() / 1000000;
  const cert::KeyKind kind{23, 0};
  kivo::message_loop loop;
  bool posted = false;
  // Not made on the caller's thread: the first ask returns at once, empty.
  EXPECT_FALSE(cert::current(kind, now, kivo::make_fun_message(KIVO_HERE, [&] { posted = true; })));
  ASSERT_TRUE(platform::pump_run_until([&] { return posted; }, 60000));
  const auto first = cert::current(kind, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(cert::current(kind, now + 86400), first) << "reused while more than a day is left";
  // The shared certificate carries no private key: the process keeps it in
  // protected memory and hands it only to a DTLS credential being made.
  ASSERT_EQ(first->size(), 1);
  EXPECT_EQ((*first)[0].label, "CERTIFICATE");
  EXPECT_TRUE(cert::holdsProtectedKey(first));
  const auto credential = cert::credentialOf(first);
  ASSERT_TRUE(credential);
  EXPECT_TRUE(credential->is_usable());
  EXPECT_TRUE(credential->can_sign_ecdsa());
  // A certificate the settings bring keeps its own key; none is held for it.
  const auto own = cert::make(kind, now);
  ASSERT_TRUE(own);
  EXPECT_FALSE(cert::holdsProtectedKey(own));
  EXPECT_TRUE(cert::credentialOf(own)->is_usable());

  const auto dtls = [](Rtp::Settings& s) { s.Srtp.Incoming.Dtls.Mode = Rtp::Settings::SecurityMode::BestEffort; };
  SessionFixture a(dtls);
  SessionFixture b(dtls);
  EXPECT_EQ(a.session->srtp().Dtls.Certificate, first);
  EXPECT_EQ(b.session->srtp().Dtls.Certificate, first);
  EXPECT_EQ(a.session->srtp().Dtls.Mode, Rtp::Settings::SecurityMode::BestEffort);

  // With DTLS off no certificate is asked for.
  SessionFixture off;
  EXPECT_FALSE(off.session->srtp().Dtls.Certificate);
}

TEST(RtpMediaCertificate, RenewedOnItsLastDayWhileTheOldOneServes) {
  cert::forgetAll();
  const cert::KeyKind kind{23, 0};
  const int64_t made = 1790000000;
  kivo::message_loop loop;
  bool ready = false;
  ASSERT_FALSE(cert::current(kind, made, kivo::make_fun_message(KIVO_HERE, [&] { ready = true; })));
  ASSERT_TRUE(platform::pump_run_until([&] { return ready; }, 60000));
  const auto first = cert::current(kind, made);
  ASSERT_TRUE(first);
  // Less than a day left: the old one still serves while a new one is made.
  const int64_t lastDay = made + 3 * 86400 + 3600;
  ready = false;
  EXPECT_EQ(cert::current(kind, lastDay, kivo::make_fun_message(KIVO_HERE, [&] { ready = true; })), first);
  ASSERT_TRUE(platform::pump_run_until(
      [&] {
        const auto now = cert::current(kind, lastDay);
        return now && now != first;
      },
      60000));
  // Past its end a certificate is never handed out; a new one is made.
  ready = false;
  EXPECT_FALSE(cert::current(kind, lastDay + 5 * 86400, kivo::make_fun_message(KIVO_HERE, [&] { ready = true; })));
  ASSERT_TRUE(platform::pump_run_until([&] { return ready; }, 60000));
  EXPECT_TRUE(cert::current(kind, lastDay + 5 * 86400));
}
