#include "KeyTextForms.h"

#include <limits>

#include "kivo_base64.h"
#include "kivo_charset.h"
#include "kivo_convert.h"
#include "kivo_str.h"
#include "kivo_uri.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

namespace PreferenceKeys {

namespace {

// The whole text as a decimal number of up to 64 bits; false for anything else.
bool wholeSigned(kivo::string_ref text, int64_t& out) {
  kivo::string_ref rest;
  int64_t v = 0;
  if (!kivo::convert::parse_int(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), text,
                                &rest) ||
      !rest.empty())
    return false;
  out = v;
  return true;
}

bool wholeUnsigned(kivo::string_ref text, uint64_t& out) {
  kivo::string_ref rest;
  uint64_t v = 0;
  if (!kivo::convert::parse_uint(v, 0, std::numeric_limits<uint64_t>::max(), text, &rest) || !rest.empty()) return false;
  out = v;
  return true;
}

double wholeDouble(kivo::string_ref text) {
  // The C library's number syntax in the C locale; the parser takes at most
  // 31 characters, like the writer's buffer.
  if (text.empty() || text.count() > 31) return 0;
  kivo::convert::double_result r;
  kivo::convert::parse_double(r, text);
  return r.position == text.count() ? r.value : 0;
}

kivo::string fromDecimal(const kivo::convert::decimal_text& t) { return kivo::string(t.ref()); }

}  // namespace

kivo::string KeyText<bool>::write(const bool& value) { return kivo::string(value ? "on" : "off"); }
bool KeyText<bool>::read(kivo::string_ref text) {
  return kivo::str::equal_ignoring_case(text, "on") || text == kivo::string_ref("1");
}

// Numbers wider than the type keep their low bits, as the stored texts of
// older versions were read.
kivo::string KeyText<uint16_t>::write(const uint16_t& value) { return fromDecimal(kivo::convert::uint_to_text(value)); }
uint16_t KeyText<uint16_t>::read(kivo::string_ref text) {
  uint64_t v = 0;
  return wholeUnsigned(text, v) ? static_cast<uint16_t>(v) : 0;
}

kivo::string KeyText<int32_t>::write(const int32_t& value) { return fromDecimal(kivo::convert::int_to_text(value)); }
int32_t KeyText<int32_t>::read(kivo::string_ref text) {
  int64_t v = 0;
  return wholeSigned(text, v) ? static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))) : 0;
}

kivo::string KeyText<uint32_t>::write(const uint32_t& value) { return fromDecimal(kivo::convert::uint_to_text(value)); }
uint32_t KeyText<uint32_t>::read(kivo::string_ref text) {
  uint64_t v = 0;
  return wholeUnsigned(text, v) ? static_cast<uint32_t>(v) : 0;
}

kivo::string KeyText<float>::write(const float& value) { return kivo::string(kivo::convert::double_to_text(value).ref()); }
float KeyText<float>::read(kivo::string_ref text) { return static_cast<float>(wholeDouble(text)); }

kivo::string KeyText<double>::write(const double& value) { return kivo::string(kivo::convert::double_to_text(value).ref()); }
double KeyText<double>::read(kivo::string_ref text) { return wholeDouble(text); }

kivo::string KeyText<kivo::string>::write(const kivo::string& value) { return value; }
kivo::string KeyText<kivo::string>::read(kivo::string_ref text) { return kivo::string(text); }

kivo::string KeyText<kivo::array<uint8_t>>::write(const kivo::array<uint8_t>& value) {
  kivo::string out;
  kivo::base64::encode_append(out, value.ref());
  return out;
}
kivo::array<uint8_t> KeyText<kivo::array<uint8_t>>::read(kivo::string_ref text) {
  kivo::array<uint8_t> out;
  if (kivo::base64::decode_append(out, text) != text.count()) out.clear();
  return out;
}

kivo::string KeyText<kivo::xml::tree>::write(const kivo::xml::tree& value) {
  return kivo::xml::tree::to_string(value);
}
kivo::xml::tree KeyText<kivo::xml::tree>::read(kivo::string_ref text) {
  kivo::xml::tree out;
  kivo::xml::parse(out, text);
  return out;
}

kivo::string KeyText<kivo::small_string_map>::write(const kivo::small_string_map& value) {
  const kivo::uri::escape_options options = kivo::uri::unreserved_characters();
  kivo::string out;
  for (const auto& e : value) {
    kivo::uri::percent_encode_append(out, e.key.ref(), options);
    out.append('=');
    kivo::uri::percent_encode_append(out, e.value.ref(), options);
    out.append(';');
  }
  return out;
}
kivo::small_string_map KeyText<kivo::small_string_map>::read(kivo::string_ref text) {
  const kivo::uri::escape_options options = kivo::uri::unreserved_characters();
  kivo::small_string_map out;
  if (text.empty()) return out;
  for (const kivo::string_ref& part : kivo::str::split(text, ";", kivo::npos, true)) {
    if (part.empty()) continue;
    const int32_t eq = part.find('=');
    if (eq == kivo::npos) continue;
    kivo::string key, value;
    kivo::uri::percent_decode_append(key, part.first(eq).trim(), options);
    kivo::uri::percent_decode_append(value, part.skip(eq + 1).trim(), options);
    out.set(key, value);
  }
  return out;
}

kivo::string KeyText<kivo::filesystem2::path>::write(const kivo::filesystem2::path& value) {
  kivo::string out;
  kivo::str::from_wide(out, value.native().ref());
  return out;
}
kivo::filesystem2::path KeyText<kivo::filesystem2::path>::read(kivo::string_ref text) {
  kivo::wstring wide;
  kivo::str::to_wide(wide, text);
  return kivo::filesystem2::path(wide.ref());
}

kivo::string KeyText<Softphone::DialAction::Id>::write(const Softphone::DialAction::Id& value) { return value.text; }
Softphone::DialAction::Id KeyText<Softphone::DialAction::Id>::read(kivo::string_ref text) {
  return Softphone::DialAction::Id(text);
}

kivo::string KeyText<Softphone::IncomingCallsMode>::write(const Softphone::IncomingCallsMode& value) {
  switch (value) {
    case Softphone::IncomingCallsAuto:
      return kivo::string("auto");
    case Softphone::IncomingCallsPush:
      return kivo::string("push");
    case Softphone::IncomingCallsKeepAwake:
      return kivo::string("keepAwake");
    case Softphone::IncomingCallsLocalPush:
      return kivo::string("localPush");
    default:
      return kivo::string("off");
  }
}

kivo::string KeyText<Softphone::RingerSetting>::write(const Softphone::RingerSetting& value) {
  const int32_t first = value.vibration >= 0 && value.vibration <= 2 ? (value.vibration + 1) * 10 : 0;
  const int32_t second = value.sound >= 0 && value.sound <= 2 ? value.sound + 1 : 0;
  return fromDecimal(kivo::convert::int_to_text(first + second));
}

kivo::string KeyText<Data::QuickdialMode>::write(const Data::QuickdialMode& value) {
  return kivo::string(value.toString());
}
Data::QuickdialMode KeyText<Data::QuickdialMode>::read(kivo::string_ref text) {
  const kivo::optional<Data::QuickdialMode> v = Data::QuickdialMode::fromString(text, false);
  return v.has_value() ? *v : Data::QuickdialMode::defaultValue();
}

kivo::string KeyText<WebRTC::AecType>::write(const WebRTC::AecType& value) { return kivo::string(value.toString()); }

kivo::string KeyText<Softphone::Provisioning::Code>::write(const Softphone::Provisioning::Code& value) {
  return value.text;
}
Softphone::Provisioning::Code KeyText<Softphone::Provisioning::Code>::read(kivo::string_ref text) {
  return Softphone::Provisioning::Code(text);
}

}  // namespace PreferenceKeys
