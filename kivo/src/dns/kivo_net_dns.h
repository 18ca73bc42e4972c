#pragma once
// The DNS wire format as the client writes its queries and reads answers:
// the query builder, the response parser with its name reader, the readers
// that turn one answer into an array of records (following CNAME chains,
// ordering MX, NAPTR and SRV answers, attaching SRV target addresses) and the
// log texts of results.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_net_dns_record.h"
#include "kivo_string.h"

namespace kivo::network::dns {

enum result : int {
  success = 0,
  invalid_name = 1,
  logic_error = 2,
  invalid_answer = 3,
  timeout = 4,
};

enum record_type : int {
  type_a = 1,
  type_ns = 2,
  type_cname = 5,
  type_soa = 6,
  type_mx = 15,
  type_aaaa = 28,
  type_srv = 33,
  type_naptr = 35,
  type_opt = 41,
};

// The UDP payload size the client accepts, announced in every query.
constexpr int udp_payload_size = 1410;

string_ref type_name(int code) noexcept;
string_ref result_name(int r) noexcept;

// Clears packet and writes the query for name and type into it (ID 0, RD
// set, one question, one OPT record with the DO bit when dnssec_ok). One
// trailing dot is dropped; an empty label, a label over 63 bytes or a name
// over 255 wire bytes gives invalid_name.
result build_query(array<uint8_t>& packet, string_ref name, int type, bool dnssec_ok);

struct question {
  string name;
  int type = 0;
  int klass = 0;
};

// A record of a parsed message. Its owner name and RDATA are copies held by
// the message (its `names` and `raw`), so a record is valid while its
// message lives.
struct resource_record {
  string_ref name;
  int type = 0;
  int klass = 0;
  int ttl = 0;  // seconds, never above max_ttl_seconds
  int rdata_offset = 0;
  bytes_ref rdata;
};

constexpr int max_ttl_seconds = 604800;

struct message {
  message() = default;
  message(const message&) = delete;  // the records point into this message
  message& operator=(const message&) = delete;

  // The message as received, and the owner names decoded from it, each
  // name once (records whose owners point at the same name share its text).
  array<uint8_t> raw;
  array<char> names;
  int id = 0;
  bool is_query = false;
  int opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  int response_code = 0;
  array<question> questions;
  array<resource_record> answers;
  array<resource_record> authority;
  array<resource_record> additional;

  // Where the decoding of an owner name started (a lone pointer's target,
  // else the name's own offset) and its text in `names`, for the first
  // names decoded: a reader of RDATA takes a name that starts at such an
  // offset from here instead of decoding it again.
  struct decoded_name {
    int32_t offset, at, length;
  };
  static constexpr int32_t decoded_capacity = 32;
  decoded_name decoded[decoded_capacity];
  int32_t decoded_count = 0;
  uint64_t decoded_filter = 0;  // bit (offset & 63) of each offset in `decoded`

  // Null when the bytes are not a well-formed message.
  static auto_ptr<message> parse(bytes_ref bytes);
};

// Reads the name at offset of raw and appends it (dotted) to text; on
// success offset points behind the name.
bool read_name(bytes_ref raw, int& offset, string& text);
// The rest of a name from a compression pointer's target, with a loop check.
bool read_name_at(bytes_ref raw, int target, string& text);

// ASCII case folded, equal length.
bool names_equal(string_ref a, string_ref b) noexcept;

// The records of type R (a, aaaa, mx, naptr or srv ::record) that the
// answer gives for query_name, and the CNAME chain followed (query name
// first).
template <class R>
array<R> extract_records(const message& m, string_ref query_name, array<string>& chain);
template <class R>
array<R> extract_records(const message& m, string_ref query_name) {
  array<string> chain;
  return extract_records<R>(m, query_name, chain);
}

// Weighted order of one priority group [begin, end) of sorted SRV records.
void order_by_weight(array<srv::record>& records, int begin, int end, uint32_t total_weight);

string dump(const array<a::record>* r);
string dump(const array<aaaa::record>* r);
string dump(const array<mx::record>* r);
string dump(const array<naptr::record>* r);
string dump(const array<srv::record>* r);

}  // namespace kivo::network::dns
