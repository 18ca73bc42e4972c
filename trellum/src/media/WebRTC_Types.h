#pragma once
// Shared types of the echo-canceller wrappers: the kind of canceller and the
// exception that reports a failure of the canceller library.
#include <cstdint>

#include "kivo_exception.h"
#include "kivo_json_serializer.h"
#include "kivo_string.h"
// The kind of canceller is a preference value (its text form lives there).
#include "KeyValueTypes.h"

namespace WebRTC {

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
