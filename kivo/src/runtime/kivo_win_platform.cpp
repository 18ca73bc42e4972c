#include "kivo_win_platform.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivo_charset.h"
#include "kivo_incident.h"
#include "platform/entropy.h"
#include "platform/nls.h"
#include "platform/system_error.h"

namespace kivo::win {
namespace {

void append_hex(string& out, uint32_t v, int digits) {
  static const char k_digits[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) out.append(k_digits[(v >> (4 * i)) & 0xF]);
}

constexpr const char* k_no_message = "Cannot obtain error message.";

// The system's message with trailing white space cut; false when it has none.
bool append_system_message(string& out, uint32_t code) {
  std::string text;
  if (!platform::format_message(code, text)) return false;
  size_t end = text.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  out.append(string_ref(text.data(), int32_t(end)));
  return true;
}

struct facility {
  int32_t number;
  const char* name;
};

constexpr facility k_facilities[] = {
    {0, "NULL"}, {1, "RPC"}, {2, "DISPATCH"}, {3, "STORAGE"}, {4, "ITF"}, {7, "WIN32"}, {8, "WINDOWS"},
    {9, "SSPI/SECURITY"}, {10, "CONTROL"}, {11, "CERT"}, {12, "INTERNET"}, {13, "MEDIASERVER"}, {14, "MSMQ"},
    {15, "SETUPAPI"}, {16, "SCARD"}, {17, "COMPLUS"}, {18, "AAF"}, {19, "URT"}, {20, "ACS"}, {21, "DPLAY"},
    {22, "UMI"}, {23, "SXS"}, {24, "WINDOWS_CE"}, {25, "HTTP"}, {26, "USERMODE_COMMONLOG"}, {27, "WER"},
    {31, "USERMODE_FILTER_MANAGER"}, {32, "BACKGROUNDCOPY"}, {33, "CONFIGURATION/WIA"}, {34, "STATE_MANAGEMENT"},
    {35, "METADIRECTORY"}, {36, "WINDOWSUPDATE"}, {37, "DIRECTORYSERVICE"}, {38, "GRAPHICS"}, {39, "SHELL/NAP"},
    {40, "TPM_SERVICES"}, {41, "TPM_SOFTWARE"}, {42, "UI"}, {43, "XAML"}, {44, "ACTION_QUEUE"},
    {48, "PLA/WINDOWS_SETUP"}, {49, "FVE"}, {50, "FWP"}, {51, "WINRM"}, {52, "NDIS"}, {53, "USERMODE_HYPERVISOR"},
    {54, "CMI"}, {55, "USERMODE_VIRTUALIZATION"}, {56, "USERMODE_VOLMGR"}, {57, "BCD"}, {58, "USERMODE_VHD"},
    {59, "USERMODE_HNS"}, {60, "SDIAG"}, {61, "WEBSERVICES/WINPE"}, {62, "WPN"}, {63, "WINDOWS_STORE"},
    {64, "INPUT"}, {66, "EAP"}, {80, "WINDOWS_DEFENDER"}, {81, "OPC"}, {82, "XPS"}, {83, "RAS"},
    {84, "MBN/POWERSHELL"}, {85, "EAS"}, {98, "P2P_INT"}, {99, "P2P"}, {100, "DAF"}, {101, "BLUETOOTH_ATT"},
    {102, "AUDIO"}, {103, "STATEREPOSITORY"}, {109, "VISUALCPP"}, {112, "SCRIPT"}, {113, "PARSE"}, {120, "BLB"},
    {121, "BLB_CLI"}, {122, "WSBAPP"}, {128, "BLBUI"}, {129, "USN"}, {130, "USERMODE_VOLSNAP"}, {131, "TIERING"},
    {133, "WSB_ONLINE"}, {134, "ONLINE_ID"}, {135, "DEVICE_UPDATE_AGENT"}, {136, "DRVSERVICING"}, {153, "DLS"},
    {160, "SOS"}, {176, "DEBUGGERS"}, {208, "DELIVERY_OPTIMIZATION"}, {231, "USERMODE_SPACES"},
    {232, "USER_MODE_SECURITY_CORE"}, {234, "USERMODE_LICENSING"}, {256, "SPP/RESTORE/DMSERVER"},
    {257, "DEPLOYMENT_SERVICES_SERVER"}, {258, "DEPLOYMENT_SERVICES_IMAGING"},
    {259, "DEPLOYMENT_SERVICES_MANAGEMENT"}, {260, "DEPLOYMENT_SERVICES_UTIL"},
    {261, "DEPLOYMENT_SERVICES_BINLSVC"}, {263, "DEPLOYMENT_SERVICES_PXE"}, {264, "DEPLOYMENT_SERVICES_TFTP"},
    {272, "DEPLOYMENT_SERVICES_TRANSPORT_MANAGEMENT"}, {278, "DEPLOYMENT_SERVICES_DRIVER_PROVISIONING"},
    {289, "DEPLOYMENT_SERVICES_MULTICAST_SERVER"}, {290, "DEPLOYMENT_SERVICES_MULTICAST_CLIENT"},
    {293, "DEPLOYMENT_SERVICES_CONTENT_PROVIDER"}, {305, "LINGUISTIC_SERVICES"}, {885, "WEB"}, {886, "WEB_SOCKET"},
    {1094, "AUDIOSTREAMING"}, {1536, "ACCELERATOR"}, {1793, "MOBILE"}, {1967, "SQLITE"}, {1989, "UTC"},
    {1996, "WMAAECMA"}, {2049, "WEP"}, {2050, "SYNCENGINE"}, {2168, "DIRECTMUSIC"}, {2169, "DIRECT3D10"},
    {2170, "DXGI"}, {2171, "DXGI_DDI"}, {2172, "DIRECT3D11"}, {2173, "DIRECT3D11_DEBUG"}, {2174, "DIRECT3D12"},
    {2175, "DIRECT3D12_DEBUG"}, {2184, "LEAP"}, {2185, "AUDCLNT"}, {2192, "WINML"}, {2200, "WINCODEC_DWRITE_DWM"},
    {2201, "DIRECT2D"}, {2304, "DEFRAG"}, {2305, "USERMODE_SDBUS"}, {2306, "JSCRIPT"}, {2339, "XBOX"},
    {2340, "GAME"}, {2561, "PIDGENX"}, {2748, "PIX"},
};

// Code points of UTF-8 or UTF-16 text for the comparison.
std::u32string code_points(std::u16string_view wide) {
  std::u32string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

namespace com::error {
string_ref _domain::name() const { return "COM"; }

void _domain::describe(int32_t code, string& out) const {
  const uint32_t h = uint32_t(code);
  out.append("0x");
  append_hex(out, h, 8);
  out.append("; ").append(code < 0 ? "ERROR" : "SUCCESS").append(", ");
  out.append(facility_name(int32_t((h >> 16) & 0x1FFF))).append(", ");
  kivo::hidden::append_decimal(out, h & 0xFFFF);
  out.append(" (0x");
  append_hex(out, h & 0xFFFF, 4);
  out.append(')');
}

const _domain& domain() noexcept {
  static const _domain instance;
  return instance;
}

string_ref facility_name(int32_t number) {
  for (const facility& f : k_facilities)
    if (f.number == number) return f.name;
  return "?";
}
}  // namespace com::error

namespace error {
string_ref _domain::name() const { return "WIN32"; }

void _domain::describe(int32_t code, string& out) const { append_system_error(out, uint32_t(code)); }

const _domain& domain() noexcept {
  static const _domain instance;
  return instance;
}
}  // namespace error

namespace network::winsock_error {
string_ref _domain::name() const { return "WINSOCK"; }

void _domain::describe(int32_t code, string& out) const {
  if (!append_system_message(out, uint32_t(code))) out.append(k_no_message);
}

const _domain& domain() noexcept {
  static const _domain instance;
  return instance;
}
}  // namespace network::winsock_error

void append_system_error(string& out, uint32_t code) {
  out.append("0x");
  append_hex(out, code, 8);
  out.append("; ");
  if (!append_system_message(out, code)) out.append(k_no_message);
}

// The Win32 error, shared by the copies of one exception.
struct platform_exception::error_block {
  std::atomic<int32_t> count{1};
  uint32_t code;
  const error_domain* domain;
};

platform_exception::platform_exception(uint32_t code, string_ref call_text)
    : call_(call_text), error_(new error_block{{1}, code, &error::domain()}) {}

platform_exception::platform_exception(const platform_exception& o) noexcept
    : exception(o), call_(o.call_), error_(o.error_) {
  error_->count.fetch_add(1, std::memory_order_relaxed);
}

platform_exception& platform_exception::operator=(const platform_exception& o) noexcept {
  if (this == &o) return *this;
  exception::operator=(o);
  o.error_->count.fetch_add(1, std::memory_order_relaxed);
  if (error_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete error_;
  call_ = o.call_;
  error_ = o.error_;
  return *this;
}

platform_exception::~platform_exception() {
  if (error_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete error_;
}

void platform_exception::what(string& out) const {
  out.append(call_).append(" failed: ");
  error_->domain->describe(int32_t(error_->code), out);
}

uint32_t platform_exception::code() const noexcept { return error_->code; }
const error_domain& platform_exception::domain() const noexcept { return *error_->domain; }

void raise_platform_error(uint32_t code, const location& at, string_ref call_text) {
  if (auto r = incident::report::debug(at); r.entry) {
    r.append_message(call_text);
    string text;
    append_system_error(text, code);
    r.add_field("System Error", text);
  }
  platform_exception e(code, call_text);
  raise(std::move(e), at);
}

void raise_last_error(const location& at, string_ref call_text) {
  raise_platform_error(platform::last_error(), at, call_text);
}

void fill_random(void* data, int32_t size) {
  if (size <= 0) return;
  if (!platform::fill_random(data, size_t(size))) raise_general("BCryptGenRandom()", KIVO_HERE);
}

int32_t compare(string_ref a, string_ref b) {
  wstring wa, wb;
  str::to_wide(wa, a);
  str::to_wide(wb, b);
  return platform::nls::compare_ignore_case(code_points(wa.view()), code_points(wb.view()));
}

int32_t compare(wstring_ref a, wstring_ref b) {
  return platform::nls::compare_ignore_case(code_points(a.view()), code_points(b.view()));
}

void append_uuid_text(string& out, const uuid& id) {
  append_hex(out, id.data1, 8);
  out.append('-');
  append_hex(out, id.data2, 4);
  out.append('-');
  append_hex(out, id.data3, 4);
  out.append('-');
  for (int i = 0; i < 8; ++i) {
    if (i == 2) out.append('-');
    append_hex(out, id.data4[i], 2);
  }
}

bool known_folder_path(platform::known_folder id, wstring& out, error_stack* errors) {
  std::string path;
  int32_t hr = platform::known_folder_path(id, path);
  if (hr != 0) {
    if (errors != nullptr) errors->push(hr, com::error::domain(), KIVO_HERE, string("SHGetKnownFolderPath()"));
    return false;
  }
  str::to_wide(out, string_ref(path.data(), int32_t(path.size())));
  return true;
}

void expand_environment(wstring& out, wstring_ref text) {
  // Expanded on UTF-16 units: only a reference's name and its value are
  // converted, so every unit outside a reference (an unpaired surrogate too)
  // is kept as it is.
  int32_t i = 0;
  while (i < text.size()) {
    const int32_t open = text.find(u'%', i);
    if (open == npos) break;
    const int32_t close = text.find(u'%', open + 1);
    if (close == npos) break;
    out.append(text.sub(i, open - i));
    const wstring_ref wide_name = text.sub(open + 1, close - open - 1);
    string name;
    str::from_wide(name, wide_name);
    const bool usable = !wide_name.empty() && !wide_name.contains(u'\0');
    const char* value = usable ? std::getenv(name.c_str()) : nullptr;
    if (value != nullptr) {
      str::to_wide(out, string_ref(value, int32_t(std::strlen(value))));
      i = close + 1;
    } else {
      // The closing '%' may open the next reference.
      out.append(text.sub(open, close - open));
      i = close;
    }
  }
  out.append(text.skip(i));
}

namespace {
// The system's 8-bit code page is UTF-8: no other code page exists here.
void check_code_page(uint32_t code_page, string_ref call) {
  if (code_page != code_page_ansi && code_page != code_page_utf8)
    raise_platform_error(platform::win_error::invalid_parameter, KIVO_HERE, call);
}
}  // namespace

void wide_to_multibyte(string& out, wstring_ref text, uint32_t code_page) {
  if (text.empty()) return;
  check_code_page(code_page, "::WideCharToMultiByte( codePage, 0, wstr.data(), wstr.size(), 0, 0, 0, 0)");
  str::from_wide(out, text);
}

void multibyte_to_wide(wstring& out, string_ref text, uint32_t code_page) {
  if (text.empty()) return;
  check_code_page(code_page, "::MultiByteToWideChar( codePage, 0, str.data(), str.size(), 0, 0)");
  str::to_wide(out, text);
}

}  // namespace kivo::win
