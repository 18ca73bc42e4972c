// XML text from trees: compact for the wire and storage, indented for logs,
// settings files and XCAP documents. No declaration and no byte-order sign;
// bytes are written as stored.
#include <cstring>

#include "kivo_xml_tree.h"

namespace kivo::xml {

namespace {

// Tables of the bytes that need escaping: the five markup characters, the
// control characters, and in attribute values also tab, line feed and
// carriage return, which a reader would otherwise turn into spaces.
struct escape_table {
  bool needs[256];
  constexpr explicit escape_table(bool attribute) : needs() {
    for (int c = 0; c < 0x20; ++c) needs[c] = attribute || !(c == 0x09 || c == 0x0A || c == 0x0D);
    needs[0x7F] = true;
    needs[static_cast<unsigned char>('&')] = true;
    needs[static_cast<unsigned char>('\'')] = true;
    needs[static_cast<unsigned char>('"')] = true;
    needs[static_cast<unsigned char>('<')] = true;
    needs[static_cast<unsigned char>('>')] = true;
  }
};
constexpr escape_table text_escapes(false);
constexpr escape_table attribute_escapes(true);

int32_t first_to_escape(string_ref t, const escape_table& escapes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const int32_t n = t.count();
  for (int32_t i = 0; i < n; ++i)
    if (escapes.needs[p[i]]) return i;
  return n;
}

void append_escaped_tail(string& out, string_ref t, int32_t from, const escape_table& escapes) {
  const int32_t n = t.count();
  for (int32_t i = from; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (!escapes.needs[c]) {
      int32_t j = i + 1;
      while (j < n && !escapes.needs[static_cast<unsigned char>(t[j])]) ++j;
      out.append(t.sub(i, j - i));
      i = j - 1;
      continue;
    }
    switch (c) {
      case '"': out.append("&quot;"); break;
      case '&': out.append("&amp;"); break;
      case '\'': out.append("&apos;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case 0x09: out.append("&#9;"); break;
      case 0x0A: out.append("&#10;"); break;
      case 0x0D: out.append("&#13;"); break;
      case 0x7F: out.append("&#127;"); break;
      // XML 1.0 has no other control character, not even as a reference.
      default: out.append("\xEF\xBF\xBD"); break;
    }
  }
}

// Exactly one complete CDATA section, with no other "]]>" inside, may be
// written as it is; any other text that looks like one is escaped.
bool is_cdata(string_ref d) noexcept {
  constexpr int32_t open = 9, close = 3;
  if (d.count() < open + close || std::memcmp(d.data(), "<![CDATA[", open) != 0) return false;
  const string_ref body = d.sub(open, d.count() - open - close);
  return std::memcmp(d.data() + d.count() - close, "]]>", close) == 0 && body.find(string_ref("]]>")) == npos;
}

class writer {
 public:
  writer(string& out, bool self_closing) : out_(out), self_closing_(self_closing) {}

  void escaped(string_ref t, const escape_table& escapes = text_escapes) {
    const int32_t i = first_to_escape(t, escapes);
    if (i == t.count()) {
      out_.append(t);
      return;
    }
    // Escaped text is built in one scratch string reused for the document.
    scratch_.clear();
    scratch_.reserve(t.count() + 10);
    scratch_.append(t.first(i));
    append_escaped_tail(scratch_, t, i, escapes);
    out_.append(scratch_);
  }

  void content(string_ref d) {
    if (is_cdata(d))
      out_.append(d);
    else
      escaped(d);
  }

  void compact(const tree& n) {
    if (n.is_empty()) return;
    out_.append('<');
    out_.append(n.name.ref());
    for (const auto& a : n.attributes.list()) {
      out_.append(' ');
      out_.append(a->name.ref());
      out_.append("=\"");
      escaped(a->value.ref(), attribute_escapes);
      out_.append('"');
    }
    if (self_closing_ && n.children.empty() && n.data.empty()) {
      out_.append("/>");
      return;
    }
    out_.append('>');
    content(n.data.ref());
    for (const auto& c : n.children) compact(*c);
    out_.append("</");
    out_.append(n.name.ref());
    out_.append('>');
  }

  void indented(const tree& n, int32_t unit, int32_t indent) {
    if (n.is_empty()) return;
    out_.append(indent, ' ');
    out_.append('<');
    out_.append(n.name.ref());
    int64_t line = indent;
    for (const auto& a : n.attributes.list()) line += int64_t(a->name.length()) + a->value.length() + 2;
    const bool long_tag = line > 60;
    const int32_t step = long_tag ? 2 * unit : unit;
    for (const auto& a : n.attributes.list()) {
      if (long_tag) {
        out_.append('\n');
        out_.append(indent + unit, ' ');
      } else {
        out_.append(' ');
      }
      out_.append(a->name.ref());
      out_.append("=\"");
      escaped(a->value.ref(), attribute_escapes);
      out_.append('"');
    }
    const bool has_children = !n.children.empty();
    if (self_closing_ && !has_children && n.data.empty()) {
      out_.append("/>\n");
      return;
    }
    out_.append('>');
    if (has_children) {
      out_.append('\n');
      if (!n.data.empty()) out_.append(indent + step, ' ');
    }
    content(n.data.ref());
    if (has_children && !n.data.empty()) out_.append('\n');
    for (const auto& c : n.children) indented(*c, unit, indent + step);
    if (has_children) out_.append(indent, ' ');
    out_.append("</");
    out_.append(n.name.ref());
    out_.append(">\n");
  }

 private:
  string& out_;
  string scratch_;
  bool self_closing_;
};

}  // namespace

string escape(string_ref t) {
  string out;
  const int32_t i = first_to_escape(t, text_escapes);
  if (i == t.count()) {
    out.append(t);
    return out;
  }
  out.reserve(t.count() + 10);
  out.append(t.first(i));
  append_escaped_tail(out, t, i, text_escapes);
  return out;
}

string tree::to_string(const tree& t, bool self_closing) {
  string out;
  writer(out, self_closing).compact(t);
  return out;
}

string tree::to_string(const tree& t, int32_t unit, int32_t start, bool self_closing) {
  string out;
  writer(out, self_closing).indented(t, unit, start);
  return out;
}

string tree::to_string(array_const_ref<auto_ptr<tree>> trees, int32_t unit, int32_t start) {
  string out;
  writer w(out, true);
  for (const auto& t : trees) w.indented(*t, unit, start);
  return out;
}

string tree::format(const tree& t, string_ref option) {
  if (option == string_ref("pretty")) return to_string(t, 2, 0, true);
  if (option == string_ref("openxcap")) return to_string(t, 2, 0, false);
  return to_string(t, true);
}

}  // namespace kivo::xml
