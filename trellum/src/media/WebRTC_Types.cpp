#include "WebRTC_Types.h"

namespace WebRTC {

LibraryException::LibraryException(kivo::string_ref message, int32_t code) : message_(message), code_(code) {}

kivo::string_ref LibraryException::codeText(int32_t code) {
  switch (code) {
    case 0: return "AEC3 error";
    case 12000: return "Unspecified error";
    case 12001: return "Unsupported function";
    case 12002: return "Uninitialized instance";
    case 12003: return "Unexpected null pointer";
    case 12004: return "Bad parameter";
    default: return "Unknown error";
  }
}

void LibraryException::what(kivo::string& out) const {
  out.append("WebRTC AEC: ").append(message_.ref()).append(": ").append(codeText(code_));
}

}  // namespace WebRTC
