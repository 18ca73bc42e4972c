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
#include "scripted_connections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 18)) return 0;
  const uint8_t opt = data[0];
  script s = read_records(data, size, 1);

  run_scripted([&](platform::scoped_virtual_time& clock, scripted_comm& fake, net::communicator2& comm) {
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
      // Past the last record, every request ends by its inactivity time-out.
      run_limits limits;
      limits.quiet_ms = 90000;
      run_records(clock, fake, s, limits, [] { return false; });
      if (answered != asked) std::abort();
      if (opt & 2) client.blf.stop();
      settle();
    }
    settle();
  });
  return 0;
}
