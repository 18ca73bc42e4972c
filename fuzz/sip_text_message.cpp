// fuzz-label: s11
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// Received MESSAGEs into the text message manager, and the push-server time
// headers correcting the receive time. Input starting with "MESSAGE ": one
// or more datagrams (separated by 0x00) from the network into an account's
// manager (IP multimedia subsystem variant when the second byte of the
// input's last line is odd), the engine taking or refusing what waits.
// Otherwise "stamp\nnow": the corrected time is never later than the
// receive time and never more than 30 days earlier, with no conversion out
// of range.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Sip_TextMessageManager.h"
#include "sip_ua_fixture.h"

namespace {

void deliverMessages(const std::string& input) {
  const bool ims = input.size() > 1 && (uint8_t(input[input.size() - 1]) & 1);
  sip_ua_context c(false, [ims](Sip::Settings& s) {
    s.Optional.Allow.Message = true;
    if (ims) {
      s.Optional.InteropVariant = Sip::Settings::InteropVariant::IpMultimediaSubsystem;
      s.Optional.IpMultimediaSubsystem.ServiceCentreUri = "sip:smsc@example.org";
    }
  });
  Sip::TextMessageManager manager(*c.shared);
  int taken = 0;
  size_t at = 0;
  while (at <= input.size()) {
    size_t end = input.find('\0', at);
    if (end == std::string::npos) end = input.size();
    sip_ua_fuzz::deliver_messages(input.substr(at, end - at), "Request", "192.0.2.20",
                                  [&](kivo::auto_ptr<kivo::xml::tree> t) { c.transport->request_callback(std::move(t)); });
    at = end + 1;
    c.loop->run();
    while (manager.hasIncomingTextMessage()) {
      if (++taken % 2)
        manager.nextIncomingTextMessage();
      else
        manager.respondToIncomingTextMessage("488", "Not Acceptable Here", Sip::Warning(), {});
      c.loop->run();
    }
  }
  c.loop->run_for(64000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  if (size >= 8 && std::string(text, 8) == "MESSAGE ") {
    deliverMessages(std::string(text, size));
    return 0;
  }
  size_t split = 0;
  while (split < size && text[split] != '\n') ++split;
  const kivo::string_ref stamp(text, int32_t(split));
  const kivo::string_ref now = split < size ? kivo::string_ref(text + split + 1, int32_t(size - split - 1))
                                            : kivo::string_ref();
  const int64_t receive = 1700000000LL * 1000000;
  const int64_t t = Sip::correctedReceiveTime(receive, stamp, now);
  if (t > receive || t < receive - 2592000LL * 1000000) std::abort();
  return 0;
}
