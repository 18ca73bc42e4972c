#include "e2e_calls_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Rtp_Codec_Basic.h"
#include "msrp_kamailio_support.h"

namespace e2e_calls_test {

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TestDir::TestDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("e2e_calls_") + std::to_string(getpid()) + "_" + (info ? info->name() : "x");
  for (char& c : name)
    if (c == '/') c = '_';
  path = fs::temp_directory_path() / name;
  fs::create_directories(path);
}

TestDir::~TestDir() {
  if (getenv("E2E_KEEP")) return;
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

namespace {

// Runs a command without a shell; its exit code (-1 when it did not end).
int run(const std::vector<std::string>& args, const fs::path& output) {
  test_peers::child_process child(args, output.string());
  if (!child.exited(60000)) return -1;
  return child.exit_code();
}

}  // namespace

fs::path spokenOf(const fs::path& wav) { return wav.parent_path() / (wav.stem().string() + "_spoken.wav"); }

std::string makeSpeech(const fs::path& wav, const std::string& text, int padSeconds) {
  for (const char* tool : {"espeak-ng", "sox"})
    if (!test_peers::tool_on_path(tool)) return std::string(tool) + " is not installed";
  const fs::path spoken = spokenOf(wav);
  const fs::path log = wav.parent_path() / "speech.log";
  if (run({"espeak-ng", "-s", "150", "-w", spoken.string(), text}, log) != 0) return "!espeak-ng failed: " + readFile(log);
  if (run({"sox", spoken.string(), "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", wav.string(), "pad", "0",
           std::to_string(padSeconds)},
          log) != 0)
    return "!sox failed: " + readFile(log);
  return "";
}

std::string makeTone(const fs::path& wav, int seconds) {
  if (!test_peers::tool_on_path("sox")) return "sox is not installed";
  const fs::path log = wav.parent_path() / "tone.log";
  if (run({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", wav.string(), "synth",
           std::to_string(seconds), "sine", "440", "vol", "0.5"},
          log) != 0)
    return "!sox failed: " + readFile(log);
  return "";
}

std::vector<short> readSpeech(const fs::path& wav) {
  const fs::path raw = wav.parent_path() / (wav.stem().string() + ".raw");
  const fs::path log = wav.parent_path() / "sox.log";
  std::vector<short> out;
  if (run({"sox", wav.string(), "-t", "raw", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", raw.string()},
          log) != 0) {
    ADD_FAILURE() << "sox could not read " << wav << ": " << readFile(log);
    return out;
  }
  const std::string bytes = readFile(raw);
  out.resize(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

bool wavFinished(const fs::path& wav) {
  // RIFF header, then chunks: the writer fills in the sizes when it closes.
  const std::string b = readFile(wav);
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t size = 0;
    std::memcpy(&size, b.data() + at + 4, 4);
    if (b.compare(at, 4, "data") == 0) return size > 0 && at + 8 + size <= b.size();
    at += 8 + size + (size & 1);
  }
  return false;
}

namespace {

// Reads two raw 16-bit files; prints "global windowed lag" with the lag in
// samples of where the reference starts in the recording.
const char* const correlationScript = R"(
import sys
import numpy as np
ref = np.fromfile(sys.argv[1], dtype='<i2').astype(np.float64)
rec = np.fromfile(sys.argv[2], dtype='<i2').astype(np.float64)
if len(ref) == 0 or len(rec) == 0:
    print('nan nan 0'); sys.exit(0)
n = 1
while n < len(ref) + len(rec): n *= 2
c = np.fft.irfft(np.fft.rfft(rec, n) * np.conj(np.fft.rfft(ref, n)), n)
lag = int(np.argmax(c))
if lag > n // 2: lag -= n

def corr(a, b):
    a = a - a.mean(); b = b - b.mean()
    d = np.sqrt((a * a).sum() * (b * b).sum())
    return float((a * b).sum() / d) if d > 0 else 0.0

def piece(start, length):
    s = start + lag
    if s < 0 or s + length > len(rec): return None
    return rec[s:s + length]

# The single best lag over the whole reference that the recording covers.
lo = max(0, -lag); hi = min(len(ref), len(rec) - lag)
glob = corr(ref[lo:hi], rec[lo + lag:hi + lag]) if hi - lo > 800 else 0.0

# Windows of the reference that hold speech, each realigned a little.
w = 1600; slack = 160
loudness = np.sqrt(np.mean(ref ** 2)) if len(ref) else 0
total = 0.0; weight = 0.0
for start in range(0, len(ref) - w, w):
    a = ref[start:start + w]
    e = np.sqrt(np.mean(a ** 2))
    if e < 0.3 * loudness: continue
    best = 0.0
    for d in range(-slack, slack + 1, 4):
        s = start + lag + d
        if s < 0 or s + w > len(rec): continue
        best = max(best, corr(a, rec[s:s + w]))
    total += best * e; weight += e
print(glob, total / weight if weight else 0.0, lag)
)";

void writeRaw(const fs::path& p, const std::vector<short>& s) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size() * 2));
}

}  // namespace

Match correlate(const fs::path& dir, const std::vector<short>& reference, const std::vector<short>& heard) {
  Match m;
  const fs::path script = dir / "correlate.py", a = dir / "reference.raw", b = dir / "heard.raw", out = dir / "corr.txt";
  std::ofstream(script) << correlationScript;
  writeRaw(a, reference);
  writeRaw(b, heard);
  if (run({SOFTPHONE_PYTHON3, script.string(), a.string(), b.string()}, out) != 0) {
    m.error = readFile(out);
    return m;
  }
  std::istringstream in(readFile(out));
  double lag = 0;
  if (!(in >> m.global >> m.windowed >> lag)) m.error = readFile(out);
  m.lagMs = lag / 8.0;
  return m;
}

// --------------------------------------------------------------- kamailio

Proxy::Proxy(const fs::path& d) : dir(d / "kamailio") { fs::create_directories(dir); }

std::string Proxy::start() {
  if (!test_peers::tool_on_path("kamailio")) return "kamailio is not installed";
  const auto modules = msrp_kamailio_test::proxyModules();
  const std::string missing = test_peers::kamailio_server::missing_module(modules);
  if (!missing.empty()) return "kamailio's " + missing + " is not installed";
  // A port another test took before kamailio bound it is retried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server.reset();
    port = test_peers::free_loopback_port();
    server = std::make_unique<test_peers::kamailio_server>(dir, port, modules, msrp_kamailio_test::proxyConfig(port) +
                                                                 // Contacts as registered: a GRUU would name the
                                                                 // domain, which nothing resolves here.
                                                                 "modparam(\"registrar\", \"gruu_enabled\", 0)\n");
    if (server->running()) return "";
  }
  return "!" + server->output();
}

// ---------------------------------------------------------------- baresip

Baresip::Baresip(const fs::path& parent, int proxyPort, const BaresipOptions& o) : dir(parent / ("baresip_" + o.user)) {
  // It listens on its SIP port and the next one (TLS), and on its control
  // port: when another test took one of them first, it starts again on
  // others.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir / "recordings");
    controlPort_ = test_peers::free_loopback_port(SOCK_STREAM);
    std::ofstream(dir / "config") << "poll_method epoll\nnet_interface 127.0.0.1\nsip_listen 127.0.0.1:"
                                  << test_peers::free_loopback_port(SOCK_STREAM) << "\n"
                                  << "audio_player alsa,null\naudio_alert alsa,null\n"
                                  << "audio_source aufile," << o.source.string() << "\n"
                                  << "ausrc_srate 8000\nausrc_channels 1\n"
                                  << "rtp_ports 20000-60000\n"
                                  << "snd_path " << (dir / "recordings").string() << "\n"
                                  << "ctrl_tcp_listen 127.0.0.1:" << controlPort_ << "\n"
                                  << "module_path /usr/lib/baresip/modules\n"
                                  << "module g711.so\nmodule opus.so\nmodule aufile.so\nmodule alsa.so\nmodule sndfile.so\n"
                                  << "module srtp.so\nmodule dtls_srtp.so\n"
                                  << "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n";
    std::ofstream(dir / "accounts") << "<sip:" << o.user << "@example.com>;outbound=\"sip:127.0.0.1:" << proxyPort
                                    << ";transport=udp\";regint=600;answermode=" << (o.autoAnswer ? "auto" : "manual")
                                    << ";audio_codecs=" << o.codecs
                                    << (o.mediaenc.empty() ? "" : ";mediaenc=" + o.mediaenc) << "\n";
    std::ofstream(dir / "contacts");
    std::vector<std::string> args{"baresip", "-s", "-f", dir.string()};
    if (!o.dial.empty()) args.insert(args.end(), {"-e", "/dial " + o.dial});
    process_ = std::make_unique<test_peers::child_process>(args, (dir / "out.txt").string());
    // Ready, or ended (a port was taken).
    for (int waited = 0; waited < 30000 && !process_->exited(); waited += 20) {
      if (contains("baresip is ready")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process_->stop();
  }
}

Baresip::~Baresip() { stop(); }

void Baresip::stop() {
  if (process_) process_->stop();
}

std::string Baresip::output() const { return readFile(dir / "out.txt"); }

bool Baresip::registered() const { return contains("200 OK") && contains("REGISTER"); }

bool Baresip::command(const std::string& name, const std::string& params) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(controlPort_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    // One netstring holding the JSON command.
    const std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
    const std::string frame = std::to_string(json.size()) + ":" + json + ",";
    ok = send(s, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
    // Its response says whether the command was taken.
    std::string reply;
    char buffer[1024];
    // Events may come before it.
    auto complete = [&] {
      const size_t at = reply.find("\"response\":true");
      return at != std::string::npos && reply.find('}', at) != std::string::npos;
    };
    for (ssize_t n; ok && !complete() && (n = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, size_t(n));
    ok = ok && reply.find("\"ok\":true") != std::string::npos;
  }
  close(s);
  return ok;
}

fs::path Baresip::recording() const {
  fs::path newest;
  std::error_code e;
  for (const auto& entry : fs::directory_iterator(dir / "recordings", e)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0 && (newest.empty() || entry.path() > newest))
      newest = entry.path();
  }
  return newest;
}

// --------------------------------------------------------------- linphone

namespace {
// Whether a UDP port is free on every address (linphone binds the wildcard).
bool udpFreeEverywhere(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(uint16_t(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// An even RTP port whose RTCP port above it is free too: linphone takes a
// port of its range at random and gives up its media when that one is
// taken (other tests hold many ports of any range).
int freeRtpPort() {
  for (int i = 0; i < 200; ++i) {
    const int p = test_peers::free_loopback_port(SOCK_DGRAM) & ~1;
    if (p >= 1024 && p < 65534 && udpFreeEverywhere(p) && udpFreeEverywhere(p + 1)) return p;
  }
  return 0;
}
}  // namespace

Linphone::Linphone(const fs::path& parent, int proxyPort, const std::string& user) : dir(parent / ("linphone_" + user)) {
  // Without its database folder it never starts its SIP stack.
  fs::create_directories(dir / ".local" / "share" / "linphone");
  const int port = test_peers::free_loopback_port(SOCK_STREAM);
  std::ofstream(dir / "rc") << "[sip]\nsip_port=" << port << "\nsip_tcp_port=0\nsip_tls_port=0\nmedia_encryption=zrtp\n"
                            << "media_encryption_mandatory=1\nbind_address=127.0.0.1\n"
                            << "default_proxy=0\n"
                            << "[rtp]\naudio_rtp_port=" << freeRtpPort() << "\n"
                            << "[proxy_0]\nreg_proxy=<sip:127.0.0.1:" << proxyPort << ";transport=udp>\n"
                            << "reg_identity=sip:" << user << "@example.com\nreg_expires=600\nreg_sendregister=1\n";
  // Its stdin is a pipe nobody writes to: it ends when stdin ends.
  const std::string command = "sleep 600 | HOME='" + dir.string() + "' exec linphonec -c '" + (dir / "rc").string() +
                              "' -a -d 6 -l '" + (dir / "log.txt").string() + "'";
  process_ = std::make_unique<test_peers::child_process>(std::vector<std::string>{"sh", "-c", command},
                                                         (dir / "out.txt").string());
}

std::string Linphone::output() const { return readFile(dir / "out.txt") + readFile(dir / "log.txt"); }

bool Linphone::registered() const {
  return readFile(dir / "log.txt").find("to [LinphoneRegistrationOk]") != std::string::npos;
}

std::string Linphone::sas() const {
  // Its log, not its console: the console reaches the file only when it
  // flushes, at the end.
  const std::string text = readFile(dir / "log.txt");
  const std::string marker = "SAS is ";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t end = text.find_first_of(" \r\n", at + marker.size());
  return text.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
}

bool Linphone::gotBye() const { return readFile(dir / "log.txt").find("\nBYE sip:") != std::string::npos; }

// ----------------------------------------------------------------- device

namespace {
Rtp::Private::AudioIo::AudioIo::CodecInfos deviceCodecs() {
  Rtp::Private::AudioIo::AudioIo::CodecInfos c;
  c.emplace_back(new Rtp::Codec::PCMU::Info);
  c.emplace_back(new Rtp::Codec::PCMA::Info);
  c.emplace_back(new Rtp::Codec::Opus::Info);
  return c;
}
constexpr int32_t kRate = 8000;
constexpr int32_t kBlock = kRate / 100;

double rms(const short* s, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(s[i]) * s[i];
  return n ? std::sqrt(e / double(n)) : 0;
}
}  // namespace

Device::Device(Phones& phones) : phones_(phones) {
  phones_.engine.shared().mediaContext().audioIo.reset(new Rtp::Private::AudioIo::AudioIo(&controller_, deviceCodecs()));
  start_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { run(); });
}

Device::~Device() {
  stop_ = true;
  thread_.join();
  phones_.engine.shared().mediaContext().audioIo.reset();
}

void Device::run() {
  auto& io = *phones_.engine.shared().mediaContext().audioIo;
  short block[kBlock];
  while (!stop_) {
    const int64_t n = block_.load();
    std::this_thread::sleep_until(timeOf(n + 1));
    int8_t key = -1;
    bool release = false;
    {
      std::lock_guard<std::mutex> g(mutex_);
      std::fill_n(block, kBlock, short(0));
      if (talkAt_ < talk_.size()) {
        const size_t k = std::min(talk_.size() - talkAt_, size_t(kBlock));
        std::copy_n(talk_.begin() + std::ptrdiff_t(talkAt_), k, block);
        talkAt_ += k;
      }
      if (key_ >= 0) {
        key = key_;
        release = --keyBlocks_ <= 0;
        if (release) key_ = -1;
      }
    }
    if (key >= 0)
      io.audioDataSinkWriteDTMF(kRate, key, release, kBlock);
    else
      io.audioDataSinkWrite(kRate, block, kBlock);
    short out[kBlock] = {};
    const int32_t got = io.audioDataSourceRead(kRate, out, kBlock, kBlock, kivo::time::to_ntp(kivo::time::now_utc()));
    const auto readTime = std::chrono::steady_clock::now();
    if (got < kBlock) std::fill(out + std::max(got, 0), out + kBlock, short(0));
    {
      std::lock_guard<std::mutex> g(mutex_);
      heard_.insert(heard_.end(), out, out + kBlock);
      heardAt_.push_back(readTime);
    }
    block_ = n + 1;
  }
}

void Device::talk(std::vector<short> samples) {
  std::lock_guard<std::mutex> g(mutex_);
  talk_ = std::move(samples);
  talkAt_ = 0;
}

void Device::press(int8_t code, int blocks) {
  std::lock_guard<std::mutex> g(mutex_);
  key_ = code;
  keyBlocks_ = blocks;
}

bool Device::talking() {
  std::lock_guard<std::mutex> g(mutex_);
  return talkAt_ < talk_.size();
}

std::vector<short> Device::heard() {
  std::lock_guard<std::mutex> g(mutex_);
  return heard_;
}

void Device::clearHeard() {
  std::lock_guard<std::mutex> g(mutex_);
  heardFrom_ += int64_t(heard_.size()) / kBlock;
  heard_.clear();
  heardAt_.clear();
}

std::chrono::steady_clock::time_point Device::readAt(int64_t block) {
  std::lock_guard<std::mutex> g(mutex_);
  const int64_t at = block - heardFrom_;
  return at >= 0 && at < int64_t(heardAt_.size()) ? heardAt_[size_t(at)] : timeOf(block);
}

int64_t Device::firstLoudBlock(double level) {
  std::lock_guard<std::mutex> g(mutex_);
  for (size_t at = 0; at + kBlock <= heard_.size(); at += kBlock)
    if (rms(heard_.data() + at, kBlock) > level) return heardFrom_ + int64_t(at / kBlock);
  return -1;
}

// ------------------------------------------------------------ arrival tap

bool ArrivalTap::attach(const Basic& call) {
  S& s = Phones::rtp(call);
  kivo::critical_section_lock lock(s.audio.ioLock);
  if (!s.audio.ioSession) return false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    next_ = s.audio.ioSession.get();
  }
  s.audio.ioSink = this;
  return true;
}

void ArrivalTap::detach(const Basic& call) {
  S& s = Phones::rtp(call);
  kivo::critical_section_lock lock(s.audio.ioLock);
  if (s.audio.ioSink == this) s.audio.ioSink = s.audio.ioSession.get();
}

void ArrivalTap::packetSinkWrite(bool marker, int32_t payloadType, uint32_t sequence, uint32_t timestamp, uint32_t ssrc,
                                 int32_t csrcCount, const uint32_t* csrcs, int32_t paddingCount, const uint8_t* extension,
                                 int32_t extensionSize, const uint8_t* payload, int32_t size, kivo::time::ntp_timestamp t) {
  if (payloadType == 0 || payloadType == 8) {
    std::vector<short> pcm(size_t(std::max(size, 0)));
    for (int32_t i = 0; i < size; ++i)
      pcm[size_t(i)] = payloadType == 0 ? Rtp::Codec::PCMU::decodeSample(payload[i]) : Rtp::Codec::PCMA::decodeSample(payload[i]);
    std::lock_guard<std::mutex> g(mutex_);
    if (!loud_ && rms(pcm.data(), pcm.size()) > level) {
      loud_ = true;
      at_ = std::chrono::steady_clock::now();
    }
  }
  Rtp::Private::IPacketSink* next;
  {
    std::lock_guard<std::mutex> g(mutex_);
    next = next_;
  }
  next->packetSinkWrite(marker, payloadType, sequence, timestamp, ssrc, csrcCount, csrcs, paddingCount, extension,
                        extensionSize, payload, size, t);
}

bool ArrivalTap::firstLoud(std::chrono::steady_clock::time_point& at) {
  std::lock_guard<std::mutex> g(mutex_);
  at = at_;
  return loud_;
}

// ---------------------------------------------------------------- fixture

SipCall CallsTest::callBaresip(BaresipOptions o) {
  if (o.source.empty()) {
    o.source = dir.path / "tone.wav";
    const std::string why = makeTone(o.source, 60);
    if (!why.empty()) {
      ADD_FAILURE() << why;
      return SipCall();
    }
  }
  baresip = std::make_unique<Baresip>(dir.path, proxy->port, o);
  if (!p->pump([&] { return baresip->registered(); }, 30000)) {
    ADD_FAILURE() << "baresip did not register" << peers();
    return SipCall();
  }
  return dial("sip:" + o.user + "@example.com");
}

bool CallsTest::hearsThem() {
  device->clearHeard();
  return p->pump([&] { return device->firstLoudBlock(1000) >= 0; }, 30000);
}

Rtp::Settings& CallsTest::media() { return alice->agent->settings().rtp; }

void CallsTest::SetUp() {
  if (!test_peers::tool_on_path("baresip")) GTEST_SKIP() << "baresip is not installed";
  proxy = std::make_unique<Proxy>(dir.path);
  const std::string why = proxy->start();
  if (!why.empty() && why[0] == '!') FAIL() << why;
  if (!why.empty()) GTEST_SKIP() << why;
  p = std::make_unique<Phones>();
  device = std::make_unique<Device>(*p);
  // Signalling goes over UDP on loopback, as baresip's does: SDES keys may
  // go with it.
  alice = &p->addAccount("alice", proxy->port, "", nullptr, [](Siphone::UserAgent<Siphone::Sip>::Settings& s) {
    s.sip.Optional.EnableSdesOverUnencryptedChannel = true;
  });
  alice->agent->stack().registration()->doRegisterWithServer();
  ASSERT_TRUE(p->pump([&] { return alice->agent->stack().registration()->doState() == ::Sip::IRegistration::Registered; },
                      20000))
      << proxy->output();
}

void CallsTest::TearDown() {
  baresip.reset();
  device.reset();
  p.reset();
  proxy.reset();
}

std::string CallsTest::peers() const {
  return "\n--- baresip\n" + (baresip ? baresip->output() : "") + "\n--- kamailio\n" + (proxy ? proxy->output() : "");
}

bool CallsTest::established(const SipCall& call) {
  return p->pump([&] { return call->state() == Basic::Established || Basic::isFinal(call->state()); }, 30000) &&
         call->state() == Basic::Established;
}

SipCall CallsTest::dial(const std::string& uri) {
  return alice->agent->newCall(alice->agent->parseAddress(kivo::string_ref(uri.c_str())), 0, S::Media::Audio,
                               kivo::array<kivo::xml::tree>());
}

SipCall CallsTest::answer() {
  if (!p->pump([&] { return alice->agent->queuedCallCount() > 0; }, 30000)) return SipCall();
  SipCall call = alice->agent->nextIncomingCall();
  call->acceptIncoming(0, S::Media::Audio, kivo::array<kivo::xml::tree>());
  return call;
}

std::string CallsTest::speech(const std::string& name, const std::string& text, fs::path& wav,
                              std::vector<short>& samples) {
  wav = dir.path / (name + ".wav");
  // baresip ends its call when its microphone file ends: the speech is
  // followed by more silence than any call lasts.
  const std::string why = makeSpeech(wav, text, 60);
  if (!why.empty()) return why;
  samples = readSpeech(spokenOf(wav));
  return samples.empty() ? "!no speech in " + wav.string() : "";
}

}  // namespace e2e_calls_test
