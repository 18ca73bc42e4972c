#pragma once
// The incremental XML text parser, its observer interface, the observer that
// builds a kivo::xml::tree, the parse entry points and the two namespace
// rewrites.
//
// The parser is a byte-at-a-time state machine: it can be fed a network
// stream in pieces of any size, keeps no look-ahead and no copy of the input.
// It is lenient (no name validation, no transcoding; declarations, processing
// instructions, document types and comments are skipped) and decodes
// character and entity references. Failure is final and has no message.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::xml {

class observer {
 public:
  virtual ~observer();
  // A start tag's name is complete.
  virtual bool start_element(string_ref name) = 0;
  // The element opened last ended with "/>".
  virtual bool end_element() = 0;
  // A closing tag is complete.
  virtual bool end_element(string_ref name) = 0;
  // One attribute of the current start tag, the value already decoded.
  virtual bool attribute(string_ref name, string_ref value) = 0;
  // One byte of character data (text, decoded references, CDATA content).
  virtual bool character(char byte) = 0;
  // Forget everything collected so far.
  virtual void reset() = 0;
  // A complete named reference ("&name;"); true when `out` holds the
  // replacement. The base declines.
  virtual bool resolve_entity(string_ref reference, string& out);
  // A complete numeric reference; true when `out` holds the replacement.
  // The base declines.
  virtual bool resolve_character_reference(uint32_t code_point, string& out);
  // A run of character data, the same as character() for each byte in turn.
  // Returns how many bytes were accepted; fewer than the run's length is a
  // refusal of the byte after them. The base calls character() per byte.
  virtual int32_t characters(string_ref run);
};

class parser {
 public:
  // Deeper element nesting than this fails the parse.
  static constexpr int32_t max_depth = 512;
  static constexpr int32_t failed_state = 0;
  static constexpr int32_t complete_state = 40;

  explicit parser(observer& o);
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  // Runs the bytes through the state machine, stopping early on failure or
  // when the outermost element has ended. `consumed` receives the number of
  // bytes used (including the byte that completed or failed the document).
  // False exactly when the parser has failed.
  bool feed(string_ref bytes, int32_t* consumed = nullptr);
  bool feed(bytes_ref bytes, int32_t* consumed = nullptr) { return feed(as_text(bytes), consumed); }

  int32_t state() const noexcept { return state_; }
  bool failed() const noexcept { return state_ == failed_state; }
  bool complete() const noexcept { return state_ == complete_state; }

 private:
  friend struct parser_states;
  void step(unsigned char c);
  void push(int32_t s) { stack_.push_back(s); }
  void pop() noexcept {
    state_ = stack_.back();
    stack_.pop_back();
  }
  void drop() noexcept { stack_.pop_back(); }
  void start_reference(int32_t return_state, string* target);
  void finish_reference(string_ref replacement);
  void raw_reference();
  void resolve_named();
  void resolve_numeric(int base);
  void start_element();
  void deliver(string_ref run);

  observer* observer_;
  int32_t state_ = 1;
  array<int32_t> stack_;
  string name_;
  string value_;
  string reference_;
  string* target_ = nullptr;
  int32_t depth_ = 0;
};

// The observer that builds one tree. All pending text lives in one buffer
// with a start position per open element. Without root text, character data
// directly inside the outermost element is dropped.
class tree_builder : public observer {
 public:
  tree_builder();
  explicit tree_builder(bool keep_root_text);
  ~tree_builder() override;

  bool start_element(string_ref name) override;
  bool end_element() override;
  bool end_element(string_ref name) override;
  bool attribute(string_ref name, string_ref value) override;
  bool character(char byte) override;
  int32_t characters(string_ref run) override;
  void reset() override;

  // The finished root, null until the outermost element has ended.
  auto_ptr<tree>& root() noexcept { return root_; }

 private:
  auto_ptr<tree> root_;
  array<auto_ptr<tree>> open_;
  array<int32_t> text_starts_;
  string text_;
  bool keep_root_text_ = true;
};

// Parses one document from a text. Bytes before the first "<" are skipped;
// parsing stops after the byte that closes the outermost element and
// `consumed` tells where that was. On success the target's contents are
// replaced; on failure (also an unfinished document) it is unchanged.
bool parse(tree& target, string_ref text, int32_t* consumed = nullptr);

// Reads a whole file (UTF-8 path) as one document; false when the file cannot
// be opened or read or the document is malformed.
bool read_file(tree& target, string_ref path);

// Rewrites every element whose namespace is known to carry no prefix and to
// declare its namespace as the default exactly where it changes.
void normalize_namespaces(tree& root);

// Rewrites every prefixed name to the preferred prefix of its namespace
// (`preferred` maps namespace URI to prefix; an empty prefix means none);
// names in namespaces missing from the map are qualified by the URI itself.
void canonicalize_prefixes(tree& root, const string_map& preferred);

}  // namespace kivo::xml
