#pragma once
// Helpers of the XSI tests: a python3 XSI server with scripted documents
// (per method and path, a sequence of answers whose last repeats), Digest or
// Basic authentication, a delay per answer, a log of every request and a
// count of open connections; and a fixture with a communicator on the
// calling thread's loop and an XSI client object for that server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Broadsoft_Xsi_Client.h"
#include "http_support.h"

namespace xsi_test {

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const;  // "" when absent
};

class FakeXsi {
 public:
  // auth: "" none, "digest" or "basic", with user "alice" and password "s3cret".
  explicit FakeXsi(const std::string& auth = "", int delay_ms = 0);
  ~FakeXsi();
  bool running() const { return running_; }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Scripts the answers of "METHOD /path" (replacing earlier ones).
  void script(const std::string& method, const std::string& path, const std::vector<Answer>& answers);
  std::vector<Request> requests() const;
  int connectionsOpened() const;
  int mostOpenAtOnce() const;

 private:
  void writeRoutes();
  std::string dir_;
  uint16_t port_ = 0;
  bool running_ = false;
  std::vector<std::pair<std::string, std::vector<Answer>>> routes_;
  std::unique_ptr<http_test::child> process_;
};

// The settings of a client of the given server root.
Broadsoft::Xsi::Settings settingsFor(const std::string& url, const std::string& user = "alice",
                                     const std::string& password = "s3cret");

struct Fixture {
  http_test::comm_fixture comm;
  std::unique_ptr<Broadsoft::Xsi::Client> client;
  void make(const Broadsoft::Xsi::Settings& s) { client.reset(new Broadsoft::Xsi::Client(comm.comm, s, "Test")); }
  Broadsoft::Xsi::Hidden::Shared& shared() { return client->shared(); }
};

// The user path of the fake server's documents for user "alice".
std::string userPath(const std::string& suffix);
std::string text(const kivo::array<uint8_t>& bytes);
std::string text(kivo::string_ref s);
bool waitFor(const std::function<bool()>& done, int64_t ms = 20000);
// xmllint --noout over the text: true when it is well-formed.
bool wellFormed(const std::string& xml);

#define REQUIRE_SERVER(s) \
  ASSERT_TRUE((s).running()) << "the python3 XSI server did not start"

}  // namespace xsi_test
