#pragma once
// The owner's hooks in front of the communicator's name resolution: a
// preprocessor with answers of its own and an observer of every query.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_net_dns_record.h"
#include "kivo_string.h"

namespace kivo::network::dns {

class client;  // kivo_net_dns_client.h

// Answers of the owner's own for names it knows better than DNS (the
// provisioning context answers for its own servers). Each returns an empty
// pointer when it has no answer of its own; the query then goes on.
class preprocessor {
 public:
  virtual ~preprocessor();
  virtual auto_ptr<array<a::record>> answer_a(string_ref name);
  virtual auto_ptr<array<aaaa::record>> answer_aaaa(string_ref name);
  virtual auto_ptr<array<srv::record>> answer_srv(string_ref name);
  // Never asked by the communicator, which offers no MX query.
  virtual auto_ptr<array<mx::record>> answer_mx(string_ref name);
  virtual auto_ptr<array<naptr::record>> answer_naptr(string_ref name);
};

// Told of every query the communicator starts (record type: 1 A, 28 AAAA,
// 35 NAPTR, 33 SRV).
class query_observer {
 public:
  virtual ~query_observer();
  virtual void query_started(array_const_ref<char> name, int32_t record_type) = 0;
};

}  // namespace kivo::network::dns
