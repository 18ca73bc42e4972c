// fuzz-label: s05
// Received TLS and DTLS bytes through both receive paths of the record
// layer, with the null state of epoch 0 and with keyed states of every
// cipher: every input is either handed up, dropped or failed with an
// alert, and an emptied record is all an alert leaves.
#include <cstddef>
#include <cstdint>

#include "kivo_protocol_tls_connection_state.h"
#include "kivo_protocol_tls_record.h"

namespace tls = kivo::protocol::tls;

namespace {

tls::security_parameters keyed(uint8_t selector) {
  static const int32_t ciphers[] = {tls::bulk_null,        tls::bulk_rc4_128,     tls::bulk_tdes_ede_cbc,
                                    tls::bulk_aes_128_cbc, tls::bulk_aes_256_cbc, tls::bulk_aes_128_gcm,
                                    tls::bulk_aes_256_gcm};
  static const int32_t macs[] = {tls::mac_none, tls::mac_hmac_md5, tls::mac_hmac_sha1, tls::mac_hmac_sha256,
                                 tls::mac_hmac_sha384};
  tls::security_parameters p;
  p.bulk_cipher = ciphers[selector % 7];
  p.mac = p.bulk_cipher == tls::bulk_aes_128_gcm || p.bulk_cipher == tls::bulk_aes_256_gcm ? tls::mac_none
                                                                                          : macs[(selector / 7) % 5];
  p.prf = 1 + (selector / 35) % 3;
  for (int i = 0; i < 48; ++i) p.master_secret[i] = uint8_t(i);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t protocol = data[0] & 1;
  const bool split = (data[0] & 2) != 0;
  const tls::protocol_version version{3, uint8_t(1 + (data[0] >> 2) % 3)};
  const uint8_t selector = data[1];
  const kivo::array_const_ref<uint8_t> input(data + 2, int32_t(size - 2));

  // The record layer, epoch 0: TLS as a stream (in two chunks or one), DTLS
  // as datagrams.
  tls::record::plaintext_queue received;
  tls::record::byte_queue output;
  tls::record2 layer(1, protocol, {});
  layer.received = &received;
  layer.output = &output;
  layer.start(tls::tls_1_0, tls::tls_1_2);
  const int32_t half = split ? input.count() / 2 : input.count();
  for (kivo::array_const_ref<uint8_t> piece : {input.first(half), input.skip(half)}) {
    if (piece.empty()) continue;
    layer.input.push(kivo::array<uint8_t>(piece));
    layer.input.signal();
  }
  layer.input.set_ended(true);
  layer.input.signal();
  while (!received.empty()) {
    tls::record::plaintext item = received.take();
    if (item.fragment.size() > 16384 + 2048) __builtin_trap();
  }

  // A keyed state on the same bytes, as one record.
  tls::record::connection_state state(1, protocol, version, 0, keyed(selector));
  kivo::array<uint8_t> record(input);
  const tls::alert a = state.unprotect(record);
  if (!a.is_none() && !record.empty()) __builtin_trap();
  if (a.is_none() && record.size() < 5) __builtin_trap();
  return 0;
}
