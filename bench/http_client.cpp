// link: curl
// Whole HTTP exchanges against one nginx on loopback, our client on its
// message loop against libcurl's easy interface on the same server in the
// same run: small GETs on a kept-alive connection, and downloads of a large
// file as identity (Content-Length) and as gzip (chunked), plain and TLS.
// HTTP_BENCH_MB sets the download size (default 200).
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench_report.h"
#include "loopback_ports.h"
#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_http_client.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "platform/message_window.h"

namespace {

namespace http = kivo::network::http;

using bench::free_port;
using bench::port_open;

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// nginx with a test certificate for "localhost", files in its root.
struct server {
  std::string dir;
  uint16_t port = free_port(), tls_port = free_port();
  pid_t pid = -1;
  size_t big_size = 0;
  bool ok = false;
  server() {
    char tmpl[] = "/tmp/kivo-http-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const char* mb = std::getenv("HTTP_BENCH_MB");
    big_size = size_t(mb ? std::atoi(mb) : 200) << 20;
    std::system(("mkdir -p " + dir + "/www/plain " + dir + "/tmp").c_str());
    std::string text;
    std::mt19937 rng(5);
    while (text.size() < big_size) text += "entry " + std::to_string(rng() % 100000) + " value=" + std::to_string(rng()) + "\n";
    text.resize(big_size);
    write_file(dir + "/www/plain/big.txt", text);
    write_file(dir + "/www/big.txt", text);
    write_file(dir + "/www/plain/small.txt", std::string(200, 's'));
    const std::string cmd = "cd " + dir +
                            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                            "-subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    write_file(dir + "/nginx.conf",
               "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                   "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n client_body_temp_path " +
                   dir + "/tmp/b;\n proxy_temp_path " + dir + "/tmp/p;\n fastcgi_temp_path " + dir +
                   "/tmp/f;\n uwsgi_temp_path " + dir + "/tmp/u;\n scgi_temp_path " + dir +
                   "/tmp/s;\n default_type text/plain;\n keepalive_requests 10000000;\n sendfile on;\n server {\n"
                   "  listen 127.0.0.1:" + std::to_string(port) + ";\n  listen 127.0.0.1:" + std::to_string(tls_port) +
                   " ssl;\n  ssl_certificate " + dir + "/cert.pem;\n  ssl_certificate_key " + dir +
                   "/key.pem;\n  ssl_protocols TLSv1.2;\n  root " + dir +
                   "/www;\n  gzip on; gzip_types text/plain; gzip_min_length 1;\n  location /plain/ { gzip off; }\n }\n}\n");
    pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !(port_open(port) && port_open(tls_port)); ++i) ::usleep(10000);
    ok = port_open(port) && port_open(tls_port);
  }
  ~server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf " + dir).c_str());
  }
  std::string url(bool tls, const std::string& path) const {
    return std::string(tls ? "https" : "http") + "://" + (tls ? "localhost" : "127.0.0.1") + ":" +
           std::to_string(tls ? tls_port : port) + path;
  }
};

server& the_server() {
  static server s;
  return s;
}

// Counts the bytes of a body without keeping them.
struct counting_sink final : kivo::serializer {
  int64_t* count;
  explicit counting_sink(int64_t* c) : count(c) {}
  kivo::seekable* as_seekable() override { return nullptr; }
  int32_t write(kivo::array_const_ref<uint8_t> d) override {
    *count += d.count();
    return d.count();
  }
  int64_t available() override { return kivo::unknown_length; }
};

struct ours {
  kivo::message_loop loop;
  kivo::network::communicator2 comm{
      kivo::shared_ptr<kivo::network::low_latency::communicator>(new kivo::network::low_latency::platform::communicator),
      kivo::maybe_owned_ptr<kivo::network::interface_detector_base>()};
  http::client client{comm, "Bench"};
  ours() {
    const std::string ca = read_file(the_server().dir + "/cert.pem");
    comm.set_certificate_store(
        kivo::public_key_cryptography::make_trusted_store(kivo::array_const_ref<char>(ca.data(), int32_t(ca.size()))));
  }
  // The body size, -1 on failure.
  int64_t get(const std::string& url, bool sink) {
    bool ended = false;
    int64_t count = 0;
    http::response_destination dest;
    if (sink) dest.sink.reset(new counting_sink(&count));
    client.start_request("GET", kivo::string_ref(url.data(), int32_t(url.size())), {}, {}, std::move(dest),
                         kivo::callback<void(http::client&)>([&](http::client&) { ended = true; }));
    platform::pump_run_until([&] { return ended; }, 600000);
    if (client.current_state() != http::client::state::done) return -1;
    return sink ? count : client.response_body().size();
  }
};

size_t curl_count(char*, size_t size, size_t n, void* user) {
  *static_cast<int64_t*>(user) += int64_t(size * n);
  return size * n;
}

struct with_curl {
  CURL* h = curl_easy_init();
  int64_t count = 0;
  with_curl() {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_count);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &count);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(h, CURLOPT_CAINFO, (the_server().dir + "/cert.pem").c_str());
  }
  ~with_curl() { curl_easy_cleanup(h); }
  int64_t get(const std::string& url) {
    count = 0;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    return curl_easy_perform(h) == CURLE_OK ? count : -1;
  }
};

void small_ours(benchmark::State& st) {
  if (!the_server().ok) return st.SkipWithError("nginx did not start");
  ours o;
  const std::string url = the_server().url(false, "/plain/small.txt");
  for (auto _ : st)
    if (o.get(url, false) != 200) return st.SkipWithError("exchange failed");
}

void small_curl(benchmark::State& st) {
  if (!the_server().ok) return st.SkipWithError("nginx did not start");
  with_curl c;
  const std::string url = the_server().url(false, "/plain/small.txt");
  for (auto _ : st)
    if (c.get(url) != 200) return st.SkipWithError("exchange failed");
}

// Arguments: 0 identity, 1 gzip; then 0 plain, 1 TLS.
std::string download_path(const benchmark::State& st) { return st.range(0) == 0 ? "/plain/big.txt" : "/big.txt"; }

void download_ours(benchmark::State& st) {
  if (!the_server().ok) return st.SkipWithError("nginx did not start");
  ours o;
  const std::string url = the_server().url(st.range(1) == 1, download_path(st));
  for (auto _ : st)
    if (o.get(url, true) != int64_t(the_server().big_size)) return st.SkipWithError("download failed");
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(the_server().big_size));
}

void download_curl(benchmark::State& st) {
  if (!the_server().ok) return st.SkipWithError("nginx did not start");
  with_curl c;
  const std::string url = the_server().url(st.range(1) == 1, download_path(st));
  for (auto _ : st)
    if (c.get(url) != int64_t(the_server().big_size)) return st.SkipWithError("download failed");
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(the_server().big_size));
}

}  // namespace

BENCHMARK(small_ours)->Name("small/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(small_curl)->Name("small/curl")->Unit(benchmark::kMicrosecond);
BENCHMARK(download_ours)->Name("download/ours")->ArgsProduct({{0, 1}, {0, 1}})->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(download_curl)->Name("download/curl")->ArgsProduct({{0, 1}, {0, 1}})->Iterations(2)->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
