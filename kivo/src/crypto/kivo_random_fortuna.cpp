#include "kivo_random_fortuna.h"

#include <cstring>

#include "kivo_bytes.h"
#include "kivo_crypto_aes.h"
#include "kivo_exception.h"
#include "kivo_memory.h"
#include "kivo_time_uptime.h"

namespace kivo::random {

namespace {

// Wipes a stack buffer when the scope ends, also when an exception passes.
struct wipe_on_exit {
  void* p;
  size_t n;
  ~wipe_on_exit() { secure_wipe(p, n); }
};

}  // namespace

// ---- generator ------------------------------------------------------------

fortuna::generator::~generator() {
  secure_wipe(key, sizeof key);
  secure_wipe(counter, sizeof counter);
}

bool fortuna::generator::counter_is_zero() const {
  uint8_t any = 0;
  for (uint8_t b : counter) any |= b;
  return any == 0;
}

void fortuna::generator::reseed(bytes_ref seed) {
  hash::sha256::computer_optimized h;
  h.put(key);
  h.put(seed);
  uint8_t digest[32];
  h.finish_into(digest);
  std::memcpy(key, digest, sizeof key);
  secure_wipe(digest, sizeof digest);
  bytes::increment_little_endian(counter);
}

void fortuna::generator::generate_blocks(array_ref<uint8_t> output) {
  raise_if(counter_is_zero(), "Attempt to use unseeded Fortuna PRNG generator", KIVO_HERE);
  aes_optimized2 aes;
  aes.set_encryption_key(key);  // before any output: the output may be the key
  uint8_t* out = output.data();
  int32_t rest = output.size();
  // Counter blocks are laid out in the output and enciphered together: the
  // cipher works on independent blocks side by side.
  const int32_t full = rest / 16;
  for (int32_t b = 0; b < full; ++b) {
    std::memcpy(out + 16 * b, counter, 16);
    bytes::increment_little_endian(counter);
  }
  aes.encrypt_blocks(out, full);
  out += 16 * full;
  rest -= 16 * full;
  if (rest > 0) {
    uint8_t block[16];
    std::memcpy(block, counter, 16);
    aes.encrypt_block(block);
    bytes::increment_little_endian(counter);
    std::memcpy(out, block, static_cast<size_t>(rest));
    secure_wipe(block, sizeof block);
  }
}

void fortuna::generator::pseudo_random_data(array_ref<uint8_t> output) {
  int32_t done = 0;
  while (done < output.size()) {
    const int32_t n = output.size() - done < chunk_bytes ? output.size() - done : chunk_bytes;
    generate_blocks(output.sub(done, n));
    generate_blocks(array_ref<uint8_t>(key, sizeof key));
    done += n;
  }
}

// ---- accumulator ----------------------------------------------------------

void fortuna::accumulator::add_random_event(int32_t source, int32_t pool, bytes_ref data) {
  if (source < 0 || source > 255 || pool < 0 || pool >= pool_count || data.size() < 1 || data.size() > 32) return;
  const uint8_t header[2] = {static_cast<uint8_t>(source), static_cast<uint8_t>(data.size())};
  pools[pool].put(header);
  pools[pool].put(data);
  if (pool == 0) pool0_bytes += data.size() + 2;
}

bool fortuna::accumulator::is_seeded() const {
  return reseed_count != 0 || pool0_bytes >= 64 || !generator.counter_is_zero();
}

void fortuna::accumulator::random_data(array_ref<uint8_t> output) {
  if (pool0_bytes >= 64 && (reseed_count == 0 || time::uptime_ms() - last_reseed > reseed_interval_ms)) {
    ++reseed_count;
    pool0_bytes = 0;
    uint8_t seed[pool_count * 32];
    wipe_on_exit wipe{seed, sizeof seed};
    int32_t used = 0;
    // Pool i takes part in every 2^i-th reseed.
    for (int i = 0; i < pool_count && (reseed_count & ((uint64_t(1) << i) - 1)) == 0; ++i) {
      pools[i].finish_into(seed + used);
      used += 32;
    }
    generator.reseed(bytes_ref(seed, used));
    last_reseed = time::uptime_ms();
  }
  generator.pseudo_random_data(output);
}

// ---- the process-wide object ----------------------------------------------

fortuna& fortuna::instance() {
  static fortuna object;
  return object;
}

void fortuna::feed_platform() {
  uint8_t event[platform_event_bytes];
  wipe_on_exit wipe{event, sizeof event};
  do {
    platform_source.fill(array_ref<uint8_t>(event, sizeof event));
    pools.add_random_event(0, next_pool, bytes_ref(event, sizeof event));
    next_pool = (next_pool + 1) % pool_count;
  } while (!pools.is_seeded());
}

void fortuna::generate_into(array_ref<uint8_t> output) {
  critical_section_lock guard(lock);
  feed_platform();
  pools.random_data(output);
}

uint32_t fortuna::draw_word() {
  uint8_t bytes[4];
  generate_into(array_ref<uint8_t>(bytes, 4));
  const uint32_t v = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  secure_wipe(bytes, sizeof bytes);
  return v;
}

int32_t fortuna::add_event(int32_t source, int32_t pool, bytes_ref data) {
  {
    critical_section_lock guard(lock);
    pools.add_random_event(source, pool, data);
  }
  return static_cast<int32_t>(((int64_t(pool) + 1) % pool_count + pool_count) % pool_count);
}

void fortuna::generate(array_ref<uint8_t> output) { instance().generate_into(output); }

void fortuna::fill_from_alphabet(array_ref<char> output, array_const_ref<char> alphabet) {
  const int32_t n = alphabet.count();
  if (n <= 0 || n > 256) return;
  // The largest multiple of n that fits a byte: a byte at or above it is
  // thrown away, so that every character keeps the same chance.
  const int32_t limit = 256 - 256 % n;
  uint8_t pool[64];
  int32_t used = int32_t(sizeof pool);
  for (int32_t i = 0; i < output.count();) {
    if (used == int32_t(sizeof pool)) {
      generate(array_ref<uint8_t>(pool, int32_t(sizeof pool)));
      used = 0;
    }
    const uint8_t b = pool[used++];
    if (b < limit) output[i++] = alphabet[b % n];
  }
}

int32_t fortuna::add_random_event(int32_t source, int32_t pool, bytes_ref data) {
  return instance().add_event(source, pool, data);
}

}  // namespace kivo::random
