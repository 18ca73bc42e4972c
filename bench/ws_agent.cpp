// link: trellum LibXml2::LibXml2
// The web-service agent and its response, each against a reference in the
// same run: an XML directory answer of about 1 MB read and written as JSON
// (ours: parse, xmlToJson, JSON text; reference: libxml2 parsing and
// RapidJSON writing the same tree with the same grouping of repeated
// names); the agent's start (template passes, header fields) against a kept
// nginx connection; and 1,000 sequential GETs with a kept client against
// curl fetching the same 1,000 URLs over one kept connection.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "WebServiceAgent.h"
#include "bench_report.h"
#include "kivo_json_text.h"
#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_xml_parser.h"
#include "loopback_ports.h"
#include "platform/message_window.h"

namespace {

namespace ws = Softphone::WebService;

std::string directory_answer() {
  std::string s = "<?xml version=\"1.0\"?><directory total=\"many\">";
  for (int i = 0; s.size() < (1u << 20); ++i)
    s += "<entry id=\"" + std::to_string(i) + "\" type=\"" + (i % 3 ? "user" : "group") + "\"><firstName>First" +
         std::to_string(i) + "</firstName><lastName>Last &amp; " + std::to_string(i) +
         "</lastName><number kind=\"work\">+4930" + std::to_string(1000000 + i) + "</number><number kind=\"mobile\">+4917" +
         std::to_string(2000000 + i) + "</number><email>user" + std::to_string(i) + "@example.test</email></entry>";
  return s + "</directory>";
}

const std::string& answer() {
  static const std::string a = directory_answer();
  return a;
}

void xml_to_json_ours(benchmark::State& st) {
  const kivo::string_ref text(answer().data(), int32_t(answer().size()));
  for (auto _ : st) {
    kivo::xml::tree t;
    if (!kivo::xml::parse(t, text)) return st.SkipWithError("parse failed");
    kivo::string out = kivo::json::write(ws::Response::xmlToJson(t));
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(answer().size()));
}

bool element_children(xmlNode* n) {
  for (xmlNode* c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return true;
  return false;
}

void write_element(rapidjson::Writer<rapidjson::StringBuffer>& w, xmlNode* n) {
  if (!n->properties && !element_children(n)) {
    xmlChar* text = xmlNodeGetContent(n);
    if (text && *text)
      w.String(reinterpret_cast<const char*>(text));
    else {
      w.StartObject();
      w.EndObject();
    }
    xmlFree(text);
    return;
  }
  w.StartObject();
  for (xmlAttr* a = n->properties; a; a = a->next) {
    xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
    w.Key((std::string("@") + reinterpret_cast<const char*>(a->name)).c_str());
    w.String(v ? reinterpret_cast<const char*>(v) : "");
    xmlFree(v);
  }
  if (!element_children(n)) {
    xmlChar* text = xmlNodeGetContent(n);
    if (text && *text) {
      w.Key("#text");
      w.String(reinterpret_cast<const char*>(text));
    }
    xmlFree(text);
  } else {
    // Repeated names become one array, in the order of first appearance.
    std::vector<std::pair<const xmlChar*, std::vector<xmlNode*>>> groups;
    for (xmlNode* c = n->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      auto it = groups.begin();
      while (it != groups.end() && !xmlStrEqual(it->first, c->name)) ++it;
      if (it == groups.end())
        groups.push_back({c->name, {c}});
      else
        it->second.push_back(c);
    }
    for (auto& g : groups) {
      w.Key(reinterpret_cast<const char*>(g.first));
      if (g.second.size() == 1) {
        write_element(w, g.second[0]);
      } else {
        w.StartArray();
        for (xmlNode* c : g.second) write_element(w, c);
        w.EndArray();
      }
    }
  }
  w.EndObject();
}

void xml_to_json_libxml2(benchmark::State& st) {
  for (auto _ : st) {
    xmlDoc* doc = xmlReadMemory(answer().data(), int(answer().size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!doc) return st.SkipWithError("parse failed");
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    write_element(w, xmlDocGetRootElement(doc));
    benchmark::DoNotOptimize(buffer.GetString());
    xmlFreeDoc(doc);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(answer().size()));
}

// nginx on loopback answering small bodies, kept connections without limit.
struct server {
  std::string dir;
  uint16_t port = bench::free_port();
  pid_t pid = -1;
  bool ok = false;
  server() {
    char tmpl[] = "/tmp/ws-agent-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::system(("mkdir -p " + dir + "/www " + dir + "/tmp").c_str());
    std::ofstream(dir + "/www/small.txt") << std::string(200, 's');
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
        << "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n client_body_temp_path " << dir
        << "/tmp/b;\n proxy_temp_path " << dir << "/tmp/p;\n fastcgi_temp_path " << dir << "/tmp/f;\n uwsgi_temp_path "
        << dir << "/tmp/u;\n scgi_temp_path " << dir << "/tmp/s;\n default_type text/plain;\n"
        << " keepalive_requests 10000000;\n server {\n  listen 127.0.0.1:" << port << ";\n  root " << dir
        << "/www;\n  location = /post { return 200 \"ok\"; }\n }\n}\n";
    pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !bench::port_open(port); ++i) ::usleep(10000);
    ok = bench::port_open(port);
  }
  ~server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf " + dir).c_str());
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

server& the_server() {
  static server s;
  return s;
}

struct agent_fixture {
  kivo::message_loop loop;
  kivo::network::communicator2 comm{
      kivo::shared_ptr<kivo::network::low_latency::communicator>(new kivo::network::low_latency::platform::communicator),
      kivo::maybe_owned_ptr<kivo::network::interface_detector_base>()};
};

kivo::string k(const std::string& s) { return kivo::string(kivo::string_ref(s.data(), int32_t(s.size()))); }

// One start of a POST with templates in the URL, three header lines and a
// JSON body; the exchange itself runs outside the timing.
void start_ours(benchmark::State& st) {
  if (!the_server().ok) return st.SkipWithError("nginx did not start");
  agent_fixture f;
  ws::RequestSettings r;
  r.Url = k(the_server().url("/post?user=%account[username]%&device=%device%&n=%nonce(8)%"));
  r.PostData = R"({"user":"%account[username]%","token":"%authToken%","note":"%note%","items":*items*})";
  r.ContentType = "application/json";
  r.CustomHeaders = "X-Device: %device%\nX-Account: %account[username]%\nAuthorization: Bearer %authToken%";
  r.Method = ws::RequestSettings::Post;
  r.normalize();
  kivo::xml::tree account(kivo::string_ref("account"));
  account.add("username", "alice smith");
  account.add("password", "secret");
  ws::Agent agent(f.comm, r, account);
  agent.autoresetSeconds = 30;
  ws::Parameters p;
  p[kivo::string("device")] = "PC 1";
  p[kivo::string("authToken")] = "abcdef0123456789";
  p[kivo::string("note")] = "line one\nline \"two\"";
  p[kivo::string("items")] = "[1,2,3]";
  bool arrived = false;
  const kivo::callback<void(const ws::Response&)> done([&](const ws::Response&) { arrived = true; });
  for (auto _ : st) {
    arrived = false;
    const auto t0 = std::chrono::steady_clock::now();
    const bool started = agent.doStart(done, &p);
    const auto t1 = std::chrono::steady_clock::now();
    if (!started) return st.SkipWithError("start failed");
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    platform::pump_run_until([&] { return arrived; }, 30000);
  }
}

constexpr int burst = 1000;

void burst_ours(benchmark::State& st) {
  if (!the_server().ok) return st.SkipWithError("nginx did not start");
  agent_fixture f;
  ws::Agent agent(f.comm, ws::RequestSettings(k(the_server().url("/small.txt"))));
  agent.autoresetSeconds = 30;
  int arrived = 0;
  const kivo::callback<void(const ws::Response&)> done([&](const ws::Response& r) {
    if (r.statusCode().ref() == kivo::string_ref("200")) ++arrived;
  });
  for (auto _ : st) {
    arrived = 0;
    for (int i = 0; i < burst; ++i) {
      const int before = arrived;
      if (!agent.doStart(done)) return st.SkipWithError("start failed");
      platform::pump_run_until([&] { return arrived > before; }, 30000);
    }
    if (arrived != burst) return st.SkipWithError("a request failed");
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * burst);
}

void burst_curl(benchmark::State& st) {
  if (!the_server().ok) return st.SkipWithError("nginx did not start");
  const std::string urls = the_server().dir + "/urls";
  {
    std::ofstream f(urls);
    for (int i = 0; i < burst; ++i) f << "url = \"" << the_server().url("/small.txt") << "\"\noutput = \"/dev/null\"\n";
  }
  const std::string cmd = "curl -s --parallel --parallel-max 1 -K " + urls + " >/dev/null 2>&1";
  for (auto _ : st)
    if (std::system(cmd.c_str()) != 0) return st.SkipWithError("curl failed");
  st.SetItemsProcessed(int64_t(st.iterations()) * burst);
}

}  // namespace

BENCHMARK(xml_to_json_ours)->Name("xmlToJson/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(xml_to_json_libxml2)->Name("xmlToJson/libxml2_rapidjson")->Unit(benchmark::kMillisecond);
BENCHMARK(start_ours)->Name("agent_start/ours")->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(burst_ours)->Name("gets_1000/ours")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(burst_curl)->Name("gets_1000/curl")->Unit(benchmark::kMillisecond)->Iterations(5);

SOFTPHONE_BENCH_MAIN();
