#include "kivo_protocol_tls_connection_state.h"

#include "kivo_crypto_memory.h"
#include "kivo_protocol_tls_prf.h"
#include "kivo_protocol_tls_record_bytes.h"

namespace kivo::protocol::tls::record {

using hidden::header_bytes;

namespace {
constexpr alert decode_error = alert::fatal(alert_description::decode_error);
constexpr alert bad_record_mac = alert::fatal(alert_description::bad_record_mac);
constexpr alert internal_error = alert::fatal(alert_description::internal_error);
constexpr uint64_t counter_mask = (uint64_t(1) << 48) - 1;
constexpr uint8_t key_expansion_label[] = {'k', 'e', 'y', ' ', 'e', 'x', 'p', 'a', 'n', 's', 'i', 'o', 'n'};

// MAC(sequence number + header + plaintext) into the computer's result.
void compute_mac(mac::computer_holder& mac, uint64_t sequence_number, array_const_ref<uint8_t> record) noexcept {
  uint8_t sequence[8];
  hidden::put_u64_be(sequence, sequence_number);
  mac->put(array_const_ref<uint8_t>(sequence, 8));
  mac->put(record);
  mac->finish();
}
}  // namespace

connection_state::connection_state(int32_t entity, int32_t protocol_, protocol_version version, uint16_t epoch_,
                                   const security_parameters& parameters)
    : protocol(protocol_),
      write_sequence_number(protocol_ == 1 ? uint64_t(epoch_) << 48 : 0),
      read_sequence_number(write_sequence_number),
      epoch(epoch_) {
  uint8_t seed[64];
  parameters.server_client_randoms(seed);
  struct wipe {
    uint8_t* p;
    ~wipe() { secure_wipe(p, 64); }
  } guard{seed};
  // Key block order (RFC 5246 6.3): client MAC, server MAC, client key,
  // server key, client IV, server IV.
  prf::prf_holder key_block(parameters.prf, array_const_ref<uint8_t>(parameters.master_secret, 48),
                            array_const_ref<uint8_t>(key_expansion_label, 13), array_const_ref<uint8_t>(seed, 64));
  if (entity == 0) {
    write_mac.select(parameters.mac, key_block);
    read_mac.select(parameters.mac, key_block);
    encryptor.select(version, parameters.bulk_cipher, parameters.prf, key_block);
    decryptor.select(version, parameters.bulk_cipher, key_block);
    encryptor.load_iv(key_block);
    decryptor.load_iv(key_block);
  } else {
    read_mac.select(parameters.mac, key_block);
    write_mac.select(parameters.mac, key_block);
    decryptor.select(version, parameters.bulk_cipher, key_block);
    encryptor.select(version, parameters.bulk_cipher, parameters.prf, key_block);
    decryptor.load_iv(key_block);
    encryptor.load_iv(key_block);
  }
}

alert connection_state::protect(array<uint8_t>& record) noexcept {
  if (write_exhausted || record.size() < header_bytes) {
    record.clear();
    return internal_error;
  }
  if (write_mac.length() != 0) {
    compute_mac(write_mac, write_sequence_number, record.ref());
    record.append(write_mac->result());
  }
  encryptor->encrypt(record, write_sequence_number);
  hidden::set_length_field(record, record.size() - header_bytes);
  if (protocol == 1) {
    record.replace(3, 0, 0, 8);
    hidden::put_u64_be(record.mut().data() + 3, write_sequence_number);
  }
  const bool last = protocol == 1 ? (write_sequence_number & counter_mask) == counter_mask
                                  : write_sequence_number == ~uint64_t(0);
  if (last) {
    write_exhausted = true;
  } else {
    ++write_sequence_number;
  }
  return alert::none();
}

alert connection_state::unprotect(array<uint8_t>& record) noexcept {
  const alert result = [&]() noexcept -> alert {
    if (read_exhausted) return internal_error;
    if (protocol == 1) {
      if (record.size() <= 12 || record.size() != hidden::length_field_at(record, 11) + 13) return decode_error;
      const uint64_t sequence = hidden::get_u64_be(record.data() + 3);
      if (uint16_t(sequence >> 48) != epoch) return internal_error;
      read_sequence_number = sequence;
      record.replace(3, 8, 0, 0);
    }
    if (record.size() <= 4 || record.size() != hidden::length_field(record) + header_bytes) return decode_error;
    const alert decrypted = decryptor->decrypt(record, read_sequence_number);
    const int32_t mac_length = read_mac.length();
    if (record.size() < mac_length + header_bytes) return decrypted.is_none() ? decode_error : decrypted;
    const int32_t plaintext_length = record.size() - mac_length - header_bytes;
    hidden::set_length_field(record, plaintext_length);
    alert outcome = decrypted;
    if (mac_length != 0) {
      // Computed even when the decryptor already failed (bad padding), so
      // that both cases take the same work.
      compute_mac(read_mac, read_sequence_number, record.ref().first(header_bytes + plaintext_length));
      const bool equal = constant_time_equal(read_mac->result(), record.ref().last(mac_length));
      if (outcome.is_none() && !equal) outcome = bad_record_mac;
      record.resize(record.size() - mac_length);
    }
    if (!outcome.is_none()) return outcome;
    if (protocol != 1) {
      if (read_sequence_number == ~uint64_t(0)) {
        read_exhausted = true;
      } else {
        ++read_sequence_number;
      }
    }
    return alert::none();
  }();
  if (!result.is_none()) record.clear();
  return result;
}

}  // namespace kivo::protocol::tls::record
