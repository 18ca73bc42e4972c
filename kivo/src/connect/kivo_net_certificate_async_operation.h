#pragma once
// kivo::network::certificate_async_operation: a server-certificate check in
// progress, handed by a TLS layer to a verifier. The verifier completes it
// once, from any thread, with a verdict and optionally a client certificate;
// the result is delivered as a message on the TLS layer's dispatcher, and
// only while the layer still waits for it. An operation dropped without an
// answer completes as rejected.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_callback.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_optional.h"
#include "kivo_public_key_cryptography_pem.h"
#include "kivo_shared_ptr.h"

namespace kivo::network {

class certificate_async_operation {
 public:
  struct info {
    optional<address> local_address;
    optional<address> remote_address;
    int32_t endpoint_status = 0;
    shared_ptr<const array<array<uint8_t>>> certificate_chain;
    shared_ptr<message::dispatcher> dispatcher;
    callback<void(shared_ptr<info>)> on_complete;
    bool client_certificate_requested = false;
    shared_ptr<const public_key_cryptography::pem::binary_data> client_certificate;
    bool accepted = false;
    // The waiting layer's slot for this operation; cleared by that layer
    // when it goes away, and on delivery.
    shared_ptr<info>* waiter = nullptr;
    array<array_const_ref<uint8_t>> certificate_views;
  };

  certificate_async_operation() noexcept = default;
  explicit certificate_async_operation(shared_ptr<info> i) noexcept : info_(std::move(i)) {}
  certificate_async_operation(certificate_async_operation&&) noexcept = default;
  certificate_async_operation& operator=(certificate_async_operation&& o) noexcept;
  certificate_async_operation(const certificate_async_operation&) = delete;
  certificate_async_operation& operator=(const certificate_async_operation&) = delete;
  // An operation never completed completes as rejected.
  ~certificate_async_operation();

  // Stores the verdict, empties the handle and posts the delivery.
  void complete(bool accepted, const shared_ptr<const public_key_cryptography::pem::binary_data>& client_certificate);

  bool pending() const noexcept { return bool(info_); }
  info* get() const noexcept { return info_.get(); }
  info* operator->() const noexcept { return info_.get(); }

 private:
  shared_ptr<info> info_;
};

}  // namespace kivo::network
