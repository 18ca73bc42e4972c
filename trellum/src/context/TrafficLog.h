#pragma once
// The process's log router. Every diagnostic line (TrafficLog::log) and
// every entry of the log interface (TrafficLog::dispatch, through the
// foundation's tap) goes to each registered handler, in handler-name order,
// while delivery is on. Any thread may log; a handler table change never
// overlaps a delivery, which walks a snapshot of the table. Delivery is on
// until the engine context decides for the first time.
//
// The traffic log never masks: a caller that logs a text which may carry
// secrets masks it first (Softphone::maskSecrets).
#include <atomic>
#include <cstdint>

#include "Logging.h"
#include "PlatformLogHandlers.h"
#include "PublishedPointer.h"
#include "kivo_critical_section.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

class TrafficLog {
 public:
  using Handlers = Logging::HandlerTable;

  // "in_memory" and the platform's handlers; order "Windows_to_file",
  // "Windows_to_stdout", ("custom_sink",) "in_memory".
  static Handlers defaultHandlers();

  explicit TrafficLog(Handlers handlers);
  TrafficLog(const TrafficLog&) = delete;
  TrafficLog& operator=(const TrafficLog&) = delete;
  ~TrafficLog();

  // The process's traffic log (built on first use).
  static TrafficLog& instance();

  // The calls of the program, each on the process's traffic log.
  // One "Info" entry with the text as its message, unchanged. A handler
  // that raises stops the delivery of that entry; the exception passes on.
  static void log(kivo::string_ref text) { instance().logLine(text); }
  template <class... Args>
  static void logFormatted(kivo::string_ref format, const Args&... args) {
    instance().logLine(kivo::format(format, args...));
  }
  template <class... Parts>
  static void logConcat(const Parts&... parts) {
    kivo::string text;
    (text.append(kivo::string_ref(parts)), ...);
    instance().logLine(text);
  }
  static void dispatch(const kivo::incident::entry& e) { instance().deliver(e); }
  static void setEnabled(bool on) { instance().enable(on); }
  static void setInMemoryCapacity(int32_t bytes) { instance().memory()->setCapacity(bytes); }
  static kivo::shared_ptr<Logging::InMemoryLogHandler> inMemoryHandler() { return instance().memory(); }
  // Installs (replacing) or, with an empty pointer, removes "custom_sink".
  static void setCustomSink(kivo::shared_ptr<Logging::CustomSink> sink) { instance().installCustomSink(std::move(sink)); }
  // Fills (or, empty, clears) the application log file's slot "Windows_to_file".
  static void setFileHandler(kivo::shared_ptr<Logging::LogHandler> handler) {
    instance().installHandler(Logging::fileHandlerName, std::move(handler));
  }

  // The same on this object.
  void logLine(kivo::string_ref text);
  void deliver(const kivo::incident::entry& e);
  void enable(bool on) noexcept;
  // Raises "this->find(key)" when the table lacks "in_memory".
  kivo::shared_ptr<Logging::InMemoryLogHandler> memory() const;
  void installCustomSink(kivo::shared_ptr<Logging::CustomSink> sink);
  void installHandler(kivo::string_ref name, kivo::shared_ptr<Logging::LogHandler> handler);
  // The handler under a name (empty when none).
  kivo::shared_ptr<Logging::LogHandler> find(kivo::string_ref name) const;
  kivo::array<kivo::string> handlerNames() const;

 private:
  struct Table {
    Handlers handlers;
  };
  void change(kivo::string_ref name, kivo::shared_ptr<Logging::LogHandler> handler);

  // Copied on every change and published whole; deliveries walk the copy
  // they took.
  Softphone::PublishedPointer<const Table> table_;
  kivo::critical_section changes_;
  // The delivery switch: empty (deliver) until the first enable.
  std::atomic<bool> engaged_{false};
  std::atomic<bool> on_{true};
};

namespace Logging {
// The traffic log's handler registered under a name (empty when none).
kivo::shared_ptr<LogHandler> findLogHandler(kivo::string_ref name);
}  // namespace Logging
