#pragma once
// The template language of provisioned texts (request URLs, bodies, header
// lines, user agents): "%name%" inserts a value encoded for its place,
// "*name*" inserts it as it is, "%%" and "**" stand for the character,
// "%account[key]%" reads a child element of a record, and function forms
// such as "%sha1(...)%" compute a value. Values come from the caller's
// parameters, from a procedural map and from the record.
//
// Secret values (passwords, tokens, client secrets) are inserted in clear
// only as far as the caller's reveal level allows; elsewhere they read
// "*****". Text for logs is always built with Reveal::none.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_rb_tree_map.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace Softphone {

namespace ParameterEncoding {
enum Type : int32_t { None = 0, Url = 1, Xml = 2, Json = 3 };
}  // namespace ParameterEncoding

using ParameterMap = kivo::rb_tree_map<kivo::string, kivo::string>;

namespace UrlProcessor {

// A map whose values are computed on request.
class ProceduralMap {
 public:
  virtual ~ProceduralMap();
  // Appends the value of the name and returns true, or false for a name it
  // does not compute.
  virtual bool lookup(kivo::string& out, kivo::string_ref name) const = 0;
};

// What kind of secret a value is.
enum class Secret : int32_t {
  none = 0,
  // A credential the provider configured (password names, secure record
  // fields): a provider may send it over plain HTTP on purpose.
  password = 1,
  // A credential the system obtained or holds for a third party (tokens,
  // client secrets): it never leaves over a plain connection.
  token = 2,
};

// How far secrets are inserted in clear.
enum class Reveal : int32_t {
  none = 0,       // every secret masked (logs, display)
  passwords = 1,  // provider passwords in clear, tokens masked (plain HTTP)
  all = 2,        // everything in clear (TLS)
};

// The secret class of a parameter name: "password" in any letter case, then
// "token" or "secret" in any letter case.
Secret secretOfName(kivo::string_ref name) noexcept;

// What a run noticed beside its text.
struct Outcome {
  // A password-class secret was inserted in clear.
  bool passwordRevealed = false;
};

// Expands the text. `store` keeps the values of "store(...)" for "load(...)"
// across runs that share it. The procedural map may be null.
kivo::string process(Reveal reveal, ParameterEncoding::Type encoding, kivo::string_ref text,
                     const kivo::xml::tree& tree, const ParameterMap* parameters, kivo::small_string_map& store,
                     const ProceduralMap* procedural = nullptr, Outcome* outcome = nullptr);

// The text in one encoding (None and unknown values copy it).
kivo::string encodeParameter(ParameterEncoding::Type encoding, kivo::string_ref text);

// The mask that stands for a secret value.
inline constexpr const char* masked_value = "*****";

}  // namespace UrlProcessor
}  // namespace Softphone
