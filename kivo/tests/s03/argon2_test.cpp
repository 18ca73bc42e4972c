#include <argon2.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "kivo_argon2.h"
#include "kivo_memory.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace argon2_test {

namespace {

using kivo::key_derivation_function::argon2;
using bytes = std::vector<uint8_t>;

using crypto_test::to_hex;

kivo::bytes_ref ref(const bytes& b) { return kivo::bytes_ref(b.data(), static_cast<int32_t>(b.size())); }

bytes derive(argon2& a, int32_t tag_length, const bytes& password, const bytes& salt, const bytes& secret,
             const bytes& ad, int32_t* written = nullptr) {
  bytes out(static_cast<size_t>(tag_length), 0xEE);
  auto r = a.derive(kivo::array_ref<uint8_t>(out.data(), tag_length), ref(password), ref(salt), ref(secret), ref(ad));
  if (written) *written = r.size();
  EXPECT_EQ(r.data(), out.data());
  return out;
}

bytes reference(int type, uint32_t lanes, uint32_t memory, uint32_t passes, uint32_t tag_length, bytes password,
                bytes salt, bytes secret, bytes ad) {
  bytes out(tag_length);
  argon2_context c{};
  c.out = out.data();
  c.outlen = tag_length;
  c.pwd = password.data();
  c.pwdlen = static_cast<uint32_t>(password.size());
  c.salt = salt.data();
  c.saltlen = static_cast<uint32_t>(salt.size());
  c.secret = secret.empty() ? nullptr : secret.data();
  c.secretlen = static_cast<uint32_t>(secret.size());
  c.ad = ad.empty() ? nullptr : ad.data();
  c.adlen = static_cast<uint32_t>(ad.size());
  c.t_cost = passes;
  c.m_cost = memory;
  c.lanes = lanes;
  c.threads = 1;
  c.version = ARGON2_VERSION_13;
  c.flags = ARGON2_DEFAULT_FLAGS;
  EXPECT_EQ(argon2_ctx(&c, static_cast<argon2_type>(type)), ARGON2_OK);
  return out;
}

TEST(Argon2, PublishedVectors) {
  // RFC 9106, sections 5.1 and 5.2.
  const bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  struct {
    int32_t type;
    const char* tag;
  } cases[] = {
      {argon2::argon2d, "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"},
      {argon2::argon2i, "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8"},
  };
  for (const auto& c : cases) {
    argon2 a;
    a.lanes = 4;
    a.memory_size = 32;
    a.passes = 3;
    a.type = c.type;
    a.version = 0x13;
    std::memset(a.address_block, 0x5A, sizeof a.address_block);  // left-over scratch must not matter
    bytes tag = derive(a, 32, password, salt, secret, ad);
    EXPECT_EQ(to_hex(tag), c.tag) << argon2::type_name(c.type).view();
  }
}

TEST(Argon2, AgreesWithReferenceLibrary) {
  std::mt19937 rng(9106);
  struct shape {
    int32_t lanes, memory, passes, tag;
  } shapes[] = {
      {1, 8, 1, 4},     {1, 9, 2, 16},    {2, 16, 1, 64},   {2, 19, 3, 65},  {3, 24, 2, 96},
      {4, 35, 1, 97},   {1, 1025, 1, 32}, {1, 1024, 2, 128}, {2, 600, 2, 1000}, {1, 64, 1, 33},
  };
  for (const auto& s : shapes) {
    for (int type : {argon2::argon2d, argon2::argon2i}) {
      auto random_bytes = [&](size_t n) {
        bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
      };
      bytes password = random_bytes(rng() % 40), salt = random_bytes(8 + rng() % 24);
      bytes secret = random_bytes(rng() % 2 ? 0 : 1 + rng() % 32), ad = random_bytes(rng() % 2 ? 0 : 1 + rng() % 20);
      argon2 a;
      a.lanes = s.lanes;
      a.memory_size = s.memory;
      a.passes = s.passes;
      a.type = type;
      const bytes ours = derive(a, s.tag, password, salt, secret, ad);
      const bytes want = reference(type, s.lanes, s.memory, s.passes, s.tag, password, salt, secret, ad);
      EXPECT_EQ(to_hex(ours), to_hex(want))
          << "type " << type << " p " << s.lanes << " m " << s.memory << " t " << s.passes << " T " << s.tag;
    }
  }
}

TEST(Argon2, ParameterObjectServesDerivationAfterDerivation) {
  const bytes password{'p', 'w'}, salt(8, 's');
  argon2 a;
  a.memory_size = 16;
  a.type = argon2::argon2i;
  const bytes first = derive(a, 32, password, salt, {}, {});
  bool address_data = false;
  for (uint64_t w : a.address_block) address_data |= w != 0;
  EXPECT_TRUE(address_data);  // the scratch holds address data until the user zeroes it
  EXPECT_EQ(derive(a, 32, password, salt, {}, {}), first);
  EXPECT_EQ(first, reference(argon2::argon2i, 1, 16, 1, 32, password, salt, {}, {}));
}

TEST(Argon2, RefusesParametersItCannotCompute) {
  struct {
    int32_t lanes, memory, passes, type, tag;
  } cases[] = {
      {0, 64, 1, 0, 32},  // no lane
      {-1, 64, 1, 0, 32},
      {1, 64, 0, 0, 32},  // no pass
      {1, 64, 1, 0, 3},   // tag shorter than 4 bytes
      {1, 64, 1, 0, 0},
      {1, 7, 1, 0, 32},   // one-block segments
      {2, 15, 1, 1, 32},
      {4, 0, 1, 1, 32},
      {1, -8, 1, 0, 32},
      {1, 64, 1, 2, 32},  // not a type of ours
  };
  for (const auto& c : cases) {
    argon2 a;
    a.lanes = c.lanes;
    a.memory_size = c.memory;
    a.passes = c.passes;
    a.type = c.type;
    int32_t written = -1;
    const bytes out = derive(a, c.tag, {1, 2, 3}, bytes(8, 9), {}, {}, &written);
    EXPECT_EQ(written, 0) << c.lanes << " " << c.memory << " " << c.passes << " " << c.type << " " << c.tag;
    EXPECT_EQ(out, bytes(static_cast<size_t>(c.tag), 0));
  }
}

int big_blocks = 0, dirty_blocks = 0;
void check_freed(const void* p, size_t n) {
  if (n < 1024) return;
  ++big_blocks;
  for (size_t i = 0; i < n; ++i)
    if (static_cast<const uint8_t*>(p)[i] != 0) {
      ++dirty_blocks;
      return;
    }
}

TEST(Argon2, ReleasedMemoryIsZero) {
  big_blocks = dirty_blocks = 0;
  kivo::hidden::free_hook = check_freed;
  argon2 a;
  a.lanes = 2;
  a.memory_size = 64;
  a.passes = 2;
  derive(a, 32, {1, 2, 3}, bytes(8, 9), {}, {});
  kivo::hidden::free_hook = nullptr;
  EXPECT_EQ(big_blocks, 1);
  EXPECT_EQ(dirty_blocks, 0);
}

TEST(Argon2, TypeNames) {
  EXPECT_EQ(argon2::type_name(0).view(), "Argon2d");
  EXPECT_EQ(argon2::type_name(1).view(), "Argon2i");
  EXPECT_TRUE(argon2::type_name(2).empty());
  EXPECT_TRUE(argon2::type_name(-1).empty());
}

TEST(Argon2, XorWordsNeedsEqualLengths) {
  uint64_t a[3] = {1, 2, 3}, b[3] = {4, 4, 4};
  argon2::xor_words(kivo::array_ref<uint64_t>(a, 3), kivo::array_const_ref<uint64_t>(b, 2));
  EXPECT_EQ(a[0], 1u);
  argon2::xor_words(kivo::array_ref<uint64_t>(a, 3), kivo::array_const_ref<uint64_t>(b, 3));
  EXPECT_EQ(a[0], 5u);
  EXPECT_EQ(a[2], 7u);
}

}  // namespace

}  // namespace argon2_test
