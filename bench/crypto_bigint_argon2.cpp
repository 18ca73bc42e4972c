// link: ref::gmp ref::argon2
#include <argon2.h>
#include <gmp.h>

#include <random>
#include <vector>

#include "bench_report.h"
#include "kivo_argon2.h"
#include "kivo_math_unbounded_unsigned_integer.h"

namespace {

using uui = kivo::math::unbounded_unsigned_integer;
using limbs = std::vector<uint32_t>;

limbs random_limbs(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  limbs l(static_cast<size_t>(n));
  for (auto& w : l) w = rng();
  l[0] |= 0x80000000;
  l.back() |= 1;
  return l;
}

uui to_uui(limbs l) {
  uui x;
  x.assign(uui::view(l.data(), static_cast<int32_t>(l.size())));
  return x;
}

void to_mpz(mpz_t z, const limbs& l) { mpz_import(z, l.size(), 1, 4, 0, 0, l.data()); }

void bigint_mul_ours(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  uui a = to_uui(random_limbs(n, 1)), b = to_uui(random_limbs(n, 2));
  for (auto _ : state) {
    uui p = a;
    p.multiply(b.limbs());
    benchmark::DoNotOptimize(p.limbs().data());
  }
}

void bigint_mul_gmp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  mpz_t a, b, p;
  mpz_inits(a, b, p, nullptr);
  to_mpz(a, random_limbs(n, 1));
  to_mpz(b, random_limbs(n, 2));
  for (auto _ : state) {
    mpz_mul(p, a, b);
    benchmark::DoNotOptimize(p);
  }
  mpz_clears(a, b, p, nullptr);
}

void bigint_div_ours(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  uui u = to_uui(random_limbs(2 * n, 3));
  const limbs v = random_limbs(n, 4);
  for (auto _ : state) {
    uui q = u;
    limbs r = v;
    q.divide_by(uui::view(r.data(), n));
    benchmark::DoNotOptimize(q.limbs().data());
  }
}

void bigint_div_gmp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  mpz_t u, v, q, r;
  mpz_inits(u, v, q, r, nullptr);
  to_mpz(u, random_limbs(2 * n, 3));
  to_mpz(v, random_limbs(n, 4));
  for (auto _ : state) {
    mpz_tdiv_qr(q, r, u, v);
    benchmark::DoNotOptimize(q);
  }
  mpz_clears(u, v, q, r, nullptr);
}

void bigint_powmod_ours(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  uui m = to_uui(random_limbs(n, 5)), base = to_uui(random_limbs(n, 6));
  limbs e = random_limbs(n, 7);
  for (auto _ : state) {
    uui b = base;
    m.power_mod(b, uui::view(e.data(), n));
    benchmark::DoNotOptimize(b.limbs().data());
  }
}

void bigint_powmod_gmp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  mpz_t m, b, e, r;
  mpz_inits(m, b, e, r, nullptr);
  to_mpz(m, random_limbs(n, 5));
  to_mpz(b, random_limbs(n, 6));
  to_mpz(e, random_limbs(n, 7));
  for (auto _ : state) {
    mpz_powm(r, b, e, m);
    benchmark::DoNotOptimize(r);
  }
  mpz_clears(m, b, e, r, nullptr);
}

// The engine's key service: one lane, 1024 KiB, two passes, 32-byte keys.
void argon2_run_ours(benchmark::State& state, int type) {
  std::vector<uint8_t> password(16, 'p'), salt(16, 's'), out(32);
  for (auto _ : state) {
    kivo::key_derivation_function::argon2 a;
    a.lanes = 1;
    a.memory_size = static_cast<int32_t>(state.range(0));
    a.passes = 2;
    a.type = type;
    a.derive(kivo::array_ref<uint8_t>(out.data(), 32), kivo::bytes_ref(password.data(), 16),
             kivo::bytes_ref(salt.data(), 16), kivo::bytes_ref(), kivo::bytes_ref());
    benchmark::DoNotOptimize(out.data());
  }
}

void argon2_run_reference(benchmark::State& state, argon2_type type) {
  std::vector<uint8_t> password(16, 'p'), salt(16, 's'), out(32);
  for (auto _ : state) {
    argon2_hash(2, static_cast<uint32_t>(state.range(0)), 1, password.data(), 16, salt.data(), 16, out.data(), 32,
                nullptr, 0, type, ARGON2_VERSION_13);
    benchmark::DoNotOptimize(out.data());
  }
}

void argon2d_ours(benchmark::State& s) { argon2_run_ours(s, 0); }
void argon2d_libargon2(benchmark::State& s) { argon2_run_reference(s, Argon2_d); }
void argon2i_ours(benchmark::State& s) { argon2_run_ours(s, 1); }
void argon2i_libargon2(benchmark::State& s) { argon2_run_reference(s, Argon2_i); }

}  // namespace

BENCHMARK(bigint_mul_ours)->Name("bigint_mul/ours")->Arg(8)->Arg(32)->Arg(64);
BENCHMARK(bigint_mul_gmp)->Name("bigint_mul/gmp")->Arg(8)->Arg(32)->Arg(64);
BENCHMARK(bigint_div_ours)->Name("bigint_div/ours")->Arg(8)->Arg(32)->Arg(64);
BENCHMARK(bigint_div_gmp)->Name("bigint_div/gmp")->Arg(8)->Arg(32)->Arg(64);
BENCHMARK(bigint_powmod_ours)->Name("bigint_powmod/ours")->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(bigint_powmod_gmp)->Name("bigint_powmod/gmp")->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(argon2d_ours)->Name("argon2d/ours")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(argon2d_libargon2)->Name("argon2d/libargon2")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(argon2i_ours)->Name("argon2i/ours")->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(argon2i_libargon2)->Name("argon2i/libargon2")->Arg(1024)->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN();
