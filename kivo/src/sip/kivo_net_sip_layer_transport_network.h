#pragma once
// The SIP transport on the real networking core: `transport_io` served by a
// communicator2 (stream connections through connection2, DNS), its
// low-latency communicator (UDP datagram sockets), its interface detector
// (the local address toward a peer) and its NAT64 detector.
#include "kivo_auto_ptr.h"
#include "kivo_maybe_owned_ptr.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_nat64_detector.h"
#include "kivo_net_sip_layer_dns.h"
#include "kivo_net_sip_layer_transport.h"

namespace kivo::network::sip::layer::transport_io {

class network_communicator final : public communicator {
 public:
  // Without a detector, the communicator's own is used.
  explicit network_communicator(communicator2& c, maybe_owned_ptr<network::nat64_detector> nat64 = {});
  ~network_communicator() override;

  shared_ptr<kivo::message::dispatcher> dispatcher() override;
  bool communication_desired() override;
  nat64_detector& nat64() override;
  auto_ptr<subscription> subscribe_desired(callback<void()> on_change) override;
  network::address local_address_to(const network::address& remote) override;
  auto_ptr<datagram_socket> listen_datagram(const network::address& local, const datagram_options& options) override;
  auto_ptr<connection> create_connection() override;
  auto_ptr<subscription> query_dns(string_ref name, int32_t type,
                                   callback<void(array<network::address>)> done) override;
  // Host-name destinations (SRV, NAPTR, A/AAAA) resolve through the
  // communicator's name resolution (hosts file and system resolver included).
  resolution_dns* resolution() override;

  communicator2& network() const noexcept { return *communicator_; }
  network::nat64_detector& detector() const noexcept { return *detector_; }

  class nat64_adapter;

 private:
  communicator2* communicator_;
  maybe_owned_ptr<network::nat64_detector> detector_;
  auto_ptr<nat64_adapter> nat64_;
  communicator_dns_queries resolution_;
};

}  // namespace kivo::network::sip::layer::transport_io
