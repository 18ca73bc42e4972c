// fuzz-label: s16
// link: siplib
// Arbitrary bytes arriving in reads of arbitrary sizes (the first byte
// seeds the split sizes) through the frame reader: nothing crashes, the
// reader never consumes more than it was given, and every frame that
// parses is written back as a frame that parses again.
#include <cstdint>
#include <cstdlib>

#include "MsrpMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Msrp::Core;
  if (size < 1 || size > 1 << 16) return 0;
  uint32_t seed = data[0] * 2654435761u + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const int32_t n = int32_t(size - 1);
  kivo::string input;
  int32_t fed = 0;
  FrameSink sink([](kivo::string_ref frame, kivo::auto_ptr<Message> m) {
    if (frame.count() < 5) abort();
    if (m) {
      // A request's method is one or more upper-case letters.
      if (const Request* r = m->asRequest()) {
        if (r->method.empty()) abort();
        for (char c : r->method)
          if (c < 'A' || c > 'Z') abort();
      }
      kivo::string out;
      formatFrame(*m, out);
      if (!parseFrame(out)) abort();
      kivo::string log;
      formatFrameForLog(*m, log);
    }
    kivo::string received;
    receivedFrameForLog(frame, received);
    return true;
  });
  while (fed < n) {
    seed = seed * 1103515245u + 12345u;
    const int32_t step = 1 + int32_t((seed >> 16) % 1500);
    const int32_t take = step < n - fed ? step : n - fed;
    input.append(kivo::string_ref(bytes + fed, take));
    fed += take;
    const int32_t before = input.size();
    if (readFrames(input, sink) != FramingResult::Ok) return 0;
    if (input.size() > before) abort();
  }
  return 0;
}
