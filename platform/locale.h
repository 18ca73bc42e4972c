#pragma once
// Stand-in for the system's locale and region queries (the user's default
// locale name, the user's home country), read from the POSIX locale
// variables, so tests set them through the environment.
#include <string>

namespace platform::locale {

// The ISO 3166 two-letter code of the user's country: the territory of the
// first set of LC_ALL, LC_ADDRESS and LANG ("de_AT.UTF-8" gives "AT");
// empty for "C", "POSIX" and a locale without a territory.
std::string user_home_country();
// The user's locale as a language tag, language "-" territory ("de_AT.UTF-8"
// gives "de-AT", "fr" gives "fr"), from the first set of LC_ALL,
// LC_MESSAGES and LANG; empty for "C" and "POSIX".
std::string user_default_locale_name();

}  // namespace platform::locale
