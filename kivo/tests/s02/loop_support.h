#pragma once
// Helpers of the message-loop tests: recording messages and a fixture that
// runs each test on a fresh loop under virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_msg_loop.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace loop_test {

// What happened to the recording messages of a test, in order.
struct journal {
  std::vector<std::string> handled;
  int deleted_unhandled = 0;
  int deleted = 0;
};

// Appends its name to the journal when handled; counts its deletion.
class recording_message : public kivo::message {
 public:
  recording_message(journal& j, std::string name, std::function<void()> extra = nullptr)
      : kivo::message(KIVO_HERE), j_(j), name_(std::move(name)), extra_(std::move(extra)) {}
  ~recording_message() override {
    ++j_.deleted;
    if (!handled_) ++j_.deleted_unhandled;
  }
  void handle() override {
    handled_ = true;
    j_.handled.push_back(name_);
    if (extra_) extra_();
  }

 private:
  journal& j_;
  std::string name_;
  std::function<void()> extra_;
  bool handled_ = false;
};

inline kivo::auto_ptr<kivo::message> rec(journal& j, std::string name, std::function<void()> extra = nullptr) {
  return kivo::auto_ptr<kivo::message>(new recording_message(j, std::move(name), std::move(extra)));
}

// Drops window messages left on this thread's queue by earlier tests.
inline void drain_thread_queue() {
  while (platform::pending_window_messages() > 0) platform::pump_pending();
}

// Handles exactly one window message of this thread (the oldest).
inline bool pump_one() {
  if (platform::pending_window_messages() == 0) return false;
  return platform::pump_run_until([n = 0]() mutable { return n++ == 1; }, 0);
}

class loop_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    drain_thread_queue();
    loop_ = new kivo::message_loop;
  }
  void TearDown() override {
    delete loop_;
    drain_thread_queue();
  }
  void advance(int64_t ms) { vt_.time().advance_ms(ms); }
  // Runs window messages until none is queued (bounded).
  void settle() {
    for (int i = 0; i < 100000 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
  }

  platform::scoped_virtual_time vt_;
  kivo::message_loop* loop_ = nullptr;
};

}  // namespace loop_test
