// fuzz-label: s13
// link: siplib
// ZRTP datagrams: the packet check (cookie, version bits, CRC-32C), then
// every message reader on the message, and the same readers on the raw
// input too (so that the CRC does not hide them from the fuzzer). Lengths
// are whatever the input says: nothing may read past the bytes held.
#include <cstdint>
#include <cstring>

#include "Rtp_NetworkZrtp.h"

namespace {

using Rtp::Private::NetworkZrtp;

void readAll(kivo::bytes_ref m) {
  NetworkZrtp::MessageType type;
  NetworkZrtp::checkMessage(m, type);
  NetworkZrtp::HelloBody hello;
  NetworkZrtp::parseHello(m, hello);
  NetworkZrtp::CommitBody commit;
  NetworkZrtp::parseCommit(m, commit);
  NetworkZrtp::DhPartBody dh;
  for (int32_t ka = 0; ka <= 8; ++ka) NetworkZrtp::parseDhPart(m, ka, dh);
  static const uint8_t key[48] = {1, 2, 3};
  NetworkZrtp::ConfirmBody confirm;
  NetworkZrtp::SasRelayBody relay;
  for (int32_t hash : {int32_t(NetworkZrtp::S256), int32_t(NetworkZrtp::S384)})
    for (int32_t keyLength : {16, 32}) {
      NetworkZrtp::parseConfirm(m, hash, kivo::bytes_ref(key, 48), kivo::bytes_ref(key, keyLength), confirm);
      NetworkZrtp::parseSasRelay(m, hash, kivo::bytes_ref(key, 48), kivo::bytes_ref(key, keyLength), relay);
    }
  uint32_t code = 0;
  NetworkZrtp::parseError(m, code);
  uint8_t ping[8];
  NetworkZrtp::parsePing(m, ping);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // An exact-size copy, so that a read past the end is caught.
  uint8_t* copy = new uint8_t[size ? size : 1];
  if (size) std::memcpy(copy, data, size);
  const kivo::bytes_ref datagram(copy, int32_t(size));
  uint16_t sequence = 0;
  uint32_t ssrc = 0;
  kivo::bytes_ref message;
  if (NetworkZrtp::checkPacket(datagram, sequence, ssrc, message) == NetworkZrtp::PacketCheck::Accepted)
    readAll(message);
  readAll(datagram);
  delete[] copy;
  return 0;
}
