// Timing-leak test in the dudect style for the public-key operations on
// secrets: two classes of secret inputs (a fixed low-Hamming-weight secret
// against fresh random ones, or one key against another), measured
// interleaved in random order, compared with Welch's t-test. |t| above 4.5
// means the time tells the classes apart. Not a CI test: it needs a quiet
// Release build and many measurements.
//
//   bench_crypto_timing_leaks [measurements per test, default 100000] [filter]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kivo_public_key_cryptography_ecc.h"
#include "kivo_public_key_cryptography_rsa.h"

namespace {

namespace ecc = kivo::public_key_cryptography::ecc;
namespace rsa = kivo::public_key_cryptography::rsa;
using uui = kivo::math::unbounded_unsigned_integer;

// Welch's t over two running samples (Welford's mean and variance).
struct welch {
  double n[2] = {0, 0}, mean[2] = {0, 0}, m2[2] = {0, 0};
  void add(int c, double x) {
    n[c] += 1;
    const double d = x - mean[c];
    mean[c] += d / n[c];
    m2[c] += d * (x - mean[c]);
  }
  double t() const {
    const double v0 = m2[0] / (n[0] - 1), v1 = m2[1] / (n[1] - 1);
    return (mean[0] - mean[1]) / std::sqrt(v0 / n[0] + v1 / n[1]);
  }
};

// Measures `count` runs of op(class) with the class drawn at random each
// time; measurements above the 99th percentile of a warm-up (interrupts,
// migrations) are dropped, as dudect does with its crops.
template <class Op>
void run(const char* name, long count, Op op) {
  std::mt19937 rng(1);
  std::vector<double> warm;
  for (int i = 0; i < 200; ++i) {
    const auto a = std::chrono::steady_clock::now();
    op(int(rng() & 1));
    warm.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - a).count()));
  }
  std::sort(warm.begin(), warm.end());
  const double crop = warm[warm.size() * 99 / 100] * 1.5;
  welch w;
  long dropped = 0;
  for (long i = 0; i < count; ++i) {
    const int c = int(rng() & 1);
    const auto a = std::chrono::steady_clock::now();
    op(c);
    const double ns =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - a).count());
    if (ns > crop) {
      ++dropped;
      continue;
    }
    w.add(c, ns);
  }
  std::printf("%-40s n=%ld  fixed %.1f us  random %.1f us  t = %.2f  (%ld cropped)%s\n", name, count, w.mean[0] / 1000,
              w.mean[1] / 1000, w.t(), dropped, std::fabs(w.t()) > 4.5 ? "  LEAK" : "");
  std::fflush(stdout);
}

kivo::protected_bytes secret_of(const uui& x, int32_t size) {
  std::vector<uint8_t> b(size_t(size), 0);
  uui::to_bytes(kivo::array_ref<uint8_t>(b.data(), size), x.limbs());
  // The stored form of a key: big-endian without leading zero bytes.
  size_t skip = 0;
  while (skip + 1 < b.size() && b[skip] == 0) ++skip;
  kivo::protected_bytes p;
  p.assign(kivo::array_const_ref<uint8_t>(b.data() + skip, int32_t(b.size() - skip)));
  return p;
}

// A scalar of Hamming weight 2 (the classic low-weight class) below n.
uui low_weight(const uui& n) {
  uui x(n.count());
  x.limbs()[n.count() - 1] = 1;
  x.limbs()[n.count() / 2] = 0x100;
  return x;
}

uui random_below(std::mt19937_64& rng, const uui& n) {
  std::vector<uint32_t> l(size_t(n.count()) + 2);
  for (auto& w : l) w = uint32_t(rng());
  uui x;
  x.assign(uui::view(l.data(), int32_t(l.size())));
  x.reduce(n);
  if (x.is_zero()) x.assign_word(1);
  return x;
}

// ECDH: the peer key fixed, our private key low-weight or random.
void ecdh(const char* name, ecc::named_curve k, long count) {
  ecc::domain_parameters d;
  d.curve = k;
  auto c = ecc::make_curve(d);
  kivo::protected_bytes peer;
  kivo::fixed_buffer peer_public;
  int32_t r;
  ecc::generate_key_pair(r, peer, peer_public, c);
  const uui& n = c->order->modulus();
  const int32_t size = (uui::bit_length(n.limbs()) + 7) / 8;
  const kivo::protected_bytes fixed = secret_of(low_weight(n), size);
  std::mt19937_64 rng(2);
  std::vector<kivo::protected_bytes> randoms;
  for (int i = 0; i < 256; ++i) randoms.push_back(secret_of(random_below(rng, n), size));
  size_t next = 0;
  kivo::protected_bytes out;
  run(name, count, [&](int cls) {
    const kivo::protected_bytes& key = cls == 0 ? fixed : randoms[next++ % randoms.size()];
    ecc::compute_shared_secret(r, out, key, peer_public.ref(), c);
  });
}

// An order field whose nonces come from the caller: the nonce is the
// secret a signature's timing must not reveal.
class chosen_nonce final : public ecc::hidden::field::implementation {
 public:
  explicit chosen_nonce(kivo::auto_ptr<ecc::hidden::field::implementation> f)
      : inner(static_cast<kivo::auto_ptr<ecc::hidden::field::implementation>&&>(f)) {}
  const uui& modulus() const override { return inner->modulus(); }
  bool is_element(ecc::limb_view y) const override { return inner->is_element(y); }
  bool is_nonzero_element(ecc::limb_view y) const override { return inner->is_nonzero_element(y); }
  uui& reduce(uui& x) const override { return inner->reduce(x); }
  uui& add(uui& x, ecc::limb_view y) const override { return inner->add(x, y); }
  uui& subtract(uui& x, ecc::limb_view y) const override { return inner->subtract(x, y); }
  uui& negate(uui& x) const override { return inner->negate(x); }
  uui& multiply(uui& x, ecc::limb_view y) const override { return inner->multiply(x, y); }
  uui& invert(uui& x) const override { return inner->invert(x); }
  uui& divide(uui& x, ecc::limb_view y) const override { return inner->divide(x, y); }
  uui& power(uui& x, ecc::limb_view e) const override { return inner->power(x, e); }
  uui& random_nonzero_element(uui& x) const override { return x = *nonce; }
  kivo::auto_ptr<ecc::hidden::field::implementation> inner;
  const uui* nonce = nullptr;
};

// ECDSA signing: the nonce low-weight or random (the key fixed).
void sign(const char* name, ecc::named_curve k, long count) {
  ecc::curve c;
  ecc::named_curves::load(c, k);
  auto* nonces = new chosen_nonce(static_cast<kivo::auto_ptr<ecc::hidden::field::implementation>&&>(c.order));
  c.order.reset(nonces);
  const uui& n = nonces->modulus();
  std::mt19937_64 rng(3);
  const uui d = random_below(rng, n);
  const uui fixed = low_weight(n);
  std::vector<uui> randoms;
  for (int i = 0; i < 256; ++i) randoms.push_back(random_below(rng, n));
  uui e;
  e.assign_word(12345);
  size_t next = 0;
  run(name, count, [&](int cls) {
    nonces->nonce = cls == 0 ? &fixed : &randoms[next++ % randoms.size()];
    ecc::hidden::integer_pair rs;
    ecc::hidden::sign_integer(rs, e, d, c);
  });
}

// RSA-2048 signing with one key against another, over the same digests.
void rsa_sign(const char* name, long count) {
  rsa::private_key keys[2];
  for (auto& key : keys)
    if (!rsa::generate_key(key, 2048, 65537)) std::abort();
  std::mt19937 rng(4);
  uint8_t digest[32];
  run(name, count, [&](int cls) {
    for (auto& b : digest) b = uint8_t(rng());
    rsa::sign_digest(keys[cls], kivo::array_const_ref<uint8_t>(digest, 32), kivo::hash::algorithm::sha256);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Google Benchmark's options (make bench passes them to every benchmark)
  // are not ours: only plain arguments count.
  std::vector<const char*> plain;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--", 2) != 0) plain.push_back(argv[i]);
  const long count = !plain.empty() && std::atol(plain[0]) > 1 ? std::atol(plain[0]) : 100000;
  const std::string filter = plain.size() > 1 ? plain[1] : "";
  auto wanted = [&](const char* name) { return filter.empty() || std::strstr(name, filter.c_str()); };
  if (wanted("ecdh_p256")) ecdh("ecdh_p256 (weight-2 key vs random)", 13, count);
  if (wanted("ecdsa_sign_p256")) sign("ecdsa_sign_p256 (weight-2 nonce vs random)", 13, count);
  if (wanted("ecdh_bp256")) ecdh("ecdh_bp256 (weight-2 key vs random)", 19, count);
  if (wanted("rsa2048_sign")) rsa_sign("rsa2048_sign (key A vs key B)", count / 20 + 1);
  return 0;
}
