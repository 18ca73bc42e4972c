#pragma once
// kivo::network::http::basic_request: one HTTP/1.1 exchange at a time over a
// stream socket of a communicator2. It connects (directly or through an HTTP
// proxy, plainly or with TLS), writes the request line and fields, lets its
// owner write the body, reads and parses the response header, chooses the
// transfer decoder of the body and hands decoded body bytes to its owner.
// The connection stays open after a response; the next exchange reuses it
// when scheme, host and port allow. Everything runs on the communicator's
// loop thread, driven by readiness callbacks and timers; nothing blocks.
//
// Also here: the HTTP error domain, the header-field helpers shared by the
// HTTP code and its callers, and the response-header parser.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_net_communicator2.h"
#include "kivo_string.h"
#include "kivo_string_pair.h"
#include "kivo_uri.h"

namespace kivo::network::http {

class cookies;

struct error {
  enum code : int32_t {
    protocol_violation = 0,
    ill_formed_url = 1,
    unsupported_transfer_encoding = 2,
    request_timed_out = 3,
  };
  class _domain final : public error_domain {
   public:
    constexpr _domain() = default;
    string_ref name() const override;  // "HTTP"
    void describe(int32_t code, string& out) const override;
  };
  static const _domain& domain() noexcept;
};

// Header fields in arrival or insertion order; names compare ignoring ASCII case.
namespace headers {
// The index of the first field at or after `start` with this name; the field count when none.
int32_t find(const array<string_pair>& fields, string_ref name, int32_t start = 0) noexcept;
// Replaces the value of the first field with this name, or appends the field.
void set(array<string_pair>& fields, string_ref name, string_ref value);
// set() for each of the other fields, in their order.
void merge(array<string_pair>& fields, const array<string_pair>& other);
// Appends each field as name ": " value and the separator.
void write(const array<string_pair>& fields, string& text, string_ref separator);
// As write(), with credentials, cookies and other secrets masked: the only
// form of fields allowed into logs.
void write_masked(const array<string_pair>& fields, string& text, string_ref separator);
// False when a name or value holds CR, LF or NUL (it would split the header).
bool valid(const array<string_pair>& fields) noexcept;
}  // namespace headers

struct request_options {
  // The request sets traffic_class to 2 and the protocol from the scheme.
  stream_socket_options socket_options;
  address local_address;
  address proxy_address;  // an HTTP proxy; unspecified means none
  bool use_proxy = true;
  bool proxy_fallback = false;  // a failed proxy connection is retried once directly
  array<string_pair> headers;   // sent with every request
  callback<void(int, int)> socket_callback;
  callback<void(string_ref host, uint16_t port)> connecting_callback;
  callback<void(int64_t sent, int64_t total)> upload_progress;
  callback<void(int64_t received, int64_t total)> download_progress;
  uint32_t timeout = 30000;  // inactivity in milliseconds; 0 waits for ever
  bool accept_encoding = true;  // "Accept-Encoding: gzip, deflate"
};

// A response header as received and its parser. Texts keep the received
// bytes; only field names and values are trimmed.
struct response {
  // The largest header the parser takes.
  static constexpr int32_t max_header_bytes = 256 * 1024;

  int32_t parser_state = 2;
  string name;
  string value;
  string version;
  string status_code;
  string reason;
  array<string_pair> fields;
  array<uint8_t> body;
  int32_t remaining = -1;
  string chunk_size;
  bool header_complete = false;
  int32_t header_bytes = 0;

  void reset();
  // Feeds bytes until the header is complete or the parser rejects one;
  // returns the count taken, or -1 when a byte was rejected.
  int32_t feed(bytes_ref bytes);
  bool failed() const noexcept { return parser_state == 0; }

  // Version, status and reason, the fields and the body, lines ending in line_end.
  void append_to(string& out, string_ref line_end = "\r\n") const;
};

// Where a transfer decoder reads the body from: the request's socket, or
// bytes in memory (tests, fuzzing, benchmarks).
class body_source {
 public:
  virtual ~body_source();
  // Count read; 0 when nothing is available now or the peer has closed; negative on failure.
  virtual int read(array_ref<uint8_t> buffer) = 0;
  virtual socket_state::type state() const = 0;
  // The callback runs once when bytes (or the end) can be read; false when refused.
  virtual bool notify_can_read(callback<void(int)> cb) = 0;
  // Takes back bytes that the last read handed out beyond the end of a
  // body: the next reads return them first.
  virtual void put_back(bytes_ref bytes) = 0;
};

class basic_request {
 public:
  struct state {
    enum type : int32_t { not_connected = 0, connecting = 1, connected = 2, disconnected = 3, error = 4 };
    // "Not Connected" ... "Error"; "!!!" for any other value.
    static string_ref name(int32_t v) noexcept;
  };
  using notify_callback = callback<void(basic_request&)>;
  class transfer_decoder;

  basic_request(communicator2& comm, const request_options& options, string_ref label);
  basic_request(communicator2& comm, cookies* jar, const request_options& options, string_ref label);
  ~basic_request();
  basic_request(const basic_request&) = delete;
  basic_request& operator=(const basic_request&) = delete;

  bool write_header(string_ref method, string_ref url, const array<string_pair>& fields, notify_callback cb);
  bool write_header(string_ref method, const url_parts& url, const array<string_pair>& fields, notify_callback cb);
  int write_body(bytes_ref bytes);
  bool notify_can_write(notify_callback cb);
  bool end_body(notify_callback cb);
  bool read_header(notify_callback cb);
  bool notify_can_read(notify_callback cb);
  int read(array_ref<uint8_t> buffer);
  bool body_complete();
  void reset(const request_options& options);
  // Closes a kept connection (the response stays readable); the next
  // exchange connects anew.
  void drop_connection();

  state::type current_state() const noexcept { return state_; }
  const error_stack& errors() const noexcept { return errors_; }
  const struct response& response() const noexcept { return response_; }
  const string& version() const noexcept { return response_.version; }
  const string& status_code() const noexcept { return response_.status_code; }
  // An interim answer (1xx other than 101): the final one still follows.
  bool is_interim() const noexcept;
  const string& reason() const noexcept { return response_.reason; }
  const array<string_pair>& fields() const noexcept { return response_.fields; }
  int64_t content_length() const;
  const url_parts& url() const noexcept { return url_; }
  // The scheme of the open connection ("http" or "https").
  const string& connection_scheme() const noexcept { return record_.scheme; }
  const request_options& options() const noexcept { return options_; }
  const string& label() const noexcept { return label_; }
  int socket_id() const noexcept { return socket_id_; }
  // The request target as written, and its form for logs.
  const string& target() const noexcept { return record_.target; }
  const string& log_target() const noexcept { return record_.log_target; }

 private:
  struct request_record {
    string host, path, scheme, connect_host, connect_port, method, target, log_target;
    array<string_pair> fields;
  };
  class notify_msg;
  class socket_source;

  void set_state(state::type s);
  void set_state_error(int32_t code, const error_domain& domain, const kivo::location& at, string_ref text);
  void close_socket();
  bool connect();
  void build_target_and_fields();
  void connected(int);
  void write_request_header();
  void do_write_header(int = 0);
  void do_read_header(int = 0);
  void interpret_header();
  bool arm(message::holder& slot, notify_callback& cb);
  void arm_timer();
  void restart_timer_if_armed();
  void cancel_timer();
  void timed_out();
  bool socket_connected() const;

  communicator2* comm_;
  cookies* cookies_;
  string label_;
  request_options options_;
  int socket_id_ = -1;
  error_stack errors_;
  url_parts url_;
  state::type state_ = state::not_connected;
  request_record record_;
  array<uint8_t> output_;
  struct response response_;
  auto_ptr<transfer_decoder> decoder_;
  auto_ptr<socket_source> source_;
  int64_t received_ = 0;
  message::holder write_slot_;
  message::holder read_slot_;
  message::source timer_;
  bool timer_armed_ = false;
  // After an interim (1xx) response the inactivity timer keeps running:
  // interim answers alone do not keep an exchange alive.
  bool interim_holds_timer_ = false;
};

}  // namespace kivo::network::http
