#include "Logging.h"

#include <atomic>
#include <cctype>

namespace Logging {

LogHandler::LogHandler() = default;
LogHandler::~LogHandler() = default;
void LogHandler::clear() {}
bool LogHandler::accepting() const noexcept { return true; }

void LogHandler::handle(const kivo::incident::entry& e) {
  if (!accepting()) return;
  kivo::critical_section_lock guard(lock_);
  write(e);
}

void EntryText::assign(const kivo::incident::entry& e) {
  text_.clear();
  text_.reserve(e.message.length() + e.origin.length() + e.attachment.length() + 80);
  e.format(text_, nullptr, false);
  int32_t n = text_.length();
  while (n > 0 && std::isspace(static_cast<unsigned char>(text_[n - 1]))) --n;
  trimmed_ = n;
}

namespace {
thread_local const EntryText* preparedText = nullptr;
thread_local const kivo::incident::entry* preparedEntry = nullptr;
}  // namespace

const EntryText& entryText(const kivo::incident::entry& e) {
  if (preparedEntry == &e) return *preparedText;
  thread_local EntryText scratch;
  scratch.assign(e);
  return scratch;
}

PreparedEntryText::PreparedEntryText(const kivo::incident::entry& e)
    : entry_(&e), previousText_(preparedText), previousEntry_(preparedEntry) {
  // The outermost delivery of a thread reuses one buffer (no allocation
  // once it has grown).
  thread_local EntryText reused;
  text_ = previousEntry_ ? &own_ : &reused;
  text_->assign(e);
  preparedText = text_;
  preparedEntry = entry_;
}

PreparedEntryText::~PreparedEntryText() {
  preparedText = previousText_;
  preparedEntry = previousEntry_;
  // A rare huge entry does not stay with the thread.
  if (text_ != &own_ && text_->capacity() > 0x10000) *text_ = EntryText();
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
  const kivo::string_ref t = entryText(e).trimmed();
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
  put(t);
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

void CustomSinkLogHandler::write(const kivo::incident::entry& e) { sink_->write(entryText(e).full()); }

}  // namespace Logging
