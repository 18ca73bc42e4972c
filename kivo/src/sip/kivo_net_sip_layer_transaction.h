#pragma once
// The SIP transaction layer: client and server transactions over one
// transport, the matching of incoming messages to them, their timers, and
// the choice of transport for requests that name none (DNS NAPTR per host,
// or a best-effort list).
//
// Everything runs on the thread of the transport's dispatcher; every result
// for the owner is posted through the layer's message source, so the owner's
// handlers run later, in posting order. Only the outgoing hook and the
// pre-send relay are called synchronously.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_handle.h"
#include "kivo_message.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transport.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::network::sip::layer {

// One NAPTR answer record as the transport choice reads it.
struct naptr_record {
  string protocol;                    // the services text before the first '+'
  array<string> resolution_services;  // the texts after it
  string regexp;
  string replacement;
};

// The DNS NAPTR query the layer needs of the communicator. The completion
// runs on the layer's loop with the records sorted by order and preference
// (none when the query failed). An empty handle means the query cannot be
// started; releasing the handle cancels the query.
class naptr_lookup {
 public:
  virtual ~naptr_lookup();
  virtual handle2 query_naptr(string_ref name, callback<void(auto_ptr<array<naptr_record>>)> done) = 0;
};

class transaction {
 public:
  using response_callback_type = callback<void(unsigned long, auto_ptr<xml::tree>)>;
  using error_callback_type = callback<void(unsigned long, shared_ptr<const error_stack>)>;

  struct transport_choice {
    string transport;  // "udp", "tcp", "tls" or "tls+sip:"
    string srv_name;   // the NAPTR replacement, empty for best effort
  };

  struct naptr_entry {
    string host;  // lower-cased
    array<transport_choice> choices;
    int32_t index = 0;
    handle2 pending;
    bool waiting = false;  // set while the answer is outstanding
  };

  struct error_message {
    // Invokes the error callback with the id and the stack when handled.
    class msg final : public kivo::message {
     public:
      msg(const location& at, error_callback_type cb, uint32_t id);
      void handle() override;

      error_callback_type on_error;
      uint32_t id;
      shared_ptr<const error_stack> errors;
    };
  };

  struct client_transaction;
  struct server_transaction;
  struct server_state;

  // Takes an existing transport.
  transaction(shared_ptr<abstract_transport> transport, naptr_lookup* dns, string_ref owner_log_name);
  // Builds its own transport over the communicator's sockets.
  transaction(transport_io::communicator& c, peer_registry& registry, const abstract_transport::settings& s,
              naptr_lookup* dns, string_ref owner_log_name);
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  ~transaction();

  // The owner's callbacks (0 to 7); 0 to 4 must be set, 5 to 7 may stay empty.
  callback<void(unsigned long, auto_ptr<xml::tree>)> request_callback;                         // 0
  error_callback_type request_error_callback;                                                  // 1
  response_callback_type response_callback;                                                    // 2
  error_callback_type response_error_callback;                                                 // 3
  callback<void(xml::tree&)> outgoing_hook;                                                    // 4
  callback<void(xml::tree&)> pre_send_callback;                                                // 5
  callback<void(auto_ptr<abstract_transport::error_info>)> transport_error_callback;           // 6
  callback<void(auto_ptr<abstract_transport::channel_addresses_info>)> channel_addresses_callback;  // 7

  uint32_t start_client_transaction(auto_ptr<xml::tree> request, response_callback_type on_response,
                                    error_callback_type on_error);
  uint32_t start_client_transaction(auto_ptr<xml::tree> request);
  void send_server_response(uint32_t id, auto_ptr<xml::tree> response);
  void send_message(auto_ptr<xml::tree> message);
  auto_ptr<xml::tree> create_cancel(uint32_t id);
  void stop_client_transaction(uint32_t id);
  void stop_server_transaction(uint32_t id);
  uint32_t client_transaction_count() const noexcept;
  uint32_t server_transaction_count() const noexcept;

  abstract_transport& transport() noexcept { return *transport_; }
  const string& log_source_name() const noexcept { return log_name_; }
  const activity_counter& client_activity() const noexcept { return client_activity_; }
  const activity_counter& server_activity() const noexcept { return server_activity_; }
  const array<auto_ptr<naptr_entry>>& naptr_cache() const noexcept { return naptr_cache_; }

  // "z9hG4bK" and 16 letters or digits drawn from the cryptographic generator.
  static string new_branch();
  // A 400 that reaches the sender of a request lacking mandatory headers.
  static auto_ptr<xml::tree> make_bad_request_response(string_ref phrase, const xml::tree& request);

  // The transport's five reports.
  void response_received(auto_ptr<xml::tree> response);
  void request_received(auto_ptr<xml::tree> request);
  void transport_error(auto_ptr<abstract_transport::error_info> info);
  void message_pre_send(xml::tree& message);
  void channel_addresses_changed(auto_ptr<abstract_transport::channel_addresses_info> info);

  using client_handler = void (transaction::*)(int32_t index, auto_ptr<xml::tree> response);

 private:
  void install();
  void log_handler(string_ref what, const xml::tree& request, uint32_t id);
  void send(auto_ptr<xml::tree> message);
  void send_copy(const xml::tree& message);
  void post_response(const response_callback_type& cb, uint32_t id, auto_ptr<xml::tree> response);
  void post_transaction_error(auto_ptr<error_message::msg>& slot, shared_ptr<const error_stack> errors);
  void post_request(uint32_t id, auto_ptr<xml::tree> request);

  int32_t find_client(uint32_t id) const noexcept;
  int32_t find_server(uint32_t id) const noexcept;

  // Client transactions.
  void send_request(int32_t index, auto_ptr<xml::tree> request);
  void complete_invite(int32_t index, auto_ptr<xml::tree> response);
  void complete_non_invite(int32_t index, auto_ptr<xml::tree> response);
  bool try_next_choice(int32_t index);
  void client_timer(uint32_t id, void (transaction::*op)(int32_t));
  void CtransInviteCalling(int32_t index, auto_ptr<xml::tree> response);
  void CtransInviteProceeding(int32_t index, auto_ptr<xml::tree> response);
  void CtransInviteAccepted(int32_t index, auto_ptr<xml::tree> response);
  void CtransInviteCompleted(int32_t index, auto_ptr<xml::tree> response);
  void CtransTrying(int32_t index, auto_ptr<xml::tree> response);
  void CtransProceeding(int32_t index, auto_ptr<xml::tree> response);
  void CtransCompleted(int32_t index, auto_ptr<xml::tree> response);
  void CtransInviteRetransmit(int32_t index);
  void CtransRetransmit(int32_t index);
  void CtransTimeout(int32_t index);
  void CtransTerminate(int32_t index);
  void post_client_timer(kivo::message::source& s, uint32_t id, uint32_t delay_ms,
                         void (transaction::*op)(int32_t));

  // Server transactions.
  void server_timer(uint32_t id, void (transaction::*op)(int32_t));
  void post_server_timer(kivo::message::source& s, uint32_t id, uint32_t delay_ms,
                         void (transaction::*op)(int32_t));
  void StransRetransmit(int32_t index);
  void StransTimeout(int32_t index);
  void StransTerminate(int32_t index);
  void invite_proceeding_request(int32_t index, auto_ptr<xml::tree> request);
  void invite_proceeding_response(int32_t index, auto_ptr<xml::tree> response);
  void invite_accepted_request(int32_t index, auto_ptr<xml::tree> request);
  void invite_accepted_response(int32_t index, auto_ptr<xml::tree> response);
  void invite_completed_request(int32_t index, auto_ptr<xml::tree> request);
  void resend_request(int32_t index, auto_ptr<xml::tree> request);
  void drop_request(int32_t index, auto_ptr<xml::tree> request);
  void unexpected_response(int32_t index, auto_ptr<xml::tree> response);
  void non_invite_response(int32_t index, auto_ptr<xml::tree> response);

  // Transport choice.
  void apply_choice(const naptr_entry& entry, xml::tree& request);
  static void best_effort_choices(naptr_entry& entry, string_ref uri);
  void naptr_done(naptr_entry* entry, auto_ptr<array<naptr_record>> records);

  shared_ptr<abstract_transport> transport_;
  naptr_lookup* dns_;
  string log_name_;
  array<auto_ptr<client_transaction>> clients_;
  uint32_t next_client_id_ = 1;
  activity_counter client_activity_;
  array<auto_ptr<server_transaction>> servers_;
  uint32_t next_server_id_ = 1;
  activity_counter server_activity_;
  array<auto_ptr<naptr_entry>> naptr_cache_;
  shared_ptr<const error_stack> timeout_error_;
  kivo::message::source source_;
};

}  // namespace kivo::network::sip::layer
