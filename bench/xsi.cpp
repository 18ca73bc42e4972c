// link: siplib curl LibXml2::LibXml2
// The 22 reads of the on/off services queued at once against one nginx on
// loopback serving their documents: our XSI layer (at most 5 connections)
// with our XML parser, against libcurl's multi interface limited to 5
// connections fetching the same documents and libxml2 parsing them, in the
// same run. Connections stay open between rounds on both sides.
#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Broadsoft_Xsi_Client.h"
#include "bench_report.h"
#include "loopback_ports.h"
#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "platform/message_window.h"

namespace {

using Manager = Broadsoft::Xsi::OnOffServicesManager;

using bench::free_port;
using bench::port_open;

const std::string servicesPath = "/com.broadsoft.xsi-actions/v2.0/user/alice/services";

// nginx serving an "active" document for each of the 22 services.
struct server {
  std::string dir;
  uint16_t port = free_port();
  pid_t pid = -1;
  bool ok = false;
  server() {
    char tmpl[] = "/tmp/xsi-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::system(("mkdir -p " + dir + "/www" + servicesPath + " " + dir + "/tmp").c_str());
    for (const auto& row : Manager::table) {
      const std::string name = row.pathSuffix + 1;
      const std::string root = row.rootName ? row.rootName : name;
      std::ofstream(dir + "/www" + servicesPath + row.pathSuffix)
          << "<" << root << " xmlns=\"http://schema.broadsoft.com/xsi\">\n  <active>true</active>\n"
          << "  <forwardToPhoneNumber>+4930123456</forwardToPhoneNumber>\n  <numberOfRings>4</numberOfRings>\n</"
          << root << ">\n";
    }
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
        << "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n client_body_temp_path " << dir
        << "/tmp/b;\n proxy_temp_path " << dir << "/tmp/p;\n fastcgi_temp_path " << dir << "/tmp/f;\n uwsgi_temp_path "
        << dir << "/tmp/u;\n scgi_temp_path " << dir << "/tmp/s;\n default_type application/xml;\n"
        << " keepalive_requests 10000000;\n server {\n  listen 127.0.0.1:" << port << ";\n  root " << dir
        << "/www;\n }\n}\n";
    pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !port_open(port); ++i) ::usleep(10000);
    ok = port_open(port);
  }
  ~server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf " + dir).c_str());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

server& the_server() {
  static server s;
  return s;
}

void reads_ours(benchmark::State& st) {
  if (!the_server().ok) return st.SkipWithError("nginx did not start");
  kivo::message_loop loop;
  kivo::network::communicator2 comm{
      kivo::shared_ptr<kivo::network::low_latency::communicator>(new kivo::network::low_latency::platform::communicator),
      kivo::maybe_owned_ptr<kivo::network::interface_detector_base>()};
  Broadsoft::Xsi::Settings settings;
  settings.serverUrl.assign(kivo::string_ref(the_server().url().c_str()));
  settings.userId.assign(kivo::string_ref("alice"));
  Broadsoft::Xsi::Client client(comm, settings, "Bench");
  Manager& m = client.onOffServices;
  for (auto _ : st) {
    m.refresh();
    platform::pump_run_until([&] { return m.state() == Manager::Ready; }, 60000);
    for (int i = 0; i < Manager::serviceCount; ++i)
      if (m.services().status[i] != Manager::Active) return st.SkipWithError("a read failed");
  }
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// True when the document's root has the name and an "active" child "true".
bool activeIn(const std::string& body, const char* root) {
  xmlDocPtr doc = xmlReadMemory(body.data(), int(body.size()), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  if (!doc) return false;
  bool active = false;
  xmlNodePtr r = xmlDocGetRootElement(doc);
  if (r && std::strcmp(reinterpret_cast<const char*>(r->name), root) == 0)
    for (xmlNodePtr c = r->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), "active") == 0) {
        xmlChar* t = xmlNodeGetContent(c);
        active = t && xmlStrcasecmp(t, BAD_CAST "true") == 0;
        xmlFree(t);
      }
  xmlFreeDoc(doc);
  return active;
}

void reads_libcurl(benchmark::State& st) {
  if (!the_server().ok) return st.SkipWithError("nginx did not start");
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 5L);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 5L);
  std::vector<CURL*> handles;
  std::vector<std::string> bodies(Manager::serviceCount);
  std::vector<std::string> roots;
  for (int i = 0; i < Manager::serviceCount; ++i) {
    const auto& row = Manager::table[i];
    roots.push_back(row.rootName ? row.rootName : row.pathSuffix + 1);
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, (the_server().url() + servicesPath + row.pathSuffix).c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &bodies[i]);
    handles.push_back(h);
  }
  for (auto _ : st) {
    for (int i = 0; i < Manager::serviceCount; ++i) {
      bodies[i].clear();
      curl_multi_add_handle(multi, handles[i]);
    }
    int running = 1;
    while (running) {
      curl_multi_perform(multi, &running);
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (int i = 0; i < Manager::serviceCount; ++i) {
      curl_multi_remove_handle(multi, handles[i]);
      if (!activeIn(bodies[i], roots[i].c_str())) return st.SkipWithError("a read failed");
    }
  }
  for (CURL* h : handles) curl_easy_cleanup(h);
  curl_multi_cleanup(multi);
}

}  // namespace

BENCHMARK(reads_ours)->Name("xsi_22_reads/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(reads_libcurl)->Name("xsi_22_reads/libcurl")->Unit(benchmark::kMicrosecond)->UseRealTime();

SOFTPHONE_BENCH_MAIN()
