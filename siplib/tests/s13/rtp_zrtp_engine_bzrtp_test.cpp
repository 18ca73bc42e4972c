// Our ZRTP engine against a second implementation (libbzrtp), both in
// virtual time: the exchange ends secure on both sides with the same SAS,
// and the SRTP keys the library exports are the mirror of ours.
#include <gtest/gtest.h>

#include <bzrtp/bzrtp.h>
#include <sqlite3.h>

#include <cctype>
#include <deque>
#include <string>

#include "Rtp_NetworkZrtpCache.h"
#include "rtp_zrtp_engine_support.h"

namespace rtp_zrtp_engine_bzrtp_test {

using namespace ZrtpEngineTest;

struct Library {
  bzrtpContext_t* context = nullptr;
  uint32_t ssrc = 0x7000;
  std::deque<Bytes> out;
  bool secure = false;
  std::string sas;
  Bytes selfKey, selfSalt, peerKey, peerSalt;

  static int send(void* data, const uint8_t* packet, uint16_t length) {
    static_cast<Library*>(data)->out.emplace_back(packet, packet + length);
    return 0;
  }
  static int secrets(void* data, const bzrtpSrtpSecrets_t* s, uint8_t) {
    Library* l = static_cast<Library*>(data);
    l->selfKey.assign(s->selfSrtpKey, s->selfSrtpKey + s->selfSrtpKeyLength);
    l->selfSalt.assign(s->selfSrtpSalt, s->selfSrtpSalt + s->selfSrtpSaltLength);
    l->peerKey.assign(s->peerSrtpKey, s->peerSrtpKey + s->peerSrtpKeyLength);
    l->peerSalt.assign(s->peerSrtpSalt, s->peerSrtpSalt + s->peerSrtpSaltLength);
    l->mismatch = s->cacheMismatch != 0;
    return 0;
  }
  static int started(void* data, const bzrtpSrtpSecrets_t* s, int32_t) {
    Library* l = static_cast<Library*>(data);
    l->secure = true;
    if (s->sas) l->sas = s->sas;
    return 0;
  }

  bool mismatch = false;

  Library(uint8_t keyAgreement, uint8_t sas, sqlite3* cache = nullptr) {
    context = bzrtp_createBzrtpContext();
    if (cache) bzrtp_setZIDCache(context, cache, "sip:library@example.test", "sip:ours@example.test");
    bzrtpCallbacks_t cbs{};
    cbs.bzrtp_sendData = send;
    cbs.bzrtp_srtpSecretsAvailable = secrets;
    cbs.bzrtp_startSrtpSession = started;
    bzrtp_setCallbacks(context, &cbs);
    uint8_t agreements[1] = {keyAgreement};
    bzrtp_setSupportedCryptoTypes(context, ZRTP_KEYAGREEMENT_TYPE, agreements, 1);
    uint8_t sases[1] = {sas};
    bzrtp_setSupportedCryptoTypes(context, ZRTP_SAS_TYPE, sases, 1);
    bzrtp_initBzrtpContext(context, ssrc);
    bzrtp_setClientData(context, ssrc, this);
  }
  ~Library() { bzrtp_destroyBzrtpContext(context, ssrc); }
};

// Letters and digits only, lower case: the two renderings of a SAS differ
// in case and separators.
std::string normalized(const std::string& s) {
  std::string out;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c))) out += char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// How the first packets travel: the library's Hello may reach us before
// our first tick (so that our HelloACK leaves with our first Hello), and
// our first packets may be lost.
struct Start {
  bool theirHelloFirst = false;
  int oursLost = 0;
};

// Runs our engine against the library until both are secure.
void run(Clock& clock, Endpoint& ours, Library& lib, Start start = {}) {
  ours.engine->reset().start(false);
  bzrtp_startChannelEngine(lib.context, lib.ssrc);
  uint64_t now = 1000;
  if (start.theirHelloFirst) {
    bzrtp_iterate(lib.context, lib.ssrc, now);
    ASSERT_FALSE(lib.out.empty());
    ours.deliver(lib.out.front());
    lib.out.pop_front();
  }
  for (int i = 0; i < 1000 && !(lib.secure && confirmed(ours.state())); ++i) {
    clock.tick();
    for (const Bytes& p : ours.stream.take())
      if (start.oursLost > 0)
        --start.oursLost;
      else
        bzrtp_processMessage(lib.context, lib.ssrc, const_cast<uint8_t*>(p.data()), uint16_t(p.size()));
    now += 50;
    bzrtp_iterate(lib.context, lib.ssrc, now);
    while (!lib.out.empty()) {
      ours.deliver(lib.out.front());
      lib.out.pop_front();
    }
    if (ours.state() == State::Error) {
      kivo::error_stack errors;
      ours.engine->copyErrors(errors);
      FAIL() << errors.to_string().c_str();
    }
  }
}

struct Case {
  const char* setting;
  uint8_t libraryAgreement;
  int32_t ours;
  uint8_t librarySas;
};

TEST(ZrtpEngineBzrtp, BothSidesSecureWithTheSameSasAndMirroredKeys) {
  const Case cases[] = {{"DH_P3072", ZRTP_KEYAGREEMENT_DH3k, NetworkZrtp::DH3k, ZRTP_SAS_B32},
                        {"DH_P2048", ZRTP_KEYAGREEMENT_DH2k, NetworkZrtp::DH2k, ZRTP_SAS_B32},
                        {"DH_P3072", ZRTP_KEYAGREEMENT_DH3k, NetworkZrtp::DH3k, ZRTP_SAS_B256},
                        {"DH_P2048", ZRTP_KEYAGREEMENT_DH2k, NetworkZrtp::DH2k, ZRTP_SAS_B256}};
  uint32_t seed = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + (c.librarySas == ZRTP_SAS_B32 ? " B32" : " B256"));
    Clock clock;
    Rtp::Bridge::Zrtp::MemoryCache cache;
    Endpoint ours(cache, settingsWith({c.setting}), ++seed);
    Library lib(c.libraryAgreement, c.librarySas);
    run(clock, ours, lib);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(lib.secure);
    ASSERT_TRUE(confirmed(ours.state())) << NetworkZrtp::stateName(int32_t(ours.state()));
    EXPECT_EQ(ours.engine->exchange.keyAgreement, c.ours);
    const std::string sas(ours.stream.status.confirmInfo.text.c_str());
    EXPECT_FALSE(sas.empty());
    EXPECT_EQ(normalized(sas), normalized(lib.sas)) << sas << " / " << lib.sas;
    ASSERT_TRUE(ours.stream.keys);
    const auto& k = *ours.stream.keys;
    EXPECT_EQ(Bytes(k.localKey.begin(), k.localKey.end()), lib.peerKey);
    EXPECT_EQ(Bytes(k.localSalt.begin(), k.localSalt.end()), lib.peerSalt);
    EXPECT_EQ(Bytes(k.remoteKey.begin(), k.remoteKey.end()), lib.selfKey);
    EXPECT_EQ(Bytes(k.remoteSalt.begin(), k.remoteSalt.end()), lib.selfSalt);
  }
}

// The library drops every packet whose sequence number is not above the
// last one it accepted: a Hello repeated with its first sequence number
// after a later HelloACK would never be taken.
TEST(ZrtpEngineBzrtp, OurHelloIsTakenWhenOurHelloAckReachesTheLibraryFirst) {
  struct Order {
    const char* name;
    Start start;
  };
  const Order orders[] = {{"their Hello answered before our first tick", {true, 0}},
                          {"our first Hello lost", {false, 1}}};
  uint32_t seed = 500;
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    Clock clock;
    Rtp::Bridge::Zrtp::MemoryCache cache;
    Endpoint ours(cache, settingsWith({"DH_P3072"}), ++seed);
    Library lib(ZRTP_KEYAGREEMENT_DH3k, ZRTP_SAS_B32);
    run(clock, ours, lib, o.start);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(lib.secure);
    ASSERT_TRUE(confirmed(ours.state())) << NetworkZrtp::stateName(int32_t(ours.state()));
    EXPECT_EQ(normalized(std::string(ours.stream.status.confirmInfo.text.c_str())), normalized(lib.sas));
  }
}

TEST(ZrtpEngineBzrtp, ASecondCallMatchesTheRetainedSecretOnBothSides) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  bzrtp_initCache_lock(db, nullptr);
  Rtp::Bridge::Zrtp::MemoryCache cache;
  Clock clock;
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    Endpoint ours(cache, settingsWith({"DH_P3072"}), 400 + uint32_t(call));
    Library lib(ZRTP_KEYAGREEMENT_DH3k, ZRTP_SAS_B32, db);
    run(clock, ours, lib);
    if (HasFatalFailure()) break;
    ASSERT_TRUE(lib.secure && confirmed(ours.state()));
    EXPECT_FALSE(lib.mismatch);
    EXPECT_EQ(ours.stream.status.secretStates[0], call == 0 ? NetworkZrtp::NotAvailable : NetworkZrtp::Matched);
    EXPECT_FALSE(ours.stream.status.mismatch);
    EXPECT_EQ(normalized(std::string(ours.stream.status.confirmInfo.text.c_str())), normalized(lib.sas));
  }
  sqlite3_close(db);
}

}  // namespace rtp_zrtp_engine_bzrtp_test
