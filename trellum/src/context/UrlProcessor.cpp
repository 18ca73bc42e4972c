#include "UrlProcessor.h"

#include "kivo_base64.h"
#include "kivo_convert.h"
#include "kivo_hash_sha.h"
#include "kivo_hex.h"
#include "kivo_random_fortuna.h"
#include "kivo_str.h"
#include "kivo_time.h"
#include "kivo_uri.h"

namespace Softphone::UrlProcessor {

ProceduralMap::~ProceduralMap() = default;

namespace {

constexpr int32_t max_depth = 16;

struct State {
  const kivo::xml::tree* tree;
  const ParameterMap* parameters;
  const ProceduralMap* procedural;
  kivo::small_string_map& store;
  ParameterEncoding::Type encoding;
  Outcome* outcome;
  int32_t depth;
};

bool contains_ignoring_case(kivo::string_ref text, const char* needle) {
  return kivo::str::find_ignoring_case(text, kivo::string_ref(needle)) < text.count();
}

bool allowed(Reveal reveal, Secret secret) {
  switch (secret) {
    case Secret::none:
      return true;
    case Secret::password:
      return reveal != Reveal::none;
    case Secret::token:
      return reveal == Reveal::all;
  }
  return false;
}

// Appends the value, or the mask when the reveal level does not allow it.
void put_value(kivo::string& out, kivo::string_ref value, Secret secret, Reveal reveal, State& s) {
  if (!allowed(reveal, secret)) {
    out.append(masked_value);
    return;
  }
  if (secret == Secret::password && s.outcome) s.outcome->passwordRevealed = true;
  out.append(value);
}

template <class Hash>
void append_digest(kivo::string& out, kivo::string_ref text) {
  Hash h;
  h.put(kivo::as_bytes(text));
  uint8_t digest[Hash::digest_bytes];
  h.finish_into(digest);
  kivo::append_hex(out, kivo::bytes_ref(digest, Hash::digest_bytes), true);
}

void expand(Reveal reveal, ParameterEncoding::Type encoding, kivo::string_ref text, State& s, kivo::string& out);

kivo::string expanded(Reveal reveal, ParameterEncoding::Type encoding, kivo::string_ref text, State& s) {
  kivo::string out;
  expand(reveal, encoding, text, s, out);
  return out;
}

bool evaluate_function(Reveal reveal, kivo::string& out, kivo::string_ref content, State& s) {
  const int32_t open = content.find('(');
  int32_t close = kivo::npos;
  for (int32_t i = content.count() - 1; i > open; --i)
    if (content[i] == ')') {
      close = i;
      break;
    }
  const kivo::string_ref name = content.first(open);
  const kivo::string_ref raw = content.sub(open + 1, close - open - 1);
  const bool hashing = name == kivo::string_ref("sha1") || name == kivo::string_ref("sha256");
  kivo::string argument;
  if (hashing) {
    // The clear value goes into the digest only; it is not inserted anywhere.
    Outcome* outer = s.outcome;
    s.outcome = nullptr;
    argument = expanded(Reveal::all, ParameterEncoding::None, raw, s);
    s.outcome = outer;
  } else {
    argument = expanded(reveal, ParameterEncoding::None, raw, s);
  }
  if (name == kivo::string_ref("sha1")) {
    append_digest<kivo::hash::sha1::computer_optimized>(out, argument);
  } else if (name == kivo::string_ref("sha256")) {
    append_digest<kivo::hash::sha256::computer_optimized>(out, argument);
  } else if (name == kivo::string_ref("base64")) {
    kivo::base64::encode_append(out, kivo::as_bytes(argument.ref()));
  } else if (name == kivo::string_ref("replace")) {
    const ParameterEncoding::Type e =
        !raw.empty() && raw[0] == '%' ? s.encoding : ParameterEncoding::None;
    out.append(expanded(reveal, e, raw, s));
  } else if (name == kivo::string_ref("lower") || name == kivo::string_ref("upper")) {
    const bool lower = name[0] == 'l';
    for (char c : argument) {
      if (lower && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (!lower && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      out.append(c);
    }
  } else if (name == kivo::string_ref("store")) {
    const int32_t eq = argument.find('=');
    const kivo::string_ref all = argument.ref();
    const kivo::string key(eq == kivo::npos ? all.trim() : all.first(eq).trim());
    const kivo::string value(eq == kivo::npos ? kivo::string_ref() : all.skip(eq + 1).trim());
    s.store.set(key, value);
  } else if (name == kivo::string_ref("load")) {
    if (const kivo::string* v = s.store.find(argument)) out.append(*v);
  } else if (name == kivo::string_ref("nonce")) {
    int32_t n = 8;
    if (!kivo::convert::parse_int32(n, argument)) n = 8;
    if (n > 0) {
      static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwyz";
      const int32_t at = out.size();
      out.resize(at + n);
      kivo::random::fortuna::fill_from_alphabet(kivo::array_ref<char>(out.data() + at, n),
                                                kivo::string_ref(alphabet, 35));
    }
  } else if (name == kivo::string_ref("gmt_unix_timestamp")) {
    kivo::hidden::append_decimal(out, int64_t(kivo::time::now_unix()));
  } else {
    return false;
  }
  return true;
}

bool evaluate(Reveal reveal, kivo::string& out, kivo::string_ref content, State& s) {
  const int32_t open = content.find('(');
  if (open != kivo::npos && content.find(')', open + 1) != kivo::npos) return evaluate_function(reveal, out, content, s);

  const kivo::string_ref root = s.tree->name.ref();
  if (content.count() > root.count() && content.starts_with(root) && content[root.count()] == '[') {
    const kivo::string_ref rest = content.skip(root.count() + 1);
    const int32_t end = rest.find(']');
    if (end == kivo::npos) return false;
    const kivo::string_ref key = rest.first(end);
    const kivo::xml::tree* field = s.tree->find(key);
    const kivo::string_ref value = field ? field->data.ref() : kivo::string_ref();
    Secret secret = Secret::none;
    if (field) {
      const int32_t at = field->attributes.find_index("secure");
      if (at < field->attributes.size()) {
        if (field->attributes.at(at).value.ref() == kivo::string_ref("1")) secret = Secret::password;
      } else if (contains_ignoring_case(key, "password")) {
        secret = Secret::password;
      }
    } else if (contains_ignoring_case(key, "password")) {
      secret = Secret::password;
    }
    put_value(out, value, secret, reveal, s);
    return true;
  }

  kivo::string computed;
  if (s.procedural && s.procedural->lookup(computed, content)) {
    put_value(out, computed, secretOfName(content), reveal, s);
    return true;
  }
  if (!s.parameters) return false;
  const kivo::string* value = s.parameters->find(content);
  if (!value) return false;
  put_value(out, *value, secretOfName(content), reveal, s);
  return true;
}

void expand(Reveal reveal, ParameterEncoding::Type encoding, kivo::string_ref text, State& s, kivo::string& out) {
  if (s.depth >= max_depth) {
    out.append(text);
    return;
  }
  ++s.depth;
  int32_t pos = 0;
  const int32_t n = text.count();
  while (pos < n) {
    int32_t open = pos;
    while (open < n && text[open] != '%' && text[open] != '*') ++open;
    out.append(text.sub(pos, open - pos));
    if (open == n) break;
    const char delimiter = text[open];
    int32_t close = open + 1, parens = 0;
    for (; close < n; ++close) {
      const char c = text[close];
      if (c == '(') {
        ++parens;
      } else if (c == ')') {
        if (parens > 0) --parens;
      } else if (c == delimiter && parens == 0) {
        break;
      }
    }
    if (close == n) {
      out.append(text.skip(open));
      break;
    }
    if (close == open + 1) {
      out.append(delimiter);
    } else {
      const kivo::string_ref content = text.sub(open + 1, close - open - 1);
      kivo::string value;
      if (!evaluate(reveal, value, content, s))
        out.append(text.sub(open, close - open + 1));
      else if (delimiter == '%' && encoding != ParameterEncoding::None)
        out.append(encodeParameter(encoding, value));
      else
        out.append(value);
    }
    pos = close + 1;
  }
  --s.depth;
}

void append_u_escape(kivo::string& out, uint32_t unit) {
  static const char hex[] = "0123456789ABCDEF";
  const char e[6] = {'\\', 'u', hex[(unit >> 12) & 15], hex[(unit >> 8) & 15], hex[(unit >> 4) & 15], hex[unit & 15]};
  out.append(kivo::string_ref(e, 6));
}

void append_json_escaped(kivo::string& out, kivo::string_ref text) {
  const int32_t n = text.count();
  for (int32_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\b': out.append("\\b"); continue;
      case '\t': out.append("\\t"); continue;
      case '\n': out.append("\\n"); continue;
      case '\f': out.append("\\f"); continue;
      case '\r': out.append("\\r"); continue;
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      default: break;
    }
    if (c < 0x20) {
      append_u_escape(out, c);
    } else if ((c & 0xF8) == 0xF0 && i + 3 < n && (text[i + 1] & 0xC0) == 0x80 && (text[i + 2] & 0xC0) == 0x80 &&
               (text[i + 3] & 0xC0) == 0x80) {
      // A character beyond the basic plane travels as a surrogate pair.
      const uint32_t cp = (uint32_t(c & 0x07) << 18) | (uint32_t(text[i + 1] & 0x3F) << 12) |
                          (uint32_t(text[i + 2] & 0x3F) << 6) | uint32_t(text[i + 3] & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
        append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        i += 3;
      } else {
        out.append(char(c));
      }
    } else {
      out.append(char(c));
    }
  }
}

void append_xml_escaped(kivo::string& out, kivo::string_ref text) {
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out.append("&amp;"); continue;
      case '\'': out.append("&apos;"); continue;
      case '"': out.append("&quot;"); continue;
      case '<': out.append("&lt;"); continue;
      case '>': out.append("&gt;"); continue;
      default: break;
    }
    const bool space = c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    if ((c < 0x20 && !space) || c == 0x7F) {
      out.append("&#");
      kivo::hidden::append_decimal(out, c);
      out.append(';');
    } else {
      out.append(ch);
    }
  }
}

}  // namespace

Secret secretOfName(kivo::string_ref name) noexcept {
  if (contains_ignoring_case(name, "password")) return Secret::password;
  if (contains_ignoring_case(name, "token") || contains_ignoring_case(name, "secret")) return Secret::token;
  return Secret::none;
}

kivo::string encodeParameter(ParameterEncoding::Type encoding, kivo::string_ref text) {
  kivo::string out;
  switch (encoding) {
    case ParameterEncoding::Url:
      kivo::uri::percent_encode_append(out, text, kivo::uri::unreserved_characters());
      break;
    case ParameterEncoding::Xml:
      append_xml_escaped(out, text);
      break;
    case ParameterEncoding::Json:
      append_json_escaped(out, text);
      break;
    default:
      out.append(text);
      break;
  }
  return out;
}

kivo::string process(Reveal reveal, ParameterEncoding::Type encoding, kivo::string_ref text,
                     const kivo::xml::tree& tree, const ParameterMap* parameters, kivo::small_string_map& store,
                     const ProceduralMap* procedural, Outcome* outcome) {
  State s{&tree, parameters, procedural, store, encoding, outcome, 0};
  kivo::string out;
  expand(reveal, encoding, text, s, out);
  return out;
}

}  // namespace Softphone::UrlProcessor
