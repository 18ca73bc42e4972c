// SIP feature tags: reading value texts with the feature-value automaton,
// the sorted tag table, its writers and queries.
#include "kivo_net_sip_feature_tags.h"

#include <cstdio>
#include <utility>

#include "kivo_convert.h"
#include "kivo_net_sip_grammar.h"
#include "kivo_str.h"

namespace kivo::network::sip {

namespace gr = kivo::network::sip::grammar;

namespace {

// The tags written without prefix and stored with "sip." before them.
const char* const base_tags[] = {"audio",   "automata",    "class",  "duplex",  "data",   "control",     "mobility",
                                 "description", "events", "priority", "methods", "schemes", "application", "video",
                                 "language", "type",       "isfocus", "actor",   "text",   "extensions"};

bool is_base_tag(string_ref name) {
  for (const char* b : base_tags)
    if (str::equal_ignoring_case(name, b)) return true;
  return false;
}

struct value_kinds {
  uint32_t string_value, tag_value_list, tag_value, negation, numeric_value, numeric_relation, equal_relation,
      greater_equal_relation, less_equal_relation, number, token_nobang;
};
const value_kinds& kinds() {
  static const value_kinds k = [] {
    const gr::table& t = gr::feature_value_table();
    return value_kinds{gr::kind_of(t, "string-value"),     gr::kind_of(t, "tag-value-list"),
                       gr::kind_of(t, "tag-value"),        gr::kind_of(t, "negation"),
                       gr::kind_of(t, "numeric-value"),    gr::kind_of(t, "numeric-relation"),
                       gr::kind_of(t, "equal-relation"),   gr::kind_of(t, "greater-equal-relation"),
                       gr::kind_of(t, "less-equal-relation"), gr::kind_of(t, "number"),
                       gr::kind_of(t, "token-nobang")};
  }();
  return k;
}

double number_of(string_ref text) {
  convert::double_result r;
  convert::parse_double(r, text);
  return r.value;
}

// The writer's "%f" text must fit its 31 characters; a value beyond that is
// refused when it is stored rather than failing every later write.
bool writable(double v) { return std::snprintf(nullptr, 0, "%f", v) <= 31; }

bool parse_values(string_ref text, array<feature_value>& out) {
  gr::automaton a(gr::feature_value_table());
  const unsigned char* b = reinterpret_cast<const unsigned char*>(text.data());
  for (int32_t i = 0; i < text.length(); ++i) {
    a.step(i, b[i]);
    if (a.status() != gr::running) return false;
  }
  a.step(text.length(), gr::end_of_text);
  array<gr::node> nodes;
  a.finish(nodes);
  if (nodes.empty()) return false;
  const value_kinds& k = kinds();
  const gr::node* top = nodes.back().first_child;
  if (top->kind == k.string_value) {
    feature_value v;
    v.kind = feature_value::string_kind;
    const string_ref inner = text.sub(top->start + 1, top->end - top->start - 2);
    for (int32_t i = 0; i < inner.length(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.length()) ++i;
      v.text.append(inner[i]);
    }
    out.push_back(std::move(v));
    return true;
  }
  for (const gr::node* chain = top; chain; chain = gr::child_of_kind(*chain, k.tag_value_list)) {
    const gr::node* tv = gr::child_of_kind(*chain, k.tag_value);
    if (!tv) break;
    feature_value v;
    v.positive = gr::child_of_kind(*tv, k.negation) == nullptr;
    if (const gr::node* tok = gr::child_of_kind(*tv, k.token_nobang)) {
      const string_ref t = gr::text_of(text, *tok);
      if (str::equal_ignoring_case(t, "true") || str::equal_ignoring_case(t, "false")) {
        v.kind = feature_value::boolean_kind;
        v.boolean = str::equal_ignoring_case(t, "true");
      } else {
        v.kind = feature_value::token;
        v.text.assign(t);
      }
    } else {
      const gr::node* nv = gr::child_of_kind(*tv, k.numeric_value);
      const gr::node* rel = gr::child_of_kind(*nv, k.numeric_relation);
      const gr::node* num = gr::child_of_kind(*nv, k.number);
      v.kind = feature_value::numeric;
      const gr::node* first = rel->first_child;
      if (first->kind == k.less_equal_relation) {
        v.relation = feature_value::less_equal;
      } else if (first->kind == k.greater_equal_relation) {
        v.relation = feature_value::greater_equal;
      } else if (first->kind == k.equal_relation) {
        v.relation = feature_value::equal;
      } else {
        v.relation = feature_value::range;
        v.number = number_of(gr::text_of(text, *first));
        v.upper = number_of(gr::text_of(text, *num));
        if (v.number > v.upper) return false;
      }
      if (v.relation != feature_value::range) v.number = number_of(gr::text_of(text, *num));
      if (!writable(v.number) || !writable(v.upper)) return false;
    }
    out.push_back(std::move(v));
  }
  return true;
}

void append_number(string& out, double v) { out.append(convert::double_to_text(v).ref()); }

// The values as one parameter value; `is_true` when it is the bare-name case.
void value_text(const array<feature_value>& values, string& out, bool& is_true) {
  is_true = values.size() == 1 && values[0].kind == feature_value::boolean_kind &&
            values[0].boolean == values[0].positive;
  if (is_true) return;
  bool first = true;
  for (const feature_value& v : values) {
    string one;
    if (!v.positive) one.append('!');
    switch (v.kind) {
      case feature_value::token:
        one.append(v.text.ref());
        break;
      case feature_value::boolean_kind:
        one.append(v.boolean ? "TRUE" : "FALSE");
        break;
      case feature_value::string_kind:
        one.append('<');
        for (char c : v.text) {
          const unsigned char b = static_cast<unsigned char>(c);
          if (c == '\r' || c == '\n') {
            one.append(' ');
            continue;
          }
          if (c == '\\' || c == '"' || c == '<' || c == '>' || (b < 0x20 && c != '\t') || b == 0x7F) one.append('\\');
          one.append(c);
        }
        one.append('>');
        break;
      case feature_value::numeric:
        one.append('#');
        if (v.relation == feature_value::less_equal) {
          one.append("<=");
        } else if (v.relation == feature_value::greater_equal) {
          one.append(">=");
        } else if (v.relation == feature_value::equal) {
          one.append('=');
        } else if (v.relation == feature_value::range) {
          append_number(one, v.number);
          one.append(':');
          append_number(one, v.upper);
          break;
        } else {
          continue;
        }
        append_number(one, v.number);
        break;
      default:
        continue;
    }
    if (!first) out.append(',');
    first = false;
    out.append(one.ref());
  }
}

void write_into(const array<feature_tags::entry>& entries, xml::tree& target, bool quote) {
  for (const feature_tags::entry& e : entries) {
    string attribute_name;
    const string_ref n = e.name.ref();
    if (n.length() > 4 && str::equal_ignoring_case(n.first(4), "sip.") && is_base_tag(n.skip(4))) {
      attribute_name.assign(n.skip(4));
    } else {
      attribute_name.append('+');
      attribute_name.append(n);
    }
    string value;
    bool is_true = false;
    value_text(e.values, value, is_true);
    if (!is_true && value.empty()) continue;
    if (quote && !value.empty()) {
      value.insert(0, string_ref("\""));
      value.append('"');
    }
    target.attributes.set(attribute_name.ref(), value.ref());
  }
}

}  // namespace

int32_t feature_tags::lower_bound(string_ref tag) const noexcept {
  int32_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (str::compare_ignoring_case(entries_[mid].name, tag) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool feature_tags::set(string_ref tag, string_ref value_text) {
  array<feature_value> values;
  if (!parse_values(value_text, values)) return false;
  const int32_t at = lower_bound(tag);
  if (at < entries_.size() && str::equal_ignoring_case(entries_[at].name, tag)) {
    entries_[at].values = std::move(values);
  } else {
    entry e;
    e.name = intern(tag);
    e.values = std::move(values);
    entries_.insert(at, std::move(e));
  }
  return true;
}

const array<feature_value>* feature_tags::find(string_ref tag) const noexcept {
  const int32_t at = lower_bound(tag);
  if (at < entries_.size() && str::equal_ignoring_case(entries_[at].name, tag)) return &entries_[at].values;
  return nullptr;
}

bool feature_tags::has_value(string_ref tag, string_ref text) const noexcept {
  const array<feature_value>* values = find(tag);
  if (!values) return false;
  for (int32_t i = values->size() - 1; i >= 0; --i) {
    const feature_value& v = (*values)[i];
    if (v.kind != feature_value::token && v.kind != feature_value::string_kind) continue;
    if (v.positive ? v.text == text : !(v.text == text)) return true;
  }
  return false;
}

bool feature_tags::has_boolean(string_ref tag, bool value) const noexcept {
  const array<feature_value>* values = find(tag);
  if (!values) return false;
  for (int32_t i = values->size() - 1; i >= 0; --i) {
    const feature_value& v = (*values)[i];
    if (v.kind != feature_value::boolean_kind) continue;
    if (v.positive ? v.boolean == value : v.boolean != value) return true;
  }
  return false;
}

void feature_tags::read_params(const xml::tree& header) {
  feature_tags fresh;
  if (const xml::tree* params = header.find("Params")) {
    for (const auto& a : params->attributes.list()) {
      const string_ref n = a->name.ref();
      string tag;
      if (n.length() > 1 && n[0] == '+') {
        tag.assign(n.skip(1));
      } else if (is_base_tag(n)) {
        tag.assign("sip.");
        tag.append(n);
      } else {
        continue;
      }
      string_ref v = a->value.ref();
      if (v.length() > 1 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.sub(1, v.length() - 2);
      if (v.empty()) v = "true";
      fresh.set(tag.ref(), v);
    }
  }
  entries_.swap(fresh.entries_);
}

void feature_tags::write_params(xml::tree& header) const { write_into(entries_, header["Params"], true); }

void feature_tags::write_attributes(xml::tree& node, bool quote) const { write_into(entries_, node, quote); }

}  // namespace kivo::network::sip
