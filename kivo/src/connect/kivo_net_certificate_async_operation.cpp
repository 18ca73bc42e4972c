#include "kivo_net_certificate_async_operation.h"

#include "kivo_location.h"
#include "kivo_msg_loop.h"

namespace kivo::network {
namespace {

void deliver(const shared_ptr<certificate_async_operation::info>& i) {
  if (i->waiter == nullptr) return;  // the waiting layer is gone
  *i->waiter = shared_ptr<certificate_async_operation::info>();
  i->waiter = nullptr;
  if (i->on_complete) i->on_complete(i);
}

}  // namespace

certificate_async_operation& certificate_async_operation::operator=(certificate_async_operation&& o) noexcept {
  if (this != &o) {
    if (info_) complete(false, nullptr);
    info_ = std::move(o.info_);
  }
  return *this;
}

certificate_async_operation::~certificate_async_operation() {
  if (info_) complete(false, nullptr);
}

void certificate_async_operation::complete(
    bool accepted, const shared_ptr<const public_key_cryptography::pem::binary_data>& client_certificate) {
  shared_ptr<info> i = std::move(info_);
  info_.reset();
  if (!i) return;
  i->accepted = accepted;
  i->client_certificate = accepted ? client_certificate : shared_ptr<const public_key_cryptography::pem::binary_data>();
  auto_ptr<message> m = make_fun_message(KIVO_HERE, &deliver, i);
  if (i->dispatcher) {
    // Verifiers may answer from any thread: go through the route's
    // cross-thread context.
    shared_ptr<message::dispatcher::multi_thread_context> c = i->dispatcher->get_multi_thread_context();
    if (c) {
      c->post(std::move(m));
      return;
    }
  }
  message_loop::post(std::move(m));
}

}  // namespace kivo::network
