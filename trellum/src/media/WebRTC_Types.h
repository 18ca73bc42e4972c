#pragma once
// Shared types of the echo-canceller wrappers: the kind of canceller and the
// exception that reports a failure of the canceller library.
#include <cstdint>

#include "kivo_exception.h"
#include "kivo_json_serializer.h"
#include "kivo_string.h"

namespace WebRTC {

// "AECM" 0, "AEC3" 1, "Undefined" 2.
class AecType : public kivo::string_enum::string_enum_common {
 public:
  enum Value : int32_t { AECM = 0, AEC3 = 1, Undefined = 2 };
  AecType(int32_t v = AECM) : string_enum_common(v) {}
  kivo::string_ref type_name() const noexcept override { return "AecType"; }
  kivo::array_const_ref<kivo::string_enum::entry> table() const noexcept override;
};

// A failure of the canceller library: the message and the library's code.
class LibraryException : public kivo::exception {
 public:
  LibraryException(kivo::string_ref message, int32_t code);
  // "WebRTC AEC: " + message + ": " + the code's text.
  void what(kivo::string& out) const override;
  const kivo::string& message() const noexcept { return message_; }
  int32_t code() const noexcept { return code_; }
  static kivo::string_ref codeText(int32_t code);

 private:
  kivo::string message_;
  int32_t code_;
};

}  // namespace WebRTC
