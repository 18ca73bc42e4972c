#pragma once
// ZRTP packets of fuzz input made readable to the engine: the header's
// version bits and magic cookie set, and the CRC over the message written,
// so that input reaches the message readers instead of the CRC check.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Rtp_NetworkZrtp.h"

namespace {

// Bytes 2-3 are the sequence number, 8-11 the SSRC, 12 to the last four the
// message; a packet of fewer than 16 bytes is left alone.
inline void fix_up_zrtp_packet(std::vector<uint8_t>& packet) {
  if (packet.size() < 16) return;
  packet[0] = uint8_t(0x10 | (packet[0] & 0x0F));
  std::memcpy(packet.data() + 4, "ZRTP", 4);
  kivo::array<uint8_t> framed;
  Rtp::Private::NetworkZrtp::buildPacket(
      framed, uint16_t(packet[2] << 8 | packet[3]),
      uint32_t(packet[8]) << 24 | uint32_t(packet[9]) << 16 | uint32_t(packet[10]) << 8 | packet[11],
      kivo::bytes_ref(packet.data() + 12, int32_t(packet.size() - 16)));
  packet.assign(framed.begin(), framed.end());
}

}  // namespace
