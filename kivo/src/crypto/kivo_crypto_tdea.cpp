#include "kivo_crypto_tdea.h"

#include <cstring>

#include "kivo_exception.h"
#include "kivo_memory.h"

namespace kivo {

tdea::~tdea() { kivo::secure_wipe(stages_, sizeof(stages_)); }

void tdea::set_stages(array_const_ref<uint8_t> key, int first, int third) {
  if (key.count() < 24) raise_general("Triple-DES key must be 24 bytes", KIVO_HERE);
  des::key_schedule(stages_[0], key.sub(8 * first, 8));
  des::key_schedule(stages_[1], key.sub(8, 8));
  des::key_schedule(stages_[2], key.sub(8 * third, 8));
}

void tdea::set_encryption_key(array_const_ref<uint8_t> key) { set_stages(key, 0, 2); }

void tdea::set_decryption_key(array_const_ref<uint8_t> key) { set_stages(key, 2, 0); }

void tdea::encrypt_block(array_ref<uint8_t> block) const noexcept {
  des::encrypt_block(stages_[0], block);
  des::decrypt_block(stages_[1], block);
  des::encrypt_block(stages_[2], block);
}

void tdea::decrypt(array_ref<uint8_t> output, array_const_ref<uint8_t> input) const noexcept {
  if (output.data() != input.data())
    std::memmove(output.data(), input.data(), size_t(output.count() < 8 ? output.count() : 8));
  des::decrypt_block(stages_[0], output);
  des::encrypt_block(stages_[1], output);
  des::decrypt_block(stages_[2], output);
}

}  // namespace kivo
