#include "CountryCode.h"

#include <string>

#include "kivo_array.h"
#include "platform/locale.h"

namespace Softphone {

namespace CountryCode {

// The countries of the built-in table so far, by code.
kivo::string_ref callingCodeForIsoCountry(kivo::string_ref iso) {
  static const kivo::array_map<kivo::string, kivo::string> table = kivo::array_map<kivo::string, kivo::string>::fromPairs(
      {{"AF", "93"}, {"AT", "43"}, {"AU", "61"},  {"BR", "55"}, {"CA", "1"},  {"CH", "41"}, {"CN", "86"},
       {"CZ", "420"}, {"DE", "49"}, {"ES", "34"}, {"FR", "33"}, {"GB", "44"}, {"IN", "91"}, {"IT", "39"},
       {"JP", "81"}, {"NL", "31"}, {"PL", "48"},  {"RU", "7"},  {"SE", "46"}, {"US", "1"}});
  const kivo::string* code = table.find(iso);
  return code ? code->ref() : kivo::string_ref();
}

}  // namespace CountryCode

namespace Platform {

kivo::string userHomeCountry() {
  const std::string country = platform::locale::user_home_country();
  return kivo::string(kivo::string_ref(country.data(), int32_t(country.size())));
}

kivo::string defaultCountryCallingCode() {
  return kivo::string(CountryCode::callingCodeForIsoCountry(userHomeCountry().ref()));
}

}  // namespace Platform

}  // namespace Softphone
