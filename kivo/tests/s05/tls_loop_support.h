#pragma once
// A fixture that runs each TLS test on a fresh message loop under virtual
// time.
#include <gtest/gtest.h>

#include <memory>

#include "kivo_msg_loop.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace tls_test {

class loop_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    drain();
    loop_ = std::make_unique<kivo::message_loop>();
  }
  void TearDown() override {
    loop_.reset();
    drain();
  }
  // Runs window messages until none is queued (bounded).
  void settle() {
    for (int i = 0; i < 100000 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
  }
  void advance(int64_t ms) {
    vt_.time().advance_ms(ms);
    settle();
  }
  static void drain() {
    while (platform::pending_window_messages() > 0) platform::pump_pending();
  }

  platform::scoped_virtual_time vt_;
  std::unique_ptr<kivo::message_loop> loop_;
};

}  // namespace tls_test
