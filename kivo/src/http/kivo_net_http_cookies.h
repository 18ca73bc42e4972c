#pragma once
// The cookie jar shared by the HTTP clients of one user: it keeps the names
// and values that servers set through Set-Cookie fields, by domain and path,
// and builds the Cookie value of later requests. No expiry, no size limits,
// no persistence; one thread uses it.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_string.h"
#include "kivo_string_pair.h"

namespace kivo::network::http {

class cookies {
 public:
  // One cookie: its name and value, and whether it goes over https only.
  struct cookie : string_pair {
    bool secure = false;
  };
  struct path_entry {
    string path;
    array<cookie> pairs;  // in order of first storage
  };
  struct domain_entry {
    string domain;
    array<path_entry> paths;  // in order of first storage
  };

  cookies() = default;
  cookies(const cookies&) = delete;
  cookies& operator=(const cookies&) = delete;

  // Parses a Set-Cookie value received for a request to host and path and
  // stores the cookie; a malformed value, a domain with fewer than two dots
  // and a domain that the host does not belong to are dropped silently.
  void store(string_ref host, string_ref path, string_ref set_cookie);

  // The value of the Cookie field for a request, empty when no cookie
  // applies. Cookies set with Secure are offered only when the scheme is
  // https.
  string cookie_header(string_ref scheme, string_ref host, string_ref path) const;

  const array<domain_entry>& domains() const noexcept { return domains_; }

 private:
  array<domain_entry> domains_;  // in order of first storage
};

}  // namespace kivo::network::http
