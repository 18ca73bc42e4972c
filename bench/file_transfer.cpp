// link: siplib OpenSSL::SSL OpenSSL::Crypto
// 100 MiB from one phone engine's account to another's as an MSRP file
// transfer through kamailio (registrar and proxy over UDP, MSRP relay over
// TCP or TLS on loopback), 2 KiB chunks with at most 16 unanswered SENDs,
// against the same bytes through an OpenSSL TLS pipe on loopback in the
// same run. Also printed: seconds per 100 MiB, the longest handler on our
// loop (thread CPU time between two deliveries) and the longest stretch
// between two deliveries (waits for the network included).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../kivo/tests/test_peers.h"
#include "../siplib/tests/s16/msrp_kamailio_support.cpp"
#include "MsrpBinaryMessage.h"
#include "MsrpCore.h"
#include "SiphoneFileTransfer.h"
#include "SiphoneUserAgent.h"
#include "bench_report.h"
#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_str.h"
#include "outbound_route.h"
#include "platform/message_window.h"

namespace {

namespace bm = Msrp::BinaryMessage;
using Transfer = Siphone::BinaryMessage<Siphone::Sip>;
using Agent = Siphone::UserAgent<Siphone::Sip>;

constexpr int64_t Bytes = int64_t(100) << 20;

// File transfers make no media sessions.
class NoMedia final : public Siphone::MediaFactory {
 public:
  kivo::auto_ptr<Siphone::MediaSession> create(uint32_t, const Rtp::Settings&, bool, int32_t, int32_t,
                                                Msrp::Core::UserAgent*, kivo::string_ref) override {
    return {};
  }
};

// Loopback is the way out.
class LoopbackDetector final : public kivo::network::interface_detector_base {
 public:
  kivo::network::interface_snapshot do_get_all_interfaces() override { return {}; }
  kivo::network::address do_get_local_address(const kivo::network::address&) override {
    return kivo::network::address::from_string("127.0.0.1");
  }
  bool do_is_notify_network_parameters_changed_enabled() override { return false; }
  void do_enable_notify_network_parameters_changed(bool) override {}
  void do_set_network_parameters_changed_message(kivo::auto_ptr<kivo::message>) override {}
  void do_clear_network_parameters_changed_message() override {}
};

kivo::wstring wide(const std::string& s) {
  kivo::wstring w;
  kivo::str::to_wide(w, kivo::string_ref(s.c_str()));
  return w;
}

struct Files {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench_file_transfer_" + std::to_string(getpid()));
  std::string source = (dir / "source.bin").string();
  std::string cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
  bool tls = false;
  Files() {
    std::filesystem::create_directories(dir);
    std::ofstream f(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int64_t i = 0; i < Bytes >> 20; ++i) {
      for (size_t k = 0; k < block.size(); ++k) block[k] = char((k * 31 + size_t(i)) >> 3);
      f.write(block.data(), std::streamsize(block.size()));
    }
    // Also the relay's certificate: its name is checked, the certificate
    // itself is the trusted root.
    tls = system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                  " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1")
                     .c_str()) == 0;
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Files& files() {
  static Files f;
  return f;
}

int64_t threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Two registered accounts and kamailio, made once per transport.
struct Peers {
  kivo::message_loop loop;
  LoopbackDetector detector;
  kivo::network::communicator2 comm{
      kivo::shared_ptr<kivo::network::low_latency::communicator>(new kivo::network::low_latency::platform::communicator),
      kivo::maybe_owned_ptr<kivo::network::interface_detector_base>::make_borrowed(&detector)};
  bool tls;
  int port = test_peers::free_loopback_port(SOCK_STREAM);
  int tlsPort = tls ? test_peers::free_loopback_port(SOCK_STREAM) : 0;
  std::unique_ptr<test_peers::kamailio_server> kamailio;
  std::unique_ptr<Siphone::Engine> aliceEngine, bobEngine;
  kivo::auto_ptr<Agent> alice, bob;
  std::string error;
  int64_t worstGapUs = 0;
  int64_t worstHandlerUs = 0;

  explicit Peers(bool secure) : tls(secure) {
    const std::vector<std::string> modules = msrp_kamailio_test::proxyModules();
    if (!test_peers::tool_on_path("kamailio") || !test_peers::kamailio_server::missing_module(modules).empty() ||
        (tls && !test_peers::kamailio_server::missing_module({"tls"}).empty())) {
      error = "kamailio or one of its modules is missing";
      return;
    }
    if (tls && !files().tls) {
      error = "no certificate (openssl tool missing)";
      return;
    }
    std::string config = msrp_kamailio_test::proxyConfig(port, "", tlsPort);
    if (tls) {
      config = msrp_kamailio_test::tlsConfig(tlsPort, files().cert, files().key) + config;
      std::ifstream f(files().cert);
      const std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      comm.set_certificate_store(kivo::public_key_cryptography::make_trusted_store(
          kivo::string_ref(pem.data(), int32_t(pem.size()))));
    }
    const std::filesystem::path dir = files().dir / (tls ? "tls" : "tcp");
    std::filesystem::create_directories(dir);
    kamailio = std::make_unique<test_peers::kamailio_server>(dir, port, modules, config);
    if (!kamailio->running()) {
      error = "kamailio did not start";
      return;
    }
    alice = makeAgent("alice", aliceEngine);
    bob = makeAgent("bob", bobEngine);
  }
  kivo::auto_ptr<Agent> makeAgent(const char* user, std::unique_ptr<Siphone::Engine>& engine) {
    engine = std::make_unique<Siphone::Engine>(comm, kivo::auto_ptr<Rtp::MediaContext::AudioCodecInfos>(),
                                               kivo::auto_ptr<Rtp::MediaContext::VideoCodecInfos>(),
                                               kivo::auto_ptr<Siphone::MediaFactory>(new NoMedia));
    kivo::auto_ptr<Agent::Settings> s(new Agent::Settings);
    s->sip.UserName = kivo::string_ref(user);
    s->sip.Domain = "example.com";
    s->sip.Optional.EnableToHeaderMismatch = false;
    s->sip.RouteSet.push_back(bench::outbound_route(port));
    s->msrp.reset(new Msrp::Core::RelaySettings(msrp_kamailio_test::relayAccount(tls ? tlsPort : port, user, tls)));
    kivo::auto_ptr<Agent> agent = Agent::create(*engine, std::move(s), kivo::string_ref(user));
    agent->stack().registration()->doRegisterWithServer();
    if (!platform::pump_run_until(
            [&] { return agent->stack().registration()->doState() == ::Sip::IRegistration::Registered; }, 20000))
      error = "registration failed";
    return agent;
  }

  // One transfer of the whole file; false with `error` set on failure.
  bool transfer() {
    const std::string target = (files().dir / "target.bin").string();
    std::filesystem::remove(target);
    bm::FileAttributes a;
    a.direction = bm::FileAttributes::Send;
    a.name = "source.bin";
    a.size = Bytes;
    a.type.parse("application/octet-stream");
    kivo::auto_ptr<Transfer> sender = alice->newBinaryMessage(alice->parseAddress("sip:bob@example.com"), a,
                                                              bm::FileStorage::openForSending(wide(files().source)));
    kivo::auto_ptr<Transfer> receiver;
    auto last = std::chrono::steady_clock::now();
    int64_t lastCpu = threadCpuUs();
    const bool done = platform::pump_run_until(
        [&] {
          // The loop checks this after each delivery: the CPU time since
          // the last check is one handler's (waiting takes none).
          const auto now = std::chrono::steady_clock::now();
          const int64_t cpu = threadCpuUs();
          worstGapUs = std::max<int64_t>(worstGapUs, std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
          worstHandlerUs = std::max<int64_t>(worstHandlerUs, cpu - lastCpu);
          last = now;
          lastCpu = cpu;
          if (!receiver && bob->queuedBinaryMessageCount())
            receiver.reset(new Transfer(bob->nextIncomingBinaryMessage(), bm::FileStorage::openForReceiving(wide(target))));
          return sender->state() == Transfer::Terminated && receiver && receiver->state() == Transfer::Terminated;
        },
        600000);
    if (!done || !receiver || receiver->transferredBytes() != Bytes) {
      error = "transfer incomplete";
      return false;
    }
    return true;
  }
};

Peers& peers(bool tls) {
  static Peers tcp(false);
  if (!tls) return tcp;
  static Peers secure(true);
  return secure;
}

void relay_ours(benchmark::State& state, bool tls) {
  Peers& p = peers(tls);
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  for (auto _ : state)
    if (!p.transfer()) return state.SkipWithError(p.error.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * Bytes);
  state.counters["s_per_100MiB"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate |
                                                                                     benchmark::Counter::kInvert);
  state.counters["worst_handler_ms"] = double(p.worstHandlerUs) / 1000.0;
  state.counters["worst_gap_ms"] = double(p.worstGapUs) / 1000.0;
}

void tcp_relay_ours(benchmark::State& state) { relay_ours(state, false); }
void tls_relay_ours(benchmark::State& state) { relay_ours(state, true); }

void tls_pipe_openssl(benchmark::State& state) {
  if (!files().tls) return state.SkipWithError("no certificate (openssl tool missing)");
  for (auto _ : state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t n = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    std::thread writer([listener] {
      const int s = ::accept(listener, nullptr, nullptr);
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(ctx, files().cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx, files().key.c_str(), SSL_FILETYPE_PEM);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, s);
      if (SSL_accept(ssl) == 1) {
        // The same bytes, read from the file in the transfer's chunk size.
        std::ifstream f(files().source, std::ios::binary);
        std::vector<char> chunk(bm::Sender::ChunkSize);
        while (f.read(chunk.data(), std::streamsize(chunk.size())) || f.gcount() > 0)
          if (SSL_write(ssl, chunk.data(), int(f.gcount())) <= 0) break;
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(s);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int64_t got = 0;
    if (SSL_connect(ssl) == 1) {
      std::ofstream out((files().dir / "pipe.bin").string(), std::ios::binary);
      std::vector<char> buffer(1 << 16);
      for (int k; (k = SSL_read(ssl, buffer.data(), int(buffer.size()))) > 0;) {
        out.write(buffer.data(), k);
        got += k;
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    writer.join();
    ::close(listener);
    if (got != Bytes) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * Bytes);
}

}  // namespace

// Each relay row is paired with the same pipe run.
BENCHMARK(tcp_relay_ours)->Name("file_100mib_tcp/ours")->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(tls_pipe_openssl)->Name("file_100mib_tcp/openssl_tls_pipe")->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(tls_relay_ours)->Name("file_100mib_tls/ours")->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(tls_pipe_openssl)->Name("file_100mib_tls/openssl_tls_pipe")->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

SOFTPHONE_BENCH_MAIN();
