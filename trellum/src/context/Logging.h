#pragma once
// The sinks of the traffic log. Each handler turns an entry into text
// itself and serialises its own writes with its own lock, so a thread
// writing into one handler never waits for another handler.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_critical_section.h"
#include "kivo_incident.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace Logging {

class LogHandler {
 public:
  LogHandler();
  LogHandler(const LogHandler&) = delete;
  LogHandler& operator=(const LogHandler&) = delete;
  virtual ~LogHandler();

  virtual void clear();
  virtual void write(const kivo::incident::entry& e) = 0;
  // False while the handler writes nothing at all (handle then takes no lock).
  virtual bool accepting() const noexcept;

  // write under the handler's lock (released also when write raises).
  void handle(const kivo::incident::entry& e);

 protected:
  kivo::critical_section lock_;
};

// An entry's text as every handler starts from it: formatted with its time
// line (full), and the same without trailing white space (trimmed).
class EntryText {
 public:
  void assign(const kivo::incident::entry& e);
  kivo::string_ref full() const noexcept { return text_.ref(); }
  kivo::string_ref trimmed() const noexcept { return kivo::string_ref(text_.data(), trimmed_); }
  int32_t capacity() const noexcept { return text_.capacity(); }

 private:
  kivo::string text_;
  int32_t trimmed_ = 0;
};

// The text of e for a handler's write. A delivery prepares it once, before
// any handler's lock is taken, so the handlers only copy it under their
// locks; otherwise it is formatted on the spot. Valid until the thread
// formats the next one.
const EntryText& entryText(const kivo::incident::entry& e);

// Prepares the text of e for the handlers while it lives.
class PreparedEntryText {
 public:
  explicit PreparedEntryText(const kivo::incident::entry& e);
  ~PreparedEntryText();
  PreparedEntryText(const PreparedEntryText&) = delete;
  PreparedEntryText& operator=(const PreparedEntryText&) = delete;

 private:
  EntryText own_;  // used when nested inside another delivery
  EntryText* text_;
  const kivo::incident::entry* entry_;
  const EntryText* previousText_;
  const kivo::incident::entry* previousEntry_;
};

// The text the application reads back (the SIP-log screen, diagnostics):
// each entry as "~> <text>\n\n". When an entry would take the buffer past
// capacity + 262,144 bytes, the first 262,144 bytes go (cut at a byte, not
// at an entry); a single entry longer than the capacity is cut to it.
class InMemoryLogHandler final : public LogHandler {
 public:
  static constexpr int32_t defaultCapacity = 0x100000;
  static constexpr int32_t headDrop = 0x40000;

  InMemoryLogHandler();
  void clear() override;
  void write(const kivo::incident::entry& e) override;

  // A copy of the text; with the header, the device information first.
  kivo::string text(bool withHeader);
  // The text, leaving the buffer empty (its storage stays reserved).
  kivo::string take();
  // Existing text stays even when longer; later writes shorten it.
  void setCapacity(int32_t bytes);
  int32_t capacity();

 private:
  int32_t capacity_ = defaultCapacity;
  kivo::string buffer_;
};

// The application's own sink, installed through the engine's log interface.
class CustomSink {
 public:
  virtual ~CustomSink();
  virtual void write(kivo::array_const_ref<char> text) = 0;
};

// Hands each entry's formatted text, untrimmed, to the application's sink.
class CustomSinkLogHandler final : public LogHandler {
 public:
  explicit CustomSinkLogHandler(kivo::shared_ptr<CustomSink> sink);
  void write(const kivo::incident::entry& e) override;

 private:
  kivo::shared_ptr<CustomSink> sink_;
};

// The device-information text of the in-memory header (written by the
// device-information collector once it is registered; empty until then).
using DeviceInfoWriter = void (*)(kivo::string& out);
void setDeviceInfoWriter(DeviceInfoWriter writer) noexcept;

}  // namespace Logging
