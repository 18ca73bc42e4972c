#pragma once
// kivo::network::low_latency::tls::client_stream_socket: a TLS client that is
// itself a low-latency stream socket. It takes a created stream socket,
// runs the second-generation TLS client over it on that socket's worker
// thread and offers the decrypted stream through the stream-socket
// interface (wrap it with stream_socket::model<client_stream_socket>).
//
// All TLS work is done by a background object built, driven and destroyed
// on the worker; owner threads only touch its buffers and flags under its
// lock and then ask the socket beneath to run it again. Server certificates
// go to the verification callback (possibly on another loop, answered from
// any thread), else they are checked against the certificate store; with
// neither every server is rejected.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_net_certificate_async_operation.h"
#include "kivo_net_low_latency_socket.h"
#include "kivo_net_tls_options.h"
#include "kivo_protocol_tls_public_key_cryptography.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_shared_ptr.h"
#include "kivo_thread_guarded.h"

namespace kivo::protocol::tls {
struct security_parameters;
}

namespace kivo::network::low_latency::tls {

class client_stream_socket {
 public:
  struct options {
    // Presented when the server asks for one; may be empty.
    shared_ptr<protocol::tls::private_certificate> client_certificate;
    // Trust anchors and client certificates; may be empty.
    shared_ptr<thread::guarded<public_key_cryptography::certificate_store>> certificate_store;
    // The asynchronous verifier; may be empty.
    callback<void(certificate_async_operation)> verify_certificate;
    // Where the verifier is called; empty: directly on the worker.
    shared_ptr<message::dispatcher> verification_dispatcher;
    // The server the stream leads to, whose name is sent and checked; empty:
    // the socket's remote endpoint. Set it when that endpoint is a proxy.
    optional<address> remote_address;
  };

  // {192B24BC-12EB-409A-B50F-CD8797050CDA} in its in-memory byte order:
  // query_interface answers this object for it.
  static const uint8_t interface_id[16];
  // The decrypted stream has ended and everything before the end waits in
  // the read buffer.
  static constexpr uint32_t end_of_stream_pending = 0x80000000u;
  // Network reads stop while this many decrypted bytes wait; the write
  // buffer keeps at least this capacity.
  static constexpr int32_t slice = 2048;
  // Each network read asks for this much: several whole records, decrypted
  // on the worker in one pass and handed to the owner as one piece.
  static constexpr int32_t network_read_block = 65536;

  // Blocks until the background exists on the socket's worker; raises
  // general_exception "_background.is_null()" when it could not be built.
  client_stream_socket(stream_socket socket, const tls_options& tls_options, const options& options);
  ~client_stream_socket();
  client_stream_socket(const client_stream_socket&) = delete;
  client_stream_socket& operator=(const client_stream_socket&) = delete;

  void* query_interface(const uint8_t (&id)[16]);
  uint32_t flags();
  transfer_result read(array_ref<uint8_t> buffer);
  transfer_result write(array_const_ref<uint8_t> data);
  uint32_t finish_write();
  uint32_t set_flags_changed_callback(flags_changed_callback cb);
  void set_would_block(uint32_t bits);
  endpoints_result endpoints();
  void errors(error_stack& out);
  void set_errors(error_stack e);
  void post_flags_changed();
  void construct_background_object(background_object::holder& h);
  void add_traffic_counter(const shared_ptr<traffic_counter>& c);
  void remove_traffic_counter(const shared_ptr<traffic_counter>& c);

  // The server's chain (DER, as received) last passed to verification;
  // empty before.
  shared_ptr<const array<array<uint8_t>>> peer_certificates();
  // The negotiated parameters once connected; false before.
  bool security_parameters(protocol::tls::security_parameters& out);

  class background;

 private:
  background_object::ptr<background> _background;
};

}  // namespace kivo::network::low_latency::tls
