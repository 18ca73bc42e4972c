#include "kivo_net_hosts_file_reader.h"

#include <cctype>

#include "kivo_exception.h"
#include "kivo_filesystem2.h"
#include "kivo_incident.h"
#include "kivo_net_platform.h"

namespace kivo::network {
namespace {

constexpr const char* reload_location = "kivo::network::hosts_file_reader::reload";

inline bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }
inline bool is_space(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One line: address column and first name, or nothing.
void parse_line(string_ref line, array<address>& entries) {
  const int32_t hash = line.find('#');
  if (hash != npos) line = line.first(hash);
  int32_t begin = 0, end = line.count();
  while (begin < end && is_space(line[begin])) ++begin;
  while (end > begin && is_space(line[end - 1])) --end;
  line = line.sub(begin, end - begin);
  if (line.empty()) return;

  int32_t i = 0;
  while (i < line.count() && !is_blank(line[i])) ++i;
  if (i == line.count()) return;  // no name column
  string_ref column = line.first(i);
  while (i < line.count() && is_blank(line[i])) ++i;
  int32_t name_end = i;
  while (name_end < line.count() && !is_blank(line[name_end])) ++name_end;
  const string_ref name = line.sub(i, name_end - i);

  if (column.count() >= 2 && column[0] == '[' && column[column.count() - 1] == ']')
    column = column.sub(1, column.count() - 2);
  uint32_t v4 = 0;
  ipv6_address v6;
  const bool is_v4 = address::parse_ipv4(column, v4);
  if (!is_v4 && !address::parse_ip(column, v6)) return;
  address& entry = entries.emplace_back();
  entry.host = string(name);
  if (is_v4)
    entry.ipv4 = v4;
  else
    entry.ipv6 = v6;
}

}  // namespace

void default_hosts_file_path(wstring& out) { system::append_hosts_file_path(out); }

void hosts_file_reader::parse(string_ref text, array<address>& entries) {
  int32_t start = 0;
  const int32_t n = text.count();
  while (start < n) {
    int32_t end = start;
    while (end < n && text[end] != '\n' && text[end] != '\r') ++end;
    parse_line(text.sub(start, end - start), entries);
    if (end == n) break;
    // CR LF and LF CR are one break; any other CR or LF is a break alone.
    int32_t next = end + 1;
    if (next < n && (text[next] == '\n' || text[next] == '\r') && text[next] != text[end]) ++next;
    start = next;
  }
}

void hosts_file_reader::reload(reload_result& result, array<address>& entries, wstring_ref path) {
  if (!(path == path_.ref())) {
    path_ = wstring(path);
    last_modified_ = 0;
  }
  if (path_.empty()) {
    entries.clear();
    result = loaded;
    return;
  }
  filesystem2::file::open_result opened;
  filesystem2::file::handle file = filesystem2::file::open_if_modified(
      path_, filesystem2::file::mode_open_existing | filesystem2::file::mode_read | filesystem2::file::mode_share_read,
      last_modified_, &opened);
  if (!file) {
    if (opened.code == filesystem2::file::open_result::success) {
      result = unchanged;
      return;
    }
    result = failed;
    if (auto r = incident::report::error(KIVO_HERE); r.entry) {
      r.append_message(reload_location);
      r.append_message("\nCannot load hosts file.");
      r.add_field("File Path", path_.ref());
      r.add_field("Reason", opened.text());
    }
    return;
  }
  array<address> parsed;
  try {
    const int64_t size = filesystem2::file::size(file);
    raise_if(size >= max_file_size, "File too large.", KIVO_HERE);
    string bytes;
    bytes.resize(int32_t(size));
    if (size != 0) raise_if(filesystem2::file::read(file, bytes.data(), int32_t(size)) != size, "Unexpected file->read() result.", KIVO_HERE);
    filesystem2::file::close(file);
    parse(bytes.ref(), parsed);
  } catch (const exception& e) {
    result = failed;
    if (auto r = incident::report::error(KIVO_HERE); r.entry) {
      r.append_message(reload_location);
      r.append_message("\nCannot load hosts file.\n");
      r.append_message(e.describe().ref());
      r.add_field("File Path", path_.ref());
    }
    return;
  }
  entries.swap(parsed);
  result = loaded;
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message(reload_location);
    r.append_message("\nLoaded hosts file.");
    r.add_field("File Path", path_.ref());
    r.add_field("Loaded Entry Count", entries.size());
  }
}

}  // namespace kivo::network
