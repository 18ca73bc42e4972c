#pragma once
// Secrets out of texts that go to a log: every caller that logs a body, a
// document, a URL or headers which may carry secrets masks them here first
// (the traffic log itself never masks). SIP messages keep the SIP layer's
// own masking.
#include "kivo_string.h"

namespace Softphone {

// The text with each secret value replaced by "***":
// - header lines "Name: value" whose name says authorization, cookie,
//   token, secret or password (Authorization and Proxy-Authorization keep
//   their scheme word: "Authorization: Digest ***");
// - XML elements so named, and elements marked secure="1": their text;
//   XML attributes so named: their value;
// - JSON members so named: their value;
// - query-string, fragment and form parameters so named: their value.
// A name is secret when, ignoring case, it contains "password", "passwd",
// "token", "secret", "cookie", "authorization" or "sentry-auth".
kivo::string maskSecrets(kivo::string_ref text);

// The short form for selectors and tokens that a log line may name: the
// first 4 characters and "***" ("***" alone for 4 characters or fewer, which
// would otherwise show all of it).
kivo::string maskShort(kivo::string_ref text);

}  // namespace Softphone
