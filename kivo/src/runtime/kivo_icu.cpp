#include "kivo_icu.h"

#include "kivo_charset.h"
#include "kivo_icu_platform.h"
#include "kivo_incident.h"

namespace kivo::icu {

transliterator::transliterator(string_ref id, bool forward) {
  const entry_points& icu = platform_functions();
  status_word status = 0;
  if (icu.open_transliterator && icu.transliterate && icu.close_object)
    handle_ = icu.open_transliterator(id.data(), forward ? 0 : 1, nullptr, 0, nullptr, &status);
  if (auto r = incident::report::debug(location("kivo/src/kivo_icu", 42)); r.entry) {
    r.append_message("kivo::icu::transliterator::transliterator");
    r.add_field("Transform Id", id);
    r.add_field("Direction", forward ? "Forward" : "Reverse");
    string pointer("@0x");
    auto bits = reinterpret_cast<uintptr_t>(handle_);
    for (int i = 15; i >= 0; --i) pointer.append("0123456789ABCDEF"[(uint64_t(bits) >> (4 * i)) & 0xF]);
    r.add_field("Transliterator", pointer);
    r.add_field("Status", status);
  }
}

transliterator::~transliterator() {
  if (handle_ != nullptr) {
    platform_functions().close_object(handle_);
    handle_ = nullptr;
  }
  // The array wipes its storage when it is released.
}

void transliterator::transliterate(string& out, string_ref text) {
  if (handle_ == nullptr || text.empty()) {
    out.append(text);
    return;
  }
  const entry_points& icu = platform_functions();
  buffer_.clear();
  str::to_utf16_bytes(buffer_, text);
  const int32_t units = buffer_.size() / 2;
  // Room for half as much again, so most texts need one call.
  buffer_.resize(3 * units + (units % 2), uint8_t(0));
  int32_t length = units;
  int32_t limit = units;
  status_word status = 0;
  auto* chars = reinterpret_cast<char16_t*>(buffer_.data());
  icu.transliterate(handle_, chars, &length, buffer_.size() / 2, 0, &limit, &status);
  if (length > buffer_.size() / 2) {
    const int32_t needed = length;
    buffer_.clear();
    str::to_utf16_bytes(buffer_, text);
    buffer_.resize(2 * needed + 2, uint8_t(0));
    chars = reinterpret_cast<char16_t*>(buffer_.data());
    length = units;
    limit = units;
    status = 0;
    icu.transliterate(handle_, chars, &length, needed + 1, 0, &limit, &status);
  }
  if (length < 0) length = 0;
  if (length > buffer_.size() / 2) length = buffer_.size() / 2;
  str::from_utf16_bytes(out, bytes_ref(buffer_.data(), 2 * length));
}

}  // namespace kivo::icu
