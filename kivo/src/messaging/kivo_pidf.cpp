// Presence documents: reading a parsed tree into the model and writing the
// model back under a disclosure policy.
#include "kivo_pidf.h"

#include <algorithm>

#include "kivo_time.h"
#include "kivo_xml_parser.h"

namespace kivo::pidf {

namespace {

const char* const activity_names[activity_count] = {
    "rpid:appointment", "rpid:away",         "rpid:breakfast",     "rpid:busy",         "rpid:dinner",
    "rpid:holiday",     "rpid:in-transit",   "rpid:looking-for-work", "rpid:lunch",     "rpid:meal",
    "rpid:meeting",     "rpid:on-the-phone", "rpid:performance",   "rpid:permanent-absence", "rpid:playing",
    "rpid:presentation", "rpid:shopping",    "rpid:sleeping",      "rpid:spectator",    "rpid:steering",
    "rpid:travel",      "rpid:tv",           "rpid:unknown",       "rpid:vacation",     "rpid:working",
    "rpid:worship",
};

// Sixty rows: unknown (59) has none of its own.
const char* const mood_names[60] = {
    "rpid:afraid",      "rpid:amazed",     "rpid:angry",       "rpid:annoyed",      "rpid:anxious",
    "rpid:ashamed",     "rpid:bored",      "rpid:brave",       "rpid:calm",         "rpid:cold",
    "rpid:confused",    "rpid:contented",  "rpid:cranky",      "rpid:curious",      "rpid:depressed",
    "rpid:disappointed", "rpid:disgusted", "rpid:distracted",  "rpid:embarrassed",  "rpid:excited",
    "rpid:flirtatious", "rpid:frustrated", "rpid:grumpy",      "rpid:guilty",       "rpid:happy",
    "rpid:hot",         "rpid:humbled",    "rpid:humiliated",  "rpid:hungry",       "rpid:hurt",
    "rpid:impressed",   "rpid:in_awe",     "rpid:in_love",     "rpid:indignant",    "rpid:interested",
    "rpid:invincible",  "rpid:jealous",    "rpid:lonely",      "rpid:mean",         "rpid:moody",
    "rpid:nervous",     "rpid:neutral",    "rpid:offended",    "rpid:other",        "rpid:playful",
    "rpid:proud",       "rpid:relieved",   "rpid:remorseful",  "rpid:restless",     "rpid:sad",
    "rpid:sarcastic",   "rpid:serious",    "rpid:shocked",     "rpid:shy",          "rpid:sick",
    "rpid:sleepy",      "rpid:stressed",   "rpid:surprised",   "rpid:thirsty",      "rpid:worried",
};

const string_ref unknown_name("rpid:unknown");

// Element names. Notes and timestamps take the prefix of their parent's
// namespace.
const string_ref presence_name("pidf:presence");
const string_ref tuple_name("pidf:tuple");
const string_ref status_name("pidf:status");
const string_ref basic_name("pidf:basic");
const string_ref contact_name("pidf:contact");
const string_ref pidf_note("pidf:note");
const string_ref pidf_timestamp("pidf:timestamp");
const string_ref person_name("dm:person");
const string_ref device_name("dm:device");
const string_ref device_id_name("dm:deviceID");
const string_ref dm_note("dm:note");
const string_ref dm_timestamp("dm:timestamp");
const string_ref activities_name("rpid:activities");
const string_ref mood_element_name("rpid:mood");
const string_ref status_icon_name("rpid:status-icon");
const string_ref rpid_note("rpid:note");
const string_ref other_name("rpid:other");
const string_ref display_name("cipid:display-name");
const string_ref servcaps_name("caps:servcaps");

// Takes an attribute's value out of the list (empty when absent).
string take_attribute(xml::attributes& list, string_ref name) {
  const int32_t i = list.find_index(name);
  if (i == list.size()) return string();
  string value(list.at(i).value.ref());
  list.remove(i);
  return value;
}

bool has_attribute(const xml::attributes& list, string_ref name) { return list.find_index(name) != list.size(); }

// Removes the first child of that name (document order), or null.
auto_ptr<xml::tree> take_first(elements& children, string_ref name) {
  for (int32_t i = 0; i < children.size(); ++i)
    if (children[i]->name.ref() == name) {
      auto_ptr<xml::tree> child = static_cast<auto_ptr<xml::tree>&&>(children[i]);
      children.erase(i);
      return child;
    }
  return nullptr;
}

// The text of the first child of that name, taken out; empty when absent.
string take_first_text(elements& children, string_ref name) {
  auto_ptr<xml::tree> child = take_first(children, name);
  return child ? string(child->data.ref()) : string();
}

// Every child of that name, read in document order into records; the rest
// keep their order. A failing reader discards what was read and fails.
template <class Record, class Reader>
bool collect(elements& children, string_ref name, array<auto_ptr<Record>>& target, Reader read) {
  array<auto_ptr<Record>> result;
  for (int32_t i = children.size() - 1; i >= 0; --i) {
    if (children[i]->name.ref() != name) continue;
    auto_ptr<xml::tree> child = static_cast<auto_ptr<xml::tree>&&>(children[i]);
    children.erase(i);
    auto_ptr<Record> record(new Record());
    if (!read(*child, *record)) return false;
    result.insert(0, static_cast<auto_ptr<Record>&&>(record));
  }
  target.swap(result);
  return true;
}

bool read_localized(xml::tree& e, localized_text& out) {
  out.lang = take_attribute(e.attributes, "xml:lang");
  out.text = string(e.data.ref());
  return true;
}

bool collect_texts(elements& children, string_ref name, localized_texts& target) {
  return collect(children, name, target, read_localized);
}

bool read_status_icon(xml::tree& e, status_icon& out) {
  out.id = take_attribute(e.attributes, "id");
  out.from = take_attribute(e.attributes, "from");
  out.until = take_attribute(e.attributes, "until");
  out.uri = string(e.data.ref());
  out.attributes.swap(e.attributes);
  return true;
}

bool read_rpid_values(xml::tree& e, rpid_values& out) {
  out.id = take_attribute(e.attributes, "id");
  out.from = take_attribute(e.attributes, "from");
  out.until = take_attribute(e.attributes, "until");
  collect_texts(e.children, rpid_note, out.notes);
  out.attributes.swap(e.attributes);
  out.elements.swap(e.children);
  return true;
}

bool read_status(xml::tree& e, status& out) {
  out.basic = take_first_text(e.children, basic_name);
  out.attributes.swap(e.attributes);
  out.elements.swap(e.children);
  return true;
}

// A tuple without "id" or "pidf:status" reads as an empty tuple.
bool read_tuple(xml::tree& e, tuple& out) {
  const int32_t status_index = e.find_index(status_name);
  if (!has_attribute(e.attributes, "id") || status_index < 0) return true;
  out.id = take_attribute(e.attributes, "id");
  auto_ptr<xml::tree> s = take_first(e.children, status_name);
  read_status(*s, out.status);
  for (int32_t i = e.children.size() - 1; i >= 0; --i) {
    if (e.children[i]->name.ref() != device_id_name) continue;
    out.device_ids.insert(0, string(e.children[i]->data.ref()));
    e.children.erase(i);
  }
  if (auto_ptr<xml::tree> caps = take_first(e.children, servcaps_name)) {
    out.servcaps_attributes.swap(caps->attributes);
    out.servcaps_elements.swap(caps->children);
  }
  collect(e.children, status_icon_name, out.status_icons, read_status_icon);
  if (auto_ptr<xml::tree> contact = take_first(e.children, contact_name)) {
    out.contact_priority = take_attribute(contact->attributes, "priority");
    out.contact = string(contact->data.ref());
  }
  collect_texts(e.children, pidf_note, out.notes);
  out.timestamp = take_first_text(e.children, pidf_timestamp);
  out.attributes.swap(e.attributes);
  out.elements.swap(e.children);
  return true;
}

bool read_person(xml::tree& e, person& out) {
  if (!has_attribute(e.attributes, "id")) return false;
  out.id = take_attribute(e.attributes, "id");
  collect_texts(e.children, display_name, out.display_names);
  collect(e.children, activities_name, out.activities, read_rpid_values);
  collect(e.children, mood_element_name, out.moods, read_rpid_values);
  collect(e.children, status_icon_name, out.status_icons, read_status_icon);
  out.timestamp = take_first_text(e.children, dm_timestamp);
  collect_texts(e.children, dm_note, out.notes);
  out.attributes.swap(e.attributes);
  out.elements.swap(e.children);
  return true;
}

bool is_readable_device(const xml::tree& e) {
  return has_attribute(e.attributes, "id") && e.find_index(device_id_name) >= 0;
}

bool read_device(xml::tree& e, device& out) {
  if (!is_readable_device(e)) return false;
  out.id = take_attribute(e.attributes, "id");
  out.device_id = take_first_text(e.children, device_id_name);
  collect_texts(e.children, dm_note, out.notes);
  out.timestamp = take_first_text(e.children, dm_timestamp);
  out.attributes.swap(e.attributes);
  out.elements.swap(e.children);
  return true;
}

// Reads the devices and groups them by device id, greatest id first. When
// any device lacks its id or device id, that device is dropped, no groups are
// formed and the readable devices stay among the presence's elements as
// they were, so nothing else is lost.
void read_device_groups(elements& children, array<devices>& groups) {
  bool all_readable = true;
  for (int32_t i = children.size() - 1; i >= 0; --i)
    if (children[i]->name.ref() == device_name && !is_readable_device(*children[i])) {
      children.erase(i);
      all_readable = false;
    }
  if (!all_readable) return;
  devices list;
  collect(children, device_name, list, read_device);
  std::stable_sort(list.begin(), list.end(), [](const auto_ptr<device>& a, const auto_ptr<device>& b) {
    return string_ref::compare(a->device_id.ref(), b->device_id.ref()) > 0;
  });
  for (auto& d : list) {
    if (groups.empty() || groups.back().front()->device_id.ref() != d->device_id.ref()) groups.push_back(devices());
    groups.back().push_back(static_cast<auto_ptr<device>&&>(d));
  }
}

const string_map& canonical_prefixes() {
  static const string_map map = [] {
    string_map m;
    m.set(string(namespace_pidf), string("pidf"));
    m.set(string(namespace_data_model), string("dm"));
    m.set(string(namespace_rpid), string("rpid"));
    m.set(string(namespace_cipid), string("cipid"));
    m.set(string(namespace_caps), string("caps"));
    m.set(string(namespace_oma), string("op"));
    return m;
  }();
  return map;
}

// ---- writing ---------------------------------------------------------------

bool discloses(const write_policy& p) {
  return p.sub_handling == write_policy::allow || p.sub_handling == write_policy::polite_block;
}

void copy_elements(xml::tree& to, const elements& list) {
  for (const auto& e : list) to.add(*e);
}

void set_if_present(xml::tree& e, string_ref name, const string& value) {
  if (!value.empty()) e.attributes.set(name, value.ref());
}

void write_texts(xml::tree& parent, string_ref name, const localized_texts& texts) {
  for (const auto& t : texts) {
    xml::tree& e = parent.add(name, t->text.ref());
    set_if_present(e, "xml:lang", t->lang);
  }
}

void write_timestamp(xml::tree& parent, string_ref name, const string& timestamp) {
  if (!timestamp.empty()) parent.add(name, timestamp.ref());
}

void write_status_icons(xml::tree& parent, const status_icons& icons) {
  for (const auto& icon : icons) {
    if (icon->uri.empty()) continue;
    xml::tree& e = parent.add(status_icon_name, icon->uri.ref());
    e.attributes = icon->attributes;
    set_if_present(e, "id", icon->id);
    set_if_present(e, "from", icon->from);
    set_if_present(e, "until", icon->until);
  }
}

void write_rpid_values(xml::tree& parent, string_ref name, const rpid_values_list& list, const write_policy& p) {
  for (const auto& v : list) {
    xml::tree& e = parent.add(name);
    e.attributes = v->attributes;
    set_if_present(e, "id", v->id);
    set_if_present(e, "from", v->from);
    set_if_present(e, "until", v->until);
    if (p.provide_note) write_texts(e, rpid_note, v->notes);
    // Short of allow, the values themselves are withheld: one "unknown".
    if (p.sub_handling == write_policy::allow)
      copy_elements(e, v->elements);
    else
      e.add(unknown_name);
  }
}

void write_tuple(xml::tree& parent, const tuple& t, const write_policy& p) {
  xml::tree& e = parent.add(tuple_name);
  e.attributes = t.attributes;
  e.attributes.set("id", t.id.ref());
  xml::tree& s = e.add(status_name);
  s.attributes = t.status.attributes;
  if (!t.status.basic.empty())
    s.add(basic_name, p.sub_handling == write_policy::allow ? t.status.basic.ref() : string_ref("closed"));
  copy_elements(s, t.status.elements);
  if (p.provide_device_id)
    for (const auto& id : t.device_ids) e.add(device_id_name, id.ref());
  if (!t.servcaps_attributes.empty() || !t.servcaps_elements.empty()) {
    xml::tree& caps = e.add(servcaps_name);
    caps.attributes = t.servcaps_attributes;
    copy_elements(caps, t.servcaps_elements);
  }
  if (p.provide_status_icon) write_status_icons(e, t.status_icons);
  copy_elements(e, t.elements);
  if (!t.contact.empty()) set_if_present(e.add(contact_name, t.contact.ref()), "priority", t.contact_priority);
  if (p.provide_note) write_texts(e, pidf_note, t.notes);
  write_timestamp(e, pidf_timestamp, t.timestamp);
}

void write_person(xml::tree& parent, const person& person, const write_policy& p) {
  xml::tree& e = parent.add(person_name);
  e.attributes = person.attributes;
  e.attributes.set("id", person.id.ref());
  e.add("op:overriding-willingness").add("op:basic", "open");
  write_texts(e, display_name, person.display_names);
  if (p.provide_activities) write_rpid_values(e, activities_name, person.activities, p);
  if (p.provide_mood) write_rpid_values(e, mood_element_name, person.moods, p);
  if (p.provide_status_icon) write_status_icons(e, person.status_icons);
  copy_elements(e, person.elements);
  if (p.provide_note) write_texts(e, dm_note, person.notes);
  write_timestamp(e, dm_timestamp, person.timestamp);
}

void write_device(xml::tree& parent, const device& d, const write_policy& p) {
  xml::tree& e = parent.add(device_name);
  e.attributes = d.attributes;
  e.attributes.set("id", d.id.ref());
  copy_elements(e, d.elements);
  e.add(device_id_name, d.device_id.ref());
  if (p.provide_note) write_texts(e, dm_note, d.notes);
  write_timestamp(e, dm_timestamp, d.timestamp);
}

// Unix seconds of an RFC 3339 date-time with its zone, or false. A year
// before 1601 is outside what the calendar functions take: such a bound is
// ignored like any other that does not read.
bool parse_bound(const string& text, int64_t& seconds) {
  if (text.empty()) return false;
  time::parts parts;
  int32_t zone_minutes = 0;
  if (!time::parse_rfc3339(text.ref(), parts, zone_minutes) || parts.year < 1601) return false;
  seconds = int64_t(time::unix_from_parts(parts)) - int64_t(zone_minutes) * 60;
  return true;
}

template <class Record>
Record* find_in(array<auto_ptr<Record>>& list, string_ref id) noexcept {
  for (auto& r : list)
    if (r->id.ref() == id) return r.get();
  return nullptr;
}

template <class Record>
Record& append_with_id(array<auto_ptr<Record>>& list, string_ref id) {
  auto_ptr<Record> r(new Record());
  r->id = string(id);
  return *list.push_back(static_cast<auto_ptr<Record>&&>(r));
}

}  // namespace

string_ref activity_name(activity a) noexcept {
  const int32_t v = int32_t(a);
  return v >= 0 && v < activity_count ? string_ref(activity_names[v]) : unknown_name;
}

string_ref mood_name(mood m) noexcept {
  const int32_t v = int32_t(m);
  if (v >= 0 && v < 59) return string_ref(mood_names[v]);
  if (v == 60) return string_ref(mood_names[59]);
  return unknown_name;
}

void rpid_values::add_activity(activity a) {
  if (find_activity(a) == elements.size()) elements.push_back(xml::tree::make(activity_name(a)));
}

int32_t rpid_values::find_activity(activity a) const noexcept {
  const string_ref name = activity_name(a);
  for (int32_t i = elements.size() - 1; i >= 0; --i)
    if (elements[i]->name.ref() == name) return i;
  return elements.size();
}

bool rpid_values::in_effect_at(int32_t now) const {
  int64_t bound = 0;
  if (parse_bound(from, bound) && bound > now) return false;
  if (parse_bound(until, bound) && now > bound) return false;
  return true;
}

bool presence::read(auto_ptr<xml::tree> document) {
  if (!document) return false;
  xml::canonicalize_prefixes(*document, canonical_prefixes());
  if (document->name.ref() != presence_name) return false;
  xml::tree& root = *document;
  if (!has_attribute(root.attributes, "entity")) return false;
  presence fresh;
  fresh.entity = take_attribute(root.attributes, "entity");
  collect(root.children, tuple_name, fresh.tuples, read_tuple);
  collect_texts(root.children, pidf_note, fresh.notes);
  if (!collect(root.children, person_name, fresh.persons, read_person)) return false;
  read_device_groups(root.children, fresh.device_groups);
  fresh.attributes.swap(root.attributes);
  fresh.elements.swap(root.children);
  entity.swap(fresh.entity);
  tuples.swap(fresh.tuples);
  persons.swap(fresh.persons);
  device_groups.swap(fresh.device_groups);
  notes.swap(fresh.notes);
  attributes.swap(fresh.attributes);
  elements.swap(fresh.elements);
  return true;
}

xml::tree& presence::write(xml::tree& out, string_ref entity_text, const write_policy& policy) const {
  xml::tree root(presence_name);
  root.attributes = attributes;
  root.attributes.set("xmlns:pidf", namespace_pidf);
  root.attributes.set("xmlns:dm", namespace_data_model);
  root.attributes.set("xmlns:rpid", namespace_rpid);
  root.attributes.set("xmlns:cipid", namespace_cipid);
  root.attributes.set("xmlns:caps", namespace_caps);
  root.attributes.set("xmlns:op", namespace_oma);
  root.attributes.set("entity", entity_text);
  if (discloses(policy)) {
    for (const auto& t : tuples) write_tuple(root, *t, policy);
    // Notes are free text the user wrote: never disclosed without leave.
    if (policy.provide_note) write_texts(root, pidf_note, notes);
    for (const auto& p : persons) write_person(root, *p, policy);
    for (const auto& group : device_groups)
      if (!group.empty()) write_device(root, *group.front(), policy);
    copy_elements(root, elements);
  }
  out.swap(root);
  return out;
}

tuple* find_by_id(tuples& list, string_ref id) noexcept { return find_in(list, id); }
person* find_by_id(persons& list, string_ref id) noexcept { return find_in(list, id); }
rpid_values* find_by_id(rpid_values_list& list, string_ref id) noexcept { return find_in(list, id); }

tuple& find_or_add_tuple(tuples& list, string_ref id) {
  tuple* t = find_by_id(list, id);
  return t ? *t : append_with_id(list, id);
}

person& add_person(persons& list, string_ref id) { return append_with_id(list, id); }

rpid_values& find_or_add_values(rpid_values_list& list, string_ref id) {
  rpid_values* v = find_by_id(list, id);
  return v ? *v : append_with_id(list, id);
}

void activities_at(const rpid_values_list& list, int32_t now, array_set<int32_t>& values, array_set<string>& others) {
  for (const auto& v : list) {
    if (!v->in_effect_at(now)) continue;
    for (int32_t i = v->elements.size() - 1; i >= 0; --i) {
      const xml::tree& e = *v->elements[i];
      if (e.name.ref() == other_name) {
        others.insert(string(e.data.ref()));
        continue;
      }
      for (int32_t a = 0; a < activity_count; ++a)
        if (e.name.ref() == string_ref(activity_names[a])) {
          values.insert(a);
          break;
        }
    }
  }
}

string text_for_language(const localized_texts& texts, string_ref lang) {
  for (const auto& t : texts)
    if (t->lang.ref() == lang) return t->text;
  return string();
}

void set_text_for_language(localized_texts& texts, string_ref text, string_ref lang) {
  for (auto& t : texts)
    if (t->lang.ref() == lang) {
      t->text = string(text);
      return;
    }
  auto_ptr<localized_text> t(new localized_text());
  t->lang = string(lang);
  t->text = string(text);
  texts.push_back(static_cast<auto_ptr<localized_text>&&>(t));
}

void set_timestamp(string& timestamp, int32_t seconds) {
  timestamp = time::format(time::parts_from_unix(time::unix_timestamp(seconds)), 5);
}

}  // namespace kivo::pidf
