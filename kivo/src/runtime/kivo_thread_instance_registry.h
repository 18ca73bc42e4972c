#pragma once
// The per-thread instance registry: one table per thread from text keys to
// objects shared by the code running on that thread (for example the
// thread's uniform random generator). The registry is reference counted;
// it exists from the first `create` on a thread to the matching last
// `release`. It holds only the key texts: the registered objects belong to
// whoever registered them.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_string.h"

namespace kivo::hidden {

class shared_string_map {
 public:
  // Takes a reference on the calling thread's registry, creating it when
  // the thread has none. The caller keeps the pointer for `release`.
  static shared_string_map* create();
  // Drops a reference taken by `create`; at zero the registry is destroyed
  // and the thread has none until the next `create`.
  static void release(shared_string_map* map);
  // The calling thread's registry without taking a reference, or null.
  static shared_string_map* current();

  // The pointer registered under the key, or null.
  void* find(string_ref key) const;
  // Registers the pointer under the key (replacing an existing one); a null
  // pointer removes the key's entry.
  void set(string_ref key, void* value);

  int32_t references() const { return references_; }

 private:
  shared_string_map() = default;

  int32_t references_ = 1;
  array_map<string, void*> entries_;
};

}  // namespace kivo::hidden
