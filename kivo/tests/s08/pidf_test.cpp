// Presence documents: reading published examples and documents with other
// prefixes, the failures that keep the previous content, what the writer
// discloses under each policy, time filtering of activities, and written
// documents checked by xmllint and python3-lxml.
#include <cstdio>
#include <fstream>
#include <string>

#include "kivo_pidf.h"
#include "kivo_xml_parser.h"

namespace pidf = kivo::pidf;
using kivo::string_ref;
using kivo::xml::tree;

namespace {

kivo::auto_ptr<tree> parse(const std::string& text) {
  kivo::auto_ptr<tree> t(new tree());
  EXPECT_TRUE(kivo::xml::parse(*t, string_ref(text.data(), int32_t(text.size())))) << text;
  return t;
}

bool read(pidf::presence& p, const std::string& text) { return p.read(parse(text)); }

std::string write(const pidf::presence& p, const pidf::write_policy& policy, string_ref entity = "sip:a@example.com") {
  tree out;
  p.write(out, entity, policy);
  return std::string(tree::to_string(out).view());
}

pidf::write_policy allow_all() {
  pidf::write_policy p;
  p.sub_handling = pidf::write_policy::allow;
  p.provide_activities = p.provide_device_id = p.provide_mood = p.provide_status_icon = p.provide_note = true;
  return p;
}

std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (!pipe) return {};
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command << "\n" << output;
  return output;
}

// The data-model, rich presence and display-name example combined: a person
// with activities, mood and icon, a tuple with device id and contact, and a
// device.
const std::string rich_document = R"(<?xml version="1.0" encoding="UTF-8"?>
<presence xmlns="urn:ietf:params:xml:ns:pidf"
    xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"
    xmlns:r="urn:ietf:params:xml:ns:pidf:rpid"
    xmlns:c="urn:ietf:params:xml:ns:pidf:cipid"
    entity="pres:someone@example.com">
  <tuple id="bs35r9">
    <status><basic>open</basic></status>
    <dm:deviceID>urn:x-mac:0003ba4811e3</dm:deviceID>
    <r:status-icon>http://example.com/phone.gif</r:status-icon>
    <contact priority="0.8">im:someone@mobilecarrier.net</contact>
    <note xml:lang="en">Don't Disturb Please!</note>
    <timestamp>2005-10-27T16:49:29Z</timestamp>
  </tuple>
  <dm:person id="p1">
    <c:display-name>Someone</c:display-name>
    <r:activities from="2005-05-30T12:00:00+05:00" until="2005-05-30T17:00:00+05:00">
      <r:note>Far away</r:note>
      <r:away/>
      <r:other>golfing</r:other>
    </r:activities>
    <r:mood><r:happy/></r:mood>
    <r:status-icon id="i1">http://example.com/mood.gif</r:status-icon>
    <dm:note>Be back soon</dm:note>
    <dm:timestamp>2005-05-30T16:00:00Z</dm:timestamp>
  </dm:person>
  <dm:device id="pc122">
    <dm:deviceID>urn:x-mac:0003ba4811e3</dm:deviceID>
    <dm:note>PC</dm:note>
  </dm:device>
  <note>Presence note</note>
</presence>)";

}  // namespace

TEST(Pidf, ReadsTheRichExampleIntoTheModel) {
  pidf::presence p;
  ASSERT_TRUE(read(p, rich_document));
  EXPECT_EQ(p.entity.view(), "pres:someone@example.com");
  ASSERT_EQ(p.tuples.size(), 1);
  const pidf::tuple& t = *p.tuples[0];
  EXPECT_EQ(t.id.view(), "bs35r9");
  EXPECT_EQ(t.status.basic.view(), "open");
  ASSERT_EQ(t.device_ids.size(), 1);
  EXPECT_EQ(t.device_ids[0].view(), "urn:x-mac:0003ba4811e3");
  ASSERT_EQ(t.status_icons.size(), 1);
  EXPECT_EQ(t.status_icons[0]->uri.view(), "http://example.com/phone.gif");
  EXPECT_EQ(t.contact.view(), "im:someone@mobilecarrier.net");
  EXPECT_EQ(t.contact_priority.view(), "0.8");
  EXPECT_EQ(pidf::text_for_language(t.notes, "en").view(), "Don't Disturb Please!");
  EXPECT_EQ(pidf::text_for_language(t.notes, "EN").view(), "");
  EXPECT_EQ(t.timestamp.view(), "2005-10-27T16:49:29Z");
  EXPECT_TRUE(t.elements.empty());

  ASSERT_EQ(p.persons.size(), 1);
  pidf::person& person = *p.persons[0];
  EXPECT_EQ(pidf::text_for_language(person.display_names, "").view(), "Someone");
  ASSERT_EQ(person.activities.size(), 1);
  EXPECT_EQ(pidf::text_for_language(person.activities[0]->notes, "").view(), "Far away");
  ASSERT_EQ(person.activities[0]->elements.size(), 2);
  EXPECT_EQ(person.activities[0]->find_activity(pidf::activity::away), 0);
  EXPECT_EQ(person.activities[0]->find_activity(pidf::activity::busy), 2);
  ASSERT_EQ(person.moods.size(), 1);
  EXPECT_EQ(person.moods[0]->elements[0]->name.view(), "rpid:happy");
  EXPECT_EQ(person.status_icons[0]->id.view(), "i1");
  EXPECT_EQ(pidf::text_for_language(person.notes, "").view(), "Be back soon");
  EXPECT_EQ(person.timestamp.view(), "2005-05-30T16:00:00Z");
  EXPECT_EQ(pidf::find_by_id(p.persons, "p1"), &person);
  EXPECT_EQ(pidf::find_by_id(p.persons, "P1"), nullptr);

  ASSERT_EQ(p.device_groups.size(), 1);
  EXPECT_EQ(p.device_groups[0][0]->id.view(), "pc122");
  EXPECT_EQ(pidf::text_for_language(p.notes, "").view(), "Presence note");
  EXPECT_TRUE(p.elements.empty());

  // Activities in effect: the window is 07:00..12:00 UTC, both ends inclusive.
  const int32_t start = 1117436400;  // 2005-05-30T12:00:00+05:00
  const int32_t end = start + 5 * 3600;
  for (const auto& [now, in_effect] : {std::pair{start - 1, false}, std::pair{start, true}, std::pair{end, true},
                                       std::pair{end + 1, false}}) {
    kivo::array_set<int32_t> values;
    kivo::array_set<kivo::string> others;
    pidf::activities_at(person.activities, now, values, others);
    EXPECT_EQ(values.contains(int32_t(pidf::activity::away)), in_effect) << now;
    EXPECT_EQ(others.contains(kivo::string("golfing")), in_effect) << now;
    EXPECT_EQ(values.size(), in_effect ? 1 : 0);
  }
}

TEST(Pidf, PrefixesOfTheDocumentDoNotMatterButNamespacesDo) {
  const std::string forms[] = {
      R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" entity="sip:x@y"><tuple id="t"><status><basic>open</basic></status></tuple></presence>)",
      R"(<p:presence xmlns:p="urn:ietf:params:xml:ns:pidf" entity="sip:x@y"><p:tuple id="t"><p:status><p:basic>open</p:basic></p:status></p:tuple></p:presence>)",
      R"(<pidf:presence xmlns:pidf="urn:ietf:params:xml:ns:pidf" entity="sip:x@y"><pidf:tuple id="t"><pidf:status><pidf:basic>open</pidf:basic></pidf:status></pidf:tuple></pidf:presence>)",
  };
  for (const auto& form : forms) {
    pidf::presence p;
    ASSERT_TRUE(read(p, form)) << form;
    ASSERT_EQ(p.tuples.size(), 1);
    EXPECT_EQ(p.tuples[0]->status.basic.view(), "open");
  }
  pidf::presence p;
  EXPECT_FALSE(read(p, R"(<presence xmlns="urn:example:other" entity="sip:x@y"/>)"));
  EXPECT_FALSE(read(p, R"(<presence entity="sip:x@y"/>)"));
  EXPECT_FALSE(p.read(kivo::auto_ptr<tree>()));
}

TEST(Pidf, FailedReadsKeepThePreviousContent) {
  pidf::presence p;
  ASSERT_TRUE(read(p, rich_document));
  const std::string before = write(p, allow_all());
  const std::string failing[] = {
      // No entity.
      R"(<presence xmlns="urn:ietf:params:xml:ns:pidf"><tuple id="t"><status/></tuple></presence>)",
      // A person without id fails the whole document.
      R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model" entity="e">
           <tuple id="t"><status/></tuple><dm:person id="a"/><dm:person/></presence>)",
  };
  for (const auto& text : failing) {
    EXPECT_FALSE(read(p, text)) << text;
    EXPECT_EQ(write(p, allow_all()), before);
  }
}

TEST(Pidf, IncompleteTuplesAndDevicesDoNotFailTheDocument) {
  pidf::presence p;
  ASSERT_TRUE(read(p, R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model" entity="e">
      <tuple id="a"><status><basic>open</basic></status></tuple>
      <tuple><status><basic>open</basic></status><x>kept?</x></tuple>
      <tuple id="c"><contact>sip:c@d</contact></tuple>
      <tuple id="d"><status><basic>closed</basic></status></tuple>
      <dm:device id="d1"><dm:deviceID>urn:1</dm:deviceID></dm:device>
      <dm:device><dm:deviceID>urn:2</dm:deviceID></dm:device>
    </presence>)"));
  ASSERT_EQ(p.tuples.size(), 4);
  EXPECT_EQ(p.tuples[0]->id.view(), "a");
  for (int i : {1, 2}) {
    EXPECT_TRUE(p.tuples[i]->id.empty());
    EXPECT_TRUE(p.tuples[i]->elements.empty());
    EXPECT_TRUE(p.tuples[i]->contact.empty());
  }
  EXPECT_EQ(p.tuples[3]->status.basic.view(), "closed");
  // The device without id is dropped; the readable one stays as it was.
  EXPECT_TRUE(p.device_groups.empty());
  ASSERT_EQ(p.elements.size(), 1);
  EXPECT_EQ(p.elements[0]->name.view(), "dm:device");
  EXPECT_EQ(p.elements[0]->attributes["id"].value.view(), "d1");
}

TEST(Pidf, DevicesAreGroupedByDeviceIdGreatestFirst) {
  pidf::presence p;
  ASSERT_TRUE(read(p, R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model" entity="e">
      <dm:device id="1"><dm:deviceID>urn:b</dm:deviceID></dm:device>
      <dm:device id="2"><dm:deviceID>urn:bb</dm:deviceID></dm:device>
      <dm:device id="3"><dm:deviceID>urn:a</dm:deviceID></dm:device>
      <dm:device id="4"><dm:deviceID>urn:b</dm:deviceID></dm:device>
    </presence>)"));
  ASSERT_EQ(p.device_groups.size(), 3);
  EXPECT_EQ(p.device_groups[0][0]->device_id.view(), "urn:bb");
  ASSERT_EQ(p.device_groups[1].size(), 2);
  EXPECT_EQ(p.device_groups[1][0]->device_id.view(), "urn:b");
  EXPECT_EQ(p.device_groups[1][1]->device_id.view(), "urn:b");
  EXPECT_EQ(p.device_groups[2][0]->device_id.view(), "urn:a");
  // One element per group is written back.
  const std::string out = write(p, allow_all());
  int devices = 0;
  for (size_t at = out.find("<dm:device "); at != std::string::npos; at = out.find("<dm:device ", at + 1)) ++devices;
  EXPECT_EQ(devices, 3);
}

TEST(Pidf, UnknownContentIsKeptAndWrittenBackInPlace) {
  pidf::presence p;
  ASSERT_TRUE(read(p, R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" xmlns:caps="urn:ietf:params:xml:ns:pidf:caps" entity="e" extra="1">
      <tuple id="t" rank="2"><status flag="x"><basic>open</basic><basic>closed</basic></status>
        <caps:servcaps/><custom>c</custom></tuple>
      <tuple id="u"><status><basic>open</basic></status><caps:servcaps><caps:audio>true</caps:audio></caps:servcaps>
        <deviceID xmlns="urn:ietf:params:xml:ns:pidf:data-model">urn:d</deviceID></tuple>
    </presence>)"));
  const pidf::tuple& t = *p.tuples[0];
  EXPECT_EQ(t.status.basic.view(), "open");
  ASSERT_EQ(t.status.elements.size(), 1);
  EXPECT_EQ(t.status.elements[0]->data.view(), "closed");
  EXPECT_EQ(t.attributes["rank"].value.view(), "2");
  const std::string out = write(p, allow_all());
  // The second basic follows the first; the empty servcaps is gone; servcaps
  // with content follows the device ids.
  EXPECT_NE(out.find(R"(<pidf:status flag="x"><pidf:basic>open</pidf:basic><pidf:basic>closed</pidf:basic></pidf:status>)"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("<caps:servcaps/>"), std::string::npos) << out;
  EXPECT_NE(out.find("<dm:deviceID>urn:d</dm:deviceID><caps:servcaps><caps:audio>true</caps:audio></caps:servcaps>"),
            std::string::npos) << out;
  EXPECT_NE(out.find("<pidf:custom>c</pidf:custom>"), std::string::npos);
  EXPECT_NE(out.find(R"(extra="1")"), std::string::npos);
  EXPECT_NE(out.find(R"(entity="sip:a@example.com")"), std::string::npos);
  EXPECT_EQ(out.find(R"(entity="e")"), std::string::npos);
}

TEST(Pidf, TheWriterDisclosesOnlyWhatThePolicyAllows) {
  pidf::presence p;
  ASSERT_TRUE(read(p, rich_document));
  for (uint32_t withheld : {uint32_t(pidf::write_policy::block), uint32_t(pidf::write_policy::confirm), 5u}) {
    pidf::write_policy policy = allow_all();
    policy.sub_handling = withheld;
    tree out;
    p.write(out, "sip:a@b", policy);
    EXPECT_EQ(out.name.view(), "pidf:presence");
    EXPECT_EQ(out.child_count(), 0) << withheld;
    EXPECT_EQ(out.attributes["xmlns:op"].value.view(), "urn:oma:xml:prs:pidf:oma-pres");
  }

  // Polite block: basic is "closed", values become one unknown each.
  pidf::write_policy polite = allow_all();
  polite.sub_handling = pidf::write_policy::polite_block;
  const std::string out = write(p, polite);
  EXPECT_NE(out.find("<pidf:basic>closed</pidf:basic>"), std::string::npos) << out;
  EXPECT_EQ(out.find("<pidf:basic>open</pidf:basic>"), std::string::npos);
  EXPECT_EQ(out.find("rpid:away"), std::string::npos);
  EXPECT_EQ(out.find("rpid:happy"), std::string::npos);
  EXPECT_NE(out.find("<rpid:mood><rpid:unknown/></rpid:mood>"), std::string::npos) << out;

  // Every person begins with the overriding willingness.
  EXPECT_NE(out.find(R"(<dm:person id="p1"><op:overriding-willingness><op:basic>open</op:basic></op:overriding-willingness><cipid:display-name>)"),
            std::string::npos) << out;

  // Nothing private leaves with the flags cleared; display names still do.
  pidf::write_policy closed;
  closed.sub_handling = pidf::write_policy::polite_block;
  const std::string bare = write(p, closed);
  for (const char* hidden : {"note", "Be back soon", "Presence note", "status-icon", "rpid:activities", "rpid:mood",
                             "<dm:deviceID>urn:x-mac:0003ba4811e3</dm:deviceID></pidf:tuple>"})
    EXPECT_EQ(bare.find(hidden), std::string::npos) << hidden << "\n" << bare;
  EXPECT_NE(bare.find("Someone"), std::string::npos);
}

TEST(Pidf, ReadOverridingWillingnessStaysAmongThePersonsElements) {
  pidf::presence p;
  ASSERT_TRUE(read(p, R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"
      xmlns:op="urn:oma:xml:prs:pidf:oma-pres" entity="e"><dm:person id="x"><op:overriding-willingness><op:basic>closed</op:basic></op:overriding-willingness></dm:person></presence>)"));
  ASSERT_EQ(p.persons[0]->elements.size(), 1);
  const std::string out = write(p, allow_all());
  const size_t fixed = out.find("<op:basic>open</op:basic>");
  const size_t kept = out.find("<op:basic>closed</op:basic>");
  ASSERT_NE(fixed, std::string::npos);
  ASSERT_NE(kept, std::string::npos);
  EXPECT_LT(fixed, kept);
}

TEST(Pidf, EditingHelpers) {
  pidf::rpid_values v;
  v.add_activity(pidf::activity(99));
  v.add_activity(pidf::activity(99));
  ASSERT_EQ(v.elements.size(), 1);
  EXPECT_EQ(v.elements[0]->name.view(), "rpid:unknown");
  v.add_activity(pidf::activity::on_the_phone);
  EXPECT_EQ(v.find_activity(pidf::activity::on_the_phone), 1);
  EXPECT_EQ(v.find_activity(pidf::activity::unknown), 0);

  EXPECT_EQ(pidf::mood_name(pidf::mood::unknown).view(), "rpid:unknown");
  EXPECT_EQ(pidf::mood_name(pidf::mood::worried).view(), "rpid:worried");
  EXPECT_EQ(pidf::mood_name(pidf::mood::thirsty).view(), "rpid:thirsty");
  EXPECT_EQ(pidf::mood_name(pidf::mood(61)).view(), "rpid:unknown");
  EXPECT_EQ(pidf::activity_name(pidf::activity::worship).view(), "rpid:worship");
  EXPECT_EQ(pidf::activity_name(pidf::activity::unknown).view(), "rpid:unknown");

  // Bounds: an unparsable until is ignored, from a second later is not in effect.
  struct {
    const char* from;
    const char* until;
    int32_t now;
    bool in_effect;
  } const windows[] = {
      {"2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z", 1577836800, true},
      {"2020-01-01T00:00:01Z", "", 1577836800, false},
      {"2020-01-01T00:00:00Z", "not a time", 1577836800 + 86400, true},
      {"2020-01-01T01:00:00+01:00", "", 1577836800, true},
      {"", "2019-12-31T23:59:59z", 1577836800, false},
  };
  for (const auto& w : windows) {
    pidf::rpid_values r;
    r.from = kivo::string(w.from);
    r.until = kivo::string(w.until);
    EXPECT_EQ(r.in_effect_at(w.now), w.in_effect) << w.from << " " << w.until;
  }

  pidf::tuples tuples;
  pidf::tuple& a = pidf::find_or_add_tuple(tuples, "a");
  EXPECT_EQ(&pidf::find_or_add_tuple(tuples, "a"), &a);
  pidf::find_or_add_tuple(tuples, "b");
  EXPECT_EQ(tuples.size(), 2);
  pidf::persons persons;
  pidf::add_person(persons, "p");
  pidf::add_person(persons, "p");
  EXPECT_EQ(persons.size(), 2);
  pidf::rpid_values_list list;
  EXPECT_EQ(&pidf::find_or_add_values(list, "x"), &pidf::find_or_add_values(list, "x"));

  pidf::localized_texts notes;
  pidf::set_text_for_language(notes, "one", "");
  pidf::set_text_for_language(notes, "two", "de");
  pidf::set_text_for_language(notes, "three", "");
  ASSERT_EQ(notes.size(), 2);
  EXPECT_EQ(pidf::text_for_language(notes, "").view(), "three");

  kivo::string ts;
  pidf::set_timestamp(ts, 1117454400);
  EXPECT_EQ(ts.view(), "2005-05-30T12:00:00.000Z");
}

TEST(Pidf, WrittenDocumentsAreWellFormedAndReadTheSameElsewhere) {
  pidf::presence p;
  ASSERT_TRUE(read(p, rich_document));
  pidf::set_timestamp(p.persons[0]->timestamp, 1700000000);
  tree out;
  p.write(out, "sip:me@example.com", allow_all());
  const std::string path = ::testing::TempDir() + "/pidf_written.xml";
  std::ofstream(path, std::ios::binary) << tree::to_string(out, 2, 0).view();
  EXPECT_EQ(run("xmllint --noout '" + path + "' 2>&1"), "");
  // lxml resolves the namespaces independently of our prefixes.
  const std::string program = R"py(
import sys
from lxml import etree
ns = {"p": "urn:ietf:params:xml:ns:pidf", "dm": "urn:ietf:params:xml:ns:pidf:data-model",
      "r": "urn:ietf:params:xml:ns:pidf:rpid", "c": "urn:ietf:params:xml:ns:pidf:cipid",
      "op": "urn:oma:xml:prs:pidf:oma-pres"}
d = etree.parse(sys.argv[1])
print(d.getroot().get("entity"))
print(d.xpath("string(/p:presence/p:tuple/p:status/p:basic)", namespaces=ns))
print(d.xpath("string(/p:presence/p:tuple/p:contact/@priority)", namespaces=ns))
print(d.xpath("string(/p:presence/dm:person/c:display-name)", namespaces=ns))
print(len(d.xpath("/p:presence/dm:person/r:activities/r:away", namespaces=ns)))
print(d.xpath("string(/p:presence/dm:person/op:overriding-willingness/op:basic)", namespaces=ns))
print(d.xpath("string(/p:presence/dm:person/dm:timestamp)", namespaces=ns))
print(d.xpath("string(/p:presence/dm:device/dm:deviceID)", namespaces=ns))
print(d.xpath("string(/p:presence/p:tuple/p:note/@xml:lang)", namespaces=ns))
)py";
  const std::string output = run("/usr/bin/python3 -c '" + program + "' '" + path + "' 2>&1");
  EXPECT_EQ(output,
            "sip:me@example.com\nopen\n0.8\nSomeone\n1\nopen\n2023-11-14T22:13:20.000Z\nurn:x-mac:0003ba4811e3\nen\n");

  // And our own reader takes it back to the same document, apart from the
  // written overriding willingness, which now sits among the person's elements.
  pidf::presence again;
  ASSERT_TRUE(read(again, std::string(tree::to_string(out).view())));
  ASSERT_EQ(again.persons[0]->elements.size(), 1);
  again.persons[0]->elements.clear();
  EXPECT_EQ(write(again, allow_all()), write(p, allow_all()));
}
