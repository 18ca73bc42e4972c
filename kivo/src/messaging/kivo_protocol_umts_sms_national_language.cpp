#include "kivo_protocol_umts_sms_national_language.h"

namespace kivo::protocol::umts::short_message::codec {

namespace {
constexpr const char* names[] = {"Unspecified", "Turkish", "Spanish", "Portuguese", "Bengali",
                                 "Gujarati",    "Hindi",   "Kannada", "Malayalam",  "Oriya",
                                 "Punjabi",     "Tamil",   "Telugu",  "Urdu"};
constexpr int32_t name_count = int32_t(sizeof(names) / sizeof(names[0]));
}  // namespace

string_ref national_language_name(int32_t id) noexcept {
  return id >= 0 && id < name_count ? string_ref(names[id]) : string_ref("!!!");
}

string_ref national_language_text(int32_t id) noexcept {
  return id >= 0 && id < name_count ? string_ref(names[id]) : string_ref();
}

}  // namespace kivo::protocol::umts::short_message::codec
