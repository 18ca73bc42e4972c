#include "RequestSettings.h"

#include "kivo_convert.h"

namespace Softphone::WebService {

namespace {

const kivo::xml::tree* find_key(const kivo::xml::tree& keys, kivo::string_ref prefix, const char* suffix) {
  const kivo::string_ref s(suffix);
  for (int32_t i = 0; i < keys.child_count(); ++i) {
    const kivo::string_ref name = keys.child(i).name.ref();
    if (name.count() == prefix.count() + s.count() && kivo::equals_ignore_case(name.first(prefix.count()), prefix) &&
        kivo::equals_ignore_case(name.skip(prefix.count()), s))
      return &keys.child(i);
  }
  return nullptr;
}

void read_text(const kivo::xml::tree& keys, kivo::string_ref prefix, const char* suffix, kivo::string& out) {
  if (const kivo::xml::tree* k = find_key(keys, prefix, suffix)) out = k->data.ref();
}

}  // namespace

RequestSettings::RequestSettings(kivo::string_ref url) : Url(url), Method(Get) { normalize(); }

RequestSettings RequestSettings::fromKeys(const kivo::xml::tree& keys, kivo::string_ref prefix) {
  RequestSettings r;
  read_text(keys, prefix, "Url", r.Url);
  read_text(keys, prefix, "PostData", r.PostData);
  read_text(keys, prefix, "ContentType", r.ContentType);
  read_text(keys, prefix, "CustomHeaders", r.CustomHeaders);
  if (const kivo::xml::tree* k = find_key(keys, prefix, "Method")) r.Method = parseMethod(k->data.ref());
  if (const kivo::xml::tree* k = find_key(keys, prefix, "Timeout")) {
    uint64_t v = 0;
    r.Timeout = kivo::convert::parse_uint(v, 0, UINT32_MAX, k->data.ref()) ? uint32_t(v) : 0;
  }
  read_text(keys, prefix, "AuthUsername", r.AuthUsername);
  read_text(keys, prefix, "AuthPassword", r.AuthPassword);
  if (const kivo::xml::tree* k = find_key(keys, prefix, "Logging")) {
    const kivo::string_ref v = k->data.ref();
    r.Logging = kivo::equals_ignore_case(v, "basic")             ? Basic
                : kivo::equals_ignore_case(v, "includeResponse") ? IncludeResponse
                : kivo::equals_ignore_case(v, "full")            ? Full
                                                                 : None;
  }
  read_text(keys, prefix, "BadTokenStatusCode", r.BadTokenStatusCode);
  r.normalize();
  return r;
}

enum RequestSettings::Method RequestSettings::parseMethod(kivo::string_ref text) noexcept {
  static const char* const names[] = {"get", "post", "put", "head", "delete", "patch"};
  for (int32_t i = 0; i < 6; ++i)
    if (kivo::equals_ignore_case(text, kivo::string_ref(names[i]))) return static_cast<enum Method>(i + 1);
  return Invalid;
}

kivo::string_ref RequestSettings::methodName(int32_t method) noexcept {
  static const char* const names[] = {"invalid", "get", "post", "put", "head", "delete", "patch"};
  return method >= 0 && method <= 6 ? kivo::string_ref(names[method]) : kivo::string_ref("<invalid>");
}

void RequestSettings::normalize() {
  if (ContentType.empty()) ContentType = "application/x-www-form-urlencoded";
  hasUrl = !Url.empty();
  if (Method == Invalid && hasUrl) Method = PostData.empty() ? Get : Post;
}

bool RequestSettings::usesSsoToken() const noexcept {
  const kivo::string_ref t("%ssoToken%");
  return Url.find(t) != kivo::npos || PostData.find(t) != kivo::npos || CustomHeaders.find(t) != kivo::npos;
}

bool RequestSettings::usesAccount() const noexcept {
  const kivo::string_ref t("%account[");
  return hasUrl && (Url.find(t) != kivo::npos || PostData.find(t) != kivo::npos || CustomHeaders.find(t) != kivo::npos ||
                    AuthUsername.find(t) != kivo::npos || AuthPassword.find(t) != kivo::npos);
}

}  // namespace Softphone::WebService
