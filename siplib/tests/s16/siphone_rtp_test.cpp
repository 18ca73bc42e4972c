// Two accounts of one phone engine call each other over loopback with real
// RTP sessions under their calls: the call is set up through the engine's
// state machine, RTP flows both ways, and hold and resume renegotiate the
// media through re-INVITEs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "siphone_rtp_support.h"
#include "MsrpMessage.h"
#include "Rtp_Audio.h"
#include "Rtp_MediaContext.h"
#include "Rtp_SessionGroup.h"
#include "test_peers.h"

namespace siphone_rtp_test {
namespace {

using S = Rtp::Session;
using D = kivo::sdp::direction;

D audioDirection(const kivo::sdp::session_description& d) {
  for (const auto& m : d.media)
    if (m->line.media == "audio") return m->attributes.direction;
  return D::none;
}

struct Established {
  kivo::auto_ptr<Siphone::Call<Siphone::Sip>> caller;
  kivo::auto_ptr<Siphone::Call<Siphone::Sip>> callee;
};

// `from` calls `to` at `target`; `to` answers; both reach Established.
Established call(Phones& p, Account& from, Account& to, const std::string& target) {
  Established e;
  e.caller = from.agent->newCall(from.agent->parseAddress(kivo::string_ref(target.c_str())), 0, S::Media::Audio,
                                 kivo::array<kivo::xml::tree>());
  EXPECT_TRUE(p.pump([&] { return to.agent->queuedCallCount() > 0 || Basic::isFinal(e.caller->state()); }));
  if (to.agent->queuedCallCount() == 0) return e;
  e.callee = to.agent->nextIncomingCall();
  e.callee->acceptIncoming(0, S::Media::Audio, kivo::array<kivo::xml::tree>());
  EXPECT_TRUE(p.pump([&] {
    return (e.caller->state() == Basic::Established && e.callee->state() == Basic::Established) ||
           Basic::isFinal(e.caller->state()) || Basic::isFinal(e.callee->state());
  }));
  return e;
}

bool networksStarted(Phones& p, const Established& e) {
  return p.pump([&] {
    for (const Basic* c : {static_cast<const Basic*>(e.caller.get()), static_cast<const Basic*>(e.callee.get())}) {
      S::StreamNetwork* n = Phones::rtp(*c).audio.streamNetwork();
      if (!n || n->state() != Rtp::Private::Network::Started) return false;
    }
    return true;
  });
}

TEST(SiphoneRtp, TwoAccountsCallWithRtpBothWaysAndHoldResume) {
  Phones p;
  Account& bob = p.addAccount("bob", 9);
  Account& alice = p.addAccount("alice", bob.port);
  Established e = call(p, alice, bob, "sip:bob@127.0.0.1:" + std::to_string(bob.port));
  ASSERT_TRUE(e.callee);
  ASSERT_EQ(e.caller->state(), Basic::Established);
  ASSERT_EQ(e.callee->state(), Basic::Established);
  EXPECT_EQ(e.caller->session()->state(), Siphone::MediaSession::NotInTransaction);
  EXPECT_EQ(e.callee->session()->state(), Siphone::MediaSession::NotInTransaction);
  ASSERT_TRUE(networksStarted(p, e));

  // Each side sends to the port the other described.
  S& a = Phones::rtp(*e.caller);
  S& b = Phones::rtp(*e.callee);
  ASSERT_TRUE(a.audio.info && b.audio.info);
  EXPECT_EQ(a.audio.info->rtpAddress.port, b.audio.network->defaultLocalRtpAddress().port);
  EXPECT_EQ(b.audio.info->rtpAddress.port, a.audio.network->defaultLocalRtpAddress().port);
  CountingSink atAlice, atBob;
  p.countAudio(*e.caller, atAlice);
  p.countAudio(*e.callee, atBob);
  ASSERT_TRUE(p.flows(*e.caller, atBob, 15));
  ASSERT_TRUE(p.flows(*e.callee, atAlice, 15));
  for (int32_t pt : atBob.payloadTypes()) EXPECT_EQ(pt, a.audio.info->chosenPayloadType);

  // Hold and resume from the caller: each change goes out as a re-INVITE
  // and the callee's session sees the caller's hold state.
  struct Step {
    int32_t hold;
    D offered;
    D answered;
  };
  const Step steps[] = {{S::HoldState::Held, D::sendonly, D::recvonly}, {S::HoldState::Active, D::sendrecv, D::sendrecv}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.hold);
    e.caller->session()->setHoldState(step.hold);
    ASSERT_TRUE(p.pump([&] {
      return b.theirHoldState() == step.hold && a.state() == S::NotInTransaction && b.state() == S::NotInTransaction;
    })) << Rtp::sessionStateText(a.state());
    EXPECT_EQ(a.ourHoldState(), step.hold);
    EXPECT_EQ(static_cast<Siphone::RtpMediaSession*>(e.callee->session())->theirHoldState(), step.hold);
    // What each side took from the other's message.
    EXPECT_EQ(audioDirection(b.theirSdp), step.offered);
    EXPECT_EQ(audioDirection(a.theirSdp), step.answered);
    EXPECT_EQ(e.caller->state(), Basic::Established);
    EXPECT_EQ(e.callee->state(), Basic::Established);
  }
  ASSERT_TRUE(p.flows(*e.caller, atBob, 5));
  ASSERT_TRUE(p.flows(*e.callee, atAlice, 5));

  e.caller.reset();  // the BYE
  ASSERT_TRUE(p.pump([&] { return Basic::isFinal(e.callee->state()); }));
}

}  // namespace
}  // namespace siphone_rtp_test

// ------------------------------------------------------------- kamailio

namespace siphone_rtp_test {
namespace {

struct Kamailio {
  Kamailio() {
    dir = std::filesystem::temp_directory_path() /
          ("siphone_rtp_kamailio_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  ~Kamailio() {
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // A registrar and proxy that records its route: "" when it runs, else
  // why the test is skipped ("!" first when it failed).
  std::string start() {
    if (!test_peers::tool_on_path("kamailio")) return "kamailio is not installed";
    const std::vector<std::string> modules = {"pv", "tm", "sl", "rr", "maxfwd", "textops", "siputils", "usrloc", "registrar"};
    const std::string missing = test_peers::kamailio_server::missing_module(modules);
    if (!missing.empty()) return "kamailio's " + missing + " is not installed";
    port = test_peers::free_loopback_port();
    server = std::make_unique<test_peers::kamailio_server>(
        dir, port, modules,
        "modparam(\"usrloc\", \"db_mode\", 0)\n"
        "request_route {\n"
        "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
        "  if (is_method(\"REGISTER\")) { if (!save(\"location\")) { sl_reply_error(); } exit; }\n"
        "  if (has_totag()) {\n"
        "    if (loose_route()) { t_relay(); exit; }\n"
        "    if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
        "    sl_send_reply(\"404\", \"Not Here\");\n"
        "    exit;\n"
        "  }\n"
        "  if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
        "  if (is_method(\"INVITE\")) { record_route(); }\n"
        "  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
        "  t_relay();\n"
        "}\n");
    if (!server->running()) return "!" + server->output();
    return "";
  }
  std::filesystem::path dir;
  int port = 0;
  std::unique_ptr<test_peers::kamailio_server> server;
};

bool registered(Phones& p, Account& a) {
  a.agent->stack().registration()->doRegisterWithServer();
  return p.pump([&] { return a.agent->stack().registration()->doState() == ::Sip::IRegistration::Registered; }, 10000);
}

// kamailio running, and alice registered with it.
class ThroughKamailio : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = k.start();
    if (!why.empty() && why[0] == '!') FAIL() << why;
    if (!why.empty()) GTEST_SKIP() << why;
    alice = &p.addAccount("alice", k.port);
    ASSERT_TRUE(registered(p, *alice)) << k.server->output();
  }
  Kamailio k;
  Phones p;
  Account* alice = nullptr;
};

// Both accounts register with kamailio and call each other through it, one
// call each way: the INVITE, its answer and the re-INVITEs of hold and
// resume pass the proxy; the media goes directly.
TEST_F(ThroughKamailio, AccountsCallEachOtherThroughTheProxy) {
  Account& bob = p.addAccount("bob", k.port);
  ASSERT_TRUE(registered(p, bob)) << k.server->output();
  for (const bool aliceCalls : {true, false}) {
    SCOPED_TRACE(aliceCalls ? "alice calls bob" : "bob calls alice");
    Account& from = aliceCalls ? *alice : bob;
    Account& to = aliceCalls ? bob : *alice;
    Established e = call(p, from, to, "sip:" + to.user + "@example.com");
    ASSERT_TRUE(e.callee) << k.server->output();
    ASSERT_EQ(e.caller->state(), Basic::Established) << k.server->output();
    ASSERT_EQ(e.callee->state(), Basic::Established);
    ASSERT_TRUE(networksStarted(p, e));
    CountingSink atCaller, atCallee;
    p.countAudio(*e.caller, atCaller);
    p.countAudio(*e.callee, atCallee);
    ASSERT_TRUE(p.flows(*e.caller, atCallee, 10));
    ASSERT_TRUE(p.flows(*e.callee, atCaller, 10));
    S& callee = Phones::rtp(*e.callee);
    e.caller->session()->setHoldState(S::HoldState::Held);
    ASSERT_TRUE(p.pump([&] { return callee.theirHoldState() == S::HoldState::Held; })) << k.server->output();
    e.caller->session()->setHoldState(S::HoldState::Active);
    ASSERT_TRUE(p.pump([&] { return callee.theirHoldState() == S::HoldState::Active; })) << k.server->output();
    e.caller.reset();  // the BYE through the proxy
    ASSERT_TRUE(p.pump([&] { return Basic::isFinal(e.callee->state()); })) << k.server->output();
  }
}

}  // namespace
}  // namespace siphone_rtp_test

// -------------------------------------------------------------- baresip

namespace siphone_rtp_test {
namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// baresip with a sine tone as its microphone and ALSA's null device as its
// speaker, on the loopback address only, registered as "carol" with
// kamailio; it answers by itself.
struct Baresip {
  Baresip(const std::filesystem::path& parent, int proxyPort, const std::string& command) : dir(parent / "baresip") {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config") << "poll_method epoll\nnet_interface 127.0.0.1\nsip_listen 127.0.0.1:" << test_peers::free_loopback_port()
                                  << "\naudio_player alsa,null\naudio_source ausine,440\nausrc_srate 48000\nausrc_channels 2\n"
                                     "audio_alert alsa,null\n"
                                     "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule ausine.so\n"
                                     "module alsa.so\nmodule_app account.so\nmodule_app menu.so\n";
    std::ofstream(dir / "accounts") << "<sip:carol@example.com>;outbound=\"sip:127.0.0.1:" << proxyPort
                                    << ";transport=udp\";regint=600;answermode=auto;audio_codecs=PCMU,PCMA\n";
    std::ofstream(dir / "contacts");
    std::vector<std::string> args{"baresip", "-s", "-f", dir.string()};
    if (!command.empty()) args.insert(args.end(), {"-e", command});
    process = std::make_unique<test_peers::child_process>(args, (dir / "out.txt").string());
  }
  std::string output() const { return readFile(dir / "out.txt"); }
  bool registered() const { return output().find("200 OK") != std::string::npos; }
  // It reports our media once the first packet of it came.
  bool heardUs() const { return output().find("incoming rtp for 'audio' established") != std::string::npos; }
  bool ended() const { return output().find(": session closed") != std::string::npos; }
  std::filesystem::path dir;
  std::unique_ptr<test_peers::child_process> process;
};

// baresip calls one of our accounts through kamailio, and one of our
// accounts calls baresip: each call is established by the engine, audio
// from baresip reaches our session, ours reaches baresip, and our BYE ends
// baresip's call.
TEST_F(ThroughKamailio, BaresipCallsAndIsCalledBothWays) {
  if (!test_peers::tool_on_path("baresip")) GTEST_SKIP() << "baresip is not installed";
  for (const bool weCall : {true, false}) {
    SCOPED_TRACE(weCall ? "alice calls baresip" : "baresip calls alice");
    std::error_code ignored;
    std::filesystem::remove_all(k.dir / "baresip", ignored);
    Baresip peer(k.dir, k.port, weCall ? "" : "/dial sip:alice@example.com");
    kivo::auto_ptr<Siphone::Call<Siphone::Sip>> ours;
    if (weCall) {
      ASSERT_TRUE(p.pump([&] { return peer.registered(); })) << peer.output();
      ours = alice->agent->newCall(alice->agent->parseAddress("sip:carol@example.com"), 0, S::Media::Audio,
                                  kivo::array<kivo::xml::tree>());
    } else {
      ASSERT_TRUE(p.pump([&] { return alice->agent->queuedCallCount() > 0; })) << peer.output();
      ours = alice->agent->nextIncomingCall();
      ours->acceptIncoming(0, S::Media::Audio, kivo::array<kivo::xml::tree>());
    }
    ASSERT_TRUE(p.pump([&] { return ours->state() == Basic::Established || Basic::isFinal(ours->state()); }))
        << peer.output() << k.server->output();
    ASSERT_EQ(ours->state(), Basic::Established) << peer.output();
    CountingSink heard;
    p.countAudio(*ours, heard);
    ASSERT_TRUE(p.pump([&] { return heard.count() >= 20; })) << peer.output();
    for (int i = 0; i < 100 && !peer.heardUs(); ++i) p.send(*ours, 5);
    EXPECT_TRUE(peer.heardUs()) << peer.output();
    ours.reset();  // our BYE ends baresip's call
    ASSERT_TRUE(p.pump([&] { return peer.ended(); })) << peer.output();
    peer.process->stop();
  }
}

}  // namespace
}  // namespace siphone_rtp_test

// ------------------------------------------------ the adapter on its own

namespace siphone_rtp_test {
namespace {

using M = Siphone::MediaSession;

kivo::auto_ptr<M> newSession(Phones& p, uint32_t number, bool offering) {
  Rtp::Settings settings;
  for (auto& entry : settings.PerNetworkType) {
    Rtp::Settings::Codec c;
    c.Media = 1;
    c.PayloadNumber = "0";
    entry.Codecs.Audio.push_back(c);
  }
  return p.engine.shared().media().create(number, settings, offering, 0, S::Media::Audio, nullptr, "T");
}

// The answer flags of the phone engine: bit 0 ends the offer's
// transaction, bit 8 concludes the early session.
TEST(SiphoneRtpAdapter, AnswerFlagsEndTheTransactionAndConcludeTheEarlySession) {
  struct Row {
    int32_t flags;
    int32_t state;
    bool concluded;
  };
  const Row rows[] = {
      {0, M::OurOfferChanged, false},
      {1, M::NotInTransaction, false},
      {256, M::OurOfferChanged, true},
      {M::finalAnswer, M::NotInTransaction, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    Phones p;
    kivo::auto_ptr<M> a = newSession(p, 1, true);
    kivo::auto_ptr<M> b = newSession(p, 2, false);
    EXPECT_EQ(a->callNumber(), 1u);
    EXPECT_TRUE(a->offeringSide());
    EXPECT_FALSE(b->offeringSide());
    a->prepareOurOffer();
    ASSERT_TRUE(p.pump([&] { return a->state() == M::OurOfferChanged; }));
    const auto offer = a->ourDescription();
    b->processTheirOffer(*offer);
    ASSERT_TRUE(p.pump([&] { return b->state() == M::OurAnswerReady; }));
    const auto answer = b->takeOurAnswer();
    ASSERT_TRUE(answer);
    a->processTheirAnswer(*offer, *answer, row.flags);
    EXPECT_EQ(a->state(), row.state);
    EXPECT_EQ(static_cast<Siphone::RtpMediaSession&>(*a).rtp().audio.earlySessionConcluded, row.concluded);
  }
}

// Hold and media wishes read back as asked for before the session applies
// them; joined sessions share one conference whose activation the calls
// switch; a key-frame request waits on the video record.
TEST(SiphoneRtpAdapter, WishesGroupsAndKeyFrames) {
  Phones p;
  kivo::auto_ptr<M> a = newSession(p, 1, true);
  kivo::auto_ptr<M> b = newSession(p, 2, false);
  a->setHoldState(S::HoldState::Held);
  a->setDesiredMedia(S::Media::Audio | S::Media::IncomingVideo);
  EXPECT_EQ(a->holdState(), S::HoldState::Held);
  EXPECT_EQ(a->desiredMedia(), S::Media::Audio | S::Media::IncomingVideo);

  S& ra = static_cast<Siphone::RtpMediaSession&>(*a).rtp();
  S& rb = static_cast<Siphone::RtpMediaSession&>(*b).rtp();
  b->joinGroup(*a);
  ASSERT_TRUE(ra.group());
  EXPECT_EQ(ra.group().get(), rb.group().get());
  b->activateGroup(false);
  EXPECT_FALSE(ra.group()->isActive());
  b->activateGroup(true);
  EXPECT_TRUE(ra.group()->isActive());
  b->leaveGroup();
  EXPECT_FALSE(rb.group());
  EXPECT_FALSE(ra.group());  // a group never keeps a single member

  static_cast<Siphone::RtpMediaSession&>(*a).requestVideoKeyFrame();
  kivo::critical_section_lock lock(ra.videoRecord.lock);
  EXPECT_TRUE(ra.videoRecord.keyFrameRequested);
}

// The held-call music and the ring-back reach the RTP session's audio
// stream, the session owning them from then on.
TEST(SiphoneRtpAdapter, ToneSourcesReachTheAudioStream) {
  struct Silence final : ToneGenerator::IndependentAudioSourceAdapter {
    int32_t audioDataSourceRead(int32_t, short*, int32_t, int32_t, kivo::time::ntp_timestamp) override { return 0; }
    void audioDataSourceReset() override {}
  };
  Phones p;
  kivo::auto_ptr<M> a = newSession(p, 1, true);
  S& ra = static_cast<Siphone::RtpMediaSession&>(*a).rtp();
  auto* moh = new Silence;
  auto* rbt = new Silence;
  a->setMohSource(kivo::auto_ptr<Rtp::Bridge::IAudioDataSource>(moh));
  a->setRbtSource(kivo::auto_ptr<ToneGenerator::IndependentAudioSourceAdapter>(rbt));
  EXPECT_EQ(ra.audio.mohSource.get(), moh);
  EXPECT_EQ(ra.audio.rbtSource.get(), rbt);
}

// What the RTP session's text stream received and its reports on our
// messages reach the engine through the registrations, one record per
// take, in arrival order.
TEST(SiphoneRtpAdapter, TextMessagesAndReportsReachTheEngine) {
  Phones p;
  kivo::auto_ptr<M> a = newSession(p, 1, true);
  S& ra = static_cast<Siphone::RtpMediaSession&>(*a).rtp();
  int received = 0;
  int reported = 0;
  a->notifyMessageReceived(kivo::make_fun_message(KIVO_HERE, [&] { ++received; }));
  a->notifyMessageReport(kivo::make_fun_message(KIVO_HERE, [&] { ++reported; }));

  const char* const bodies[] = {"first", "second"};
  for (const char* body : bodies) {
    kivo::auto_ptr<Msrp::Core::Chunk> c(new Msrp::Core::Chunk);
    ASSERT_TRUE(c->contentType.parse("text/plain; charset=UTF-8"));
    c->body = body;
    c->total = int64_t(c->body.size());
    ra.receiveTextChunk(std::move(c));
  }
  ASSERT_TRUE(p.pump([&] { return received > 0; }));
  for (const char* body : bodies) {
    kivo::auto_ptr<M::TextMessage> m = a->takeMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(m->body.c_str()), body);
    EXPECT_EQ(std::string(m->contentType.c_str()), "text/plain;charset=UTF-8");
  }
  EXPECT_FALSE(a->takeMessage());

  struct Row {
    const char* id;
    int32_t value;
    int32_t code;
  };
  const Row rows[] = {{"m1", 1, 0}, {"m2", 0, 4}, {"m3", 0, 2}};
  for (const Row& row : rows) ra.queueTextMessageStatus(row.id, row.value, row.code);
  ASSERT_TRUE(p.pump([&] { return reported > 0; }));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    kivo::auto_ptr<M::Report> r = a->takeReport();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r->text.c_str()), row.id);
    EXPECT_EQ(r->code, row.value);
    EXPECT_EQ(r->detail, row.code);
  }
  EXPECT_FALSE(a->takeReport());
}

// The engine's media option is set once at start from a preference; the
// media context, where the sessions read it, holds what was set last.
TEST(SiphoneRtpAdapter, MediaOptionReachesTheMediaContext) {
  Phones p;
  EXPECT_FALSE(p.engine.shared().mediaContext().option);
  for (const bool value : {true, false, true}) {
    p.engine.setMediaOption(value);
    EXPECT_EQ(p.engine.shared().mediaContext().option, value);
  }
}

// The engine's noise-subtraction switch reaches the audio I/O its owner
// installed in the media context; without one it is ignored.
TEST(SiphoneRtpAdapter, NoiseSubtractionReachesTheAudioIo) {
  Phones p;
  p.engine.enableNoiseSubtraction(true);
  auto& context = p.engine.shared().mediaContext();
  context.audioIo.reset(new Rtp::Private::AudioIo::AudioIo(nullptr, {}));
  EXPECT_FALSE(context.audioIo->noiseSubtraction());
  for (const bool enabled : {true, true, false, false, true}) {
    p.engine.enableNoiseSubtraction(enabled);
    EXPECT_EQ(context.audioIo->noiseSubtraction(), enabled);
  }
}

}  // namespace
}  // namespace siphone_rtp_test
