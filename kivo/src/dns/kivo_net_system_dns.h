#pragma once
// The system resolver: A and AAAA questions answered by the operating
// system's own name resolution on one worker thread, so that the owner's
// thread never blocks on a lookup. Answers arrive on the thread that made
// the resolver; dropping a query's handle withdraws it, and its completion
// is then never called.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_net_dns_record.h"
#include "kivo_net_platform.h"
#include "kivo_shared_ptr.h"
#include "kivo_thread.h"

namespace kivo::network::system::dns {

using a_records = array<network::dns::a::record>;
using aaaa_records = array<network::dns::aaaa::record>;
// The question comes back with the records; no records when the name did
// not resolve.
using a_completion = callback<void(auto_ptr<network::dns::request>, auto_ptr<a_records>)>;
using aaaa_completion = callback<void(auto_ptr<network::dns::request>, auto_ptr<aaaa_records>)>;

// The message to the worker thread: exactly one of the two queries is set.
struct request {
  auto_ptr<network::dns::request> a_query;
  a_completion a_done;
  auto_ptr<network::dns::request> aaaa_query;
  aaaa_completion aaaa_done;
};

// The worker's answer; an array exists once a result of its family was seen.
struct response {
  auto_ptr<a_records> a;
  auto_ptr<aaaa_records> aaaa;
};

using server = thread::server<request, response>;
using query_handle = shared_ptr<server::request_handle>;

class resolver {
 public:
  resolver();
  resolver(const resolver&) = delete;
  resolver& operator=(const resolver&) = delete;

  // Owner thread only. Dropping the handle withdraws the query.
  query_handle query_a(auto_ptr<network::dns::request> question, a_completion done);
  query_handle query_aaaa(auto_ptr<network::dns::request> question, aaaa_completion done);

  // Resolves one entry on the worker thread.
  class worker final : public server::worker_base {
   public:
    void process(server::node* n) override;
  };

 private:
  winsock winsock_;
  server server_;
};

}  // namespace kivo::network::system::dns
