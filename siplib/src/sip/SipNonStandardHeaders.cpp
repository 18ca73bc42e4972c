#include "SipNonStandardHeaders.h"

#include <algorithm>

#include "kivo_xml_tree.h"

namespace Sip {

using kivo::string;
using kivo::string_ref;

namespace {

template <class Entry, class Key>
int32_t lower_bound(const kivo::array<Entry>& list, string_ref key, Key Entry::*field) {
  auto it = std::lower_bound(list.begin(), list.end(), key,
                             [field](const Entry& e, string_ref k) { return string_ref(e.*field) < k; });
  return int32_t(it - list.begin());
}

template <class Entry>
Entry& find_or_insert(kivo::array<Entry>& list, string_ref key, string Entry::*field) {
  const int32_t at = lower_bound(list, key, field);
  if (at < list.size() && list[at].*field == key) return list[at];
  Entry e;
  e.*field = string(key);
  return list.insert(at, static_cast<Entry&&>(e));
}

template <class Entry>
const Entry* find(const kivo::array<Entry>& list, string_ref key, string Entry::*field) {
  const int32_t at = lower_bound(list, key, field);
  return at < list.size() && list[at].*field == key ? &list[at] : nullptr;
}

void set_in(NonStandardHeaders::List& list, string_ref name, string_ref value) {
  for (auto& h : list)
    if (h.name == name) {
      h.value = string(value);
      return;
    }
  list.push_back(NonStandardHeaders::Header{string(name), string(value)});
}

void remove_from(NonStandardHeaders::List& list, string_ref name) {
  for (int32_t i = 0; i < list.size(); ++i)
    if (list[i].name == name) {
      list.erase(i);
      return;
    }
}

void merge(NonStandardHeaders::List& into, const NonStandardHeaders::List& from) {
  for (const auto& h : from) set_in(into, h.name, h.value);
}

void apply(kivo::xml::tree& headers, const NonStandardHeaders::List& merged) {
  for (const auto& h : merged) {
    if (kivo::xml::tree* child = headers.find(h.name))
      child->data = kivo::stable_string(string_ref(h.value));
    else
      headers.add(string_ref(h.name), string_ref(h.value));
  }
}

}  // namespace

void NonStandardHeaders::setRequestHeader(string_ref method, string_ref name, string_ref value) {
  set_in(find_or_insert(requests_, method, &RequestEntry::method).headers, name, value);
}

void NonStandardHeaders::removeRequestHeader(string_ref method, string_ref name) {
  const int32_t at = lower_bound(requests_, method, &RequestEntry::method);
  if (at < requests_.size() && requests_[at].method == method) remove_from(requests_[at].headers, name);
}

void NonStandardHeaders::setResponseHeader(string_ref method, string_ref pattern, string_ref name, string_ref value) {
  ResponseEntry& m = find_or_insert(responses_, method, &ResponseEntry::method);
  set_in(find_or_insert(m.patterns, pattern, &PatternEntry::pattern).headers, name, value);
}

void NonStandardHeaders::removeResponseHeader(string_ref method, string_ref pattern, string_ref name) {
  const int32_t at = lower_bound(responses_, method, &ResponseEntry::method);
  if (at >= responses_.size() || responses_[at].method != method) return;
  auto& patterns = responses_[at].patterns;
  const int32_t p = lower_bound(patterns, pattern, &PatternEntry::pattern);
  if (p < patterns.size() && patterns[p].pattern == pattern) remove_from(patterns[p].headers, name);
}

void NonStandardHeaders::applyToRequest(kivo::xml::tree& headers, string_ref method) const {
  List merged;
  if (const RequestEntry* all = find(requests_, "*", &RequestEntry::method)) merged = all->headers;
  if (const RequestEntry* own = find(requests_, method, &RequestEntry::method)) merge(merged, own->headers);
  apply(headers, merged);
}

void NonStandardHeaders::applyToResponse(kivo::xml::tree& headers, string_ref method, string_ref code) const {
  List merged;
  const int32_t n = code.size();
  for (string_ref key : {string_ref("*"), method}) {
    const ResponseEntry* entry = find(responses_, key, &ResponseEntry::method);
    if (!entry) continue;
    for (int32_t i = 0; i <= n; ++i) {
      string pattern(string_ref(code.data(), i));
      pattern.append(n - i, 'x');
      if (const PatternEntry* p = find(entry->patterns, pattern, &PatternEntry::pattern)) merge(merged, p->headers);
    }
  }
  if (!merged.empty()) apply(headers, merged);
}

}  // namespace Sip
