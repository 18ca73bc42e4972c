#pragma once
// A route to the current thread's message loop, for servers and fuzz
// targets that run their background work through a dispatcher: the base
// post_work then runs work and completion on this loop, in order.
#include "kivo_msg_loop.h"

namespace tls_test {

class loop_dispatcher : public kivo::message::dispatcher {
 public:
  uint32_t post(kivo::auto_ptr<kivo::message>& m, uint32_t delay_ms, int32_t mode, const void* target,
                const void* key) override {
    return kivo::message_loop::post(m, delay_ms, mode, target, key);
  }
  int32_t cancel_timer(uint32_t id) override { return kivo::message_loop::cancel_timer(id); }
  void cancel_all(const void* target) override { kivo::message_loop::cancel_all(target); }
  void cancel_key(const void* key) override { kivo::message_loop::cancel_key(key); }
  void cancel_target_key(const void* t, const void* k) override { kivo::message_loop::cancel_target_key(t, k); }
  kivo::shared_ptr<multi_thread_context> get_multi_thread_context() override {
    return kivo::message_loop::get_multi_thread_context();
  }
};

}  // namespace tls_test
