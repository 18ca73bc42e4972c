#include "Logging.h"

#include <atomic>
#include <cctype>

namespace Logging {

LogHandler::LogHandler() = default;
LogHandler::~LogHandler() = default;
void LogHandler::clear() {}

void LogHandler::handle(const kivo::incident::entry& e) {
  kivo::critical_section_lock guard(lock_);
  write(e);
}

kivo::string trimmedEntryText(const kivo::incident::entry& e) {
  kivo::string t;
  e.format(t, nullptr, false);
  int32_t n = t.length();
  while (n > 0 && std::isspace(static_cast<unsigned char>(t[n - 1]))) --n;
  if (n < t.length()) t.resize(n);
  return t;
}

namespace {
std::atomic<DeviceInfoWriter> deviceInfoWriter{nullptr};
constexpr const char* headerRule = "\n\n------------------------------------------------------------\n\n";
}  // namespace

void setDeviceInfoWriter(DeviceInfoWriter writer) noexcept { deviceInfoWriter.store(writer); }

InMemoryLogHandler::InMemoryLogHandler() { buffer_.reserve(capacity_); }

void InMemoryLogHandler::clear() {
  kivo::critical_section_lock guard(lock_);
  buffer_.clear();
}

void InMemoryLogHandler::write(const kivo::incident::entry& e) {
  if (capacity_ <= 0) return;
  const kivo::string t = trimmedEntryText(e);
  const int32_t wrapped = 3 + t.length() + 2;
  const int32_t n = wrapped < capacity_ ? wrapped : capacity_;
  // Compared in 64 bits: capacity and buffer together may pass 2^31.
  if (int64_t(capacity_) + headDrop < int64_t(n) + buffer_.length())
    buffer_.erase(0, buffer_.length() < headDrop ? buffer_.length() : headDrop);
  // "~> %{}\n\n", cut to n bytes.
  int32_t left = n;
  auto put = [&](kivo::string_ref part) {
    const int32_t take = part.count() < left ? part.count() : left;
    buffer_.append(kivo::string_ref(part.data(), take));
    left -= take;
  };
  put("~> ");
  put(t.ref());
  put("\n\n");
}

kivo::string InMemoryLogHandler::text(bool withHeader) {
  // Built before the lock: the device information is itself logged, and
  // reaches this handler.
  kivo::string out;
  if (withHeader) {
    if (DeviceInfoWriter w = deviceInfoWriter.load()) w(out);
    out.append(headerRule);
  }
  kivo::critical_section_lock guard(lock_);
  out.append(buffer_.ref());
  return out;
}

kivo::string InMemoryLogHandler::take() {
  kivo::critical_section_lock guard(lock_);
  kivo::string fresh;
  if (capacity_ > 0) fresh.reserve(capacity_);
  fresh.swap(buffer_);
  return fresh;
}

void InMemoryLogHandler::setCapacity(int32_t bytes) {
  kivo::critical_section_lock guard(lock_);
  capacity_ = bytes;
  if (bytes > 0) buffer_.reserve(bytes);
}

int32_t InMemoryLogHandler::capacity() {
  kivo::critical_section_lock guard(lock_);
  return capacity_;
}

CustomSink::~CustomSink() = default;

CustomSinkLogHandler::CustomSinkLogHandler(kivo::shared_ptr<CustomSink> sink) : sink_(std::move(sink)) {}

void CustomSinkLogHandler::write(const kivo::incident::entry& e) {
  kivo::string t;
  e.format(t, nullptr, false);
  sink_->write(t.ref());
}

}  // namespace Logging
