// fuzz-label: s30
// link: trellum
// The TLS exceptions files through the reader: the first byte picks the
// form (bit 0: the current AES-GCM file, else the older block form; bit 1:
// the input is the plain text, sealed first under the reader's key, so
// that the text parser is reached), the rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "CertificateVerifiers.h"
#include "kivo_crypto_aes.h"
#include "kivo_gcm.h"

namespace {

std::string folder() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/tls-exceptions-fuzz-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

void write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  const bool current = data[0] & 1;
  const bool seal = data[0] & 2;
  struct reader : Security::Certificates::VerifierBase {
    using VerifierBase::VerifierBase;
    bool platformVerify(const kivo::network::address&, const kivo::string&, Security::Certificates::Chain,
                        const kivo::string&) override {
      return false;
    }
  } v(1);
  v.setDataFolder(kivo::string_ref(folder().data(), int32_t(folder().size())));
  const std::string legacy = folder() + "/ssl.exceptions", now = legacy + "2";
  ::unlink(legacy.c_str());
  ::unlink(now.c_str());
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (seal) {
    const kivo::array<uint8_t> key = v.getExceptionsKey();
    if (current) {
      const size_t n = bytes.size();
      bytes.resize(n + 28, '\0');
      kivo::block_cipher_mode_of_operation::aead::gcm_optimized1<kivo::aes_optimized2> gcm(key);
      uint8_t* b = reinterpret_cast<uint8_t*>(bytes.data());
      gcm.seal(kivo::bytes_ref(b + n + 16, 12), kivo::array_ref<uint8_t>(b, int32_t(n)),
               kivo::array_ref<uint8_t>(b + n, 16), nullptr, 0);
    } else {
      bytes.append(16 - bytes.size() % 16, ' ');
      kivo::aes_optimized2 aes;
      aes.set_encryption_key(key);
      for (size_t at = 0; at < bytes.size(); at += 16) aes.encrypt_block(reinterpret_cast<uint8_t*>(bytes.data() + at));
    }
  }
  write(current ? now : legacy, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!v.loadExceptions()) return 0;
  // What was read writes back and reads again to the same map.
  const kivo::string text = v.exceptionsText();
  reader again(1);
  again.mergeExceptionsText(text);
  if (again.exceptionsText() != text) __builtin_trap();
  return 0;
}
