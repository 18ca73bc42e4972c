#include "WebServiceResponse.h"

#include "kivo_incident.h"
#include "kivo_json_text.h"
#include "kivo_str.h"
#include "kivo_time.h"
#include "kivo_uri.h"
#include "kivo_utf.h"
#include "kivo_xml_parser.h"
#include "platform/c_locale.h"

namespace Softphone::WebService {

namespace {

// The first n characters (UTF-8 code points; stray bytes count as one).
kivo::string_ref first_characters(kivo::string_ref text, int32_t n) {
  int32_t seen = 0;
  for (int32_t i = 0; i < text.count(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return text.first(i);
    ++seen;
  }
  return text;
}

int32_t character_count(kivo::string_ref text) {
  int32_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool is_json_type(const kivo::mime::content_type& t) {
  return kivo::equals_ignore_case(t.subtype, "json") ||
         (kivo::equals_ignore_case(t.type, "application") && kivo::equals_ignore_case(t.subtype, "hal+json"));
}

bool is_form_type(const kivo::mime::content_type& t) {
  return kivo::equals_ignore_case(t.type, "application") &&
         kivo::equals_ignore_case(t.subtype, "x-www-form-urlencoded");
}

kivo::json::object to_json(const kivo::xml::tree& element, int32_t depth) {
  if (element.attributes.empty() && element.children.empty()) {
    if (!element.data.empty()) return kivo::json::object::from(element.data.ref());
    kivo::json::object empty;
    empty.reset(kivo::json::dict_kind);
    return empty;
  }
  kivo::json::object result;
  kivo::json::dict& d = result.as_dict();
  for (const auto& a : element.attributes.list())
    d.set(kivo::string("@") + a->name.ref(), kivo::json::object::from(a->value.ref()));
  if (element.children.empty()) {
    if (!element.data.empty()) d.set("#text", kivo::json::object::from(element.data.ref()));
    return result;
  }
  if (depth >= Response::max_depth) return result;
  for (const auto& c : element.children) {
    kivo::json::object value = to_json(*c, depth + 1);
    kivo::json::object* member = d.find(c->name.ref());
    if (!member) {
      d.set(c->name.ref(), static_cast<kivo::json::object&&>(value));
    } else if (member->kind() == kivo::json::array_kind) {
      // Converted elements are never arrays: an array here holds the
      // earlier children of this name.
      member->as_array().append(static_cast<kivo::json::object&&>(value));
    } else {
      kivo::json::object pair;
      kivo::json::array& items = pair.as_array();
      items.append(static_cast<kivo::json::object&&>(*member));
      items.append(static_cast<kivo::json::object&&>(value));
      *member = static_cast<kivo::json::object&&>(pair);
    }
  }
  return result;
}

void to_xml(kivo::xml::tree& element, const kivo::json::object& value, int32_t depth);

void array_to_xml(kivo::xml::tree& element, const kivo::json::array& items, int32_t depth) {
  for (const kivo::json::object& item : items) to_xml(element.add("#item"), item, depth + 1);
}

void to_xml(kivo::xml::tree& element, const kivo::json::object& value, int32_t depth) {
  if (depth >= Response::max_depth) return;
  switch (value.kind()) {
    case kivo::json::dict_kind:
      for (const kivo::json::dict_entry& m : value.get_dict()) {
        const kivo::string_ref key = m.key.ref();
        if (key.starts_with("@")) {
          element.attributes.set(key.skip(1), Response::textForm(m.value).ref());
        } else if (key == kivo::string_ref("#text")) {
          element.data = kivo::intern(Response::textForm(m.value).ref());
        } else if (m.value.kind() == kivo::json::array_kind) {
          for (const kivo::json::object& item : m.value.get_array()) to_xml(element.add(key), item, depth + 1);
        } else {
          to_xml(element.add(key), m.value, depth + 1);
        }
      }
      break;
    case kivo::json::array_kind:
      array_to_xml(element, value.get_array(), depth);
      break;
    case kivo::json::string_kind:
      element.data = kivo::intern(value.get_string().ref());
      break;
    case kivo::json::int_kind: {
      kivo::string t;
      kivo::hidden::append_decimal(t, value.get_int());
      element.data = kivo::intern(t.ref());
      break;
    }
    case kivo::json::float_kind: {
      kivo::string t;
      kivo::json::append_double(t, value.get_double());
      element.data = kivo::intern(t.ref());
      break;
    }
    case kivo::json::bool_kind:
      element.data = kivo::intern(kivo::string_ref(value.get_bool() ? "1" : "0"));
      break;
    default:
      break;
  }
}

}  // namespace

Response::Response(const kivo::network::http::response& h, kivo::string b) : header(h), body(static_cast<kivo::string&&>(b)) {
  header.body.clear();
  if (body.empty()) {
    parsed = true;
    xml_.emplace();
    json_.emplace();
    return;
  }
  const kivo::mime::content_type type = contentType();
  if (is_json_type(type)) {
    kivo::json::dict& d = json_.emplace();
    parsed = kivo::json::parse_dict(body, d);
    if (parsed && !isSuccessCode()) {
      if (const kivo::json::object* m = d.find("message")) {
        message = textForm(*m);
        return;
      }
    }
  } else if (is_form_type(type)) {
    parsed = isFormUrlEncoded(body);
    if (parsed) json_.emplace(parseFormUrlEncoded(body));
  } else {
    kivo::xml::tree& x = xml_.emplace();
    parsed = kivo::xml::parse(x, body);
    if (!parsed) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
        r.append_message("WebService::Response");
        r.add_field("Couldn't parse server response ", body.ref());
      }
    } else if (!isSuccessCode()) {
      if (const kivo::xml::tree* m = x.find("message")) {
        message = m->data.ref();
        return;
      }
    }
  }
  if (parsed && isSuccessCode()) return;
  if (character_count(body) <= max_message_characters) message = body;
}

Response::Response(kivo::error_stack e) : errors(static_cast<kivo::error_stack&&>(e)) {}

Response::Response(Response&& o) noexcept { swap(o); }

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    Response tmp;
    tmp.swap(o);
    swap(tmp);
  }
  return *this;
}

void Response::swap(Response& o) noexcept {
  std::swap(header, o.header);
  body.swap(o.body);
  message.swap(o.message);
  std::swap(errors, o.errors);
  std::swap(parsed, o.parsed);
  std::swap(json_, o.json_);
  std::swap(xml_, o.xml_);
}

bool Response::isSuccessCode() const noexcept {
  const kivo::string& code = header.status_code;
  return !code.empty() && (code[0] == '2' || code.ref() == kivo::string_ref("304"));
}

const kivo::json::dict& Response::getDict() const {
  if (!json_) {
    if (xml_)
      json_.emplace(xmlToDict(*xml_));
    else
      json_.emplace();
  }
  return *json_;
}

const kivo::xml::tree& Response::getXml() const {
  if (!xml_) {
    kivo::xml::tree& root = xml_.emplace(kivo::string_ref("root"));
    if (json_) {
      kivo::json::object whole;
      whole.as_dict() = *json_;
      jsonToXml(root, whole);
    }
  }
  return *xml_;
}

const kivo::string* Response::getHeader(kivo::string_ref name) const noexcept {
  for (const kivo::string_pair& f : header.fields)
    if (kivo::equals_ignore_case(f.name.ref(), name)) return &f.value;
  return nullptr;
}

kivo::mime::content_type Response::contentType() const {
  kivo::mime::content_type t;
  if (const kivo::string* v = getHeader("Content-Type")) t.parse(*v);
  return t;
}

uint32_t Response::getLastModified() const {
  const kivo::string* v = getHeader("Last-Modified");
  if (!v) return 0;
  kivo::time::parts p;
  int32_t zone = 0;
  if (!kivo::time::parse_rfc1123(v->ref().trim(), p, zone) && !kivo::time::parse_rfc3339(v->ref().trim(), p, zone))
    return 0;
  try {
    const int64_t unix = kivo::time::unix_from_parts(p) - int64_t(zone) * 60;
    return unix > 0 && unix <= INT32_MAX ? uint32_t(unix) : 0;
  } catch (...) {
    return 0;
  }
}

kivo::string Response::dump() const {
  kivo::string out("--- http response ---\ncode: ");
  out.append(header.status_code);
  out.append("\ncontent-type: ");
  contentType().format(out);
  out.append("\ncontent-length: ");
  if (const kivo::string* v = getHeader("Content-Length")) out.append(*v);
  out.append("\nbody: ");
  out.append(first_characters(body, max_message_characters));
  out.append("\n---\n");
  return out;
}

kivo::json::object Response::xmlToJson(const kivo::xml::tree& element) { return to_json(element, 0); }

kivo::json::dict Response::xmlToDict(const kivo::xml::tree& element) {
  kivo::json::object v = xmlToJson(element);
  kivo::json::dict d;
  if (v.kind() == kivo::json::dict_kind)
    d.swap(v.as_dict());
  else if (v.kind() == kivo::json::string_kind)
    d.set(element.name.ref(), static_cast<kivo::json::object&&>(v));
  return d;
}

void Response::jsonToXml(kivo::xml::tree& element, const kivo::json::object& value) { to_xml(element, value, 0); }

bool Response::isFormUrlEncoded(kivo::string_ref text) {
  for (kivo::string_ref piece : kivo::str::split(text, "&", kivo::npos, true))
    if (kivo::str::split(piece, "=").size() != 2) return false;
  return true;
}

kivo::json::dict Response::parseFormUrlEncoded(kivo::string_ref text) {
  kivo::json::dict d;
  kivo::uri::escape_options plus;
  plus.plus_for_space = true;
  for (kivo::string_ref piece : kivo::str::split(text, "&", kivo::npos, true)) {
    const kivo::array<kivo::string_ref> kv = kivo::str::split(piece, "=");
    if (kv.size() != 2) continue;
    kivo::string key, value;
    kivo::uri::percent_decode_append(key, kv[0], plus);
    kivo::uri::percent_decode_append(value, kv[1], plus);
    d.set(key, kivo::json::object::from(value));
  }
  return d;
}

kivo::string Response::textForm(const kivo::json::object& value) {
  if (value.kind() != kivo::json::float_kind) return value.to_string();
  // Large magnitudes have hundreds of digits in this form.
  char text[400];
  const int n = platform::snprintf_c(text, sizeof text, "%f", value.get_double());
  return n > 0 && n < int(sizeof text) ? kivo::string(kivo::string_ref(text, n)) : kivo::string();
}

}  // namespace Softphone::WebService
