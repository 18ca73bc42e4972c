#pragma once
// The provisioned description of one HTTP request: URL, body and header
// templates, credentials, method, time-out and logging level. Account
// records and provisioning sections carry it as a group of keys sharing a
// prefix ("genericSmsSendUrl", "genericSmsSendPostData", ...).
#include <cstdint>

#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace Softphone::WebService {

struct RequestSettings {
  enum Method : int32_t { Invalid = 0, Get = 1, Post = 2, Put = 3, Head = 4, Delete = 5, Patch = 6 };
  enum Logging : int32_t { None = 0, Basic = 1, IncludeResponse = 2, Full = 3 };

  kivo::string Url;
  kivo::string PostData;
  kivo::string ContentType;
  kivo::string CustomHeaders;  // lines separated by "\n", each "Name: value"
  kivo::string AuthUsername;
  kivo::string AuthPassword;
  kivo::string BadTokenStatusCode;
  enum Method Method = Invalid;
  uint32_t Timeout = 0;  // seconds; 0 keeps the HTTP client's default
  enum Logging Logging = None;
  bool hasUrl = false;

  RequestSettings() = default;
  // A GET of a plain URL, normalised.
  explicit RequestSettings(kivo::string_ref url);

  // The group of keys `prefix` + "Url", "PostData", ... among the children
  // of `keys` (names compared ignoring ASCII case, first match), normalised.
  static RequestSettings fromKeys(const kivo::xml::tree& keys, kivo::string_ref prefix);
  // "get", "post", ... in any letter case; anything else Invalid.
  static enum Method parseMethod(kivo::string_ref text) noexcept;
  // "invalid", "get", "post", "put", "head", "delete", "patch"; "<invalid>"
  // for any other value.
  static kivo::string_ref methodName(int32_t method) noexcept;

  // An empty content type becomes the form type; hasUrl follows Url; an
  // Invalid method becomes Get (URL, no body) or Post (URL and body).
  void normalize();
  bool isConfigured() const noexcept { return !Url.empty(); }
  // A template of the request holds "%ssoToken%".
  bool usesSsoToken() const noexcept;
  // A template of the request reads the account ("%account[").
  bool usesAccount() const noexcept;
};

}  // namespace Softphone::WebService
