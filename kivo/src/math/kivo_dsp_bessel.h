#pragma once
// The modified Bessel function of the first kind of order zero, for the
// Kaiser window of the sample-rate converter.

namespace kivo::dsp {

// I0(x) to double precision; even in x; +infinity once the value
// overflows (|x| above about 713).
double bessel_i0(double x);

}  // namespace kivo::dsp
