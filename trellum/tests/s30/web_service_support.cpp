#include "web_service_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kivo_json_text.h"
#include "kivo_str.h"
#include "net_namespace_support.h"
#include "platform/message_window.h"

namespace web_test {

bool have_flask() {
  return std::system((std::string(SOFTPHONE_PYTHON3) + " -c 'import flask' >/dev/null 2>&1").c_str()) == 0;
}

echo_server::echo_server(const std::string& cert_file, const std::string& key_file)
    : dir_(http_test::temp_dir()), port_(http_test::free_port()), tls_(!cert_file.empty()) {
  if (!have_flask()) return;
  process_ = std::make_unique<http_test::child>(std::string("exec ") + SOFTPHONE_PYTHON3 + " " +
                                                SOFTPHONE_TEST_DATA_DIR + "/ws_echo.py " + std::to_string(port_) +
                                                (tls_ ? " " + cert_file + " " + key_file : std::string()) + " >" +
                                                dir_ + "/out.log 2>&1");
  running_ = http_test::wait_for_port(port_, 60000);
}

echo_server::~echo_server() {
  process_.reset();
  std::system(("rm -rf " + dir_).c_str());
}

log_recorder::log_recorder()
    : kivo::incident::consumer(kivo::string("web service test"),
                               kivo::make_shared<const kivo::incident::filter>(
                                   [](const kivo::incident::filter_input& in) -> kivo::incident::filter_result {
                                     const bool busy = in.code.value == kivo::incident::general::busy_code &&
                                                       in.code.domain == &kivo::incident::general::domain();
                                     return busy ? 0 : kivo::incident::filter_result(kivo::incident::wants_dispatch);
                                   })) {}

void log_recorder::consume(const kivo::shared_ptr<const kivo::incident::entry>& e) { entries_.push_back(e); }

std::vector<log_recorder::line> log_recorder::lines() {
  platform::pump_run_until(
      [] { return platform::pending_window_messages() == 0 && kivo::incident::hidden::waiting() == 0; }, 5000);
  platform::pump_run_for(20);
  std::vector<line> out;
  for (const auto& e : entries_) {
    line l{e->severity, std::string(e->message.view()), {}};
    for (const auto& f : e->fields) l.fields.emplace_back(std::string(f.name.view()), std::string(f.value.view()));
    out.push_back(l);
  }
  return out;
}

std::string log_recorder::all_text() {
  std::string out;
  for (const line& l : lines()) {
    out += l.message + "\n";
    for (const auto& f : l.fields) out += f.first + "=" + f.second + "\n";
  }
  return out;
}

int log_recorder::count(const std::string& text, int32_t severity) {
  int n = 0;
  for (const line& l : lines())
    if (l.message.find(text) != std::string::npos && (severity < 0 || l.severity == severity)) ++n;
  return n;
}

long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

bool loopback_up() { return net_namespace::shell("ip link set lo up") == 0; }

kivo::json::dict parse_dict(const std::string& text) {
  kivo::json::dict d;
  kivo::json::parse_dict(kivo::string_ref(text.data(), int32_t(text.size())), d);
  return d;
}

std::string echoed_header(const kivo::json::dict& echo, const std::string& name) {
  const kivo::json::object* headers = echo.find("headers");
  if (!headers) return "(absent)";
  for (const kivo::json::object& pair : headers->get_array()) {
    const kivo::json::array& kv = pair.get_array();
    if (kv.size() == 2 && kivo::equals_ignore_case(kv[0].get_string().ref(), kivo::string_ref(name.data(), int32_t(name.size()))))
      return std::string(kv[1].get_string().view());
  }
  return "(absent)";
}

}  // namespace web_test
