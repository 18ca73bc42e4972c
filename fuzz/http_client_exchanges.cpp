// fuzz-label: s06
// The HTTP client through whole exchanges, fed a server's responses over
// scripted connections in virtual time: redirects (followed up to a limit),
// 401 challenges answered with Basic or Digest credentials and the request
// sent again, interim 1xx responses, kept connections and connections that
// close. The first byte picks the options (method with a body, expect
// 100-continue, redirect limit, authentication methods); the rest is a run
// of records: a flag byte (bit 0: the server closes the connection after
// these bytes), two length bytes and the bytes the server sends once the
// client has written its next request. Each connection takes records until
// one closes it; with no records left a connection ends unanswered.
// Whatever comes, the exchange ends exactly once, by its time-out at the
// latest.
#include <cstdint>

#include "kivo_net_http_client.h"
#include "scripted_connections.h"

namespace http = kivo::network::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 18)) return 0;
  const uint8_t opt = data[0];
  script s = read_records(data, size, 1);

  int ends = 0;
  run_scripted([&](platform::scoped_virtual_time& clock, scripted_comm& fake, net::communicator2& comm) {
    http::client_options o;
    o.max_redirects = opt >> 4 & 3;
    o.expect_continue = opt & 2;
    o.auth.methods = (opt & 4 ? http::auth_settings::basic_plain : 0) | (opt & 8 ? http::auth_settings::digest : 0);
    o.auth.user = "user";
    o.auth.password = "secret";
    http::client c(comm, o, "Fuzz");
    kivo::network::http::request_body body;
    if (opt & 1) body = http::request_body(kivo::array<uint8_t>(kivo::bytes_ref(reinterpret_cast<const uint8_t*>("a=1&b=2"), 7)));
    const bool started = c.start_request(opt & 1 ? "POST" : "GET", "http://127.0.0.1:8080/start", {}, std::move(body),
                                         http::response_destination(),
                                         kivo::callback<void(http::client&)>([&ends](http::client&) { ++ends; }));
    if (started) {
      // Up to ten virtual minutes: every time-out of an exchange is shorter.
      for (int step = 0; step < 6000 && ends == 0; ++step) {
        settle();
        if (deliver(fake, s)) continue;
        clock.time().advance_ms(100);
      }
      settle();
      if (ends != 1) __builtin_trap();
      const auto st = c.current_state();
      if (st != http::client::state::done && st != http::client::state::error) __builtin_trap();
      if (st == http::client::state::error && c.errors().empty()) __builtin_trap();
    }
  });
  return 0;
}
