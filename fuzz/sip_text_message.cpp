// fuzz-label: s11
// link: siplib
// The push-server time headers of a received MESSAGE (any texts a sender
// puts there) correcting the receive time: never later than the receive
// time, never more than 30 days earlier, and no conversion out of range.
#include <cstdint>
#include <cstdlib>

#include "Sip_TextMessageManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const char* text = reinterpret_cast<const char*>(data);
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
