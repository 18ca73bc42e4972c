#include "kivo_pbe.h"

#include <cstring>

#include "kivo_argon2.h"
#include "kivo_exception.h"
#include "kivo_format.h"
#include "kivo_gcm.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"

namespace kivo::pbe {

namespace {

void line(string& header, const char* name, int32_t value) { header.append(format("%{}: %{d}\n", string_ref(name), value)); }
void line(string& header, const char* name, string_ref value) { header.append(format("%{}: %{}\n", string_ref(name), value)); }

bool valid(const parameters& p, int32_t secret_bytes) {
  if (p.tag() == parameters::password) {
    const auto& q = p.as_password();
    return q.parallelism >= 1 && q.memory_kib >= 8 * q.parallelism && q.iterations >= 1 &&
           q.password_salt_bytes >= 8 && q.data_salt_bytes >= 12;
  }
  if (p.tag() == parameters::key) return p.as_key().data_salt_bytes >= 12 && secret_bytes == 16;
  return false;
}

}  // namespace

bool encrypt(array<uint8_t>& output, array_const_ref<uint8_t> plaintext, array_const_ref<uint8_t> secret,
             parameters& params) {
  const parameters p = params;
  params.clear();
  if (!valid(p, secret.count())) return false;
  const bool with_password = p.tag() == parameters::password;
  const int32_t password_salt = with_password ? p.as_password().password_salt_bytes : 0;
  const int32_t data_salt = with_password ? p.as_password().data_salt_bytes : p.as_key().data_salt_bytes;

  string header;
  line(header, "Version", 1);
  if (with_password) {
    const auto& q = p.as_password();
    line(header, "Pbkdf", key_derivation_function::argon2::type_name(q.argon2_type));
    line(header, "DegreeOfParallelism", q.parallelism);
    line(header, "MemorySizeInKBytes", q.memory_kib);
    line(header, "IterationCount", q.iterations);
    line(header, "PasswordSaltSizeInBytes", q.password_salt_bytes);
  }
  line(header, "Cipher", string_ref("AES_128_GCM"));
  line(header, "DataSaltSizeInBytes", data_salt);
  line(header, "AuthTagSizeInBytes", 16);
  header.append("\n");

  const int32_t start = output.size();
  const int64_t length = plaintext.count();
  const int32_t r = static_cast<int32_t>((length + 1) % 256);
  const int32_t prefix = 256 - r;  // 1 to 256
  const int64_t payload = 256 * ((length + 1) / 256 + 1);
  uint8_t key[16] = {};
  try {
    output.append(array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
    const int32_t salts_at = output.size();
    // Sizes near the array limit must not wrap around in 32 bits.
    const int64_t total = int64_t(salts_at) + password_salt + data_salt + payload + 16;
    if (total > 0x7FFFFFFF) raise_capacity_error(KIVO_HERE);
    output.resize(static_cast<int32_t>(total));
    uint8_t* salts = output.data() + salts_at;
    uint8_t* body = salts + password_salt + data_salt;
    // Salts and the random prefix in one request.
    random::fortuna::generate(array_ref<uint8_t>(salts, password_salt + data_salt + prefix));
    if (length) std::memcpy(body + prefix, plaintext.data(), static_cast<size_t>(length));
    body[payload - 1] = static_cast<uint8_t>(prefix % 256);

    if (with_password) {
      const auto& q = p.as_password();
      key_derivation_function::argon2 kdf;
      kdf.type = q.argon2_type;
      kdf.lanes = q.parallelism;
      kdf.memory_size = q.memory_kib;
      kdf.passes = q.iterations;
      kdf.version = 0x13;
      const array_ref<uint8_t> derived =
          kdf.derive(array_ref<uint8_t>(key, 16), secret, array_const_ref<uint8_t>(salts, password_salt), {}, {});
      secure_wipe(kdf.address_block, sizeof(kdf.address_block));
      if (derived.empty()) {
        // Parameters the derivation cannot compute (an unknown type).
        secure_wipe(output.data() + start, static_cast<size_t>(output.size() - start));
        output.resize(start);
        secure_wipe(key, sizeof(key));
        return false;
      }
    } else {
      std::memcpy(key, secret.data(), 16);
    }
    block_cipher_mode_of_operation::aead::gcm_optimized1<aes_optimized2> gcm(array_const_ref<uint8_t>(key, 16));
    gcm.seal(array_const_ref<uint8_t>(salts + password_salt, data_salt),
             array_ref<uint8_t>(body, static_cast<int32_t>(payload)),
             array_ref<uint8_t>(body + payload, 16), nullptr, 0);
  } catch (...) {
    if (output.size() > start) secure_wipe(output.data() + start, static_cast<size_t>(output.size() - start));
    output.resize(start);
    secure_wipe(key, sizeof(key));
    throw;
  }
  secure_wipe(key, sizeof(key));
  return true;
}

}  // namespace kivo::pbe
