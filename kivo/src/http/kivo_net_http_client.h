#pragma once
// kivo::network::http::client: whole HTTP exchanges. It takes a method, a
// URL, header fields, a request body and a destination for the response
// body, drives its basic_request through header, body and response, answers
// 401 challenges with Basic or Digest credentials, follows redirects up to
// a limit, sends once more when a kept connection turns out to be closed,
// and posts a message of the caller's when the exchange ends. A client is
// reused for many exchanges; its request keeps the connection between them.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_net_http_request.h"
#include "kivo_shared_ptr.h"
#include "kivo_stream.h"

namespace kivo::network::http {

// The password is overwritten before the settings let it go.
struct auth_settings {
  enum : int32_t { basic_plain = 1, basic_tls = 2, digest = 4 };
  int32_t methods = basic_tls | digest;
  string user;
  string password;

  auth_settings() = default;
  auth_settings(const auth_settings&) = default;
  auth_settings(auth_settings&&) noexcept = default;
  auth_settings& operator=(const auth_settings& o);
  auth_settings& operator=(auth_settings&& o) noexcept;
  ~auth_settings();
};

struct client_options : request_options {
  int32_t max_redirects = 0;  // redirects are followed only when raised
  bool post_to_get_on_302 = true;
  auth_settings auth;
  bool expect_continue = true;
};

// What a request sends as its body: bytes, or a seekable source.
struct request_body {
  array<uint8_t> bytes;
  auto_ptr<deserializer> source;

  request_body() = default;
  request_body(array<uint8_t> b) : bytes(static_cast<array<uint8_t>&&>(b)) {}
  request_body(auto_ptr<deserializer> s) : source(std::move(s)) {}
};

// Where the response body goes: appended to the buffer, or, for a 200
// response when a sink is given, written to the sink.
struct response_destination {
  array<uint8_t> buffer;
  auto_ptr<serializer> sink;

  response_destination() = default;
  response_destination(auto_ptr<serializer> s) : sink(std::move(s)) {}
};

class client {
 public:
  struct state {
    enum type : int32_t { ready = 0, busy = 1, done = 2, error = 3 };
    // "Ready", "Busy", "Done", "Error"; "!!!" otherwise.
    static string_ref name(int32_t v) noexcept;
  };
  // A response body kept in memory stops the exchange beyond this size
  // (a sink takes any size).
  static constexpr int64_t max_body_in_memory = int64_t(256) << 20;

  class authentication;
  struct limiter_ticket;

  client(communicator2& comm, const client_options& options, string_ref label);
  client(communicator2& comm, cookies* jar, const client_options& options, string_ref label);
  client(communicator2& comm, string_ref label);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  void assign_options(const client_options& options);

  bool start(string_ref method, string_ref url, const array<string_pair>& fields, request_body body,
             response_destination destination, auto_ptr<message> done);
  bool start_request(string_ref method, string_ref url, const array<string_pair>& fields, request_body body,
                     response_destination destination, callback<void(client&)> done);
  bool post(string_ref url, request_body body, callback<void(client&)> done,
            const array<string_pair>& fields = array<string_pair>());
  bool get(string_ref url, response_destination destination, auto_ptr<message> done,
           const array<string_pair>& fields = array<string_pair>());

  state::type current_state() const noexcept { return state_; }
  string_ref state_name() const noexcept { return state::name(state_); }
  // The client's errors followed by the request's.
  error_stack errors() const;
  const basic_request& request() const noexcept { return *request_; }
  const array<uint8_t>& response_body() const noexcept { return response_; }
  const string& status_code() const noexcept { return request_->status_code(); }
  const url_parts& url() const noexcept { return url_; }
  int32_t redirect_count() const noexcept { return redirect_count_; }

  // Process-wide: exchanges running now.
  static int32_t running_exchanges();

 private:
  void send();
  bool retry_if_connection_lost();
  void header_written(basic_request&);
  void continue_read(basic_request&);
  void write_body();
  void write_body_ready(basic_request&) { write_body(); }
  void body_written(basic_request&);
  void header_read(basic_request&);
  void can_read(basic_request&);
  void resume_reading();
  void handle_response();
  void finish();
  void set_state(state::type s);
  void set_state_error(int32_t code, const error_domain& domain, const kivo::location& at, string_ref text);
  void drop_exchange_data();
  void clear_counters();
  bool rewind_source();
  void limiter_enter();
  void limiter_leave();
  void limiter_granted();
  void warn_basic_on_plain();

  communicator2* comm_;
  int32_t max_redirects_;
  bool post_to_get_on_302_;
  auth_settings auth_;
  bool expect_continue_;
  callback<void(int64_t, int64_t)> upload_progress_;
  auto_ptr<basic_request> request_;
  state::type previous_state_ = state::ready;
  state::type state_ = state::ready;
  error_stack errors_;
  string method_;
  url_parts url_;
  array<string_pair> fields_;
  array<uint8_t> body_;
  auto_ptr<deserializer> source_;
  int64_t source_length_ = 0;
  int32_t ring_capacity_ = 0;
  int32_t ring_read_ = 0;
  int32_t ring_fill_ = 0;
  array<uint8_t> ring_;
  int64_t total_ = 0;
  int64_t sent_ = 0;
  int64_t taken_ = 0;
  array<uint8_t> response_;
  auto_ptr<serializer> sink_;
  array<uint8_t> sink_scratch_;  // body bytes on their way to sink_
  message::holder done_;
  message::source delayed_;
  int32_t redirect_count_ = 0;
  int32_t redirect_limit_ = 0;
  auto_ptr<authentication> authentication_;
  shared_ptr<limiter_ticket> ticket_;
  bool body_skipped_ = false;
  bool warned_basic_plain_ = false;
};

}  // namespace kivo::network::http
