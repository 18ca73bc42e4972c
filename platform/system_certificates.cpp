#include "platform/system_certificates.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace platform::system_certificates {

const char* const bundle_file = "/etc/ssl/certs/ca-certificates.crt";
const char* const bundle_folder = "/etc/ssl/certs";

namespace {

std::mutex path_mutex;
std::string configured_path;

bool read_file(const std::filesystem::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The *.pem and *.crt files of the folder in name order, each followed by a
// line feed so that blocks of adjacent files never run together.
bool read_folder(const std::filesystem::path& folder, std::string& out) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    const std::string ext = p.extension().string();
    if ((ext == ".pem" || ext == ".crt") && it->is_regular_file(ec)) files.push_back(p);
  }
  if (ec) return false;
  std::sort(files.begin(), files.end());
  out.clear();
  for (const auto& p : files) {
    std::string text;
    if (!read_file(p, text)) continue;
    out += text;
    out += '\n';
  }
  return true;
}

bool read_path(const std::filesystem::path& p, std::string& out) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return read_folder(p, out);
  return std::filesystem::is_regular_file(p, ec) && read_file(p, out);
}

}  // namespace

void set_path(std::string path) {
  std::lock_guard<std::mutex> lock(path_mutex);
  configured_path = std::move(path);
}

bool read_trusted_roots(std::string& pem_text) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(path_mutex);
    path = configured_path;
  }
  pem_text.clear();
  bool ok = path.empty() ? (read_path(bundle_file, pem_text) || read_path(bundle_folder, pem_text))
                         : read_path(path, pem_text);
  if (!ok) pem_text.clear();
  return ok;
}

}  // namespace platform::system_certificates
