// fuzz-label: s12
// link: siplib
// The XSI client's HTTP intake against a server whose answers come from
// the input, over scripted connections in virtual time: the shared action
// queue over several connections (digest challenges answered by the HTTP
// client), and the per-service readers of what comes back. The first byte
// picks the services that ask (bit 0: Anywhere settings and a location,
// bit 1: busy lamp field, bit 2: on/off services, bit 3: user services);
// the rest is the records of scripted_connections.h, handed to connections
// in the order they wrote their requests. Every Anywhere request completes
// exactly once, and everything ends by its time-out at the latest.
#include <cstdint>
#include <cstdlib>

#include "Broadsoft_Xsi_Client.h"
#include "kivo_msg_loop.h"
#include "scripted_connections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 18)) return 0;
  const uint8_t opt = data[0];
  script s = read_records(data, size, 1);

  settle();
  platform::scoped_virtual_time clock;
  {
    kivo::message_loop loop;
    auto* fake = new scripted_comm;
    net::communicator2 comm{kivo::shared_ptr<ll::communicator>(fake), kivo::maybe_owned_ptr<net::interface_detector_base>()};
    Broadsoft::Xsi::Settings settings;
    settings.serverUrl = "http://127.0.0.1:8080";
    settings.userId = "alice@example.com";
    settings.password = "secret";
    settings.maxConnections = 2;
    int asked = 0, answered = 0;
    {
      Broadsoft::Xsi::Client client(comm, settings, "Fuzz");
      kivo::handle2 h1, h2;
      if (opt & 1) {
        asked += 2;
        h1 = client.anywhere.getServiceSettings(
            [&](kivo::auto_ptr<Broadsoft::Xsi::Anywhere::ServiceSettings>) { ++answered; });
        const char uri[] = "+15551234567";
        h2 = client.anywhere.getLocationSettings(
            kivo::array_const_ref<char>(uri, int32_t(sizeof uri - 1)),
            [&](kivo::auto_ptr<Broadsoft::Xsi::Anywhere::LocationSettings>) { ++answered; });
      }
      if (opt & 2) {
        client.blf.start();
        kivo::array<kivo::string> ids;
        ids.push_back(kivo::string("bob@example.com"));
        client.blf.addUsers(ids);
      }
      if (opt & 4) client.onOffServices.refresh();
      if (opt & 8) client.userServices.refresh();
      // Up to ten virtual minutes: every exchange's time-out is shorter.
      for (int step = 0; step < 1200; ++step) {
        settle();
        if (deliver(*fake, s)) continue;
        if (s.records.empty() && answered == asked && step > 20) break;
        clock.time().advance_ms(500);
      }
      settle();
      if (answered != asked) std::abort();
      if (opt & 2) client.blf.stop();
      settle();
    }
    settle();
  }
  settle();
  return 0;
}
