// The comfort noise generator against scipy's lfilter on the same uniform
// words, and its edge values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "ComfortNoise.h"

namespace {

// The Debian interpreter, which has scipy; a user-local one may not.
std::string pythonWithScipy() {
  for (const char* p : {"/usr/bin/python3", "python3"})
    if (std::system((std::string(p) + " -c 'import scipy.signal' 2>/dev/null").c_str()) == 0) return p;
  return "";
}

}  // namespace

TEST(ComfortNoise, MatchesScipyLfilterOnTheSameWords) {
  const std::string python = pythonWithScipy();
  if (python.empty()) GTEST_SKIP() << "python3 with scipy (python3-scipy) not installed";
  for (int32_t amplitude : {10, 3000}) {
    SCOPED_TRACE(amplitude);
    ComfortNoise noise(amplitude);
    kivo::random::uniform::generator words = noise.randomSource();
    const int32_t n = 4000;
    std::vector<int16_t> ours(n);
    noise.fill(ours.data(), 1000);
    noise.fill(ours.data() + 1000, n - 1000);  // the history carries across calls

    const std::string in = ::testing::TempDir() + "cn_words_" + std::to_string(getpid());
    {
      std::ofstream f(in);
      for (int32_t i = 0; i < n; ++i) f << words.next() << "\n";
    }
    const std::string script =
        "import sys, numpy as np, scipy.signal as s\n"
        "w = np.loadtxt(sys.argv[1], dtype=np.float64).astype(np.float32)\n"
        "u = w * np.float32(2.0**-32)\n"
        "x = np.float32(" + std::to_string(amplitude) + " / 32768.0) * (np.float32(2) * u - np.float32(1))\n"
        "a = np.array([1, -0.9191479, 0.10066729, 0.08943641, -0.21879491, -0.18546133, 0.15041], np.float32)\n"
        "y = s.lfilter(np.array([1], np.float32), a, x.astype(np.float32)).astype(np.float32)\n"
        "v = y * np.float32(32768)\n"
        "r = np.clip(np.trunc(np.where(v < 0, v - 0.5, v + 0.5)), -32768, 32767).astype(np.int64)\n"
        "print('\\n'.join(map(str, r)))\n";
    const std::string scriptPath = in + ".py";
    std::ofstream(scriptPath) << script;
    FILE* p = popen((python + " " + scriptPath + " " + in).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<int32_t> expected;
    char line[64];
    while (fgets(line, sizeof line, p)) expected.push_back(std::atoi(line));
    EXPECT_EQ(pclose(p), 0);
    std::remove(in.c_str());
    std::remove(scriptPath.c_str());
    ASSERT_EQ(expected.size(), size_t(n));
    int32_t worst = 0;
    for (int32_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int32_t(ours[size_t(i)]) - expected[size_t(i)]));
    EXPECT_LE(worst, 1);
  }
}

TEST(ComfortNoise, EdgeValues) {
  std::vector<int16_t> out(2000, 7);
  ComfortNoise silent(0);
  silent.fill(out.data(), int32_t(out.size()));
  for (int16_t s : out) ASSERT_EQ(s, 0);

  ComfortNoise a(10), b(10);
  std::vector<int16_t> first(8000), second(8000);
  a.fill(first.data(), 8000);
  b.fill(second.data(), 8000);
  EXPECT_NE(first, second);
  int32_t peak = 0;
  for (int16_t s : first) peak = std::max(peak, std::abs(int32_t(s)));
  EXPECT_GT(peak, 0);
  // The filter's gain bound (sum of |impulse response|) is 58.45: an
  // excitation of 10 steps can never exceed 585, far from clipping.
  EXPECT_LE(peak, 585);

  // Full-scale excitation clips instead of wrapping.
  ComfortNoise loud(32768 * 4);
  loud.fill(first.data(), 8000);
  bool sawTop = false, sawBottom = false;
  for (int16_t s : first) sawTop |= s == 32767, sawBottom |= s == -32768;
  EXPECT_TRUE(sawTop && sawBottom);
}
