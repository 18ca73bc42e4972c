// A whole exchange between two engines as tshark's ZRTP dissector reads
// it: every packet's checksum is good, and each message carries the type
// and the length its layout gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "Rtp_NetworkZrtpCache.h"
#include "rtp_network_support.h"
#include "rtp_zrtp_engine_support.h"

namespace rtp_zrtp_engine_tshark_test {

using namespace ZrtpEngineTest;

struct Mode {
  const char* setting;
  int32_t publicValueBytes;
};

TEST(ZrtpEngineTshark, EveryPacketOfAnExchangeHasAGoodChecksumTypeAndLength) {
  if (s13::runCommand("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed";
  for (const Mode& m : {Mode{"ECDH_P256", 64}, Mode{"DH_P3072", 384}}) {
    SCOPED_TRACE(m.setting);
    Clock clock;
    Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
    Endpoint a(cacheA, settingsWith({m.setting}), 61), b(cacheB, settingsWith({m.setting}), 62);
    Pair pair(clock, a, b);
    ASSERT_TRUE(pair.run());
    std::vector<std::vector<uint8_t>> datagrams;
    for (const auto& [from, p] : pair.wire) datagrams.push_back(p);
    const std::string path = s13::writeUdpCapture(datagrams, 5004);
    ASSERT_FALSE(path.empty());
    const std::string output = s13::runCommand("tshark -r " + path +
                                               " -o rtp.heuristic_rtp:TRUE -T fields -e zrtp.type -e zrtp.length"
                                               " -e zrtp.checksum.status 2>/dev/null");
    std::remove(path.c_str());
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), datagrams.size()) << output;
    const int32_t helloWords = int32_t(messageOf(datagrams[0]).size() / 4);
    const std::map<std::string, int32_t> words = {{"Hello   ", helloWords},
                                                  {"HelloACK", 3},
                                                  {"Commit  ", 29},
                                                  {"DHPart1 ", (84 + m.publicValueBytes) / 4},
                                                  {"DHPart2 ", (84 + m.publicValueBytes) / 4},
                                                  {"Confirm1", 19},
                                                  {"Confirm2", 19},
                                                  {"Conf2ACK", 3}};
    for (size_t i = 0; i < lines.size(); ++i) {
      const Bytes message = messageOf(datagrams[i]);
      const std::string type(message.begin() + 4, message.begin() + 12);
      ASSERT_TRUE(words.count(type)) << type;
      EXPECT_EQ(lines[i], type + "\t" + std::to_string(words.at(type)) + "\t1") << i;
    }
  }
}

}  // namespace rtp_zrtp_engine_tshark_test
