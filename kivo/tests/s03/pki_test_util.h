#pragma once
// Shared helpers of the certificate and key tests: a scratch folder that is
// removed afterwards and the openssl command line tool to make keys and
// certificates at test time.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_string.h"

namespace pki_test {

using bytes = std::vector<uint8_t>;

inline bool have_openssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

class scratch_dir {
 public:
  scratch_dir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("kivo_pki_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

  // Runs a shell command inside the folder; true on exit status 0.
  bool run(const std::string& command) const {
    const std::string full = "cd '" + path_.string() + "' && ( " + command + " ) >>log.txt 2>&1";
    return std::system(full.c_str()) == 0;
  }
  std::string log() const { return read_text("log.txt"); }

  bytes read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string read_text(const std::string& name) const {
    const bytes b = read(name);
    return std::string(b.begin(), b.end());
  }
  void write(const std::string& name, const void* data, size_t n) const {
    std::ofstream out(file(name), std::ios::binary);
    out.write(static_cast<const char*>(data), std::streamsize(n));
  }
  void write(const std::string& name, const bytes& b) const { write(name, b.data(), b.size()); }
  void write_text(const std::string& name, const std::string& s) const { write(name, s.data(), s.size()); }

 private:
  std::filesystem::path path_;
};

inline kivo::array_const_ref<uint8_t> view(const bytes& b) {
  return kivo::array_const_ref<uint8_t>(b.data(), int32_t(b.size()));
}
inline kivo::array_const_ref<char> text_view(const std::string& s) {
  return kivo::array_const_ref<char>(s.data(), int32_t(s.size()));
}

inline bytes to_bytes(const kivo::array<uint8_t>& a) { return bytes(a.begin(), a.end()); }
inline bytes to_bytes(const kivo::string& s) { return bytes(s.data(), s.data() + s.size()); }

}  // namespace pki_test
