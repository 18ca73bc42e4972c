// fuzz-label: s11
// link: siplib
// Any text as a message-summary body: the parser always answers true and
// never crashes; a counts value it accepts parses the same again.
#include <cstdint>
#include <cstdlib>

#include "MessageSummary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  MessageSummary s;
  if (!MessageSummary::parse(s, text)) std::abort();
  MessageSummary::Counts a, b;
  if (parseMessageCounts(a, text)) {
    if (!parseMessageCounts(b, text) || a.newMessages != b.newMessages || a.oldUrgent != b.oldUrgent) std::abort();
  }
  return 0;
}
