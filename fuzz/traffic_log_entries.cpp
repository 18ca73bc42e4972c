// fuzz-label: s19
// link: trellum
// Entries of any text, severity and size through every handler of a traffic
// log whose in-memory capacity the input also picks (up to the head-drop
// block, so that no entry is longer than a drop): the ring never holds more
// than its capacity plus the head drop, nothing at all at capacity 0, and
// the custom sink receives each delivered entry.
#include <cstdint>
#include <cstdlib>

#include "TrafficLog.h"

namespace {
class Sink : public Logging::CustomSink {
 public:
  void write(kivo::array_const_ref<char> text) override {
    if (text.count() == 0) abort();
    ++received;
  }
  int received = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  TrafficLog log(TrafficLog::defaultHandlers());
  auto sink = kivo::make_shared<Sink>();
  log.installCustomSink(sink);
  auto memory = log.memory();
  // Capacities from nothing to a little over the drop block.
  int32_t capacity = int32_t(data[0]) * 1031 + int32_t(data[1]) * 7 - 64;
  if (capacity > Logging::InMemoryLogHandler::headDrop) capacity = Logging::InMemoryLogHandler::headDrop;
  memory->setCapacity(capacity);
  int expected = 0;
  size_t at = 2;
  while (at < size) {
    // A record: a control byte, then up to 255 bytes of text repeated.
    const uint8_t control = data[at++];
    const size_t length = at < size ? data[at++] : 0;
    const size_t take = length < size - at ? length : size - at;
    kivo::string text(kivo::string_ref(reinterpret_cast<const char*>(data) + at, int32_t(take)));
    at += take;
    for (int r = control >> 5; r > 0; --r) text.append(text.ref());
    kivo::incident::entry e;
    e.severity = control & 7;
    e.message = text;
    if (control & 8) e.origin = "origin.cpp:1";
    if (control & 16) e.set_field("Name", text.ref());
    if (e.severity == 0 && (control & 16)) {
      log.logLine(text.ref());
      ++expected;
    } else {
      log.deliver(e);
      if (e.severity != 0) ++expected;
    }
    if (capacity > 0 && memory->text(false).length() > capacity + Logging::InMemoryLogHandler::headDrop) abort();
    if (capacity <= 0 && memory->text(false).length() != 0) abort();
  }
  if (sink->received != expected) abort();
  return 0;
}
