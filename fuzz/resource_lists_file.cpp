// fuzz-label: s12
// link: siplib
// The account's local contact-list file on arbitrary bytes: loaded, then
// saved and loaded again. A file that does not read is moved aside; one
// that reads is written back in a form that reads to the same tree.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ResourceLists_Storage.h"
#include "kivo_xml_tree.h"

namespace {

const std::string& folder() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / ("rl_file_fuzz_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const std::string path = folder() + "/acc.xml";
  std::filesystem::remove(path + ".bad");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  const std::u16string wide(path.begin(), path.end());
  using File = ResourceLists::Storage::Store::LocalFile;
  kivo::xml::tree loaded("ResourceListsData");
  {
    File file;
    file.path = kivo::wstring(wide.c_str());
    file.load(loaded, "Fuzz", "acc");
    if (file.failed) return 0;
    file.store(loaded);
    if (file.failed) abort();
  }
  kivo::xml::tree again("ResourceListsData");
  File file;
  file.path = kivo::wstring(wide.c_str());
  file.load(again, "Fuzz", "acc");
  if (file.failed) abort();
  if (!(again == loaded)) abort();
  return 0;
}
