// link: siplib OpenSSL::Crypto
// Whole calls against a real softphone through a real proxy, everything on
// loopback: our phone engine (SIP user agent, RTP session, media sockets,
// audio I/O driven by a 10 ms device thread) calls a baresip that answers by
// itself through kamailio, and in the same run a second baresip calls the
// same answering baresip through the same kamailio.
//
// Set-up time is read off the wire for both callers alike (a packet socket
// on the loopback interface, kernel timestamps): from the caller's INVITE to
// the 200 it receives, and to the first audio packet that reaches the
// caller's media port. CPU per active call (G.711, SRTP keyed by DTLS) is the
// caller process's CPU time during a call minus its time during an equally
// long idle period. Memory per idle registered account and per active call
// are reported without a ratio: resident size for both (whole pages) and
// our heap bytes. baresip keeps its microphone file in memory (8 kHz tone,
// the measured period plus 15 s), which its per-call figure includes.
//
// Needs root (the packet socket), kamailio and baresip; a row that cannot
// run reports why. Run inside the private network namespace like the tests:
//   tools/sealed-network.sh build/bench/bench/bench_e2e_call
// Environment: E2E_CALLS (set-up pairs, default 8), E2E_CPU_SECONDS
// (measured period, default 20).
#include <linux/if_packet.h>
#include <malloc.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "../kivo/tests/test_peers.h"
#include "Rtp_Audio.h"
#include "Rtp_AudioBridge.h"
#include "Rtp_Codec_Basic.h"
#include "SiphoneRtpMedia.h"
#include "SiphoneUserAgent.h"
#include "bench_report.h"
#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_net_sip_layer_transport_network.h"
#include "outbound_route.h"
#include "platform/message_window.h"

namespace {

namespace layer = kivo::network::sip::layer;
using Basic = Siphone::Private::BasicCall;
using S = Rtp::Session;
using Clock = std::chrono::steady_clock;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Resident size of a process in bytes.
double residentBytesOf(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stod(line.substr(6)) * 1024;
  return 0;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}


// ------------------------------------------------------------ the wire

// Every UDP datagram on the loopback interface as it arrives, with the
// kernel's timestamp; SIP datagrams (to or from the proxy) whole, others by
// their first bytes.
class Wire {
 public:
  struct Datagram {
    double at = 0;  // seconds, realtime clock
    int from = 0, to = 0;
    std::string bytes;
  };

  bool start(int sipPort) {
    sipPort_ = sipPort;
    fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd_ < 0) return false;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = int(if_nametoindex("lo"));
    const int on = 1;
    timeval tv{0, 100000};
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  ~Wire() { stop(); }

  std::vector<Datagram> since(double t) {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<Datagram> out;
    for (const Datagram& d : seen_)
      if (d.at >= t) out.push_back(d);
    return out;
  }
  void forget() {
    std::lock_guard<std::mutex> g(mutex_);
    seen_.clear();
  }

 private:
  void run() {
    std::vector<uint8_t> buffer(65536);
    char control[256];
    while (running_) {
      iovec io{buffer.data(), buffer.size()};
      sockaddr_ll from{};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &m, 0);
      if (n <= 0) continue;
      // A socket of one protocol sees the loopback packets as they arrive
      // (microseconds after their sending), once each.
      if (from.sll_pkttype != PACKET_HOST) continue;
      double at = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          at = double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
        }
      if (n < 20) continue;
      const size_t ihl = size_t(buffer[0] & 0x0F) * 4;
      if (buffer[9] != IPPROTO_UDP || size_t(n) < ihl + 8) continue;
      Datagram d;
      d.at = at;
      d.from = (buffer[ihl] << 8) | buffer[ihl + 1];
      d.to = (buffer[ihl + 2] << 8) | buffer[ihl + 3];
      const size_t payload = ihl + 8;
      const bool sip = d.from == sipPort_ || d.to == sipPort_;
      const size_t keep = sip ? size_t(n) - payload : std::min<size_t>(2, size_t(n) - payload);
      d.bytes.assign(reinterpret_cast<const char*>(buffer.data() + payload), keep);
      std::lock_guard<std::mutex> g(mutex_);
      seen_.push_back(std::move(d));
    }
  }

  int fd_ = -1;
  int sipPort_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Datagram> seen_;
};

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The CSeq method of a SIP message ("" without one).
std::string cseqMethod(const std::string& message) {
  static const std::regex cseq("\r\n(CSeq|cseq|CSEQ):[ \t]*[0-9]+[ \t]+([A-Z]+)");
  std::smatch m;
  return std::regex_search(message, m, cseq) ? m[2].str() : "";
}

// One call set-up as the caller (SIP port `caller`) saw it through the
// proxy on `proxy`: seconds from its INVITE to the 200, and to the first
// RTP packet at the media port its offer named.
struct SetUp {
  double toAnswer = 0, toAudio = 0;
};
std::optional<SetUp> setUpOf(const std::vector<Wire::Datagram>& wire, int caller, int proxy) {
  static const std::regex audioPort("\r\nm=audio ([0-9]+) ");
  double invite = 0, answer = 0, audio = 0;
  int mediaPort = 0;
  for (const Wire::Datagram& d : wire) {
    if (invite == 0) {
      std::smatch m;
      if (d.from == caller && d.to == proxy && startsWith(d.bytes, "INVITE ") &&
          std::regex_search(d.bytes, m, audioPort)) {
        invite = d.at;
        mediaPort = std::stoi(m[1].str());
      }
      continue;
    }
    if (answer == 0 && d.from == proxy && d.to == caller && startsWith(d.bytes, "SIP/2.0 200") &&
        cseqMethod(d.bytes) == "INVITE")
      answer = d.at;
    // RTP: version 2 and not an RTCP packet type (200..204 read as 72..76).
    if (audio == 0 && d.to == mediaPort && d.bytes.size() == 2 && (uint8_t(d.bytes[0]) & 0xC0) == 0x80 &&
        ((uint8_t(d.bytes[1]) & 0x7F) < 72 || (uint8_t(d.bytes[1]) & 0x7F) > 76))
      audio = d.at;
  }
  if (invite == 0 || answer == 0 || audio == 0) return std::nullopt;
  return SetUp{answer - invite, audio - invite};
}

// Whether the 200 to a BYE reached the caller.
bool byeAnswered(const std::vector<Wire::Datagram>& wire, int caller) {
  for (const Wire::Datagram& d : wire)
    if (d.to == caller && startsWith(d.bytes, "SIP/2.0 200") && cseqMethod(d.bytes) == "BYE") return true;
  return false;
}

// ------------------------------------------------------------ the peers

std::string proxyScript() {
  return "modparam(\"usrloc\", \"db_mode\", 0)\n"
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
         "}\n";
}

// An 8 kHz mono WAV of a 440 Hz tone, `seconds` long.
void writeTone(const std::filesystem::path& path, int seconds) {
  std::ofstream wav(path, std::ios::binary);
  auto u32 = [&wav](uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&wav](uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t samples = 8000u * uint32_t(seconds);
  wav.write("RIFF", 4);
  u32(36 + samples * 2);
  wav.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(16000);
  u16(2);
  u16(16);
  wav.write("data", 4);
  u32(samples * 2);
  for (uint32_t i = 0; i < samples; ++i) u16(uint16_t(int16_t(8000 * std::sin(2 * M_PI * 440 * i / 8000.0))));
}

// baresip on loopback, registered with the proxy as `users` (the first one
// answers calls by itself when `answers`), G.711, with DTLS-SRTP required
// when `encrypted`,
// an 8 kHz tone file as its microphone and a file as its speaker (both
// paced by baresip itself; ALSA's null device would spin a core); the TCP
// control port takes commands.
struct Baresip {
  Baresip(const std::filesystem::path& parent, const std::string& name, int proxyPort,
          const std::vector<std::string>& users, bool answers, bool encrypted)
      : dir(parent / name), sipPort(test_peers::free_loopback_port()), ctrlPort(test_peers::free_loopback_port()) {
    // Its SIP over TLS listens on the port after the SIP port.
    while (ctrlPort == sipPort + 1) ctrlPort = test_peers::free_loopback_port();
    std::filesystem::create_directories(dir);
    // baresip loads the whole file: long enough for the measured call only.
    writeTone(dir / "tone.wav", envInt("E2E_CPU_SECONDS", 20) + 15);
    std::ofstream(dir / "config") << "poll_method epoll\nnet_interface 127.0.0.1\nsip_listen 127.0.0.1:" << sipPort
                                  << "\naudio_source aufile," << (dir / "tone.wav").string()
                                  << "\naudio_player aufile," << (dir / "heard.wav").string()
                                  << "\naudio_alert aufile," << (dir / "alert.wav").string() << "\n"
                                     "ausrc_srate 8000\nausrc_channels 1\nauplay_srate 8000\nauplay_channels 1\n"
                                     "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
                                     "module dtls_srtp.so\nmodule_app account.so\nmodule_app menu.so\n"
                                     "module_app ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:"
                                  << ctrlPort << "\n";
    std::ofstream accounts(dir / "accounts");
    for (size_t i = 0; i < users.size(); ++i)
      accounts << "<sip:" << users[i] << "@example.com>;outbound=\"sip:127.0.0.1:" << proxyPort
               << ";transport=udp\";regint=600;audio_codecs=PCMU" << (encrypted ? ";mediaenc=dtls_srtp" : "")
               << (answers && i == 0 ? ";answermode=auto" : "") << "\n";
    accounts.close();
    std::ofstream(dir / "contacts");
    process = std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"baresip", "-f", dir.string()}, (dir / "out.txt").string());
  }
  std::string output() const { return readFile(dir / "out.txt"); }
  size_t registrations() const {
    const std::string out = output();
    size_t n = 0;
    for (size_t at = out.find("200 OK"); at != std::string::npos; at = out.find("200 OK", at + 1)) ++n;
    return n;
  }
  // One command on the control port (netstring-framed JSON).
  bool command(const std::string& name, const std::string& params = "") const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(ctrlPort));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
    const std::string framed = std::to_string(json.size()) + ":" + json + ",";
    ok = ok && write(fd, framed.data(), framed.size()) == ssize_t(framed.size());
    close(fd);
    return ok;
  }
  // CPU seconds (user and system) the process used so far.
  double cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(process->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / double(sysconf(_SC_CLK_TCK));
  }
  // Resident size in bytes.
  double residentBytes() const { return residentBytesOf(std::to_string(process->pid())); }

  std::filesystem::path dir;
  int sipPort, ctrlPort;
  std::unique_ptr<test_peers::child_process> process;
};

// ------------------------------------------------------------ our stack

// Only the loopback interface, up and not flagged loopback, so that the
// media networks use it.
class LoopbackDetector final : public kivo::network::interface_detector_base {
 public:
  LoopbackDetector() {
    kivo::network::interface_description d;
    d.name = "lo";
    d.address.ipv4 = 0x7F000001;
    d.prefix_length = 8;
    d.flags = kivo::network::interface_flag_up;
    snapshot.push_back(d);
  }
  kivo::network::interface_snapshot do_get_all_interfaces() override { return snapshot; }
  kivo::network::address do_get_local_address(const kivo::network::address&) override {
    kivo::network::address a;
    a.ipv4 = 0x7F000001;
    return a;
  }
  bool do_is_notify_network_parameters_changed_enabled() override { return false; }
  void do_enable_notify_network_parameters_changed(bool) override {}
  void do_set_network_parameters_changed_message(kivo::auto_ptr<kivo::message>) override {}
  void do_clear_network_parameters_changed_message() override {}
  kivo::network::interface_snapshot snapshot;
};

// The sound device: every 10 ms it plays a 440 Hz tone into the current
// audio I/O handle and reads what is to be heard, at the handle's rate.
class Device final : public Rtp::Bridge::ControllerBase {
 public:
  Device() : thread_([this] { run(); }) {}
  ~Device() override {
    running_ = false;
    thread_.join();
  }

 private:
  void run() {
    std::vector<short> tone(480), heard(480);
    int64_t phase = 0;
    auto next = Clock::now();
    while (running_) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      kivo::critical_section_lock guard(lock());
      Rtp::Bridge::AudioIo::Impl::Handle* h = currentHandle();
      if (!h) continue;
      const int32_t rate = h->optimalBandwidth();
      const int32_t n = rate / 100;
      for (int32_t i = 0; i < n; ++i) tone[size_t(i)] = short(8000 * std::sin(2 * M_PI * 440 * double(phase++) / rate));
      h->sink()->audioDataSinkWrite(rate, tone.data(), n);
      h->source()->audioDataSourceRead(rate, heard.data(), n, n, kivo::time::to_ntp(kivo::time::now_utc()));
    }
  }
  std::atomic<bool> running_{true};
  std::thread thread_;
};

kivo::auto_ptr<Rtp::MediaContext::AudioCodecInfos> engineCodecs() {
  kivo::auto_ptr<Rtp::MediaContext::AudioCodecInfos> out(new Rtp::MediaContext::AudioCodecInfos);
  out->emplace_back(new Rtp::Codec::PCMU::Info());
  return out;
}

struct Account {
  kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>> agent;
  kivo::handle2 query;
  int port = 0;
};

class Stack {
 public:
  Stack()
      : network(kivo::shared_ptr<kivo::network::low_latency::communicator>(
                    new kivo::network::low_latency::platform::communicator),
                kivo::maybe_owned_ptr<kivo::network::interface_detector_base>::make_borrowed(&detector)),
        io(network),
        engine(network, engineCodecs(), {}, kivo::auto_ptr<Siphone::MediaFactory>(new Siphone::RtpMediaFactory(network))) {
    Rtp::Private::AudioIo::AudioIo::CodecInfos codecs;
    codecs.emplace_back(new Rtp::Codec::PCMU::Info);
    engine.shared().mediaContext().audioIo.reset(new Rtp::Private::AudioIo::AudioIo(&device, std::move(codecs)));
  }
  ~Stack() {
    accounts.clear();
    for (int i = 0; i < 100 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
    engine.shared().mediaContext().audioIo.reset();
  }
  static bool pump(const std::function<bool()>& done, int ms) { return platform::pump_run_until(done, ms); }

  // An account "user@example.com" on a free loopback port, routed through
  // the proxy, G.711, with DTLS-SRTP required when `encrypted` (our SDES
  // keys go only over TLS signalling, and the proxy here speaks UDP);
  // registered when this returns true.
  Account* addRegistered(const std::string& user, int proxyPort, bool encrypted = false) {
    auto account = std::make_unique<Account>();
    account->port = test_peers::free_loopback_port();
    kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>::Settings> s(new Siphone::UserAgent<Siphone::Sip>::Settings);
    s->sip.UserName = kivo::string_ref(user.c_str());
    s->sip.Domain = "example.com";
    s->sip.Optional.EnableToHeaderMismatch = false;
    s->sip.RouteSet.push_back(bench::outbound_route(proxyPort));
    for (auto& entry : s->rtp.PerNetworkType) {
      entry.Codecs.Audio.clear();
      entry.Codecs.Video.clear();
      Rtp::Settings::Codec c;
      c.Media = 1;
      c.PayloadNumber = "0";
      entry.Codecs.Audio.push_back(c);
    }
    for (Rtp::Settings::Srtp_* srtp : {&s->rtp.Srtp.Incoming, &s->rtp.Srtp.Outgoing}) {
      srtp->Sdes.Mode = Rtp::Settings::SecurityMode::Disabled;
      srtp->Dtls.Mode = encrypted ? Rtp::Settings::SecurityMode::Required : Rtp::Settings::SecurityMode::Disabled;
      srtp->Zrtp.Mode = Rtp::Settings::SecurityMode::Disabled;
    }
    s->rtp.RtpPortRange.Start = 20000;
    s->rtp.RtpPortRange.End = 60000;
    layer::abstract_transport::settings ts;
    kivo::network::address local;
    local.ipv4 = 0x7F000001;
    local.port = uint16_t(account->port);
    ts.desired_local_address = local;
    ts.enable_udp_messages_from_unknown_addresses = 1;
    auto transport =
        kivo::make_shared<layer::transport2>(io, engine.shared().addressList(), ts, kivo::string_ref(user.c_str()));
    account->agent = Siphone::UserAgent<Siphone::Sip>::create(
        engine, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s), kivo::string_ref(user.c_str()));
    bool open = false;
    account->query =
        account->agent->stack().shared().channelAddresses([&open](const ::Sip::Shared::ChannelAddresses&) { open = true; });
    if (!pump([&] { return open; }, 10000)) return nullptr;
    account->agent->stack().registration()->doRegisterWithServer();
    Account* a = account.get();
    accounts.push_back(std::move(account));
    if (!pump([&] { return a->agent->stack().registration()->doState() == ::Sip::IRegistration::Registered; }, 20000))
      return nullptr;
    return a;
  }

  LoopbackDetector detector;
  kivo::network::communicator2 network;
  layer::transport_io::network_communicator io;
  Device device;
  Siphone::Engine engine;
  std::vector<std::unique_ptr<Account>> accounts;
};

double heapBytes() { return double(mallinfo2().uordblks + mallinfo2().hblkhd); }

double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// ------------------------------------------------------------ the run

// Everything is measured once, ours and baresip's alternately; the
// benchmarks then report the samples.
struct Results {
  std::string skipped;  // why nothing could be measured
  std::vector<double> oursAnswer, oursAudio, theirsAnswer, theirsAudio;
  // NaN: not measured.
  double oursCpu = NAN, theirsCpu = NAN;  // seconds of CPU per second of call
  // Resident bytes (ours and baresip's alike), and our heap bytes.
  double oursIdleAccount = NAN, theirsIdleAccount = NAN, oursCall = NAN, theirsCall = NAN;
  double oursIdleAccountHeap = NAN, oursCallHeap = NAN;
  std::string notes;
};

class Run {
 public:
  static Results& results() {
    static Results r = Run().measure();
    return r;
  }

 private:
  Results measure() {
    Results r;
    if (!test_peers::tool_on_path("kamailio") || !test_peers::tool_on_path("baresip")) {
      r.skipped = "kamailio or baresip is not installed";
      return r;
    }
    dir_ = std::filesystem::temp_directory_path() / ("bench_e2e_call_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::vector<std::string> modules = {"pv",      "tm",       "sl",     "rr",       "maxfwd",
                                              "textops", "siputils", "usrloc", "registrar"};
    if (const std::string missing = test_peers::kamailio_server::missing_module(modules); !missing.empty()) {
      r.skipped = "kamailio's " + missing + " is not installed";
      return r;
    }
    const int proxy = test_peers::free_loopback_port();
    test_peers::kamailio_server kamailio(dir_, proxy, modules, proxyScript());
    if (!kamailio.running()) {
      r.skipped = "kamailio did not start: " + kamailio.output();
      return r;
    }
    Wire wire;
    if (!wire.start(proxy)) {
      r.skipped = std::string("no packet socket on the loopback interface (root needed): ") + std::strerror(errno);
      return r;
    }
    // Plain G.711 for the set-up times (carol answers, dave calls her);
    // DTLS-SRTP for the CPU (sabine answers, sam calls her).
    Baresip carol(dir_, "carol", proxy, {"carol"}, true, false);
    Baresip dave(dir_, "dave", proxy, {"dave"}, false, false);
    Baresip sabine(dir_, "sabine", proxy, {"sabine"}, true, true);
    Baresip sam(dir_, "sam", proxy, {"sam"}, false, true);
    Stack stack;
    Account* alice = stack.addRegistered("alice", proxy);
    Account* alex = stack.addRegistered("alex", proxy, true);
    if (!alice || !alex) {
      r.skipped = "our account did not register: " + kamailio.output();
      return r;
    }
    if (!Stack::pump([&] {
          for (const Baresip* b : {&carol, &dave, &sabine, &sam})
            if (b->registrations() < 1) return false;
          return true;
        }, 20000)) {
      r.skipped = "baresip did not register: " + carol.output() + dave.output() + sabine.output() + sam.output();
      return r;
    }
    // One call each first: what is made once per process is not set-up time.
    oursSetUp(*alice, wire, proxy, "carol");
    baresipSetUp(dave, wire, proxy, "carol");

    // Set-up times, one call of ours and one of baresip's in turn.
    const int pairs = envInt("E2E_CALLS", 8);
    for (int i = 0; i < pairs; ++i) {
      if (auto ours = oursSetUp(*alice, wire, proxy, "carol")) {
        r.oursAnswer.push_back(ours->toAnswer);
        r.oursAudio.push_back(ours->toAudio);
      } else {
        r.notes += "our call " + std::to_string(i) + " not measured; ";
      }
      if (auto theirs = baresipSetUp(dave, wire, proxy, "carol")) {
        r.theirsAnswer.push_back(theirs->toAnswer);
        r.theirsAudio.push_back(theirs->toAudio);
      } else {
        r.notes += "baresip's call " + std::to_string(i) + " not measured; ";
      }
    }
    // CPU per active call: idle, then one call, equally long; baresip's
    // first, while the wire is still watched (its thread runs in our
    // process only).
    const double period = envInt("E2E_CPU_SECONDS", 20);
    {
      const double residentBefore = sam.residentBytes();
      const double cpu0 = sam.cpuSeconds();
      Stack::pump([] { return false; }, int(period * 1000));
      const double idle = sam.cpuSeconds() - cpu0;
      const double start = nowRealtime();
      sam.command("dial", "sip:sabine@example.com");
      if (Stack::pump([&] { return setUpOf(wire.since(start), sam.sipPort, proxy).has_value(); }, 20000)) {
        Stack::pump([] { return false; }, 2000);
        const double residentInCall = sam.residentBytes();
        const double cpu1 = sam.cpuSeconds();
        Stack::pump([] { return false; }, int(period * 1000));
        r.theirsCpu = (sam.cpuSeconds() - cpu1 - idle) / period;
        r.theirsCall = residentInCall - residentBefore;
      } else {
        r.notes += "baresip's CPU call was not established; ";
      }
      sam.command("hangup");
      Stack::pump([&] { return byeAnswered(wire.since(start), sam.sipPort); }, 10000);
    }
    wire.stop();
    {
      const double heapBefore = heapBytes();
      const double residentBefore = residentBytesOf("self");
      const double cpu0 = selfCpuSeconds();
      Stack::pump([] { return false; }, int(period * 1000));
      const double idle = selfCpuSeconds() - cpu0;
      auto call = alex->agent->newCall(alex->agent->parseAddress("sip:sabine@example.com"), 0, S::Media::Audio,
                                        kivo::array<kivo::xml::tree>());
      if (Stack::pump([&] { return call->state() == Basic::Established || Basic::isFinal(call->state()); }, 20000) &&
          call->state() == Basic::Established) {
        Stack::pump([] { return false; }, 2000);  // the media settles
        r.oursCallHeap = heapBytes() - heapBefore;
        r.oursCall = residentBytesOf("self") - residentBefore;
        const double cpu1 = selfCpuSeconds();
        Stack::pump([] { return false; }, int(period * 1000));
        r.oursCpu = (selfCpuSeconds() - cpu1 - idle) / period;
      } else {
        r.notes += "our CPU call was not established; ";
      }
      call.reset();
      Stack::pump([&] { return !call; }, 3000);
    }
    // Memory per idle registered account: ten more accounts each.
    const int extra = 10;
    {
      const double before = heapBytes();
      const double residentBefore = residentBytesOf("self");
      int made = 0;
      for (int i = 0; i < extra; ++i) made += stack.addRegistered("idle" + std::to_string(i), proxy) != nullptr;
      if (made == extra) {
        r.oursIdleAccountHeap = (heapBytes() - before) / extra;
        r.oursIdleAccount = (residentBytesOf("self") - residentBefore) / extra;
      }
      else r.notes += "not all our idle accounts registered; ";
    }
    {
      std::vector<std::string> users{"erin"}, many{"frank"};
      for (int i = 0; i < extra; ++i) many.push_back("idle_b" + std::to_string(i));
      Baresip one(dir_, "one", proxy, users, false, false);
      Baresip eleven(dir_, "eleven", proxy, many, false, false);
      if (Stack::pump([&] { return one.registrations() >= 1 && eleven.registrations() >= size_t(extra + 1); }, 30000)) {
        Stack::pump([] { return false; }, 1000);
        r.theirsIdleAccount = (eleven.residentBytes() - one.residentBytes()) / extra;
      } else {
        r.notes += "baresip's idle accounts did not all register; ";
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    return r;
  }

  std::optional<SetUp> oursSetUp(Account& alice, Wire& wire, int proxy, const std::string& callee) {
    const double start = nowRealtime();
    const std::string target = "sip:" + callee + "@example.com";
    auto call = alice.agent->newCall(alice.agent->parseAddress(kivo::string_ref(target.c_str())), 0, S::Media::Audio,
                                     kivo::array<kivo::xml::tree>());
    std::optional<SetUp> got;
    Stack::pump([&] { return (got = setUpOf(wire.since(start), alice.port, proxy)).has_value() ||
                             Basic::isFinal(call->state()); },
                20000);
    if (!got) dump(wire, start);
    call.reset();
    Stack::pump([&] { return byeAnswered(wire.since(start), alice.port); }, 10000);
    return got;
  }

  // With E2E_DEBUG set: what the wire showed since `start`, one line each.
  static void dump(Wire& wire, double start) {
    if (!std::getenv("E2E_DEBUG")) return;
    const auto all = wire.since(0);
    std::fprintf(stderr, "wire: %zu datagrams, the last at %.6f, start %.6f\n", all.size(),
                 all.empty() ? 0.0 : all.back().at, start);
    const bool whole = std::string(std::getenv("E2E_DEBUG")) == "2";
    for (const Wire::Datagram& d : wire.since(start))
      std::fprintf(stderr, "%.6f %d -> %d %s\n", d.at - start, d.from, d.to,
                   whole ? d.bytes.c_str() : d.bytes.substr(0, std::min(d.bytes.find('\r'), size_t(60))).c_str());
  }

  std::optional<SetUp> baresipSetUp(Baresip& caller, Wire& wire, int proxy, const std::string& callee) {
    const double start = nowRealtime();
    caller.command("dial", "sip:" + callee + "@example.com");
    std::optional<SetUp> got;
    Stack::pump([&] { return (got = setUpOf(wire.since(start), caller.sipPort, proxy)).has_value(); }, 20000);
    if (!got) dump(wire, start);
    caller.command("hangup");
    Stack::pump([&] { return byeAnswered(wire.since(start), caller.sipPort); }, 10000);
    return got;
  }

  static double nowRealtime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }

  std::filesystem::path dir_;
};

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

// Reports the samples as the iterations' manual times.
void report(benchmark::State& state, const std::vector<double>& samples) {
  const Results& r = Run::results();
  if (!r.skipped.empty()) {
    state.SkipWithError(r.skipped.c_str());
    return;
  }
  if (samples.empty()) {
    state.SkipWithError(("no sample: " + r.notes).c_str());
    return;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(samples[i++ % samples.size()]);
  state.counters["samples"] = double(samples.size());
  state.counters["mean_ms"] = mean(samples) * 1000;
}

void reportValue(benchmark::State& state, double value, const char* what, double heap = NAN) {
  const Results& r = Run::results();
  if (!r.skipped.empty() || std::isnan(value)) {
    state.SkipWithError((r.skipped.empty() ? std::string(what) + " not measured: " + r.notes : r.skipped).c_str());
    return;
  }
  // The value itself as the time: the pairing table shows the ratio.
  for (auto _ : state) state.SetIterationTime(std::max(value, 1e-9));
  state.counters[what] = value;
  if (!std::isnan(heap)) state.counters["heap_bytes"] = heap;
}

void invite_to_200_ours(benchmark::State& s) { report(s, Run::results().oursAnswer); }
void invite_to_200_baresip(benchmark::State& s) { report(s, Run::results().theirsAnswer); }
void invite_to_audio_ours(benchmark::State& s) { report(s, Run::results().oursAudio); }
void invite_to_audio_baresip(benchmark::State& s) { report(s, Run::results().theirsAudio); }
// CPU seconds per second of one active call, as "time".
void cpu_per_call_ours(benchmark::State& s) { reportValue(s, Run::results().oursCpu, "cpu_s_per_s"); }
void cpu_per_call_baresip(benchmark::State& s) { reportValue(s, Run::results().theirsCpu, "cpu_s_per_s"); }
// Resident bytes as counters (and as "time", 1 s per byte); our heap bytes
// beside them.
void memory_idle_account_ours(benchmark::State& s) {
  reportValue(s, Run::results().oursIdleAccount, "bytes", Run::results().oursIdleAccountHeap);
}
void memory_idle_account_baresip(benchmark::State& s) { reportValue(s, Run::results().theirsIdleAccount, "bytes"); }
void memory_active_call_ours(benchmark::State& s) {
  reportValue(s, Run::results().oursCall, "bytes", Run::results().oursCallHeap);
}
void memory_active_call_baresip(benchmark::State& s) { reportValue(s, Run::results().theirsCall, "bytes"); }

}  // namespace

BENCHMARK(invite_to_200_ours)->Name("invite_to_200/ours")->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(invite_to_200_baresip)->Name("invite_to_200/baresip")->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(invite_to_audio_ours)->Name("invite_to_audio/ours")->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(invite_to_audio_baresip)->Name("invite_to_audio/baresip")->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(cpu_per_call_ours)->Name("cpu_per_call/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(cpu_per_call_baresip)->Name("cpu_per_call/baresip")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// Memory has no ratio: our heap bytes are exact, resident sizes move by
// whole pages and baresip is measured from outside.
BENCHMARK(memory_idle_account_ours)->Name("memory_idle_account/ours_resident")->UseManualTime()->Iterations(1);
BENCHMARK(memory_idle_account_baresip)->Name("memory_idle_account/baresip_resident")->UseManualTime()->Iterations(1);
BENCHMARK(memory_active_call_ours)->Name("memory_active_call/ours_resident")->UseManualTime()->Iterations(1);
BENCHMARK(memory_active_call_baresip)->Name("memory_active_call/baresip_resident")->UseManualTime()->Iterations(1);

SOFTPHONE_BENCH_MAIN()
