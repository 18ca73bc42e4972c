#include "dsp_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace dsp_test {

namespace {

std::vector<int16_t> read_pipe(const std::string& command) {
  std::vector<int16_t> out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run: " << command;
    return out;
  }
  int16_t buf[4096];
  size_t n;
  while ((n = fread(buf, sizeof(int16_t), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
  int rc = pclose(p);
  if (rc != 0) ADD_FAILURE() << "exit status " << rc << ": " << command;
  return out;
}

}  // namespace

std::vector<int16_t> sox_samples(int rate, const std::string& effects) {
  // Fixed seed: the noise is the same on every run.
  return read_pipe("sox -R -n -r " + std::to_string(rate) + " -b 16 -c 1 -e signed-integer -t raw - " +
                   effects + " 2>/dev/null");
}

std::vector<int16_t> ffmpeg_decode_g722(const std::vector<uint8_t>& bytes) {
  char path[] = "/tmp/g722_test_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp";
    return {};
  }
  if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) ADD_FAILURE() << "write";
  close(fd);
  auto out = read_pipe(std::string("ffmpeg -nostdin -loglevel error -f g722 -i ") + path +
                       " -f s16le -ac 1 -ar 16000 -");
  unlink(path);
  return out;
}

}  // namespace dsp_test

#include <atomic>

#include "kivo_memory.h"

namespace dsp_test {

namespace {
std::atomic<long> g_allocations{0};
bool count_allocation(size_t) {
  ++g_allocations;
  return true;
}
}  // namespace

allocation_counter::allocation_counter() {
  g_allocations = 0;
  kivo::hidden::allocate_hook = &count_allocation;
}
allocation_counter::~allocation_counter() { kivo::hidden::allocate_hook = nullptr; }
long allocation_counter::count() const { return g_allocations; }

}  // namespace dsp_test

namespace dsp_test {

std::vector<int16_t> run_python_model(const std::string& script, const std::string& arg,
                                      const std::vector<int16_t>& in) {
  char in_path[] = "/tmp/dsp_model_in_XXXXXX";
  char out_path[] = "/tmp/dsp_model_out_XXXXXX";
  int fi = mkstemp(in_path), fo = mkstemp(out_path);
  if (fi < 0 || fo < 0) {
    ADD_FAILURE() << "mkstemp";
    return {};
  }
  close(fo);
  const size_t bytes = in.size() * sizeof(int16_t);
  if (write(fi, in.data(), bytes) != ssize_t(bytes)) ADD_FAILURE() << "write";
  close(fi);
  std::string command = std::string(SOFTPHONE_PYTHON3) + " " + SOFTPHONE_TEST_DATA_DIR + "/" + script + " " + arg +
                        " " + in_path + " " + out_path;
  int rc = std::system(command.c_str());
  if (rc != 0) ADD_FAILURE() << "exit status " << rc << ": " << command;
  std::ifstream f(out_path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out(raw.size() / 2);
  std::memcpy(out.data(), raw.data(), out.size() * 2);
  unlink(in_path);
  unlink(out_path);
  return out;
}

}  // namespace dsp_test
