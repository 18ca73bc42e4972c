#include "kivo_message.h"

#include "kivo_msg_loop.h"

namespace kivo {

message::~message() = default;

message::dispatcher::~dispatcher() = default;
message::dispatcher::multi_thread_context::~multi_thread_context() = default;

void message::dispatcher::post_work(auto_ptr<message> work, auto_ptr<message> completion) {
  post(work, 0, mode_immediate, nullptr, nullptr);
  post(completion, 0, mode_immediate, nullptr, nullptr);
}

message::source::~source() { cancel_as(this); }

uint32_t message::source::post_as(const void* target, auto_ptr<message> m, uint32_t delay_ms, int32_t mode,
                                  const void* key) const {
  // m is the temporary owner: a message the route did not take dies with it.
  if (dispatcher_) return dispatcher_->post(m, delay_ms, mode, target, key);
  return message_loop::post(m, delay_ms, mode, target, key);
}

void message::source::cancel_as(const void* target) const {
  if (dispatcher_)
    dispatcher_->cancel_all(target);
  else
    message_loop::cancel_all(target);
}

shared_ptr<message::dispatcher::multi_thread_context> message::source::get_multi_thread_context() const {
  if (dispatcher_) return dispatcher_->get_multi_thread_context();
  return message_loop::get_multi_thread_context();
}

message::holder::~holder() {
  held_.reset();
  source_.cancel_as(this);
}

void message::holder::post() {
  if (held_) source_.post_as(this, std::move(held_), 0, mode_immediate, nullptr);
}

void message::holder::post_delayed(uint32_t delay_ms) {
  if (held_) source_.post_as(this, std::move(held_), delay_ms, mode_once, nullptr);
}

void message::holder::reset() {
  source_.cancel_as(this);
  held_.reset();
}

}  // namespace kivo
