#pragma once
// Country calling codes by ISO 3166 two-letter country code, and the
// user's own: the home country the platform reports, mapped to its code.
#include "kivo_string.h"

namespace Softphone {

namespace CountryCode {
// The calling code without "+" ("AT" gives "43"); empty for an unknown code.
kivo::string_ref callingCodeForIsoCountry(kivo::string_ref iso);
}  // namespace CountryCode

namespace Platform {
// The ISO 3166 code of the user's home country; empty when there is none.
kivo::string userHomeCountry();
// callingCodeForIsoCountry of userHomeCountry.
kivo::string defaultCountryCallingCode();
}  // namespace Platform

}  // namespace Softphone
