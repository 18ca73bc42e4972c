#pragma once
// Helpers of the Diffie-Hellman and elliptic-curve tests: running a
// reference tool (python3, openssl) on files in a temporary folder, and
// moving numbers between limb views, bytes and GMP.
#include <gmp.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "pki_test_util.h"

namespace ec_dh_test {

using crypto_test::bytes;

// A fresh folder under TMPDIR, removed with the object.
using temp_folder = pki_test::scratch_dir;

// Runs a shell command; its standard output and exit code.
struct tool_result {
  int code = -1;
  std::string output;
};
inline tool_result run(const std::string& command) {
  tool_result r;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline bool have_python_cryptography() {
  static const int ok = run("python3 -c 'import cryptography'").code == 0 ? 1 : 0;
  return ok == 1;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Numbers as big-endian bytes, limbs (most significant first) and GMP.
class mpz {
 public:
  mpz() { mpz_init(v); }
  explicit mpz(const std::vector<uint32_t>& limbs) {
    mpz_init(v);
    if (!limbs.empty()) mpz_import(v, limbs.size(), 1, 4, 0, 0, limbs.data());
  }
  explicit mpz(const bytes& b) {
    mpz_init(v);
    if (!b.empty()) mpz_import(v, b.size(), 1, 1, 0, 0, b.data());
  }
  mpz(const mpz& o) {
    mpz_init_set(v, o.v);
  }
  ~mpz() { mpz_clear(v); }
  mpz& operator=(const mpz& o) {
    mpz_set(v, o.v);
    return *this;
  }
  // Right-aligned into `count` limbs.
  std::vector<uint32_t> limbs(size_t count) const {
    std::vector<uint32_t> out(count, 0);
    size_t n = (mpz_sizeinbase(v, 2) + 31) / 32;
    if (mpz_sgn(v) == 0) n = 0;
    std::vector<uint32_t> tmp(n ? n : 1, 0);
    size_t written = 0;
    mpz_export(tmp.data(), &written, 1, 4, 0, 0, v);
    for (size_t i = 0; i < written && i < count; ++i) out[count - 1 - i] = tmp[written - 1 - i];
    return out;
  }
  bytes to_bytes(size_t count) const {
    bytes out(count, 0);
    size_t n = mpz_sgn(v) ? (mpz_sizeinbase(v, 2) + 7) / 8 : 0;
    std::vector<uint8_t> tmp(n ? n : 1, 0);
    size_t written = 0;
    mpz_export(tmp.data(), &written, 1, 1, 0, 0, v);
    for (size_t i = 0; i < written && i < count; ++i) out[count - 1 - i] = tmp[written - 1 - i];
    return out;
  }
  std::string hex() const {
    char* s = mpz_get_str(nullptr, 16, v);
    std::string r(s);
    free(s);
    return r;
  }
  mpz_t v;
};

}  // namespace ec_dh_test
