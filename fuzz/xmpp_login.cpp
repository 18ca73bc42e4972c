// fuzz-label: s15
// link: siplib
// Server bytes into an account's login on a connection that never
// connected (writes are dropped): every step, SASL and IQ routing.
#include <cstdint>

#include "XmppShared.h"
#include "kivo_msg_loop.h"
#include "platform/message_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 15)) return 0;
  static kivo::message_loop loop;
  static kivo::network::communicator2 comm;
  Xmpp::Settings settings;
  settings.userName = "user";
  settings.password = "password";
  settings.domain = "example.com";
  Xmpp::Shared shared(comm, settings, "fuzz");
  shared.openStreamForTest();
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  shared.stream().feed(text);
  // Deliver the posted stanzas one per loop turn, as the account would.
  for (int i = 0; i < 4096 && platform::pump_pending() > 0; ++i) {
  }
  shared.reset(false);
  return 0;
}
