#include "RtpText.h"

#include <cstring>

#include "kivo_convert.h"
#include "kivo_random_fortuna.h"

namespace Rtp {

namespace {

template <int N>
const char* pick(const char* const (&table)[N], int32_t value, const char* fallback) noexcept {
  return value >= 0 && value < N ? table[value] : fallback;
}

// Index into `names` of the whole text ignoring ASCII case, or -1.
template <int N>
int32_t find(const char* const (&names)[N], kivo::string_ref text) noexcept {
  for (int32_t i = 0; i < N; ++i)
    if (kivo::equals_ignore_case(text, kivo::string_ref(names[i]))) return i;
  return -1;
}

const char* const invalid = "!!!";
const char* const zrtpKeyAgreements[] = {"DH_P3072", "DH_P2048", "ECDH_P256", "ECDH_P384", "ECDH_P521"};
const char* const zrtpSases[] = {"Base32", "Base256"};
const char* const certificateTypes[] = {"RSA", "ECC"};
const char* const g722Implementations[] = {"ReferenceModernized", "Reference", "Original"};

}  // namespace

const char* profileText(int32_t value) noexcept {
  static const char* const t[] = {"Avp", "Avpf"};
  return pick(t, value, invalid);
}

const char* natTraversalModeText(int32_t value) noexcept {
  static const char* const t[] = {"Disabled",    "Stun",          "Turn",         "Turn or Stun",
                                  "Turn Always", "Ice with Stun", "Ice with Turn"};
  return pick(t, value, invalid);
}

const char* iceVariantText(int32_t value) noexcept {
  static const char* const t[] = {"Standard"};
  return pick(t, value, invalid);
}

const char* securityModeText(int32_t value) noexcept {
  static const char* const t[] = {"Disabled", "Best Effort", "Required"};
  return pick(t, value, invalid);
}

const char* certificateTypeText(int32_t value) noexcept { return pick(certificateTypes, value, invalid); }

const char* addressTransformationText(int32_t value) noexcept {
  static const char* const t[] = {"None", "PrivateIpv4"};
  return pick(t, value, invalid);
}

const char* networkTypeText(int32_t value) noexcept {
  static const char* const t[] = {"Wifi", "ThreeG"};
  return pick(t, value, invalid);
}

const char* mediaKindText(int32_t value) noexcept {
  static const char* const t[] = {"Unspecified", "Audio", "Video"};
  return pick(t, value, invalid);
}

const char* codec2ModeText(int32_t value) noexcept {
  static const char* const t[] = {"Mode 3200", "Mode 2400", "Mode 1600", "Mode 1400", "Mode 700"};
  return pick(t, value, invalid);
}

const char* g722ImplementationText(int32_t value) noexcept { return pick(g722Implementations, value, "Bug"); }

const char* holdStateText(int32_t value) noexcept {
  static const char* const t[] = {"Active", "Held"};
  return pick(t, value, invalid);
}

const char* keyExchangeText(int32_t value) noexcept {
  static const char* const t[] = {"None", "Dtls", "Zrtp", "Sdes"};
  return pick(t, value, "<Invalid Value>");
}

const char* iceStateText(int32_t value) noexcept {
  static const char* const t[] = {"Off", "Running", "Completed", "Failed"};
  return pick(t, value, invalid);
}

const char* securityStateText(int32_t value) noexcept {
  static const char* const t[] = {"Unencrypted", "KeyExchange", "Encrypted"};
  return pick(t, value, invalid);
}

// These two tables start at 1.
const char* zrtpKeyAgreementText(int32_t value) noexcept { return pick(zrtpKeyAgreements, value - 1, ""); }
const char* zrtpSasText(int32_t value) noexcept { return pick(zrtpSases, value - 1, ""); }

kivo::string streamKindsText(int32_t kinds) {
  static const char* const names[] = {"Audio", "IncomingVideo", "OutgoingVideo", "TextMessage"};
  kivo::string out;
  for (int32_t bit = 0; bit < 4; ++bit) {
    if (!(kinds & (1 << bit))) continue;
    if (!out.empty()) out.append(',');
    out.append(kivo::string_ref(names[bit]));
  }
  return out;
}

kivo::string audioBandwidthText(int32_t sampleRateInHertz) {
  switch (sampleRateInHertz) {
    case 8000: return kivo::string("Narrowband");
    case 16000: return kivo::string("Wideband");
    case 48000: return kivo::string("Fullband");
    default: {
      return kivo::string(kivo::convert::int_to_text(sampleRateInHertz).ref());
    }
  }
}

bool parseCertificateType(kivo::string_ref text, int32_t& value) noexcept {
  const int32_t i = find(certificateTypes, text);
  if (i < 0) return false;
  value = i;
  return true;
}

bool parseZrtpKeyAgreement(kivo::string_ref text, int32_t& value) noexcept {
  const int32_t i = find(zrtpKeyAgreements, text);
  if (i < 0) return false;
  value = i + 1;
  return true;
}

bool parseZrtpSas(kivo::string_ref text, int32_t& value) noexcept {
  const int32_t i = find(zrtpSases, text);
  if (i < 0) return false;
  value = i + 1;
  return true;
}

bool parseG722Implementation(kivo::string_ref text, int32_t& value) noexcept {
  const int32_t i = find(g722Implementations, text);
  if (i < 0) return false;
  value = i;
  return true;
}

int32_t parseVideoSize(kivo::string_ref text) noexcept {
  static const char* const t[] = {"sqcif", "qcif", "cif", "vga", "cif4", "720p", "cif16", "1080p"};
  return find(t, text) + 1;
}

void videoSizeDimensions(int32_t size, int32_t& width, int32_t& height) noexcept {
  static const int32_t w[] = {128, 176, 352, 640, 704, 1280, 1408, 1920};
  static const int32_t h[] = {96, 144, 288, 480, 576, 720, 1152, 1080};
  const bool known = size >= 1 && size <= 8;
  width = known ? w[size - 1] : 0;
  height = known ? h[size - 1] : 0;
}

bool isTelephoneEvent(kivo::string_ref encodingName) noexcept {
  static constexpr char prefix[] = "telephone-event/";
  constexpr int32_t n = sizeof(prefix) - 1;
  return encodingName.size() >= n && kivo::equals_ignore_case(encodingName.first(n), kivo::string_ref(prefix, n));
}

int32_t keyExchangeRank(int32_t keyExchange) noexcept {
  switch (keyExchange) {
    case KeyExchange::None: return 1;
    case KeyExchange::Sdes: return 2;
    case KeyExchange::Dtls: return 3;
    case KeyExchange::Zrtp: return 4;
    default: return 0;
  }
}

void newZrtpIdentifier(uint8_t (&identifier)[12]) {
  std::memset(identifier, 0, sizeof identifier);
  kivo::random::fortuna::generate(kivo::array_ref<uint8_t>(identifier, 12));
}

}  // namespace Rtp
