#include "xsi_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace xsi_test {

namespace {

const char* const fakeXsiPy = R"PY(
import base64, hashlib, json, os, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
port = int(sys.argv[1]); d = sys.argv[2]; auth = sys.argv[3]; delay = int(sys.argv[4]) / 1000.0
USER, PASSWORD, REALM = 'alice', 's3cret', 'xsi'
lock = threading.Lock(); stats = {'opened': 0, 'open': 0, 'most': 0}; served = {}
def save_stats():
    with open(d + '/stats.tmp', 'w') as f: json.dump(stats, f)
    os.replace(d + '/stats.tmp', d + '/stats.json')
def md5(s): return hashlib.md5(s.encode()).hexdigest()
class H(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def setup(self):
        super().setup()
        with lock:
            stats['opened'] += 1; stats['open'] += 1; stats['most'] = max(stats['most'], stats['open']); save_stats()
    def finish(self):
        try: super().finish()
        finally:
            with lock:
                stats['open'] -= 1; save_stats()
    def authorized(self):
        a = self.headers.get('Authorization', '')
        if auth == 'basic':
            return a == 'Basic ' + base64.b64encode((USER + ':' + PASSWORD).encode()).decode()
        if auth == 'digest':
            if not a.startswith('Digest '): return False
            p = {}
            for part in a[7:].split(','):
                k, _, v = part.strip().partition('=')
                p[k] = v.strip('"')
            ha1 = md5(USER + ':' + REALM + ':' + PASSWORD); ha2 = md5(self.command + ':' + p.get('uri', ''))
            want = md5(':'.join([ha1, p.get('nonce', ''), p.get('nc', ''), p.get('cnonce', ''), p.get('qop', ''), ha2]))
            return p.get('username') == USER and p.get('qop') == 'auth' and p.get('response') == want
        return True
    def answer(self, status, body=b'', headers=()):
        self.send_response(status)
        for k, v in headers: self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if body: self.wfile.write(body)
    def any(self):
        n = int(self.headers.get('Content-Length', '0') or 0)
        body = self.rfile.read(n) if n else b''
        with lock:
            with open(d + '/requests.log', 'a') as f:
                f.write(json.dumps({'method': self.command, 'path': self.path, 'body': body.decode('latin-1'),
                                    'headers': [[k, v] for k, v in self.headers.items()]}) + '\n')
        if delay: time.sleep(delay)
        if auth and not self.authorized():
            if auth == 'basic': challenge = 'Basic realm="' + REALM + '"'
            else: challenge = 'Digest realm="%s", qop="auth", nonce="%s", algorithm=MD5' % (REALM, os.urandom(8).hex())
            return self.answer(401, b'<ErrorInfo><summary>unauthorized</summary></ErrorInfo>', [('WWW-Authenticate', challenge)])
        routes = json.load(open(d + '/routes.json'))
        key = self.command + ' ' + self.path
        seq = routes.get(key)
        if seq is None:
            return self.answer(404 if self.command == 'GET' else 204)
        with lock:
            i = served.get(key, 0); served[key] = i + 1
        a = seq[min(i, len(seq) - 1)]
        self.answer(a['status'], a['body'].encode('latin-1'), a['headers'])
    do_GET = do_PUT = do_POST = do_DELETE = any
srv = ThreadingHTTPServer(('127.0.0.1', port), H); srv.daemon_threads = True
save_stats()
srv.serve_forever()
)PY";

// The value of "key": <number> in a flat JSON object.
int jsonNumber(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::atoi(json.c_str() + at + key.size() + 3);
}

// A JSON string starting at `at` (the opening quote); `at` moves past it.
std::string readJsonString(const std::string& s, size_t& at) {
  std::string out;
  for (++at; at < s.size() && s[at] != '"'; ++at) {
    if (s[at] != '\\') {
      out += s[at];
      continue;
    }
    const char e = s[++at];
    if (e == 'u') {
      out += char(std::strtol(s.substr(at + 1, 4).c_str(), nullptr, 16));
      at += 4;
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 't') {
      out += '\t';
    } else {
      out += e;
    }
  }
  ++at;
  return out;
}

std::string stringAfter(const std::string& line, const std::string& key) {
  size_t at = line.find("\"" + key + "\": ");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return readJsonString(line, at);
}

}  // namespace

std::string Request::header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return "";
}

FakeXsi::FakeXsi(const std::string& auth, int delay_ms) : dir_(http_test::temp_dir()), port_(http_test::free_port()) {
  if (!http_test::have_tool(SOFTPHONE_PYTHON3)) return;
  writeRoutes();
  http_test::write_file(dir_ + "/xsi.py", fakeXsiPy);
  process_ = std::make_unique<http_test::child>(std::string("exec ") + SOFTPHONE_PYTHON3 + " " + dir_ + "/xsi.py " +
                                                std::to_string(port_) + " " + dir_ + " '" + auth + "' " +
                                                std::to_string(delay_ms) + " >" + dir_ + "/out.log 2>&1");
  running_ = http_test::wait_for_port(port_, 10000);
  // The probe connection of wait_for_port has closed once nothing is open.
  if (running_) {
    for (int i = 0; i < 500 && (connectionsOpened() < 1 || jsonNumber(http_test::read_file(dir_ + "/stats.json"), "open") != 0); ++i)
      ::usleep(10000);
    http_test::write_file(dir_ + "/base", std::to_string(connectionsOpened()));
  }
}

FakeXsi::~FakeXsi() {
  process_.reset();
  std::system(("rm -rf " + dir_).c_str());
}

void FakeXsi::writeRoutes() {
  std::string json = "{";
  for (const auto& r : routes_) {
    if (json.size() > 1) json += ",";
    json += http_test::json_string(r.first) + ":[";
    for (size_t i = 0; i < r.second.size(); ++i) {
      const Answer& a = r.second[i];
      json += (i ? ",{" : "{") + std::string("\"status\":") + std::to_string(a.status) + ",\"body\":" + http_test::json_string(a.body) +
              ",\"headers\":[";
      for (size_t h = 0; h < a.headers.size(); ++h)
        json += (h ? ",[" : "[") + http_test::json_string(a.headers[h].first) + "," + http_test::json_string(a.headers[h].second) + "]";
      json += "]}";
    }
    json += "]";
  }
  http_test::write_file(dir_ + "/routes.tmp", json + "}");
  std::rename((dir_ + "/routes.tmp").c_str(), (dir_ + "/routes.json").c_str());
}

void FakeXsi::script(const std::string& method, const std::string& path, const std::vector<Answer>& answers) {
  const std::string key = method + " " + path;
  bool found = false;
  for (auto& r : routes_)
    if (r.first == key) {
      r.second = answers;
      found = true;
    }
  if (!found) routes_.emplace_back(key, answers);
  writeRoutes();
}

std::vector<Request> FakeXsi::requests() const {
  std::vector<Request> out;
  std::istringstream in(http_test::read_file(dir_ + "/requests.log"));
  for (std::string line; std::getline(in, line);) {
    Request r;
    r.method = stringAfter(line, "method");
    r.path = stringAfter(line, "path");
    r.body = stringAfter(line, "body");
    size_t at = line.find("\"headers\": [");
    if (at != std::string::npos) {
      at += 12;
      while (at < line.size() && line[at] == '[') {
        at += 1;
        std::string k = readJsonString(line, at);
        at += 2;  // ", "
        std::string v = readJsonString(line, at);
        r.headers.emplace_back(k, v);
        at += 1;  // "]"
        if (line.compare(at, 2, ", ") == 0) at += 2;
      }
    }
    out.push_back(r);
  }
  return out;
}

int FakeXsi::connectionsOpened() const {
  const std::string base = http_test::read_file(dir_ + "/base");
  return jsonNumber(http_test::read_file(dir_ + "/stats.json"), "opened") - (base.empty() ? 0 : std::atoi(base.c_str()));
}

int FakeXsi::mostOpenAtOnce() const { return jsonNumber(http_test::read_file(dir_ + "/stats.json"), "most"); }

Broadsoft::Xsi::Settings settingsFor(const std::string& url, const std::string& user, const std::string& password) {
  Broadsoft::Xsi::Settings s;
  s.serverUrl.assign(kivo::string_ref(url.data(), int32_t(url.size())));
  s.userId.assign(kivo::string_ref(user.data(), int32_t(user.size())));
  s.password.assign(kivo::string_ref(password.data(), int32_t(password.size())));
  return s;
}

std::string userPath(const std::string& suffix) { return "/com.broadsoft.xsi-actions/v2.0/user/alice" + suffix; }

std::string text(const kivo::array<uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), size_t(bytes.size()));
}
std::string text(kivo::string_ref s) { return std::string(s.data(), size_t(s.count())); }

bool waitFor(const std::function<bool()>& done, int64_t ms) { return http_test::pump_until(done, ms); }

bool wellFormed(const std::string& xml) {
  const std::string dir = http_test::temp_dir();
  http_test::write_file(dir + "/doc.xml", xml);
  const int rc = std::system(("xmllint --noout " + dir + "/doc.xml >/dev/null 2>&1").c_str());
  std::system(("rm -rf " + dir).c_str());
  return rc == 0;
}

}  // namespace xsi_test
