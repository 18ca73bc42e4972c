#pragma once
// Interned node and attribute names shared by the SIP codec's sources, so
// that building a message tree does not intern the same names again.
#include <string_view>
#include <unordered_map>

#include "kivo_stable_string.h"
#include "kivo_xml_tree.h"

namespace kivo::network::sip::layer::message::hidden {

struct names {
  stable_string Uri, Params, UserParams, Headers, Body, Request, Response;
  stable_string scheme, user, password, host, port, uri, display_name;
  stable_string method, version, code, phrase, type, protocol, transport;
  stable_string Via, Via_List, Call_ID, CSeq, From, To, Contact, Contact_List, Content_Length;
  // Values: the URI schemes, written into every parsed URI.
  stable_string sip, sips, tel;
};
const names& name() noexcept;

// Appends a stored text with each CR and LF written as a space: nothing
// stored in a tree may start a header line of its own.
void append_single_line(string& out, string_ref text);

// Find-or-append on one node's attributes while a value is parsed. Beyond a
// few names it keeps a hash index, so that a value with thousands of
// parameters costs linear time, not quadratic.
class attribute_index {
 public:
  explicit attribute_index(xml::attributes& a) noexcept : attributes_(a) {}
  xml::attribute& operator[](string_ref name);
  // The same with a name interned already: appending it interns nothing.
  xml::attribute& operator[](const stable_string& name);

 private:
  xml::attribute* find(string_ref name);
  xml::attribute& append(stable_string name);
  static constexpr int32_t linear_limit = 8;
  xml::attributes& attributes_;
  std::unordered_map<std::string_view, int32_t> index_;
};

// The first child of that name, appended when absent (tree::operator[]).
// While a header block is parsed, lookups on its `Headers` node go through
// a hash index of the children's names, so that thousands of distinct
// header names cost linear time.
xml::tree& child_named(xml::tree& parent, string_ref name);

class child_index_scope {
 public:
  explicit child_index_scope(xml::tree& headers);
  ~child_index_scope();
  child_index_scope(const child_index_scope&) = delete;
  child_index_scope& operator=(const child_index_scope&) = delete;

 private:
  void* previous_;
};

// The common forms of URIs and name-address values are read by direct
// scanners, the rest by the grammar automata. Tests choose, per thread, the
// automata alone or the scanners alone, and compare the two readings.
enum class reading { scanners_then_automata, automata_only, scanners_only };
void set_reading(reading r) noexcept;

// A port's digits: a number from 0 to 65535 (leading zeros allowed).
bool is_port_number(string_ref digits) noexcept;

// assign_parameter through an index.
void assign_parameter(attribute_index& index, string_ref text, char separator);

}  // namespace kivo::network::sip::layer::message::hidden
