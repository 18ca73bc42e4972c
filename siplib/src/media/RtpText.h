#pragma once
// Text names of the RTP layer's enumerations for logs, status and settings
// dumps, the parsers the engine applies to account preference texts, and
// the small media helpers beside them. Value-to-text conversions return
// constant texts; parsers compare whole texts ignoring ASCII case and leave
// the output unchanged when nothing matches.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_string.h"

namespace Rtp {

// Kinds of media-security key exchange.
struct KeyExchange {
  enum : int32_t { None = 0, Dtls = 1, Zrtp = 2, Sdes = 3 };
};
struct HoldState {
  enum : int32_t { Active = 0, Held = 1 };
};
struct IceState {
  enum : int32_t { Off = 0, Running = 1, Completed = 2, Failed = 3 };
};
struct ZrtpKeyAgreement {
  enum : int32_t { DH_P3072 = 1, DH_P2048 = 2, ECDH_P256 = 3, ECDH_P384 = 4, ECDH_P521 = 5 };
};
struct ZrtpSas {
  enum : int32_t { Base32 = 1, Base256 = 2 };
};
// Bits of a set of stream kinds.
struct StreamKind {
  enum : int32_t { Audio = 1, IncomingVideo = 2, OutgoingVideo = 4, TextMessage = 8 };
};
struct VideoSize {
  enum : int32_t { None = 0, Sqcif = 1, Qcif = 2, Cif = 3, Vga = 4, Cif4 = 5, Hd720p = 6, Cif16 = 7, Hd1080p = 8 };
};

const char* profileText(int32_t value) noexcept;
const char* natTraversalModeText(int32_t value) noexcept;
const char* iceVariantText(int32_t value) noexcept;
const char* securityModeText(int32_t value) noexcept;
const char* certificateTypeText(int32_t value) noexcept;
const char* addressTransformationText(int32_t value) noexcept;
const char* networkTypeText(int32_t value) noexcept;
const char* mediaKindText(int32_t value) noexcept;
const char* codec2ModeText(int32_t value) noexcept;
const char* g722ImplementationText(int32_t value) noexcept;
const char* holdStateText(int32_t value) noexcept;
const char* keyExchangeText(int32_t value) noexcept;
const char* iceStateText(int32_t value) noexcept;
// How a stream's media is protected: "Unencrypted", "KeyExchange", "Encrypted".
const char* securityStateText(int32_t value) noexcept;
const char* zrtpKeyAgreementText(int32_t value) noexcept;
const char* zrtpSasText(int32_t value) noexcept;

// The names of the set bits joined by "," (empty for the empty set).
kivo::string streamKindsText(int32_t kinds);
// "Narrowband", "Wideband", "Fullband", or the rate's decimal number.
kivo::string audioBandwidthText(int32_t sampleRateInHertz);

bool parseCertificateType(kivo::string_ref text, int32_t& value) noexcept;
bool parseZrtpKeyAgreement(kivo::string_ref text, int32_t& value) noexcept;
bool parseZrtpSas(kivo::string_ref text, int32_t& value) noexcept;
bool parseG722Implementation(kivo::string_ref text, int32_t& value) noexcept;
// The size, VideoSize::None when the text names none.
int32_t parseVideoSize(kivo::string_ref text) noexcept;
// Width and height in pixels; 0 x 0 outside the table.
void videoSizeDimensions(int32_t size, int32_t& width, int32_t& height) noexcept;

// An rtpmap encoding name of RFC 2833 telephone events ("telephone-event/"
// followed by the clock rate, any letter case).
bool isTelephoneEvent(kivo::string_ref encodingName) noexcept;

// Keys of a newly finished exchange replace those in use only when the
// exchange in use does not rank above it: None 1, SDES 2, DTLS 3, ZRTP 4,
// anything else 0.
int32_t keyExchangeRank(int32_t keyExchange) noexcept;

// A fresh 12-byte ZRTP identifier from the process-wide random generator.
void newZrtpIdentifier(uint8_t (&identifier)[12]);

}  // namespace Rtp
