#pragma once
// Incident dispatch: consumers register filters; a wanted entry is built,
// handed to the traffic-log tap, optionally written to the persistent ring
// log file, and queued; one dispatcher on the consumers' thread drains the
// queue in batches of about 50 ms and calls each consumer whose filter
// accepts the entry. When 1000 entries wait, further entries are skipped
// (and counted per origin in one warning entry) until fewer than 500 wait.
#include <cstdint>

#include "kivo_callback.h"
#include "kivo_incident.h"
#include "kivo_message.h"
#include "kivo_shared_ptr.h"

namespace kivo::incident {

using filter = callback<filter_result(const filter_input&)>;

namespace hidden {
class dispatcher;
// The decision when a report begins: the retained log (one reference) and
// the OR of the filters' answers, or null and 0 when nobody wants it.
log* retain_if_exists(const filter_input& input, uint32_t& bits);
// Hands the report's entry on and releases the log reference.
void submit(report& r, log* l);
// Entries waiting in the incoming queue (for tests and diagnostics).
int32_t waiting();
// Entries not yet given to the consumers: the incoming queue and the batch
// being dispatched (call on the dispatcher's thread).
int32_t undelivered();
}  // namespace hidden

// The base of every receiver of entries. Consumers are created, re-filtered
// and destroyed on one thread, whose message loop then dispatches.
class consumer {
 public:
  consumer(string name, shared_ptr<const filter> f);
  virtual ~consumer();
  consumer(const consumer&) = delete;
  consumer& operator=(const consumer&) = delete;

  // Replaces the filter and registers again.
  void set_filter(shared_ptr<const filter> f);
  const shared_ptr<const filter>& current_filter() const noexcept { return filter_; }
  const string& name() const noexcept { return name_; }

  // Receives an accepted entry on the dispatcher's thread.
  virtual void consume(const shared_ptr<const entry>& e) = 0;
  // Posts the message of the consumer's holder (nothing when it holds none).
  virtual void notify();
  // The message a flush request (notify) posts once the consumer has done
  // what it holds; it replaces an earlier one.
  void set_completion_message(auto_ptr<message> m) { holder_.set(std::move(m)); }

 protected:
  message::holder holder_;

 private:
  hidden::dispatcher* dispatcher_;
  shared_ptr<const filter> filter_;
  string name_;
};

// The engine's traffic log: every submitted entry passes through the
// installed hook, synchronously, on the reporting thread, before it goes to
// the persistent file and the consumers. Null removes it.
using traffic_log_tap = void (*)(const entry& e);
void set_traffic_log_tap(traffic_log_tap tap) noexcept;

namespace persistent_file {
// Writes an entry wanted for the persistent log. The ring file of the
// storage layer (kivo_incident_file.h) registers its writer when its path
// is set; until then such entries are not written anywhere.
using writer = void (*)(const entry& e);
void set_writer(writer w);
}  // namespace persistent_file

}  // namespace kivo::incident
