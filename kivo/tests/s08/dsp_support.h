#pragma once
// Test signals and external tools for the audio tests.

#include <cstdint>
#include <string>
#include <vector>

namespace dsp_test {

// Mono 16-bit samples that sox synthesises at `rate` with the given effect
// arguments (e.g. "synth 1 sine 440"); fails the test when sox does.
std::vector<int16_t> sox_samples(int rate, const std::string& effects);

// Our G.722 bytes decoded by ffmpeg into 16 kHz samples.
std::vector<int16_t> ffmpeg_decode_g722(const std::vector<uint8_t>& bytes);

}  // namespace dsp_test

namespace dsp_test {

// Counts the foundation's heap allocations while alive (one at a time).
class allocation_counter {
 public:
  allocation_counter();
  ~allocation_counter();
  long count() const;
};

}  // namespace dsp_test

namespace dsp_test {

// Runs python3 data/<script> ARG IN OUT over raw 16-bit samples and returns
// what it wrote.
std::vector<int16_t> run_python_model(const std::string& script, const std::string& arg,
                                      const std::vector<int16_t>& in);

}  // namespace dsp_test
