// I0 against a high-precision reference: the power series evaluated with
// Python's decimal module at 80 digits, over 0..50 and beyond.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ec_dh_test_support.h"
#include "kivo_dsp_bessel.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace dsp_bessel_test {

namespace {

TEST(DspBessel, MatchesHighPrecisionSeries) {
  if (ec_dh_test::run("python3 -c 'import decimal'").code != 0) GTEST_SKIP() << "python3 is missing";
  ec_dh_test::temp_folder dir;
  dir.write_text("i0.py",
                 "from decimal import Decimal, getcontext\n"
                 "getcontext().prec = 80\n"
                 "import sys\n"
                 "for line in sys.stdin:\n"
                 "    x = Decimal(float.fromhex(line.strip()))\n"
                 "    q = x * x / 4\n"
                 "    term = Decimal(1); total = Decimal(1); k = 0\n"
                 "    while True:\n"
                 "        k += 1\n"
                 "        term = term * q / (k * k)\n"
                 "        total += term\n"
                 "        if term < total * Decimal('1e-60'): break\n"
                 "    print(repr(float(total)))\n");
  std::vector<double> xs;
  for (int i = 0; i <= 500; ++i) xs.push_back(i * 0.1);  // 0 .. 50
  for (double x : {1e-300, 1e-8, 14.999999, 15.0, 15.000001, 29.999, 30.0, 30.001, 75.5, 100.0, 300.0, 700.0, 713.0})
    xs.push_back(x);
  std::string input;
  char buffer[64];
  for (double x : xs) {
    std::snprintf(buffer, sizeof buffer, "%a\n", x);  // exact, as decimal text is not
    input += buffer;
  }
  dir.write_text("xs.txt", input);
  const auto r = ec_dh_test::run("python3 " + dir.file("i0.py") + " < " + dir.file("xs.txt"));
  ASSERT_EQ(r.code, 0);
  const auto lines = ec_dh_test::lines(r.output);
  ASSERT_EQ(lines.size(), xs.size());
  double worst = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    const double want = std::stod(lines[i]);
    const double got = kivo::dsp::bessel_i0(xs[i]);
    const double relative = std::fabs(got - want) / want;
    worst = std::max(worst, relative);
    EXPECT_LE(relative, 1.2e-16) << "x = " << xs[i] << " got " << got << " want " << want;
    // Even in x.
    EXPECT_EQ(kivo::dsp::bessel_i0(-xs[i]), got);
  }
  RecordProperty("worst_relative_error", std::to_string(worst));
}

TEST(DspBessel, SpecialValues) {
  EXPECT_EQ(kivo::dsp::bessel_i0(0.0), 1.0);
  EXPECT_TRUE(std::isinf(kivo::dsp::bessel_i0(720.0)));
  EXPECT_TRUE(std::isinf(kivo::dsp::bessel_i0(-INFINITY)));
  EXPECT_TRUE(std::isnan(kivo::dsp::bessel_i0(NAN)));
}

}  // namespace

}  // namespace dsp_bessel_test
