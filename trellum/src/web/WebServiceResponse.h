#pragma once
// The outcome of one web-service request: status, header fields, the body
// as received, the body read as a JSON object or an XML tree according to
// its content type, a short error message taken from the body, and the HTTP
// client's errors when no response arrived. The JSON and XML forms convert
// into each other on first request and are kept.
#include <cstdint>

#include "kivo_error.h"
#include "kivo_json_value.h"
#include "kivo_mime_type.h"
#include "kivo_net_http_request.h"
#include "kivo_optional.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace Softphone::WebService {

class Response {
 public:
  // Deepest nesting the conversions follow; deeper elements or values are
  // left out.
  static constexpr int32_t max_depth = 512;
  // The longest body kept as the message of a failed response, and the
  // length of the body shown by dump(), in characters.
  static constexpr int32_t max_message_characters = 128;

  Response() = default;
  Response(const kivo::network::http::response& header, kivo::string body);
  explicit Response(kivo::error_stack errors);
  Response(Response&& o) noexcept;
  Response& operator=(Response&& o) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  void swap(Response& o) noexcept;

  bool isSuccessful() const noexcept { return parsed && isSuccessCode(); }
  bool isNotModified() const noexcept { return header.status_code.ref() == kivo::string_ref("304"); }
  bool isSuccessCode() const noexcept;

  // The body as a JSON object (made from the XML form, or empty).
  const kivo::json::dict& getDict() const;
  // The body as an XML tree (an element "root" made from the JSON form).
  const kivo::xml::tree& getXml() const;
  // The first header field of that name (ASCII case ignored), or null.
  const kivo::string* getHeader(kivo::string_ref name) const noexcept;
  // The media type of "Content-Type" (empty when absent).
  kivo::mime::content_type contentType() const;
  // "Last-Modified" as Unix seconds; 0 when absent or unreadable.
  uint32_t getLastModified() const;
  // A short description for error logs.
  kivo::string dump() const;

  const kivo::string& statusCode() const noexcept { return header.status_code; }
  const kivo::string& reason() const noexcept { return header.reason; }

  // The conversions the forms use.
  static kivo::json::object xmlToJson(const kivo::xml::tree& element);
  static kivo::json::dict xmlToDict(const kivo::xml::tree& element);
  static void jsonToXml(kivo::xml::tree& element, const kivo::json::object& value);
  static bool isFormUrlEncoded(kivo::string_ref text);
  static kivo::json::dict parseFormUrlEncoded(kivo::string_ref text);
  // A value's text form: a string as it is, an integer in decimal, a flag
  // "1" or "0", a floating-point number with six decimals, else empty.
  static kivo::string textForm(const kivo::json::object& value);

  kivo::network::http::response header;
  kivo::string body;
  kivo::string message;
  kivo::error_stack errors;
  bool parsed = false;

 private:
  mutable kivo::optional<kivo::json::dict> json_;
  mutable kivo::optional<kivo::xml::tree> xml_;
};

}  // namespace Softphone::WebService
