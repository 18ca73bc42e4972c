#include "platform/keys.h"

#include <fstream>
#include <iterator>
#include <mutex>

namespace platform::keys {

namespace {

std::mutex& path_lock() {
  static std::mutex m;
  return m;
}

std::string& identifier_path() {
  static std::string path = "/etc/machine-id";
  return path;
}

}  // namespace

std::string machine_identifier() {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(path_lock());
    path = identifier_path();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

void set_machine_identifier_path(const std::string& path) {
  std::lock_guard<std::mutex> guard(path_lock());
  identifier_path() = path.empty() ? std::string("/etc/machine-id") : path;
}

}  // namespace platform::keys
