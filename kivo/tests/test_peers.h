#pragma once
// Real peers that tests start on free loopback ports and stop again: tool
// lookup, free ports, child processes in their own process group, dnsmasq
// serving given records as the only nameserver, kamailio with a given
// routing script, and tshark capturing a loopback UDP port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_peers {

inline bool tool_on_path(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A port on 127.0.0.1 that was free a moment ago (SOCK_DGRAM or SOCK_STREAM).
inline int free_loopback_port(int type = SOCK_DGRAM) {
  // Most servers the tests start listen on UDP and TCP at once, and other
  // tests' outgoing TCP connections take ephemeral ports from the same
  // range: a port is handed out only when both protocols have it free.
  for (int attempt = 0;; ++attempt) {
    int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int other = socket(AF_INET, type == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM, 0);
    const bool both = bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(other);
    close(s);
    if (both || attempt >= 50) return ntohs(a.sin_port);
  }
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
  pid_t pid() const { return pid_; }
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

// True once something holds the UDP port on 127.0.0.1, within the limit.
inline bool wait_udp_bound(int port, int limit_ms) {
  for (int waited = 0; waited <= limit_ms; waited += 20) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(s);
    if (taken) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Whether the child pid itself holds the UDP port: a port chosen free can be
// taken by another test before the child binds it, and then the child fails
// while the port still looks bound.
inline bool udp_port_held_by(pid_t pid, int port) {
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/udp");
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code e;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), e).string();
    for (const auto& i : inodes)
      if (target == i) return true;
  }
  return false;
}

// Running and not yet a zombie (the caller reaps it later).
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits until the child holds the UDP port (true) or has ended (false).
inline bool wait_udp_bound_by(pid_t pid, int port, int limit_ms) {
  for (int waited = 0; waited <= limit_ms; waited += 20) {
    if (udp_port_held_by(pid, port)) return true;
    if (!process_running(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// kamailio in the foreground on 127.0.0.1:port (UDP and TCP) with the given
// modules and the rest of its configuration (module parameters, routes);
// its files live in dir. running() waits until it listens.
class kamailio_server {
 public:
  static std::filesystem::path modules_dir() { return "/usr/lib/x86_64-linux-gnu/kamailio/modules"; }
  // The first of the modules that is not installed, or "".
  static std::string missing_module(const std::vector<std::string>& modules) {
    for (const auto& m : modules)
      if (!std::filesystem::exists(modules_dir() / (m + ".so"))) return m;
    return "";
  }

  // Route lines of a proxy for requests inside a dialog and for CANCEL
  // (modules tm, sl, rr, siputils): they follow the Route headers, the rest
  // is refused or dropped.
  static std::string in_dialog_route() {
    return "  if (has_totag()) {\n"
           "    if (loose_route()) { t_relay(); exit; }\n"
           "    if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
           "    sl_send_reply(\"404\", \"Not Here\");\n"
           "    exit;\n"
           "  }\n"
           "  if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n";
  }

  kamailio_server(const std::filesystem::path& dir, int port, const std::vector<std::string>& modules,
                  const std::string& rest)
      : dir_(dir), port_(port), process_(arguments(dir, port, modules, rest), (dir / "kamailio.out").string()) {}

  bool running(int limit_ms = 10000) {
    for (int waited = 0; waited <= limit_ms; waited += 100) {
      if (process_.exited()) return false;
      if (wait_udp_bound(port_, 100)) return true;
    }
    return false;
  }
  int port() const { return port_; }
  std::string output() const {
    std::ifstream f(dir_ / "kamailio.out");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void stop() { process_.stop(); }

 private:
  static std::vector<std::string> arguments(const std::filesystem::path& dir, int port,
                                            const std::vector<std::string>& modules, const std::string& rest) {
    std::ofstream cfg(dir / "k.cfg");
    cfg << "#!KAMAILIO\nlog_stderror=yes\nfork=yes\nchildren=1\ntcp_children=1\n"
        << "listen=udp:127.0.0.1:" << port << "\nlisten=tcp:127.0.0.1:" << port << "\n"
        << "mpath=\"" << modules_dir().string() << "/\"\n";
    for (const auto& m : modules) cfg << "loadmodule \"" << m << ".so\"\n";
    cfg << rest;
    cfg.close();
    return {"kamailio", "-f", (dir / "k.cfg").string(), "-DD", "-E", "-Y", dir.string(), "-w", dir.string()};
  }
  std::filesystem::path dir_;
  int port_;
  child_process process_;
};

// tshark capturing one UDP port (decoded as SIP) on the loopback interface.
class tshark_capture {
 public:
  tshark_capture(const std::filesystem::path& dir, int port) : file_(dir / "capture.pcapng"), port_(port) {
    process_ = std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"tshark", "-i", "lo", "-f", "udp port " + std::to_string(port), "-w", file_.string()},
        (dir / "tshark.out").string());
    // Capturing once the file has its header. tshark loads its dissectors
    // before it starts capturing, which takes many seconds on a loaded machine.
    for (int i = 0; i < 3000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool ready() const {
    std::error_code e;
    return std::filesystem::exists(file_, e) && std::filesystem::file_size(file_, e) > 0;
  }
  void stop() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    process_->stop();
  }
  // Frames of the capture, decoded as SIP (or the given protocol), that the
  // display filter keeps.
  int count(const std::string& filter, const std::string& decode_as = "sip") const {
    const std::string cmd = "tshark -r " + file_.string() + " -d udp.port==" + std::to_string(port_) + "," +
                            decode_as + " -Y '" + filter + "' -T fields -e frame.number 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> f(popen(cmd.c_str(), "r"), pclose);
    int n = 0;
    char buf[256];
    while (f && fgets(buf, sizeof buf, f.get())) ++n;
    return n;
  }

 private:
  std::filesystem::path file_;
  int port_;
  std::unique_ptr<test_peers::child_process> process_;
};

}  // namespace test_peers
