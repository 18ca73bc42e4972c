#include "net_ll_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/message_window.h"

namespace ll_test {

namespace ki = kivo::incident;

struct log_recorder::impl : ki::consumer {
  impl()
      : ki::consumer(kivo::string("ll_test"),
                     kivo::make_shared<const ki::filter>([](const ki::filter_input& in) -> ki::filter_result {
                       return in.severity >= ki::debug_severity ? ki::wants_tap | ki::wants_dispatch : 0;
                     })) {}
  void consume(const kivo::shared_ptr<const ki::entry>& e) override {
    kivo::string_ref severity = ki::severity_name(e->severity);
    std::string text = "Severity=" + std::string(severity.data(), size_t(severity.size())) + "\n";
    text.append(e->message.data(), size_t(e->message.size()));
    for (const auto& f : e->fields) {
      text += "\n";
      text.append(f.name.data(), size_t(f.name.size()));
      text += "=";
      text.append(f.value.data(), size_t(f.value.size()));
    }
    if (!e->correlation_id.empty()) {
      text += "\nCorrelation Id=";
      text.append(e->correlation_id.data(), size_t(e->correlation_id.size()));
    }
    std::lock_guard<std::mutex> g(mutex);
    entries.push_back(text);
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

log_recorder::log_recorder() : impl_(new impl) {}
log_recorder::~log_recorder() { delete impl_; }

std::vector<std::string> log_recorder::texts() {
  // Entries reach consumers through the dispatcher's loop: let it run.
  platform::pump_run_for(20);
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->entries;
}

int log_recorder::count(std::initializer_list<const char*> parts) {
  auto matches = [&](const std::vector<std::string>& all) {
    int n = 0;
    for (const auto& t : all) {
      bool every = true;
      for (const char* p : parts)
        if (t.find(p) == std::string::npos) every = false;
      if (every) ++n;
    }
    return n;
  };
  // Entries travel to consumers through the dispatcher, which can lag well past
  // one short slice on a loaded machine: wait until something matches and the
  // stream of entries has gone quiet, for a few seconds at most.
  size_t seen = size_t(-1);
  int n = 0;
  for (int waited = 0; waited < 3000; waited += 20) {
    std::vector<std::string> all = texts();
    n = matches(all);
    if (n > 0 && all.size() == seen) break;
    seen = all.size();
  }
  return n;
}

bool pump_until(const std::function<bool()>& done, int64_t timeout_ms) {
  // Short slices: conditions set by worker threads arrive without a message.
  for (int64_t waited = 0; waited < timeout_ms; waited += 5)
    if (platform::pump_run_until(done, 5)) return true;
  return done();
}

bool drain_queue(int64_t timeout_ms) {
  return platform::pump_run_until([] { return platform::pending_window_messages() == 0; }, timeout_ms);
}

kivo::network::address loopback4(uint16_t port) {
  kivo::network::address a;
  a.ipv4 = 0x7F000001;
  a.port = port;
  return a;
}

kivo::network::address loopback6(uint16_t port) {
  kivo::network::address a;
  a.ipv6.groups[7] = 1;
  a.port = port;
  return a;
}

uint16_t free_port(bool tcp) {
  int s = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

child_process::child_process(const std::string& command) {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

child_process::~child_process() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool have_tool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace ll_test
