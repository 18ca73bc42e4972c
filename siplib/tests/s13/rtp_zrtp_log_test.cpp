// The ZRTP layer's log: the total hash and the KDF context in hexadecimal,
// every key by name and length only, never its bytes.
#include <gtest/gtest.h>

#include <mutex>

#include "kivo_incident.h"
#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"
#include "platform/message_window.h"
#include "zrtp_support.h"

namespace rtp_zrtp_log_test {

using namespace ZrtpTest;
using Rtp::Bridge::Zrtp::MemoryCache;

class Log : public kivo::incident::consumer {
 public:
  Log()
      : kivo::incident::consumer(kivo::string("rtp-zrtp"),
                                 kivo::make_shared<const kivo::incident::filter>([](const kivo::incident::filter_input& in) {
                                   return in.origin.starts_with("Rtp_NetworkZrtp") || in.origin.starts_with("rtp_zrtp_log")
                                              ? 2u
                                              : 0u;
                                 })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    std::string text(e->message.data(), size_t(e->message.size()));
    for (const auto& f : e->fields) {
      text += "|" + std::string(f.name.data(), size_t(f.name.size())) + "=" +
              std::string(f.value.data(), size_t(f.value.size()));
    }
    texts.push_back(text);
  }
  // Entries arrive in order: once the marker is here, so is the rest.
  bool settle() {
    kivo::incident::report::debug(KIVO_HERE).append_message("settled");
    return platform::pump_run_until(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return !texts.empty() && texts.back() == "settled";
        },
        20000);
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string s;
    for (const auto& t : texts) s += t + "\n";
    return s;
  }
  std::mutex mutex;
  std::vector<std::string> texts;
};

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(c));
  return s;
}

TEST(ZrtpLog, HashesShownKeysNamedOnly) {
  kivo::message_loop loop;
  Log log;
  MemoryCache cacheI, cacheR;
  Rtp::ZrtpTotalHashes totalsI, totalsR;
  Party initiator(cacheI, totalsI, 1), responder(cacheR, totalsR, 2);
  ASSERT_EQ(exchange(initiator, responder, Agreement{}).initiator, 0);
  struct Sink : NetworkZrtp::IKeySink {
    void installZrtpKeys(const Result&, std::unique_ptr<Rtp::Private::NetworkSrtp::Keys>) override {}
  } sink;
  NetworkZrtp& I = *initiator.layer;
  const std::vector<std::string> secrets = {hex(I.s0()),      hex(I.sessionKey()),       hex(I.macKey()),
                                            hex(I.zrtpKey()), hex(I.srtpKeys()->localKey), hex(I.srtpKeys()->localSalt),
                                            hex(kivo::bytes_ref(I.cacheEntry().rs1, 32))};
  ASSERT_TRUE(I.finishKeyExchange(true, sink));
  ASSERT_TRUE(log.settle());
  const std::string all = log.all();
  EXPECT_NE(all.find("Total Hash=" + upper(hex(I.totalHash()))), std::string::npos) << all;
  EXPECT_NE(all.find("S0=32 bytes"), std::string::npos) << all;
  EXPECT_NE(all.find("SRTP Salt=14 bytes"), std::string::npos) << all;
  EXPECT_NE(all.find("Saving cache entry."), std::string::npos) << all;
  EXPECT_NE(all.find("Key exchange succeeded."), std::string::npos) << all;
  for (const std::string& s : secrets) {
    EXPECT_EQ(all.find(s), std::string::npos);
    EXPECT_EQ(all.find(upper(s)), std::string::npos);
  }
}

}  // namespace rtp_zrtp_log_test
