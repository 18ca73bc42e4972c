#include "http_support.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <zlib.h>

#include "kivo_net_low_latency_socket_platform.h"
#include "platform/message_window.h"

namespace http_test {

bool have_tool(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool wait_for_port(uint16_t port, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    ::usleep(10000);
  }
  return false;
}

bool pump_until(const std::function<bool()>& done, int64_t timeout_ms) {
  return platform::pump_run_until(done, timeout_ms);
}

void pump_for(int64_t ms) { platform::pump_run_for(ms); }

std::string temp_dir() {
  char tmpl[] = "/tmp/kivo-http-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? d : "/tmp";
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

child::child(const std::string& command) {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

child::~child() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

// ---------------------------------------------------------------- nginx

nginx::nginx(const std::string& server_body, const std::string& cert_pem, const std::string& key_pem)
    : dir_(temp_dir()), port_(free_port()) {
  if (!have_tool("nginx") && ::access("/usr/sbin/nginx", X_OK) != 0) return;
  std::system(("mkdir -p " + dir_ + "/www " + dir_ + "/tmp").c_str());
  std::string body = server_body;
  for (size_t at; (at = body.find("@DIR@")) != std::string::npos;) body.replace(at, 5, dir_);
  std::string tls;
  if (!cert_pem.empty()) {
    tls_port_ = free_port();
    write_file(dir_ + "/cert.pem", cert_pem);
    write_file(dir_ + "/key.pem", key_pem);
    tls = "    listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl;\n    ssl_certificate " + dir_ +
          "/cert.pem;\n    ssl_certificate_key " + dir_ + "/key.pem;\n";
  }
  const std::string t = dir_ + "/tmp/";
  write_file(dir_ + "/nginx.conf",
             "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir_ + "/nginx.pid;\nerror_log " + dir_ +
                 "/error.log;\nevents { worker_connections 128; }\nhttp {\n  access_log off;\n"
                 "  client_body_temp_path " + t + "body;\n  proxy_temp_path " + t + "proxy;\n  fastcgi_temp_path " + t +
                 "fcgi;\n  uwsgi_temp_path " + t + "uwsgi;\n  scgi_temp_path " + t + "scgi;\n"
                 "  types { text/plain txt; application/octet-stream bin; }\n  default_type text/plain;\n"
                 "  keepalive_requests 100000;\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n" + tls +
                 "    server_name localhost;\n    root " + dir_ + "/www;\n" + body + "\n  }\n}\n");
  const std::string exe = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
  process_ = std::make_unique<child>("exec " + exe + " -p " + dir_ + " -c " + dir_ + "/nginx.conf >" + dir_ +
                                     "/stdout.log 2>&1");
  running_ = wait_for_port(port_) && (tls_port_ == 0 || wait_for_port(tls_port_));
}

nginx::~nginx() {
  process_.reset();
  std::system(("rm -rf " + dir_).c_str());
}

// ---------------------------------------------------------------- scripted server

namespace {

const char* const scripted_server_py = R"PY(
import json, socket, sys, threading
port = int(sys.argv[1]); d = sys.argv[2]
answers = json.load(open(d + '/answers.json'))
lock = threading.Lock(); state = {'next': 0, 'conns': 0}
def note(data):
    with lock:
        with open(d + '/requests.log', 'ab') as f:
            f.write(data + b'\0')
def handle(c):
    buf = b''
    try:
        while True:
            while b'\r\n\r\n' not in buf:
                x = c.recv(65536)
                if not x:
                    c.close(); return
                buf += x
            head, _, rest = buf.partition(b'\r\n\r\n')
            n = 0
            for line in head.split(b'\r\n')[1:]:
                k, _, v = line.partition(b':')
                if k.strip().lower() == b'content-length':
                    n = int(v.strip())
            with lock:
                i = state['next']; state['next'] += 1
            a = answers[i] if i < len(answers) else {'bytes': 'HTTP/1.1 599 Out\r\nContent-Length: 0\r\n\r\n', 'close': True}
            expect = b'expect: 100-continue' in head.lower()
            if expect and n > 0 and not a.get('no_continue'):
                c.sendall(b'HTTP/1.1 100 Continue\r\n\r\n')
            if not (expect and a.get('no_continue')):
                while len(rest) < n:
                    x = c.recv(65536)
                    if not x:
                        break
                    rest += x
                note(head + b'\r\n\r\n' + rest[:n]); buf = rest[n:]
            else:
                note(head + b'\r\n\r\n'); buf = rest
            if a.get('hang'):
                threading.Event().wait()
            c.sendall(a['bytes'].encode('latin-1'))
            if a.get('close'):
                c.close(); return
    except OSError:
        pass
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port)); s.listen(16)
while True:
    c, _ = s.accept()
    with lock:
        state['conns'] += 1
        open(d + '/conns', 'w').write(str(state['conns']))
    threading.Thread(target=handle, args=(c,), daemon=True).start()
)PY";

}  // namespace

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

scripted_server::scripted_server(const std::vector<canned>& answers) : dir_(temp_dir()), port_(free_port()) {
  if (!have_tool(SOFTPHONE_PYTHON3)) return;
  std::string json = "[";
  for (const canned& a : answers) {
    if (json.size() > 1) json += ",";
    json += "{\"bytes\":" + json_string(a.bytes) + ",\"close\":" + (a.close ? "true" : "false") +
            ",\"hang\":" + (a.hang ? "true" : "false") +
            ",\"no_continue\":" + (a.no_continue ? "true" : "false") + "}";
  }
  write_file(dir_ + "/answers.json", json + "]");
  write_file(dir_ + "/server.py", scripted_server_py);
  process_ = std::make_unique<child>(std::string("exec ") + SOFTPHONE_PYTHON3 + " " + dir_ + "/server.py " +
                                     std::to_string(port_) + " " + dir_ + " >" + dir_ + "/out.log 2>&1");
  running_ = wait_for_port(port_, 10000);
  // The probe connection of wait_for_port counts as one; start from zero.
  if (running_) {
    for (int i = 0; i < 100 && connections() < 1; ++i) ::usleep(10000);
    write_file(dir_ + "/conns.base", std::to_string(connections()));
  }
}

scripted_server::~scripted_server() {
  process_.reset();
  std::system(("rm -rf " + dir_).c_str());
}

std::vector<std::string> scripted_server::requests() const {
  std::vector<std::string> out;
  const std::string all = read_file(dir_ + "/requests.log");
  size_t start = 0;
  for (size_t at; (at = all.find('\0', start)) != std::string::npos; start = at + 1) out.push_back(all.substr(start, at - start));
  return out;
}

int scripted_server::connections() const {
  const std::string base = read_file(dir_ + "/conns.base");
  const int total = std::atoi(read_file(dir_ + "/conns").c_str());
  return total - (base.empty() ? 0 : std::atoi(base.c_str()));
}

// ---------------------------------------------------------------- client runs

comm_fixture::comm_fixture()
    : comm(kivo::shared_ptr<kivo::network::low_latency::communicator>(
               new kivo::network::low_latency::platform::communicator),
           kivo::maybe_owned_ptr<kivo::network::interface_detector_base>()) {}

bool run(kivo::network::http::client& c, const std::string& method, const std::string& url,
         const kivo::array<kivo::string_pair>& fields, kivo::network::http::request_body body,
         kivo::network::http::response_destination destination, int64_t timeout_ms) {
  bool ended = false;
  if (!c.start_request(kivo::string_ref(method.data(), int32_t(method.size())),
                       kivo::string_ref(url.data(), int32_t(url.size())), fields, std::move(body),
                       std::move(destination),
                       kivo::callback<void(kivo::network::http::client&)>([&](kivo::network::http::client&) { ended = true; })))
    return false;
  return pump_until([&] { return ended; }, timeout_ms);
}

std::string body_text(const kivo::network::http::client& c) {
  return std::string(reinterpret_cast<const char*>(c.response_body().data()), size_t(c.response_body().size()));
}

std::string error_text(const kivo::network::http::client& c) { return c.errors().to_string().c_str(); }

kivo::array<uint8_t> bytes_of(const std::string& s) {
  return kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())));
}

std::string field_of(const std::string& request, const std::string& name) {
  const size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

std::string compress(const std::string& plain, int window_bits) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, uLong(plain.size())) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  s.avail_in = uInt(plain.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = uInt(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace http_test
