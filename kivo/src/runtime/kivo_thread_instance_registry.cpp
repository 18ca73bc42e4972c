#include "kivo_thread_instance_registry.h"

namespace kivo::hidden {

namespace {
thread_local shared_string_map* t_registry = nullptr;
}

shared_string_map* shared_string_map::create() {
  if (t_registry) {
    ++t_registry->references_;
  } else {
    t_registry = new shared_string_map();
  }
  return t_registry;
}

void shared_string_map::release(shared_string_map* map) {
  if (!map || --map->references_ > 0) return;
  if (t_registry == map) t_registry = nullptr;
  delete map;
}

shared_string_map* shared_string_map::current() { return t_registry; }

void* shared_string_map::find(string_ref key) const {
  void* const* value = entries_.find(key);
  return value ? *value : nullptr;
}

void shared_string_map::set(string_ref key, void* value) {
  if (value)
    entries_.insert_or_assign(string(key), value);
  else
    entries_.erase(key);
}

}  // namespace kivo::hidden
