#pragma once
// The SDP session model: one session description as plain values that keep
// every value as the text it was written with, so that a description read
// and written again keeps its values exactly. Ports, payload types,
// priorities and the like stay texts; their users interpret them.
//
// The text reader and writer (kivo_sdp_text.cpp), the candidate, crypto and
// fingerprint attributes (kivo_sdp_attributes.cpp) and the file-transfer
// attributes (kivo_sdp_file_transfer.cpp) are declared here with the records
// they fill.
#include <cstdint>
#include <utility>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_mime_type.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"

namespace kivo::sdp {

// A single owner that copies its pointee (null stays null). Two owners are
// equal when both are null or both hold equal values.
template <class T>
class owned : public auto_ptr<T> {
 public:
  owned() noexcept = default;
  owned(std::nullptr_t) noexcept {}
  explicit owned(T* p) noexcept : auto_ptr<T>(p) {}
  owned(const owned& o) : auto_ptr<T>(o ? new T(*o) : nullptr) {}
  owned(owned&&) noexcept = default;
  owned& operator=(const owned& o) {
    if (this != &o) owned(o).swap(*this);
    return *this;
  }
  owned& operator=(owned&&) noexcept = default;
  void swap(owned& o) noexcept { auto_ptr<T>::swap(o); }

  friend bool operator==(const owned& a, const owned& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
  }
};

template <class T>
using owned_list = array<owned<T>>;

using text_list = array<string>;

struct origin {
  string user_name;
  string session_id;
  string session_version;
  string network_type;
  string address_type;
  string address;
  friend bool operator==(const origin&, const origin&) = default;
};

struct connection {
  string network_type;
  string address_type;
  string address;
  friend bool operator==(const connection&, const connection&) = default;
};

struct timing {
  string start;
  string stop;
  friend bool operator==(const timing&, const timing&) = default;
};

// A certificate fingerprint: the hash name and the hexadecimal digits
// without separators, in the case they were read or made.
struct fingerprint {
  string hash_function;
  string value;

  fingerprint() = default;
  // The hash name of a hash algorithm id and the digest in upper-case hex.
  fingerprint(int32_t hash_algorithm, array_const_ref<uint8_t> digest);

  // Reads "<hash name> <pairs separated by one character each>"; false
  // leaves the record as it was.
  bool parse(string_ref text);
  // "<hash name> <upper-case pairs joined by ':'>".
  void append_text(string& out) const;
  // The hash algorithm id of the hash name (ASCII case ignored), 0 when the
  // name is unknown.
  int32_t hash_algorithm() const noexcept;
  bool empty() const noexcept { return hash_function.empty() && value.empty(); }

  friend bool operator==(const fingerprint& a, const fingerprint& b) noexcept;
};

// The SDP name of a hash algorithm id ("md5", "sha-1" ... "sha-512"); empty
// for an id without one.
string_ref hash_name(int32_t hash_algorithm) noexcept;

// A grouping: BUNDLE, FID, WMS ... with its ids in line order.
struct group {
  stable_string semantics;
  text_list ids;
};
// Sorted by semantics (ASCII case ignored), one group per semantics.
using group_list = array<group>;

struct session_ice {
  bool ice_lite = false;
  string ice_ufrag;
  string ice_pwd;
  text_list ice_options;
};

enum class direction : int32_t { none = 0, inactive = 1, sendonly = 2, recvonly = 3, sendrecv = 4 };
enum class setup : int32_t { none = 0, active = 1, passive = 2, actpass = 3, holdconn = 4 };

struct session_attributes {
  sdp::fingerprint fingerprint;
  group_list groups;
  session_ice ice;
  sdp::direction direction = sdp::direction::none;
  group_list msid_semantics;
  sdp::setup setup = sdp::setup::none;
  // Every other attribute, the text after "a=", in order.
  text_list other;
};

struct media_line {
  string media;
  string port;
  string port_count;
  string protocol;
  text_list formats;
  friend bool operator==(const media_line&, const media_line&) = default;
};

// One ICE candidate attribute; every field as written.
struct candidate {
  string foundation;
  string component_id;
  string transport;
  string priority;
  string address;
  string port;
  string type;
  string related_address;
  string related_port;
  // Extension attributes in order of first appearance; names exact.
  mime::parameters extensions;

  // Reads a text that begins with "candidate:"; false leaves the record as
  // it was.
  bool parse(string_ref text);
  // The whole "a=candidate:..." line with its line break.
  void append_line(string& out) const;
};

struct remote_candidate {
  string component_id;
  string address;
  string port;
  friend bool operator==(const remote_candidate&, const remote_candidate&) = default;
};

struct legacy_candidate {
  string tokens[10];
  friend bool operator==(const legacy_candidate&, const legacy_candidate&) = default;
};

struct media_ice {
  array<sdp::candidate> candidates;
  array<remote_candidate> remote_candidates;
  string ice_ufrag;
  string ice_pwd;
  text_list ice_options;
  bool ice_mismatch = false;
};

// One "inline:" key parameter. key_salt holds the decoded master key and
// salt bytes; it is overwritten with spaces before its memory is released.
struct key_param {
  string key_salt;
  string lifetime;
  string mki_value;
  string mki_length;

  key_param() = default;
  key_param(const key_param&) = default;
  key_param(key_param&&) noexcept = default;
  key_param& operator=(const key_param&) = default;
  key_param& operator=(key_param&& o) noexcept;
  ~key_param();

  // Appends the parameters of a ";"-separated list; false at the first one
  // that does not fit (those before it stay appended).
  static bool parse_list(array<key_param>& out, string_ref text);
  // "inline:<base64>[|lifetime][|mki:length]" joined by ";".
  static void append_list(string& out, array_const_ref<key_param> keys);

  friend bool operator==(const key_param&, const key_param&) = default;
};

// One SDES crypto attribute.
struct crypto {
  string tag;
  string suite;
  array<key_param> keys;
  string kdr;
  string wsh;
  string fec_order;
  array<key_param> fec_keys;
  text_list session_params;

  // Reads "crypto:..." or "a=crypto:..."; the text is overwritten with
  // spaces once read (it holds key material). False leaves the record as it
  // was.
  bool parse(string text);
  // Reads the session parameters: the tokens after the third of a list.
  bool parse_session_params(array_const_ref<string_ref> tokens);
  void append_session_params(string& out) const;
  // The whole "a=crypto:..." line with its line break.
  void append_line(string& out) const;

  bool unauthenticated_srtp() const noexcept;
  bool unencrypted_srtcp() const noexcept;
  bool unencrypted_srtp() const noexcept;

  friend bool operator==(const crypto&, const crypto&) = default;
};

// The file-transfer attributes of an MSRP media description.
struct file_selector {
  string name;
  string size;
  mime::content_type type;
  string hash;  // the SHA-1 as 40 hex characters, no separators

  bool parse(string_ref value);
  void append_text(string& out) const;
  // True when the selector gives anything to write.
  bool present() const noexcept;
};

struct file_date {
  string creation;
  string modification;
  string read;

  bool parse(string_ref value);
  void append_text(string& out) const;
  bool present() const noexcept { return !creation.empty() || !modification.empty() || !read.empty(); }
  friend bool operator==(const file_date&, const file_date&) = default;
};

struct file_attributes {
  file_selector selector;
  mime::header_value disposition;
  string transfer_id;
  string icon;
  string range_start;
  string range_stop;
  file_date date;

  bool parse_range(string_ref value);
  void clear();
};

struct msrp_attributes {
  text_list path;
  text_list accept_types;
  text_list accept_wrapped_types;
  file_attributes file;

  void clear();
};

// The media type of a file selector: "type/subtype;name=value...", the
// parameters kept in ASCII case-insensitive order of names.
void parse_selector_type(mime::content_type& out, string_ref text);
// A double-quoted value with "%XX" escapes; NUL, CR and LF are left out.
void append_quoted(string& out, string_ref text);
// Appends the value without its surrounding quotes and with "%XX" decoded.
void decode_value(string& out, string_ref text);

struct rtcp_attribute {
  string port;
  owned<connection> address;  // null when only a port was given
};

// All "ssrc:" attributes of one source.
struct ssrc_description {
  string id;
  string cname;
  string_map msids;
  text_list attributes;
};

struct media_attributes {
  sdp::fingerprint fingerprint;
  string_map fmtp;
  media_ice ice;
  array<legacy_candidate> legacy_candidates;
  sdp::direction direction = sdp::direction::none;
  string maxptime;
  string mid;
  string_map msids;
  msrp_attributes msrp;
  string ptime;
  rtcp_attribute rtcp;
  bool rtcp_mux = false;
  string_map rtpmap;
  owned_list<crypto> cryptos;
  sdp::setup setup = sdp::setup::none;
  array<ssrc_description> ssrcs;  // sorted by id
  group_list ssrc_groups;
  text_list other;
};

struct media_description {
  media_line line;
  string title;
  owned_list<connection> connections;
  media_attributes attributes;
};

struct session_description {
  string version;
  sdp::origin origin;
  string session_name;
  owned<sdp::connection> connection;
  owned_list<timing> times;
  session_attributes attributes;
  owned_list<media_description> media;

  // Moves connection lines between the media and the session level: a
  // connection shared by the media descriptions goes up to the session.
  void normalize_connections();

  void swap(session_description& o) noexcept;
};

// Equality. Texts compare exactly except hash names, group semantics, the
// file type's type, subtype and parameter names and the disposition value,
// which ignore ASCII case.
bool operator==(const group& a, const group& b);
bool operator==(const session_ice& a, const session_ice& b);
bool operator==(const session_attributes& a, const session_attributes& b);
bool operator==(const candidate& a, const candidate& b);
bool operator==(const media_ice& a, const media_ice& b);
bool operator==(const file_selector& a, const file_selector& b);
bool operator==(const file_attributes& a, const file_attributes& b);
bool operator==(const msrp_attributes& a, const msrp_attributes& b);
bool operator==(const rtcp_attribute& a, const rtcp_attribute& b);
bool operator==(const ssrc_description& a, const ssrc_description& b);
bool operator==(const media_attributes& a, const media_attributes& b);
bool operator==(const media_description& a, const media_description& b);
bool operator==(const session_description& a, const session_description& b);

// The ids of the group with these semantics, added empty at its sorted place
// when absent.
text_list& find_or_add_group(group_list& groups, string_ref semantics);
// The source with this id, added at its sorted place when absent.
ssrc_description& find_or_add_ssrc(array<ssrc_description>& sources, string_ref id);
// Index of the first connection equal to `c`, the count when none is.
int32_t find_connection(const owned_list<connection>& list, const connection& c) noexcept;

bool direction_text_equals(string_ref text, direction d) noexcept;
bool setup_text_equals(string_ref text, setup s) noexcept;
// The whole text as a direction or setup value (ASCII case ignored); false
// leaves `out` as it was.
bool parse_direction(direction& out, string_ref text) noexcept;
bool parse_setup(setup& out, string_ref text) noexcept;
// "sendrecv" ..., "setup:actpass" ...; empty for none and unknown values.
string_ref direction_text(direction d) noexcept;
string_ref setup_text(setup s) noexcept;

// "a=<name>:<semantics> <id>...\r\n" per group.
void write_groups(string& out, string_ref name, const group_list& groups);
// "a=ice-options:<option> ...\r\n", nothing for an empty list.
void write_ice_options(string& out, array_const_ref<string> options);

// Reads a whole SDP text; false (and `out` unchanged) for an empty text or
// a line out of order. Attribute values that do not fit are dropped alone.
bool parse(session_description& out, string_ref text);
// The SDP text of a description, every line ended by CRLF. A CR or LF
// inside a value is written as a space, so a value never adds a line.
string to_text(const session_description& description);

}  // namespace kivo::sdp
