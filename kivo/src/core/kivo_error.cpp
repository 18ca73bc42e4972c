#include "kivo_error.h"

namespace kivo {

error_domain::~error_domain() = default;

void error_domain::format(string& out, int32_t code) const {
  out.append(name());
  out.append('(');
  hidden::append_decimal(out, code);
  out.append("): ");
  describe(code, out);
}

string error_domain::format(int32_t code) const {
  string s;
  format(s, code);
  return s;
}

string_ref generic_error::_domain::name() const { return "GENERIC"; }

void generic_error::_domain::describe(int32_t code, string& out) const {
  static const char* const texts[] = {"No Error",     "Out of Memory",  "Precondition Violation",
                                      "Subcomponent Failure", "Syntax Error", "Protocol Error"};
  const uint32_t c = static_cast<uint32_t>(code);
  out.append(c < 6 ? texts[c] : "!!!");
}

namespace {
// Constant-initialised: it exists before main runs and until the process ends.
constinit const generic_error::_domain generic_domain_instance;
}  // namespace

const generic_error::_domain& generic_error::domain() noexcept { return generic_domain_instance; }

void error_entry::append_to(string& out) const {
  if (domain)
    domain->format(out, code);
  else
    hidden::append_decimal(out, code);
  out.append("\nIn ");
  location.append_to(out);
  if (!note.empty()) {
    out.append("\nNote: ");
    out.append(note.ref());
  }
}

string error_entry::to_string() const {
  string s;
  append_to(s);
  return s;
}

error_stack& error_stack::push(int32_t code, const error_domain& domain, const kivo::location& at, string note) {
  entries_.push_back(error_entry{code, &domain, at, std::move(note)});
  return *this;
}

error_stack& error_stack::append(const error_stack& other) {
  entries_.append(other.entries_.ref());
  return *this;
}

error_stack& error_stack::insert(int32_t pos, error_entry entry) {
  entries_.insert(hidden::clamp_pos(pos, entries_.size()), std::move(entry));
  return *this;
}

string error_stack::to_string() const {
  string s;
  for (int32_t i = 0; i < entries_.size(); ++i) {
    if (i) s.append('\n');
    entries_[i].append_to(s);
  }
  return s;
}

string error_stack::to_string_newest_first() const {
  string s;
  for (int32_t i = entries_.size() - 1; i >= 0; --i) {
    if (i != entries_.size() - 1) s.append('\n');
    entries_[i].append_to(s);
  }
  return s;
}

string error::to_string() const {
  string s(name);
  s.append(':');
  hidden::append_decimal(s, code);
  for (const string* part : {&description, &note}) {
    if (part->empty()) continue;
    s.append('\n');
    s.append(part->ref());
  }
  return s;
}

}  // namespace kivo
