// HTTPS against real servers where the TLS stream's own framing matters:
// bodies that end with the connection arrive whole (the stream reports its
// end only after everything received went through the TLS client), and a
// relay without the server's key cannot put a response of its own in front
// of the genuine one.
#include <gtest/gtest.h>

#include <string>

#include "../keyless_relay.h"
#include "../s03/cert_trust_test_support.h"
#include "http_support.h"
#include "kivo_protocol_tls_registry.h"

namespace https_stream_end_test {
namespace {

namespace http = kivo::network::http;

// Text that does not compress much, so that every byte crosses the wire.
std::string noisy_text(size_t n) {
  std::string s;
  uint32_t x = 2463534242u;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(static_cast<char>('!' + x % 90));
    if (s.size() % 77 == 0) s.push_back('\n');
  }
  s.resize(n);
  return s;
}

// The leaf for "localhost" issued by the shared test CA; false when the
// openssl tool cannot make it.
bool make_leaf(std::string& ca, std::string& cert, std::string& key_file) {
  cert_trust_test::test_pki& pki = cert_trust_test::test_pki::shared();
  const std::string leaf_ext =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\nsubjectAltName=DNS:localhost\n";
  if (!(pki.ready() && pki.root("https_end_ca", "https_end_ca_key", "/CN=HTTPS End Test CA") &&
        pki.issue("https_end_leaf", "https_end_leaf_key", "/CN=localhost", "https_end_ca", "https_end_ca_key", leaf_ext)))
    return false;
  ca = pki.pem("https_end_ca");
  cert = pki.pem("https_end_leaf");
  key_file = pki.file("https_end_leaf_key.key");
  return true;
}

struct tls_comm : http_test::comm_fixture {
  explicit tls_comm(const std::string& ca) {
    comm.set_certificate_store(
        kivo::public_key_cryptography::make_trusted_store(kivo::array_const_ref<char>(ca.data(), int32_t(ca.size()))));
  }
};

bool have_nginx() { return http_test::have_tool("nginx") || ::access("/usr/sbin/nginx", X_OK) == 0; }

// nginx drops Content-Length for server-side includes; without chunked
// coding the body then ends with the connection.
const char* const close_delimited = R"(
    location /close/ { ssi on; ssi_types *; chunked_transfer_encoding off; gzip off; }
)";

// A 200,000-byte body delimited by the end of the connection, from a server
// that closes as soon as it has written it: all of it arrives, three times
// in a row, from openssl's file server (HTTP/1.0) and from nginx.
TEST(HttpsStreamEnd, BodiesEndingWithTheConnectionArriveWhole) {
  if (!http_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  std::string ca, cert, key_file;
  ASSERT_TRUE(make_leaf(ca, cert, key_file));
  const std::string body = noisy_text(200000);

  const std::string dir = http_test::temp_dir();
  http_test::write_file(dir + "/cert.pem", cert);
  http_test::write_file(dir + "/body.txt", body);
  const uint16_t s_server_port = http_test::free_port();
  http_test::child s_server("cd " + dir + " && exec openssl s_server -quiet -WWW -tls1_2 -accept 127.0.0.1:" +
                            std::to_string(s_server_port) + " -cert cert.pem -key " + key_file + " </dev/null >/dev/null 2>&1");
  ASSERT_TRUE(http_test::wait_for_port(s_server_port, 10000)) << "s_server did not start";

  http_test::nginx server(close_delimited, cert, http_test::read_file(key_file));
  if (!have_nginx()) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(server.running());
  std::system(("mkdir -p " + server.dir() + "/www/close").c_str());
  http_test::write_file(server.dir() + "/www/close/body.txt", body);

  tls_comm t(ca);
  const std::string urls[] = {"https://localhost:" + std::to_string(s_server_port) + "/body.txt",
                              "https://localhost:" + std::to_string(server.tls_port()) + "/close/body.txt"};
  for (const std::string& url : urls) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(url + " run " + std::to_string(run));
      http::client c(t.comm, "Test");
      ASSERT_TRUE(http_test::run(c, "GET", url, {}, {}, {}, 30000));
      ASSERT_EQ(c.current_state(), http::client::state::done) << http_test::error_text(c);
      EXPECT_EQ(c.status_code(), "200");
      const std::string got = http_test::body_text(c);
      EXPECT_EQ(got.size(), body.size());
      EXPECT_TRUE(got == body);
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

// A relay that holds no key puts one plaintext record with a whole HTTP
// response in front of nginx's handshake: the exchange fails and the forged
// body is never taken. The same relay passing only nginx's bytes through
// gives the genuine answer.
TEST(HttpsStreamEnd, AKeylessRelayCannotAnswerForTheServer) {
  if (!http_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  if (!http_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  std::string ca, cert, key_file;
  ASSERT_TRUE(make_leaf(ca, cert, key_file));
  http_test::nginx server("    location = /host { return 200 \"genuine\"; }\n", cert, http_test::read_file(key_file));
  if (!have_nginx()) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(server.running());
  const std::string forged = keyless_relay_test::plaintext_record(
      kivo::protocol::tls::ct_application_data, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
  for (const bool inject : {false, true}) {
    SCOPED_TRACE(inject ? "forged record" : "plain relay");
    keyless_relay_test::keyless_relay relay(server.tls_port(), inject ? forged : std::string());
    ASSERT_NE(relay.port(), 0) << "the relay did not start";
    tls_comm t(ca);
    http::client c(t.comm, "Test");
    ASSERT_TRUE(http_test::run(c, "GET", "https://localhost:" + std::to_string(relay.port()) + "/host"));
    if (inject) {
      EXPECT_EQ(c.current_state(), http::client::state::error);
      EXPECT_EQ(http_test::body_text(c).find("forged"), std::string::npos);
    } else {
      ASSERT_EQ(c.current_state(), http::client::state::done) << http_test::error_text(c);
      EXPECT_EQ(http_test::body_text(c), "genuine");
    }
  }
}

}  // namespace
}  // namespace https_stream_end_test
