#include "platform/locale.h"

#include <cstdlib>
#include <initializer_list>

namespace platform::locale {

namespace {

// The first of the variables that is set and not empty.
std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return std::string();
}

struct parts {
  std::string language, territory;
};

// language[_territory][.codeset][@modifier]
parts split(const std::string& locale) {
  parts p;
  if (locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0) return p;
  const size_t end = locale.find_first_of(".@");
  const std::string name = locale.substr(0, end);
  const size_t bar = name.find('_');
  p.language = name.substr(0, bar);
  if (bar != std::string::npos) p.territory = name.substr(bar + 1);
  return p;
}

bool letters(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace

std::string user_home_country() {
  std::string territory = split(first_set({"LC_ALL", "LC_ADDRESS", "LANG"})).territory;
  if (!letters(territory, 2)) return std::string();
  for (char& c : territory)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return territory;
}

std::string user_default_locale_name() {
  const parts p = split(first_set({"LC_ALL", "LC_MESSAGES", "LANG"}));
  if (p.language.empty()) return std::string();
  return p.territory.empty() ? p.language : p.language + "-" + p.territory;
}

}  // namespace platform::locale
