#include "kivo_random_uniform.h"

#include <cmath>

#include "kivo_random_fortuna.h"
#include "kivo_thread_instance_registry.h"

namespace kivo::random {

namespace uniform {

namespace {

struct thread_entry {
  int32_t use_count;
  generator instance;
};

}  // namespace

generator::generator() {
  uint32_t value;
  do {
    value = fortuna::instance().draw_word();
  } while (value == 0);
  seed(value);
}

void generator::seed(uint32_t value) {
  j = 23;
  k = 54;
  uint32_t x = value != 0 ? value : 0xFFFFFFFFu;
  bool any_odd = false;
  while (!any_odd) {
    for (int32_t n = 0; n < word_count; ++n) {
      x = (x & 0xFFFF) * 18000 + (x >> 16);
      words[n] = x & 0xFFFF;
      any_odd |= (words[n] & 1) != 0;
    }
  }
  for (int i = 0; i < 1024; ++i) next();
}

uint32_t generator::next() {
  const uint32_t v = words[k] += words[j];
  if (--k < 0) k = word_count - 1;
  if (--j < 0) j = word_count - 1;
  return v;
}

uint32_t generator::draw(uint32_t maximum) {
  if (maximum == 0xFFFFFFFFu) return next();
  const uint32_t divisor = 0xFFFFFFFFu / (maximum + 1);
  uint32_t v;
  do {
    v = next() / divisor;
  } while (v > maximum);
  return v;
}

array_ref<uint8_t> generator::fill_bytes(array_ref<uint8_t> output) {
  for (uint8_t& b : output) {
    uint32_t v;
    do {
      v = next() / 0xFFFFFFu;
    } while (v >= 256);
    b = static_cast<uint8_t>(v);
  }
  return output;
}

array_ref<uint8_t> generator::fill_from_alphabet(array_ref<uint8_t> output, bytes_ref alphabet) {
  if (alphabet.empty()) return array_ref<uint8_t>(output.data(), 0);
  const uint32_t last = static_cast<uint32_t>(alphabet.size() - 1);
  for (uint8_t& b : output) b = alphabet[static_cast<int32_t>(draw(last))];
  return output;
}

string_ref generator::instance_key() { return "kivo::random::uniform::generator"; }

generator& generator::acquire_thread_instance() {
  hidden::shared_string_map* registry = hidden::shared_string_map::create();
  if (auto* entry = static_cast<thread_entry*>(registry->find(instance_key()))) {
    ++entry->use_count;
    return entry->instance;
  }
  thread_entry* entry;
  try {
    entry = new thread_entry{1, generator()};
    registry->set(instance_key(), entry);
  } catch (...) {
    hidden::shared_string_map::release(registry);
    throw;
  }
  return entry->instance;
}

generator* generator::thread_instance() {
  hidden::shared_string_map* registry = hidden::shared_string_map::current();
  if (!registry) return nullptr;
  auto* entry = static_cast<thread_entry*>(registry->find(instance_key()));
  return entry ? &entry->instance : nullptr;
}

void generator::release_thread_instance() {
  hidden::shared_string_map* registry = hidden::shared_string_map::current();
  if (!registry) return;
  if (auto* entry = static_cast<thread_entry*>(registry->find(instance_key()))) {
    if (--entry->use_count == 0) {
      registry->set(instance_key(), nullptr);
      delete entry;
    }
  }
  hidden::shared_string_map::release(registry);
}

}  // namespace uniform

namespace normal {

generator::generator() : uniform::generator() {}

float generator::next(float mean, float deviation) {
  if (++pair_index >= 2) {
    pair_index = 0;
    constexpr float scale = 1.0f / 4294967296.0f;
    float u, v, s;
    // s = 0 would make the scale factor infinite: drawn again like s >= 1.
    do {
      u = 2.0f * (static_cast<float>(next()) * scale) - 1.0f;
      v = 2.0f * (static_cast<float>(next()) * scale) - 1.0f;
      s = u * u + v * v;
    } while (s >= 1.0f || s == 0.0f);
    const float m = std::sqrt(-2.0f * std::log(s) / s);
    pair[0] = m * u;
    pair[1] = m * v;
  }
  return mean + deviation * pair[pair_index];
}

}  // namespace normal

}  // namespace kivo::random
