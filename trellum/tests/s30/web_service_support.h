#pragma once
// Helpers of the web-service tests: the JSON echo server (python3 with
// Flask) on a free loopback port, a recorder of every log entry, the
// process's peak resident memory, and a loopback network of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_support.h"
#include "kivo_incident_dispatch.h"
#include "kivo_json_value.h"

namespace web_test {

// True when python3 can import Flask.
bool have_flask();

class echo_server {
 public:
  // With a certificate and its key (PEM files) the server speaks TLS.
  echo_server(const std::string& cert_file = "", const std::string& key_file = "");
  ~echo_server();
  bool running() const { return running_; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:port" + path, or https with the given host name.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  bool running_ = false;
  bool tls_ = false;
  std::unique_ptr<http_test::child> process_;
};

// Keeps every log entry while it lives.
class log_recorder : public kivo::incident::consumer {
 public:
  log_recorder();
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override;
  // Every entry after the queue has drained: severity, message, fields.
  struct line {
    int32_t severity;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  std::vector<line> lines();
  // Messages and field values, one text.
  std::string all_text();
  // Lines whose message contains the text.
  int count(const std::string& text, int32_t severity = -1);

 private:
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> entries_;
};

// The peak resident memory of this process so far, in KiB (VmHWM).
long peak_rss_kb();

// Brings the loopback interface up in the test's private network.
bool loopback_up();

// The echo server's JSON answer.
kivo::json::dict parse_dict(const std::string& text);
// The value of the first header of that name in an echo answer, or "(absent)".
std::string echoed_header(const kivo::json::dict& echo, const std::string& name);

}  // namespace web_test
