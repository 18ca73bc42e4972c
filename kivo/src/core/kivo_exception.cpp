#include "kivo_exception.h"

#include <cstring>

#include "kivo_array.h"
#include "kivo_string.h"

namespace kivo {
namespace hidden {

struct context_entry {
  kivo::location at;
  string text;
  context_entry* next = nullptr;
};

// Shared by every copy of one exception; plain counter (one thread at a time).
struct context_chain {
  int32_t refs = 1;
  context_entry* head = nullptr;
  context_entry* tail = nullptr;
  int32_t count = 0;
};

struct message_block {
  int32_t refs = 1;
  string text;
};

namespace {

void release_chain(context_chain* chain) noexcept {
  if (!chain || --chain->refs > 0) return;
  // Destroy from the tail towards the head: reverse the links in place (no
  // allocation while releasing), then delete from the old tail onwards.
  context_entry* reversed = nullptr;
  for (context_entry* e = chain->head; e;) {
    context_entry* next = e->next;
    e->next = reversed;
    reversed = e;
    e = next;
  }
  while (reversed) {
    context_entry* next = reversed->next;
    delete reversed;
    reversed = next;
  }
  delete chain;
}

void release_message(message_block* m) noexcept {
  if (m && --m->refs == 0) delete m;
}

void append_hex64(string& out, uint64_t v) {
  static const char digits[] = "0123456789ABCDEF";
  char buf[16];
  for (int i = 15; i >= 0; --i, v >>= 4) buf[i] = digits[v & 15];
  out.append(string_ref(buf, 16));
}

}  // namespace
}  // namespace hidden

backtrace::~backtrace() = default;

backtrace::storage::storage() noexcept { std::memset(frames, 0, sizeof frames); }
backtrace::storage::~storage() = default;

array<string> backtrace::storage::frame_texts() const {
  array<string> out;
  for (int32_t i = 0; i < capacity && frames[i]; ++i) {
    string s("@0x");
    hidden::append_hex64(s, reinterpret_cast<uintptr_t>(frames[i]));
    out.push_back(std::move(s));
  }
  return out;
}

exception::exception() noexcept : context_(nullptr) {}

exception::exception(const exception& o) noexcept : location_(o.location_), context_(o.context_) {
  if (context_) ++context_->refs;
  std::memcpy(backtrace_.frames, o.backtrace_.frames, sizeof backtrace_.frames);
}

exception& exception::operator=(const exception& o) noexcept {
  if (this == &o) return *this;
  if (o.context_) ++o.context_->refs;
  hidden::release_chain(context_);
  context_ = o.context_;
  location_ = o.location_;
  std::memcpy(backtrace_.frames, o.backtrace_.frames, sizeof backtrace_.frames);
  return *this;
}

exception::~exception() { hidden::release_chain(context_); }

void exception::add_context(const kivo::location& at, string_ref text) {
  if (!context_) context_ = new hidden::context_chain;
  auto* entry = new hidden::context_entry{at, string(text), nullptr};
  if (context_->tail)
    context_->tail->next = entry;
  else
    context_->head = entry;
  context_->tail = entry;
  ++context_->count;
}

int32_t exception::context_count() const noexcept { return context_ ? context_->count : 0; }

string exception::what_text() const {
  string s;
  what(s);
  return s;
}

string exception::describe() const {
  string out;
  try {
    what(out);
    out.append(" [");
    location_.append_to(out);
    out.append(']');
  } catch (...) {
    string fallback("<exception while getting description>");
    return fallback;
  }
  try {
    for (const hidden::context_entry* e = context_ ? context_->head : nullptr; e; e = e->next) {
      out.append("\n.. while ");
      out.append(e->text.ref());
      out.append(" [");
      e->at.append_to(out);
      out.append(']');
    }
    const array<string> texts = backtrace_.frame_texts();
    const void* previous = nullptr;
    int32_t repeats = 0;
    auto note_recursions = [&] {
      if (repeats > 1) {
        out.append(" (");
        hidden::append_decimal(out, repeats);
        out.append(" recursions)");
      }
    };
    for (int32_t i = 0; i < texts.size(); ++i) {
      const void* frame = backtrace_.frames[i];
      if (i > 0 && frame == previous) {
        ++repeats;
        continue;
      }
      note_recursions();
      out.append("\n.. from ");
      out.append(texts[i].ref());
      previous = frame;
      repeats = 1;
    }
    note_recursions();
  } catch (...) {
    try {
      out.append("\n.. <exception while getting description>");
    } catch (...) {
    }
  }
  return out;
}

general_exception::general_exception(string_ref message) : message_(new hidden::message_block{1, string(message)}) {}

general_exception::general_exception(const general_exception& o) noexcept : exception(o), message_(o.message_) {
  ++message_->refs;
}

general_exception& general_exception::operator=(const general_exception& o) noexcept {
  if (this == &o) return *this;
  exception::operator=(o);
  ++o.message_->refs;
  hidden::release_message(message_);
  message_ = o.message_;
  return *this;
}

general_exception::~general_exception() { hidden::release_message(message_); }

void general_exception::what(string& out) const { out.append(message_->text.ref()); }

string_ref general_exception::message_view() const noexcept { return message_->text.ref(); }

void out_of_memory_exception::what(string& out) const { out.append("Out of memory"); }

void optional_is_null_exception::what(string& out) const { out.append("Optional value is null"); }

void raise_general(string_ref message, const location& at) { raise(general_exception(message), at); }

void raise_capacity_error(const location& at) { raise_general(capacity_error_text, at); }

void raise_optional_is_null(const location& at) { raise(optional_is_null_exception(), at); }

void raise_out_of_memory(const location& at) { raise(out_of_memory_exception(), at); }

}  // namespace kivo
