// Our ZRTP packets as a second implementation reads them: tshark's ZRTP
// dissector names each message and finds its CRC good; a packet with a
// changed byte has a bad one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "zrtp_support.h"

namespace rtp_zrtp_tshark_test {

using namespace ZrtpTest;
using Rtp::Bridge::Zrtp::MemoryCache;

void put32le(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
void put16be(std::string& s, uint16_t v) {
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}

// A classic pcap of UDP datagrams between two loopback ports.
std::string pcap(const std::vector<kivo::array<uint8_t>>& datagrams) {
  std::string out;
  put32le(out, 0xA1B2C3D4);
  out.append("\x02\x00\x04\x00", 4);
  put32le(out, 0);
  put32le(out, 0);
  put32le(out, 65535);
  put32le(out, 1);  // Ethernet
  for (const auto& d : datagrams) {
    std::string udp;
    put16be(udp, 5004);
    put16be(udp, 5006);
    put16be(udp, uint16_t(8 + d.size()));
    put16be(udp, 0);
    udp.append(reinterpret_cast<const char*>(d.data()), size_t(d.size()));
    std::string ip("\x45\x00", 2);
    put16be(ip, uint16_t(20 + udp.size()));
    ip.append("\x00\x00\x00\x00\x40\x11\x00\x00\x7f\x00\x00\x01\x7f\x00\x00\x01", 16);
    std::string frame(12, '\0');
    frame.append("\x08\x00", 2);
    frame += ip + udp;
    put32le(out, 0);
    put32le(out, 0);
    put32le(out, uint32_t(frame.size()));
    put32le(out, uint32_t(frame.size()));
    out += frame;
  }
  return out;
}

TEST(ZrtpTshark, OurPacketsDecodeWithGoodChecksums) {
  MemoryCache cacheI, cacheR;
  Rtp::ZrtpTotalHashes totalsI, totalsR;
  Party initiator(cacheI, totalsI, 1), responder(cacheR, totalsR, 2);
  ASSERT_EQ(exchange(initiator, responder, Agreement{}).initiator, 0);
  NetworkZrtp& I = *initiator.layer;
  kivo::array<uint8_t> confirm, ack, error;
  NetworkZrtp::ConfirmBody body;
  const uint8_t iv[16] = {1, 2, 3};
  NetworkZrtp::writeConfirm(confirm, NetworkZrtp::MessageType::Confirm2, body, iv, NetworkZrtp::S256, I.macKey().ref(),
                            I.zrtpKey().ref());
  NetworkZrtp::writeAck(ack, NetworkZrtp::MessageType::Conf2Ack);
  NetworkZrtp::writeError(error, 0x61);
  const kivo::array<uint8_t>* messages[] = {&I.exchange.ourHello, &I.exchange.ourCommit, &responder.layer->exchange.ourDhPart,
                                            &I.exchange.ourDhPart, &confirm, &ack, &error};
  std::vector<kivo::array<uint8_t>> packets;
  uint16_t sequence = 100;
  for (const auto* m : messages) {
    packets.emplace_back();
    NetworkZrtp::buildPacket(packets.back(), sequence++, 0x55667788, m->ref());
  }
  packets.push_back(packets[0]);
  packets.back()[30] ^= 0x01;

  char path[] = "/tmp/zrtp_tshark_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path, std::ios::binary) << pcap(packets);
  const std::string command = std::string("tshark -r ") + path +
                              " -o rtp.heuristic_rtp:TRUE -T fields -e zrtp.type -e zrtp.checksum.status 2>/dev/null";
  std::string output;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
    ::pclose(p);
  }
  ::unlink(path);
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), packets.size()) << output;
  const char* types[] = {"Hello   ", "Commit  ", "DHPart1 ", "DHPart2 ", "Confirm2", "Conf2ACK", "Error   "};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(lines[i], std::string(types[i]) + "\t1") << i;
  EXPECT_NE(lines[7], "Hello   \t1");
}

}  // namespace rtp_zrtp_tshark_test
