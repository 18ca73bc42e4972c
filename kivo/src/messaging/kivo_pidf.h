#pragma once
// kivo::pidf: the model of a presence document (PIDF) with the extensions the
// system reads and writes: the data model's persons and devices, rich
// presence (activities, moods, status icons), contact display names, service
// capabilities (kept as raw XML) and the overriding willingness of the
// mobile presence extension.
//
// The reader takes a parsed kivo::xml::tree and the writer builds one; XML
// text is the XML layer's business. Whatever the model does not know (other
// attributes, other child elements) stays in the records and is written back.
// Every name carries one of the six fixed prefixes below: the reader rewrites
// a document's own prefixes first, so comparisons are byte for byte.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::pidf {

// The fixed prefixes and their namespaces.
inline constexpr const char* namespace_pidf = "urn:ietf:params:xml:ns:pidf";
inline constexpr const char* namespace_data_model = "urn:ietf:params:xml:ns:pidf:data-model";
inline constexpr const char* namespace_rpid = "urn:ietf:params:xml:ns:pidf:rpid";
inline constexpr const char* namespace_cipid = "urn:ietf:params:xml:ns:pidf:cipid";
inline constexpr const char* namespace_caps = "urn:ietf:params:xml:ns:pidf:caps";
inline constexpr const char* namespace_oma = "urn:oma:xml:prs:pidf:oma-pres";

// Child elements the model did not consume, in document order.
using elements = array<auto_ptr<xml::tree>>;

// A note or a display name.
struct localized_text {
  string lang;  // "xml:lang"
  string text;
};
using localized_texts = array<auto_ptr<localized_text>>;

// The activity values; a value's element name is activity_name(value).
enum class activity : int32_t {
  appointment = 0, away, breakfast, busy, dinner, holiday, in_transit, looking_for_work, lunch, meal, meeting,
  on_the_phone, performance, permanent_absence, playing, presentation, shopping, sleeping, spectator, steering,
  travel, tv, unknown, vacation, working, worship,
};
inline constexpr int32_t activity_count = 26;

// The mood values in alphabetical order of their names; 59 (unknown) has no
// row of its own in the name table and falls back to "rpid:unknown" like
// every value outside it.
enum class mood : int32_t {
  afraid = 0, amazed, angry, annoyed, anxious, ashamed, bored, brave, calm, cold, confused, contented, cranky,
  curious, depressed, disappointed, disgusted, distracted, embarrassed, excited, flirtatious, frustrated, grumpy,
  guilty, happy, hot, humbled, humiliated, hungry, hurt, impressed, in_awe, in_love, indignant, interested,
  invincible, jealous, lonely, mean, moody, nervous, neutral, offended, other, playful, proud, relieved,
  remorseful, restless, sad, sarcastic, serious, shocked, shy, sick, sleepy, stressed, surprised, thirsty,
  unknown, worried,
};
inline constexpr int32_t mood_count = 61;

// "rpid:away" and so on; "rpid:unknown" for a value outside the table.
string_ref activity_name(activity a) noexcept;
string_ref mood_name(mood m) noexcept;

// One "rpid:status-icon".
struct status_icon {
  string id;
  string from;
  string until;
  string uri;  // the element's text
  xml::attributes attributes;
};
using status_icons = array<auto_ptr<status_icon>>;

// One "rpid:activities" or "rpid:mood" element. The values themselves stay
// child elements in `elements`, one per value ("rpid:away", "rpid:happy";
// "rpid:other" carries a free text).
struct rpid_values {
  string id;
  string from;
  string until;
  localized_texts notes;
  xml::attributes attributes;
  pidf::elements elements;

  // Appends an empty value element for the activity unless one is there.
  void add_activity(activity a);
  // The index of the last value element of that activity, or the element
  // count when there is none.
  int32_t find_activity(activity a) const noexcept;
  // Whether `now` (Unix seconds) lies within from..until, both inclusive; an
  // empty or unparsable bound is ignored.
  bool in_effect_at(int32_t now) const;
};
using rpid_values_list = array<auto_ptr<rpid_values>>;

// "pidf:status".
struct status {
  string basic;  // text of the first "pidf:basic", normally "open" or "closed"
  xml::attributes attributes;
  pidf::elements elements;
};

// "pidf:tuple".
struct tuple {
  string id;
  pidf::status status;
  array<string> device_ids;
  xml::attributes servcaps_attributes;
  pidf::elements servcaps_elements;
  pidf::status_icons status_icons;
  string contact_priority;
  string contact;
  localized_texts notes;
  string timestamp;
  xml::attributes attributes;
  pidf::elements elements;
};
using tuples = array<auto_ptr<tuple>>;

// "dm:person".
struct person {
  string id;
  localized_texts display_names;
  rpid_values_list activities;
  rpid_values_list moods;
  pidf::status_icons status_icons;
  localized_texts notes;
  string timestamp;
  xml::attributes attributes;
  pidf::elements elements;
};
using persons = array<auto_ptr<person>>;

// "dm:device".
struct device {
  string id;
  string device_id;
  localized_texts notes;
  string timestamp;
  xml::attributes attributes;
  pidf::elements elements;
};
using devices = array<auto_ptr<device>>;

// What the writer may disclose.
struct write_policy {
  enum : uint32_t { block = 0, confirm = 10, polite_block = 20, allow = 30 };
  uint32_t sub_handling = block;
  bool provide_activities = false;
  bool provide_device_id = false;
  bool provide_mood = false;
  bool provide_status_icon = false;
  bool provide_note = false;
};

// "pidf:presence": the document.
struct presence {
  string entity;
  pidf::tuples tuples;
  pidf::persons persons;
  // Devices grouped by device id, from the greatest id down to the smallest.
  array<devices> device_groups;
  localized_texts notes;
  xml::attributes attributes;
  pidf::elements elements;

  // Reads a document (consumed in every case). On success the whole content
  // is replaced; on failure (root not "pidf:presence", no "entity", a person
  // without "id") nothing changes.
  bool read(auto_ptr<xml::tree> document);
  // Builds the document under the policy into `out` (its previous content is
  // discarded); the root's "entity" is the argument, not the stored field.
  xml::tree& write(xml::tree& out, string_ref entity, const write_policy& policy) const;
};

// The first record with that id (byte for byte), or null.
tuple* find_by_id(tuples& list, string_ref id) noexcept;
person* find_by_id(persons& list, string_ref id) noexcept;
rpid_values* find_by_id(rpid_values_list& list, string_ref id) noexcept;

tuple& find_or_add_tuple(tuples& list, string_ref id);
// Appends without looking for an existing person of that id.
person& add_person(persons& list, string_ref id);
rpid_values& find_or_add_values(rpid_values_list& list, string_ref id);

// The activities of the list in effect at `now`: known values into `values`
// (ascending, each once), "rpid:other" texts into `others` (sorted, each
// once).
void activities_at(const rpid_values_list& list, int32_t now, array_set<int32_t>& values, array_set<string>& others);

// The text of the first entry whose lang equals `lang` byte for byte, or empty.
string text_for_language(const localized_texts& texts, string_ref lang);
// Replaces the text of the first entry with that lang, else appends one.
void set_text_for_language(localized_texts& texts, string_ref text, string_ref lang);
// YYYY-MM-DDTHH:MM:SS.000Z in UTC.
void set_timestamp(string& timestamp, int32_t seconds);

}  // namespace kivo::pidf
