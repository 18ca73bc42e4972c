#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_public_key_cryptography_pem.h"
#include "pki_test_util.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace pem_test {

namespace pem = kivo::public_key_cryptography::pem;
using pki_test::bytes;
using pki_test::text_view;
using pki_test::view;

namespace {

struct read_block {
  std::string label;
  bytes data;
  bool operator==(const read_block&) const = default;
};

std::vector<read_block> read_all(const std::string& text) {
  pem::binary_data blocks;
  pem::reader::read(blocks, text_view(text));
  std::vector<read_block> out;
  for (const pem::block& b : blocks)
    out.push_back({std::string(b.label.data(), size_t(b.label.size())), bytes(b.data.begin(), b.data.end())});
  return out;
}

std::string str(const kivo::string& s) { return std::string(s.data(), size_t(s.size())); }

}  // namespace

TEST(PemReader, Blocks) {
  const bytes abc{'a', 'b', 'c'};
  const bytes proc{0x3e, 0xba, 0x1c};  // "Proc"
  struct row {
    const char* name;
    std::string text;
    std::vector<read_block> expected;
  } rows[] = {
      {"empty", "", {}},
      {"no BEGIN", "YWJj\n-----END X-----\n", {}},
      {"plain", "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n", {{"CERTIFICATE", abc}}},
      {"mixed case lines", "-----begin certificate-----\nYWJj\n-----End Certificate-----", {{"certificate", abc}}},
      {"blanks around the label", "-----BEGIN  CERTIFICATE -----\nYWJj\n-----END CERTIFICATE-----", {{"CERTIFICATE", abc}}},
      {"line feed inside a label", "-----BEGIN A\nB-----\nYWJj\n-----END A\nB-----", {{"A\nB", abc}}},
      {"labels differ, next block read",
       "-----BEGIN CERTIFICATE-----\nYWJj\n-----END KEY-----\n-----BEGIN KEY-----\nYWJj\n-----END KEY-----",
       {{"KEY", abc}}},
      {"no Base64 body", "-----BEGIN X-----\n-----END X-----\n-----BEGIN X-----\n!!!\n-----END X-----", {}},
      {"header line", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nYWJj\n-----END RSA PRIVATE KEY-----",
       {{"RSA PRIVATE KEY", proc}}},
      {"text around blocks",
       "comment\n-----BEGIN A-----\r\n  YW\r\n Jj \r\n-----END A-----\nbetween\n-----BEGIN B-----\nYQ==\n-----END B-----\nafter",
       {{"A", abc}, {"B", {'a'}}}},
      {"END missing stops", "-----BEGIN A-----\nYWJj\n-----END A-----\n-----BEGIN B-----\nYWJj\n", {{"A", abc}}},
      {"END label unterminated", "-----BEGIN A-----\nYWJj\n-----END A", {}},
      {"padding ends decoding", "-----BEGIN A-----\nYQ==YWJj\n-----END A-----", {{"A", {'a'}}}},
      {"lone final character", "-----BEGIN A-----\nYWJjY\n-----END A-----", {{"A", abc}}},
  };
  for (const row& r : rows) EXPECT_EQ(read_all(r.text), r.expected) << r.name;
  // Blocks already in the output stay.
  pem::binary_data blocks;
  pem::reader::read(blocks, text_view("-----BEGIN A-----\nYWJj\n-----END A-----"));
  pem::reader::read(blocks, text_view("-----BEGIN B-----\nYWJj\n-----END B-----"));
  ASSERT_EQ(blocks.size(), 2);
  EXPECT_TRUE(pem::has_label(blocks[0], "a"));
  EXPECT_EQ(pem::labels::all().count(), 12);
  EXPECT_STREQ(pem::labels::all()[9], "RSA PRIVATE KEY");
}

TEST(PemWriter, CertificateBlocks) {
  const char* sep = "\n";
  struct row {
    size_t bytes;
    std::vector<size_t> lines;
  } rows[] = {{1, {4}}, {105, {70, 70}}, {106, {70, 70, 4}}, {51, {68}}, {53, {70, 2}}};
  for (const row& r : rows) {
    bytes der(r.bytes);
    for (size_t i = 0; i < der.size(); ++i) der[i] = uint8_t(i * 7 + 1);
    kivo::string out("x");
    pem::write_certificate(out, view(der), text_view(sep));
    std::string text = str(out);
    ASSERT_EQ(text.substr(0, 29), "x-----BEGIN CERTIFICATE-----\n");
    const std::string end = "-----END CERTIFICATE-----";
    ASSERT_EQ(text.substr(text.size() - end.size()), end) << r.bytes;
    const std::string body = text.substr(29, text.size() - 29 - end.size() - 1);
    std::vector<size_t> lines;
    size_t start = 0;
    for (size_t at; (at = body.find('\n', start)) != std::string::npos; start = at + 1) lines.push_back(at - start);
    lines.push_back(body.size() - start);
    EXPECT_EQ(lines, r.lines) << r.bytes;
    if (r.bytes == 1) {
      EXPECT_EQ(body.substr(2), "==");
    }
    // Read back: one CERTIFICATE block with the same bytes.
    const auto blocks = read_all(text.substr(1));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].data, der);
    EXPECT_EQ(blocks[0].label, "CERTIFICATE");
  }
  kivo::string nothing;
  pem::write_certificate(nothing, pki_test::view(bytes()), text_view("\r\n"));
  EXPECT_TRUE(nothing.empty());

  // A chain: empty elements give nothing, blocks are joined by one separator.
  kivo::array<kivo::array<uint8_t>> chain;
  chain.emplace_back();
  chain.emplace_back(kivo::array<uint8_t>({1, 2, 3}));
  kivo::string one("prefix");
  pem::write_certificates(one, chain.ref(), text_view("\r\n"));
  EXPECT_EQ(str(one), "prefix-----BEGIN CERTIFICATE-----\r\nAQID\r\n-----END CERTIFICATE-----");
  chain.emplace_back(kivo::array<uint8_t>({4}));
  kivo::string two;
  pem::write_certificates(two, chain.ref(), kivo::string("|"));
  EXPECT_EQ(str(two), "-----BEGIN CERTIFICATE-----|AQID|-----END CERTIFICATE-----|"
                      "-----BEGIN CERTIFICATE-----|BA==|-----END CERTIFICATE-----");
}

TEST(PemReader, ReadsWhatOpensslWrites) {
  if (!pki_test::have_openssl()) GTEST_SKIP() << "openssl command not found";
  pki_test::scratch_dir dir;
  ASSERT_TRUE(dir.run("openssl req -x509 -newkey rsa:1024 -nodes -keyout key.pem -subj /CN=pem -days 2 -out cert.pem "
                      "&& openssl x509 -in cert.pem -outform DER -out cert.der "
                      "&& openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der "
                      "&& cat key.pem cert.pem > both.pem"))
      << dir.log();
  const auto blocks = read_all(dir.read_text("both.pem"));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].label, "PRIVATE KEY");
  EXPECT_EQ(blocks[0].data, dir.read("key.der"));
  EXPECT_EQ(blocks[1].label, "CERTIFICATE");
  EXPECT_EQ(blocks[1].data, dir.read("cert.der"));
  // Our armour is read by openssl.
  kivo::string out;
  const bytes der = dir.read("cert.der");
  pem::write_certificate(out, view(der), text_view("\n"));
  out.append("\n");
  dir.write_text("ours.pem", str(out));
  EXPECT_TRUE(dir.run("openssl x509 -in ours.pem -outform DER -out back.der")) << dir.log();
  EXPECT_EQ(dir.read("back.der"), der);
}

}  // namespace pem_test
