// fuzz-label: s03
// The PEM reader over arbitrary text: every block it yields is non-empty,
// and written as a CERTIFICATE block it reads back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "kivo_public_key_cryptography_pem.h"

namespace pem = kivo::public_key_cryptography::pem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  pem::binary_data blocks;
  pem::reader::read(blocks, kivo::array_const_ref<char>(reinterpret_cast<const char*>(data), int32_t(size)));
  for (const pem::block& b : blocks) {
    if (b.data.empty()) abort();
    kivo::string text;
    pem::write_certificate(text, b.data.ref(), "\r\n");
    pem::binary_data again;
    pem::reader::read(again, text.ref());
    if (again.size() != 1 || !(again[0].data == b.data) || !pem::has_label(again[0], "CERTIFICATE")) abort();
  }
  return 0;
}
