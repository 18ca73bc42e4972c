// fuzz-label: s30
// link: trellum
// Web-service response bodies of every content type through parsing, both
// converted forms, the conversions back and the dump for error logs. The
// first byte picks the content type, the second the status.
#include <cstdint>

#include "WebServiceResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 20)) return 0;
  static const char* const types[] = {"application/json", "text/json; charset=utf-8", "application/hal+json",
                                      "application/x-www-form-urlencoded", "application/xml", "text/plain", ""};
  static const char* const codes[] = {"200", "204", "304", "404", "500", ""};
  kivo::network::http::response header;
  header.status_code = codes[data[1] % 6];
  const char* type = types[data[0] % 7];
  if (*type) header.fields.push_back(kivo::string_pair("Content-Type", type));
  header.fields.push_back(kivo::string_pair("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"));
  const kivo::string_ref body(reinterpret_cast<const char*>(data + 2), int32_t(size - 2));
  Softphone::WebService::Response r(header, kivo::string(body));
  const kivo::json::dict& d = r.getDict();
  const kivo::xml::tree& x = r.getXml();
  kivo::json::object back = Softphone::WebService::Response::xmlToJson(x);
  kivo::xml::tree again(kivo::string_ref("root"));
  kivo::json::object whole;
  whole.as_dict() = d;
  Softphone::WebService::Response::jsonToXml(again, whole);
  (void)Softphone::WebService::Response::xmlToDict(again);
  (void)back;
  (void)r.isSuccessful();
  (void)r.dump();
  (void)r.getLastModified();
  return 0;
}
