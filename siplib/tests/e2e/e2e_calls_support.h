#pragma once
// Calls between the phone engine and real phones: kamailio as registrar
// and proxy, baresip as the other phone (a WAV file as its microphone, its
// decoded audio recorded), and a device face of our own on the engine's
// audio I/O that plays speech into our capture side and records what our
// render side gives out, paced like a sound card on a thread of its own.
#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_AudioBridge.h"
#include "siphone_rtp_support.h"
#include "test_peers.h"

namespace e2e_calls_test {

namespace fs = std::filesystem;
using siphone_rtp_test::Account;
using siphone_rtp_test::Basic;
using siphone_rtp_test::Phones;
using S = Rtp::Session;
using SipCall = kivo::auto_ptr<Siphone::Call<Siphone::Sip>>;

std::string readFile(const fs::path& p);
// A directory of its own for the running test, removed with the object.
struct TestDir {
  TestDir();
  ~TestDir();
  fs::path path;
};

// Spoken text as an 8 kHz mono 16-bit WAV followed by that much silence
// (espeak-ng, then sox): "" when made, else why not. The speech alone is
// kept in spokenOf(wav).
std::string makeSpeech(const fs::path& wav, const std::string& text, int padSeconds);
fs::path spokenOf(const fs::path& wav);
// The samples of a 16-bit PCM WAV converted by sox to 8 kHz mono.
std::vector<short> readSpeech(const fs::path& wav);
// A 440 Hz tone of that length as an 8 kHz mono WAV (sox).
std::string makeTone(const fs::path& wav, int seconds);
// Whether a WAV file was closed by its writer (its data size is set).
bool wavFinished(const fs::path& wav);

// How well `heard` carries `reference`: the normalised cross-correlation at
// the best single lag, and the same measured in 200 ms windows of the
// reference's speech, each realigned within 20 ms around that lag (jitter
// buffers may stretch or shrink the audio between talk spurts).
struct Match {
  double global = 0;
  double windowed = 0;
  double lagMs = 0;
  std::string error;  // set when numpy could not measure
};
Match correlate(const fs::path& dir, const std::vector<short>& reference, const std::vector<short>& heard);

// kamailio as registrar and record-routing proxy on a free loopback port.
struct Proxy {
  explicit Proxy(const fs::path& dir);
  // "" when it runs, else why the test is skipped ("!" first: it failed).
  std::string start();
  std::string output() const { return server ? server->output() : ""; }
  fs::path dir;
  int port = 0;
  std::unique_ptr<test_peers::kamailio_server> server;
};

// baresip registered as `user` with the proxy; its microphone plays
// `source` and its decoder output is recorded in `dir`; driven over its
// TCP control socket.
struct BaresipOptions {
  std::string user = "carol";
  std::string codecs = "PCMU,PCMA";
  std::string mediaenc;          // "", "srtp-mand", "dtls_srtp", ...
  bool autoAnswer = true;
  std::string dial;              // a URI to call once registered
  fs::path source;               // the WAV it plays as its microphone
};
class Baresip {
 public:
  Baresip(const fs::path& dir, int proxyPort, const BaresipOptions& options);
  ~Baresip();
  std::string output() const;
  bool registered() const;
  bool contains(const std::string& text) const { return output().find(text) != std::string::npos; }
  // Whether its call ended (by either side).
  bool callEnded() const { return contains("session closed") || contains("terminated (duration"); }
  // Sends a control command ("hangup", "hold", ...); true when it was taken.
  bool command(const std::string& name, const std::string& params = "");
  // The WAV of what it decoded during its last call ("" when none yet).
  fs::path recording() const;
  void stop();
  fs::path dir;

 private:
  int controlPort_ = 0;
  std::unique_ptr<test_peers::child_process> process_;
};

// linphone-cli registered as `user` with the proxy, answering by itself,
// with ZRTP keys for its media; its stdin stays open and idle.
class Linphone {
 public:
  Linphone(const fs::path& dir, int proxyPort, const std::string& user);
  std::string output() const;
  bool registered() const;
  // The SAS of its call's ZRTP exchange ("" while none).
  std::string sas() const;
  // Whether a BYE reached it.
  bool gotBye() const;
  fs::path dir;

 private:
  std::unique_ptr<test_peers::child_process> process_;
};

// Our sound card: installs an audio I/O on the engine's media context and
// runs a 10 ms clock on a thread that writes the next block of `talk` to the
// capture side (silence when it ran out) and keeps what the render side
// gives. Times are in blocks of that clock.
class Device {
 public:
  explicit Device(Phones& phones);
  ~Device();
  // Starts the speech from its beginning at the next block.
  void talk(std::vector<short> samples);
  // Presses a key for `blocks` blocks, then releases it.
  void press(int8_t code, int blocks);
  bool talking();
  // What the render side gave since the last clear.
  std::vector<short> heard();
  void clearHeard();
  // The block at which the render side first gave sound louder than
  // `level` (RMS), -1 while it did not.
  int64_t firstLoudBlock(double level);
  int64_t block() const { return block_.load(); }
  std::chrono::steady_clock::time_point timeOf(int64_t block) const { return start_ + block * std::chrono::milliseconds(10); }
  // When the render side was really read for a block heard since the last
  // clear: a starved device thread reads late and then catches up, so the
  // block's nominal time can lie before the packet that filled it arrived.
  std::chrono::steady_clock::time_point readAt(int64_t block);

 private:
  void run();
  Phones& phones_;
  Rtp::Bridge::ControllerBase controller_;
  std::mutex mutex_;
  std::vector<short> talk_;
  size_t talkAt_ = 0;
  int8_t key_ = -1;
  int keyBlocks_ = 0;
  std::vector<short> heard_;
  int64_t heardFrom_ = 0;  // the block of heard_[0]
  std::vector<std::chrono::steady_clock::time_point> heardAt_;  // one per heard block
  std::atomic<int64_t> block_{0};
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Stands before a call's audio I/O session and notes when the first loud
// G.711 packet arrived; everything goes on to the session.
class ArrivalTap final : public Rtp::Private::IPacketSink {
 public:
  // Puts the tap under the call's audio stream (false without a session);
  // it is taken out again before the call ends.
  bool attach(const Basic& call);
  void detach(const Basic& call);
  void packetSinkWrite(bool marker, int32_t payloadType, uint32_t sequence, uint32_t timestamp, uint32_t ssrc,
                       int32_t csrcCount, const uint32_t* csrcs, int32_t paddingCount, const uint8_t* extension,
                       int32_t extensionSize, const uint8_t* payload, int32_t size, kivo::time::ntp_timestamp t) override;
  // When the first packet louder than `level` (RMS) came; false when none.
  bool firstLoud(std::chrono::steady_clock::time_point& at);
  double level = 1000;

 private:
  std::mutex mutex_;
  Rtp::Private::IPacketSink* next_ = nullptr;
  bool loud_ = false;
  std::chrono::steady_clock::time_point at_;
};

// kamailio running, the engine with our device, and "alice" registered.
class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Whether the call reached Established (or ended first).
  bool established(const SipCall& call);
  // Calls `uri` from alice.
  SipCall dial(const std::string& uri);
  // Starts baresip (playing a tone unless it has a source) and calls it
  // once it registered; null (and a failure) when it did not.
  SipCall callBaresip(BaresipOptions options);
  // Whether our render side gives sound again (what was heard is dropped).
  bool hearsThem();
  // alice's media settings, read by each call she makes or takes.
  Rtp::Settings& media();
  // Waits for alice's next incoming call and answers it.
  SipCall answer();
  // Spoken text as a WAV and as samples: "" when made, else why not ("!"
  // first when it failed).
  std::string speech(const std::string& name, const std::string& text, fs::path& wav, std::vector<short>& samples);
  std::string peers() const;

  TestDir dir;
  std::unique_ptr<Proxy> proxy;
  std::unique_ptr<Phones> p;
  std::unique_ptr<Device> device;
  Account* alice = nullptr;
  std::unique_ptr<Baresip> baresip;
};

}  // namespace e2e_calls_test
