// fuzz-label: s04
// AAAA answers for the IPv4-only name as any DNS server may send them: a
// learnt rule must give back the very answer when the well-known address is
// synthesized under it, and an answer without it leaves the rule alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kivo_net_nat64_detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  kivo::network::ipv6_address answer;
  for (int i = 0; i < 8; ++i) answer.groups[i] = uint16_t((data[2 * i] << 8) | data[2 * i + 1]);
  kivo::network::nat64_prefix rule;
  const kivo::network::nat64_prefix before = rule;
  if (rule.from_aaaa(answer)) {
    if (!(rule.synthesize(0xC00000AAu) == answer) && !(rule.synthesize(0xC00000ABu) == answer)) abort();
    if (rule.length != 32 && rule.length != 40 && rule.length != 48 && rule.length != 56 && rule.length != 64 &&
        rule.length != 96)
      abort();
  } else if (rule.length != before.length || std::memcmp(rule.groups, before.groups, sizeof rule.groups) != 0) {
    abort();
  }
  // Any IPv4 address from the rest of the input synthesizes without harm.
  if (size >= 20) {
    const uint32_t v4 = uint32_t(data[16]) << 24 | uint32_t(data[17]) << 16 | uint32_t(data[18]) << 8 | data[19];
    (void)rule.synthesize(v4);
  }
  kivo::string text;
  rule.append_to(text);
  return 0;
}
