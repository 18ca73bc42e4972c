#pragma once
// kivo::network::sentry_client: an incident consumer that forwards log
// entries to a crash-report collector (store protocol version 4, with the
// X-Sentry-Auth field). It keeps a bounded queue, turns the oldest entry
// into a JSON event, posts it through an HTTP client of its own and paces
// itself with a per-minute allowance and a doubling retry delay. Entries
// that find the queue full are counted and reported later as one summary.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_incident_dispatch.h"
#include "kivo_message.h"
#include "kivo_net_http_client.h"
#include "kivo_random_uniform.h"
#include "kivo_string_pair.h"

namespace kivo::network {

class sentry_client final : public incident::consumer {
 public:
  struct options {
    // The DSN's parts; the keys are the collector account's credentials.
    string public_key;
    string secret_key;
    string scheme;
    string host;
    string path;
    string project_id;
    string client_name = "vantrel-sentry-client";
    string platform;
    string server_name;
    string release;
    array<string_pair> tags;
    int32_t queue_capacity = 100;
    int32_t events_per_minute = 20;

    // scheme "://" public key ":" secret key "@" host "/" rest; false (and
    // the options unchanged) unless keys, scheme, host and project id are all given.
    static bool parse_dsn(options& o, string_ref dsn);
  };

  static constexpr uint32_t initial_retry_delay_ms = 5000;
  static constexpr uint32_t max_retry_delay_ms = 320000;
  static constexpr uint32_t minute_ms = 60000;

  sentry_client(communicator2& comm, const options& o, string name, shared_ptr<const incident::filter> filter);
  ~sentry_client() override;

  void consume(const shared_ptr<const incident::entry>& e) override;
  // A flush: the consumer's message is posted once the queue is empty.
  void notify() override;

  // The store address ("" when the DSN cannot give one: the client is then inactive).
  const string& store_url() const noexcept { return store_url_; }
  int32_t queued() const noexcept { return queue_.size(); }
  int32_t allowance() const noexcept { return allowance_; }
  uint32_t retry_delay() const noexcept { return retry_delay_; }
  int32_t request_state() const noexcept { return request_state_; }
  const array<uint8_t>& prepared_body() const noexcept { return body_; }

 private:
  void build_event();
  void send();
  void on_response(http::client&);
  void on_sent();
  void on_failure();
  void on_minute();

  options options_;
  string store_url_;
  random::uniform::generator generator_;
  int32_t request_state_ = 0;
  array<shared_ptr<const incident::entry>> queue_;  // newest first
  array<uint8_t> body_;
  http::client_options http_options_;
  http::client client_;
  message::source timers_;
  message::source retry_;
  int32_t allowance_;
  struct missed_count {
    string key;
    int32_t count = 0;
  };
  array<missed_count> missed_;  // in order of the first miss
  uint32_t retry_delay_ = initial_retry_delay_ms;
  bool flush_requested_ = false;
};

}  // namespace kivo::network
