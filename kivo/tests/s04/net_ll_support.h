#pragma once
// Helpers of the low-latency socket tests: a log recorder, loop pumping and
// loopback addresses.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kivo_incident_dispatch.h"
#include "kivo_net_address.h"

namespace ll_test {

// Keeps the message and fields of every entry logged while it lives.
class log_recorder {
 public:
  log_recorder();
  ~log_recorder();
  // The entries whose text ("Severity=Error" and such, message and
  // "name=value" fields) contains all parts.
  int count(std::initializer_list<const char*> parts);
  std::vector<std::string> texts();

  struct impl;

 private:
  impl* impl_;
};

// Pumps the calling thread's message queue until done() or the real-time limit.
bool pump_until(const std::function<bool()>& done, int64_t timeout_ms = 5000);
// Pumps until the calling thread's queue is empty: every message posted to
// it so far, and every one those posted in turn, has been handled. What a
// test expects not to happen can then be checked without waiting a fixed
// time, however slowly the messages run.
bool drain_queue(int64_t timeout_ms = 15000);

kivo::network::address loopback4(uint16_t port = 0);
kivo::network::address loopback6(uint16_t port = 0);

// A free TCP or UDP port on 127.0.0.1 (bound once, then released).
uint16_t free_port(bool tcp);

// A child process (through /bin/sh -c) stopped and reaped on destruction.
class child_process {
 public:
  explicit child_process(const std::string& command);
  ~child_process();
  bool started() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

bool have_tool(const char* name);

}  // namespace ll_test
