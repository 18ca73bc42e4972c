#pragma once
// The system's own DNS resolver as its callers see it: A, AAAA, NAPTR and SRV
// queries answered later on the client's thread, from a per-type cache, by
// one shared transaction per name, or through the nameservers (recursing
// from the root servers when none are configured).
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_net_dns.h"
#include "kivo_shared_ptr.h"

namespace kivo::network::dns {

class client {
 public:
  class host;
  class transport;
  class transport2;
  struct impl;

  struct options {
    array<address> nameservers;  // empty: resolve from the root servers
    int32_t dnssec_ok = 0;
  };

  template <class R>
  using completion = one_shot_callback<void(auto_ptr<request>, auto_ptr<array<R>>)>;

  // The caller's handle: releasing the last reference cancels the request.
  template <class R>
  class pending_request {
   public:
    pending_request(impl* owner, auto_ptr<request> r, completion<R> cb, const shared_ptr<kivo::message::dispatcher>& d)
        : owner(owner), req(std::move(r)), callback(std::move(cb)), source(d) {}
    ~pending_request();
    pending_request(const pending_request&) = delete;
    pending_request& operator=(const pending_request&) = delete;

    impl* owner;  // null once detached
    auto_ptr<request> req;  // null once answered
    completion<R> callback;
    kivo::message::source source;
  };

  // Created on the communicator's thread with the communicator's services.
  explicit client(host& services);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // R = a::record, aaaa::record, naptr::record or srv::record. The callback
  // runs once, later, on this thread: with the records, or null when there
  // are none (also after 20 s without an answer).
  template <class R>
  shared_ptr<pending_request<R>> query(auto_ptr<request> r, completion<R> cb);

  void clear_cache();
  void set_options(const options& o);
  // Drops nameservers without an IP address (logged as an error).
  void ensure_valid_options();
  const options& current_options() const;
  // Where recursion starts when no nameservers are configured; the public
  // root servers unless replaced (tests point it at their own servers).
  void set_root_hints(array<address> hints);
  const array<address>& root_hints() const;
  // The query for name and type with this client's options.
  result build_query(array<uint8_t>& packet, string_ref name, int type) const;

  transport& get_transport();

 private:
  impl* impl_;
};

}  // namespace kivo::network::dns
