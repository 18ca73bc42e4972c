#pragma once
// The self-signed certificate and key a session presents in DTLS-SRTP when
// its settings carry none. One is made per process and key kind, off the
// loop thread, and shared by every session while it is valid; it is renewed
// before its last day.
#include <cstdint>

#include "RtpSettings.h"
#include "kivo_auto_ptr.h"
#include "kivo_message.h"
#include "kivo_public_key_cryptography_pem.h"
#include "kivo_shared_ptr.h"

namespace kivo::protocol::tls {
class private_certificate;
}

namespace Rtp {

namespace MediaCertificate {

using Document = kivo::public_key_cryptography::pem::binary_data;

// What kind of key the settings ask for: an EC curve (TLS curve code) or an
// RSA modulus size.
struct KeyKind {
  int32_t tlsCurve = 0;  // 0: RSA
  int32_t rsaBits = 0;
  friend bool operator==(const KeyKind&, const KeyKind&) = default;
};
KeyKind keyKindOf(const Settings::Srtp_::Dtls_& dtls);

// Makes a certificate now, valid from nowUnixSeconds - 3 days for 7 days,
// sections "CERTIFICATE" then "EC PRIVATE KEY" or "RSA PRIVATE KEY" (the
// process's shared ones below keep only the first; see credentialOf). Null
// when key generation or signing fails. Slow: never on a loop thread.
kivo::shared_ptr<Document> make(const KeyKind& kind, int64_t nowUnixSeconds);

// The process's certificate of that kind when one is ready and has more
// than a day left at nowUnixSeconds; otherwise starts making one in the
// background (once) and returns null. `whenReady`, when given, is posted
// on the caller's loop once the certificate is there.
kivo::shared_ptr<Document> current(const KeyKind& kind, int64_t nowUnixSeconds,
                                   kivo::auto_ptr<kivo::message> whenReady = nullptr);

// The DTLS credential of a settings document: its own sections, and for a
// certificate of the process its private key, which the process keeps in
// protected memory and out of the document. The key's plain copy lives only
// while the credential reads it and is wiped then.
kivo::shared_ptr<kivo::protocol::tls::private_certificate> credentialOf(const kivo::shared_ptr<Document>& document);

// Whether the process keeps a protected private key for the document.
bool holdsProtectedKey(const kivo::shared_ptr<Document>& document);

// Whether the last attempt to make one of that kind failed.
bool failed(const KeyKind& kind);

// Forgets the process's certificates (tests).
void forgetAll();

}  // namespace MediaCertificate

// The effective media-security settings of a session: the copy, with the
// process's media certificate when DTLS is on and the copy has none. While
// the certificate is still being made the copy keeps none; the caller asks
// again before it writes its first description.
Settings::Srtp_ prepareSrtpSettings(Settings::Srtp_ copy);

}  // namespace Rtp
