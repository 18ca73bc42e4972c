#include "TrafficLog.h"

#include "SingletonHolder.h"
#include "kivo_exception.h"
#include "platform/clock.h"

namespace {
constexpr const char* inMemoryName = "in_memory";
constexpr const char* customSinkName = "custom_sink";
}  // namespace

TrafficLog::Handlers TrafficLog::defaultHandlers() {
  Handlers table;
  table.insert_or_assign(kivo::string(inMemoryName), kivo::shared_ptr<Logging::LogHandler>(new Logging::InMemoryLogHandler));
  for (const auto& e : Logging::platformLogHandlers()) table.insert_or_assign(e.key, e.value);
  return table;
}

TrafficLog::TrafficLog(Handlers handlers) {
  table_.publish(kivo::make_shared<Table>(Table{std::move(handlers)}));
}

TrafficLog::~TrafficLog() = default;

TrafficLog& TrafficLog::instance() { return Softphone::SingletonHolder::instance().trafficLog(); }

void TrafficLog::logLine(kivo::string_ref text) {
  // The thread's outermost line reuses one entry, so its message storage is
  // not allocated anew for every line.
  thread_local kivo::incident::entry reused;
  thread_local bool inUse = false;
  kivo::incident::entry local;
  kivo::incident::entry& e = inUse ? local : reused;
  struct Use {
    bool* flag;
    kivo::incident::entry* entry;
    ~Use() {
      if (!entry) return;
      *flag = false;
      // A rare huge line does not stay with the thread.
      if (entry->message.capacity() > 0x10000) entry->message = kivo::string();
    }
  } use{&inUse, &e == &reused ? &reused : nullptr};
  if (use.entry) inUse = true;
  e.time = platform::realtime_ns() / 1000;
  e.severity = kivo::incident::info_severity;
  e.message.clear();
  e.message.append(text);
  deliver(e);
}

void TrafficLog::deliver(const kivo::incident::entry& e) {
  if (e.severity == kivo::incident::request_only) return;
  if (engaged_.load(std::memory_order_acquire) && !on_.load(std::memory_order_relaxed)) return;
  const kivo::shared_ptr<const Table> table = table_.load();
  if (!table) return;
  const Logging::PreparedEntryText text(e);
  for (const auto& h : table->handlers) h.value->handle(e);
}

void TrafficLog::enable(bool on) noexcept {
  on_.store(on, std::memory_order_relaxed);
  engaged_.store(true, std::memory_order_release);
}

kivo::shared_ptr<Logging::LogHandler> TrafficLog::find(kivo::string_ref name) const {
  const kivo::shared_ptr<const Table> table = table_.load();
  if (!table) return kivo::shared_ptr<Logging::LogHandler>();
  const kivo::shared_ptr<Logging::LogHandler>* h = table->handlers.find(name);
  return h ? *h : kivo::shared_ptr<Logging::LogHandler>();
}

kivo::shared_ptr<Logging::InMemoryLogHandler> TrafficLog::memory() const {
  kivo::shared_ptr<Logging::LogHandler> h = find(inMemoryName);
  if (!h) kivo::raise_general("this->find(key)", KIVO_HERE);
  return kivo::static_pointer_cast<Logging::InMemoryLogHandler>(h);
}

kivo::array<kivo::string> TrafficLog::handlerNames() const {
  kivo::array<kivo::string> out;
  if (const kivo::shared_ptr<const Table> table = table_.load())
    for (const auto& h : table->handlers) out.push_back(h.key);
  return out;
}

void TrafficLog::installCustomSink(kivo::shared_ptr<Logging::CustomSink> sink) {
  change(customSinkName, sink ? kivo::shared_ptr<Logging::LogHandler>(new Logging::CustomSinkLogHandler(std::move(sink)))
                              : kivo::shared_ptr<Logging::LogHandler>());
}

void TrafficLog::installHandler(kivo::string_ref name, kivo::shared_ptr<Logging::LogHandler> handler) {
  change(name, std::move(handler));
}

void TrafficLog::change(kivo::string_ref name, kivo::shared_ptr<Logging::LogHandler> handler) {
  kivo::critical_section_lock guard(changes_);
  const kivo::shared_ptr<const Table> current = table_.load();
  Table next{current ? current->handlers : Handlers()};
  if (handler)
    next.handlers.insert_or_assign(kivo::string(name), handler);
  else if (!next.handlers.erase(name))
    return;
  // The replaced handler goes once no delivery still walks the old table.
  table_.publish(kivo::make_shared<Table>(std::move(next)));
}

namespace Logging {
kivo::shared_ptr<LogHandler> findLogHandler(kivo::string_ref name) { return TrafficLog::instance().find(name); }
}  // namespace Logging
