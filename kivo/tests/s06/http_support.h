#pragma once
// Helpers of the HTTP tests: a communicator on the calling thread's loop,
// an nginx on free loopback ports with a configuration of the test's, a
// scripted HTTP server in python3 that answers with canned bytes, and a
// runner that starts a client exchange and pumps until it ends.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_http_client.h"

namespace http_test {

bool have_tool(const char* name);
uint16_t free_port();
bool wait_for_port(uint16_t port, int timeout_ms = 5000);
// Pumps the thread's messages until done() or the real-time limit.
bool pump_until(const std::function<bool()>& done, int64_t timeout_ms = 10000);
void pump_for(int64_t ms);

std::string temp_dir();
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// A child process (through /bin/sh -c), stopped and reaped on destruction.
class child {
 public:
  explicit child(const std::string& command);
  ~child();

 private:
  int pid_ = -1;
};

// nginx on a free loopback port (and a TLS port when a certificate is
// given). `server_body` goes inside the server block; "@DIR@" in it is
// replaced by the server's directory (its "www" subdirectory is the root).
class nginx {
 public:
  nginx(const std::string& server_body, const std::string& cert_pem = "", const std::string& key_pem = "");
  ~nginx();
  bool running() const { return running_; }
  uint16_t port() const { return port_; }
  uint16_t tls_port() const { return tls_port_; }
  const std::string& dir() const { return dir_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  bool running_ = false;
  std::unique_ptr<child> process_;
};

// One canned answer of the scripted server: sent after a request has been
// read (its header and Content-Length body); then the connection is closed
// when `close` is set. An empty `bytes` with `hang` never answers.
struct canned {
  std::string bytes;
  bool close = false;
  bool hang = false;
  bool no_continue = false;  // answers an Expect: 100-continue request at once
};

// A python3 server that answers the requests it receives, on whatever
// connection they come, with the canned answers in order, and writes each
// request it read (header and body) to a log the test reads.
class scripted_server {
 public:
  explicit scripted_server(const std::vector<canned>& answers);
  ~scripted_server();
  bool running() const { return running_; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The requests read so far and the number of connections accepted.
  std::vector<std::string> requests() const;
  int connections() const;

 private:
  std::string dir_;
  uint16_t port_ = 0;
  bool running_ = false;
  std::unique_ptr<child> process_;
};

// A communicator with the platform's sockets on this thread's loop.
struct comm_fixture {
  kivo::message_loop loop;
  kivo::network::communicator2 comm;
  comm_fixture();
};

// Runs one exchange to its end; false when it did not end in time.
bool run(kivo::network::http::client& c, const std::string& method, const std::string& url,
         const kivo::array<kivo::string_pair>& fields = {}, kivo::network::http::request_body body = {},
         kivo::network::http::response_destination destination = {}, int64_t timeout_ms = 15000);

// The text as a JSON string literal (quotes and escapes added).
std::string json_string(const std::string& s);
std::string body_text(const kivo::network::http::client& c);
std::string error_text(const kivo::network::http::client& c);
kivo::array<uint8_t> bytes_of(const std::string& s);
// zlib's deflate of the text with the window bits given (31 gzip, 15 zlib, -15 raw).
std::string compress(const std::string& plain, int window_bits);
// The value of a field in a request's text, "" when absent.
std::string field_of(const std::string& request, const std::string& name);

}  // namespace http_test
