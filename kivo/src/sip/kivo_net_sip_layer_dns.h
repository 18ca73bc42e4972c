#pragma once
// The SIP layers' DNS queries answered by the system's own DNS client: NAPTR
// for the transaction layer's choice of transport, SRV, A and AAAA for the
// transport's destinations. Answers arrive on the client's thread, which is
// the SIP context's thread in the running system.
#include "kivo_net_dns_client.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_net_sip_layer_transport_resolution.h"

namespace kivo::network {
class communicator2;
}

namespace kivo::network::sip::layer {

class dns_client_queries final : public resolution_dns, public naptr_lookup {
 public:
  explicit dns_client_queries(dns::client& client) noexcept : client_(client) {}

  handle2 query_srv(string_ref name, callback<void(auto_ptr<array<srv_answer_record>>)> done) override;
  handle2 query_a(string_ref name, callback<void(auto_ptr<array<dns::a::record>>)> done) override;
  handle2 query_aaaa(string_ref name, callback<void(auto_ptr<array<dns::aaaa::record>>)> done) override;
  handle2 query_naptr(string_ref name, callback<void(auto_ptr<array<naptr_record>>)> done) override;

 private:
  dns::client& client_;
};

// The same queries through the communicator's name resolution: A and AAAA
// see its preprocessor, hosts file and system-resolver fallback, and every
// type works without configured DNS servers where the communicator can.
class communicator_dns_queries final : public resolution_dns, public naptr_lookup {
 public:
  explicit communicator_dns_queries(communicator2& communicator) noexcept : communicator_(communicator) {}

  handle2 query_srv(string_ref name, callback<void(auto_ptr<array<srv_answer_record>>)> done) override;
  handle2 query_a(string_ref name, callback<void(auto_ptr<array<dns::a::record>>)> done) override;
  handle2 query_aaaa(string_ref name, callback<void(auto_ptr<array<dns::aaaa::record>>)> done) override;
  handle2 query_naptr(string_ref name, callback<void(auto_ptr<array<naptr_record>>)> done) override;

 private:
  communicator2& communicator_;
};

}  // namespace kivo::network::sip::layer
