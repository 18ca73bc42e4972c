#pragma once
// The extra headers an account adds to its requests (by method, "*" for
// every method) and to its responses (by method and status-code pattern,
// trailing digits replaced by "x").
#include "kivo_array.h"
#include "kivo_string.h"

namespace kivo::xml {
struct tree;
}

namespace Sip {

class NonStandardHeaders {
 public:
  struct Header {
    kivo::string name;
    kivo::string value;
  };
  using List = kivo::array<Header>;
  struct PatternEntry {
    kivo::string pattern;
    List headers;
  };
  struct RequestEntry {
    kivo::string method;
    List headers;
  };
  struct ResponseEntry {
    kivo::string method;
    kivo::array<PatternEntry> patterns;
  };

  void setRequestHeader(kivo::string_ref method, kivo::string_ref name, kivo::string_ref value);
  void removeRequestHeader(kivo::string_ref method, kivo::string_ref name);
  void setResponseHeader(kivo::string_ref method, kivo::string_ref pattern, kivo::string_ref name, kivo::string_ref value);
  void removeResponseHeader(kivo::string_ref method, kivo::string_ref pattern, kivo::string_ref name);
  void applyToRequest(kivo::xml::tree& headers, kivo::string_ref method) const;
  void applyToResponse(kivo::xml::tree& headers, kivo::string_ref method, kivo::string_ref code) const;

 private:
  kivo::array<RequestEntry> requests_;    // sorted by method, byte order
  kivo::array<ResponseEntry> responses_;  // sorted by method, byte order
};

}  // namespace Sip
