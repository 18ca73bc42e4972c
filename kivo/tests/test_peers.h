#pragma once
// Real peers that tests start on free loopback ports and stop again: tool
// lookup, free ports, child processes in their own process group, and
// dnsmasq serving given records as the only nameserver.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace test_peers {

inline bool tool_on_path(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A port on 127.0.0.1 that was free a moment ago (SOCK_DGRAM or SOCK_STREAM).
inline int free_loopback_port(int type = SOCK_DGRAM) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A child in its own process group (so that its children stop with it);
// stdout and stderr go to the given file, or nowhere.
class child_process {
 public:
  explicit child_process(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process() { stop(); }

  bool started() const { return pid_ > 0; }
  // True once the child ended by itself; its exit code is then known.
  bool exited(int wait_ms = 0) {
    if (pid_ <= 0) return true;
    for (int waited = 0;; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return true;
      }
      if (waited >= wait_ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int exit_code() const { return code_; }
  // SIGTERM to the group, and SIGKILL when the child has not ended 10 s
  // later (tshark stopped while it is still starting may never end).
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    if (!exited(10000)) {
      kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      code_ = -1;
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int code_ = -1;
};

// dnsmasq answering only from its own records on 127.0.0.1:port, in the
// foreground; with a log file it also logs every query.
class dnsmasq_server {
 public:
  dnsmasq_server(int port, const std::vector<std::string>& records, const std::string& log_file = "")
      : port_(port), process_(arguments(port, records, log_file), log_file.empty() ? "/dev/null" : log_file) {}
  bool running() const { return process_.started(); }
  int port() const { return port_; }
  void stop() { process_.stop(); }

 private:
  static std::vector<std::string> arguments(int port, const std::vector<std::string>& records,
                                            const std::string& log_file) {
    std::vector<std::string> args = {"dnsmasq",          "--no-daemon",         "--conf-file=/dev/null",
                                     "--no-resolv",      "--no-hosts",          "--port=" + std::to_string(port),
                                     "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file="};
    if (!log_file.empty()) args.push_back("--log-queries");
    args.insert(args.end(), records.begin(), records.end());
    return args;
  }
  int port_;
  child_process process_;
};

}  // namespace test_peers
