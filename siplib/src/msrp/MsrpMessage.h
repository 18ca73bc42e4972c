#pragma once
// The MSRP message model (RFC 4975): requests and responses with their
// paths, report modes and byte ranges; the URI and path values; the frame
// writer, the frame finder and the frame parser; the identifiers the core
// draws. Value parsers report failure by result and never raise.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_mime_type.h"
#include "kivo_net_address.h"
#include "kivo_string.h"
#include "kivo_string_pair.h"

namespace Msrp {

namespace Error {
// "MSRP": 0 "General", 1 "Protocol Violation", anything else "!!!".
class Domain final : public kivo::error_domain {
 public:
  enum Code : int32_t { General = 0, ProtocolViolation = 1 };
  kivo::string_ref name() const override;
  void describe(int32_t code, kivo::string& out) const override;
  static const Domain& instance() noexcept;
};
}  // namespace Error

namespace Core {

using kivo::string;
using kivo::string_ref;
using HeaderList = kivo::array<kivo::string_pair>;

enum Continuation : int32_t { More = 0, Complete = 1, Aborted = 2 };
enum ReportMode : int32_t { Yes = 0, No = 1, Partial = 2 };

// Frames must stay below this size, end-line included.
constexpr int32_t MaxFrameSize = 10240;
constexpr uint16_t DefaultPort = 2855;

struct ByteRange {
  int64_t start = 0;
  int64_t end = 0;    // -1: "*"
  int64_t total = 0;  // -1: "*"

  bool absent() const noexcept { return start == 0 && end == 0 && total == 0; }
  // "start-end/total"; false leaves the range as it was.
  bool parse(string_ref text);
  // Nothing at all when start is 0 or less.
  void format(string& out) const;
};

struct Uri {
  string scheme;
  string userinfo;
  kivo::network::address authority;
  string sessionId;
  string transport;
  kivo::mime::parameters parameters;  // ordered by name, ASCII case ignored

  // False leaves the URI as it was.
  bool parse(string_ref text);
  void format(string& out) const;
  string toString() const;
  // RFC 4975 section 6.1: userinfo and parameters play no part.
  bool equals(const Uri& other) const;
};

using Path = kivo::array<Uri>;

// URIs separated by white space, at least one; false leaves the path as it was.
bool parsePath(string_ref text, Path& path);
void formatPath(const Path& path, string& out);
bool pathsEqual(const Path& a, const Path& b);

class Request;
class Response;

class Message {
 public:
  virtual ~Message();
  virtual Request* asRequest() { return nullptr; }
  virtual Response* asResponse() { return nullptr; }
  const Request* asRequest() const { return const_cast<Message*>(this)->asRequest(); }
  const Response* asResponse() const { return const_cast<Message*>(this)->asResponse(); }

  string transactionId;
  Continuation continuation = Complete;
  Path toPath;
  Path fromPath;
  string messageId;
  ReportMode successReport = No;
  ReportMode failureReport = Yes;
  ByteRange byteRange;
  HeaderList headers;  // every other header, in order
};

class Request final : public Message {
 public:
  static kivo::auto_ptr<Request> create();
  Request* asRequest() override { return this; }

  string method;
  kivo::mime::content_type contentType;
  kivo::mime::header_value contentDisposition;  // empty value: absent
  string body;
};

class Response final : public Message {
 public:
  static kivo::auto_ptr<Response> create();
  Response* asResponse() override { return this; }

  string statusCode;
  string comment;
};

// One SEND's worth of a message, in both directions.
struct Chunk {
  string messageId;
  kivo::mime::content_type contentType;
  kivo::mime::header_value contentDisposition;
  string body;
  Continuation continuation = Complete;
  int64_t offset = 0;  // of the body's first byte in the whole message
  int64_t total = -1;  // the whole message's size; -1 unknown
};

// Header list access: names compared ignoring ASCII case, the first match counts.
int32_t findHeader(const HeaderList& list, string_ref name);
string headerValue(const HeaderList& list, string_ref name);
void setHeader(HeaderList& list, string_ref name, string_ref value);
void removeHeader(HeaderList& list, string_ref name);

// "yes" 0, "no" 1, "partial" 2 (ASCII case ignored); false otherwise.
bool parseReportMode(string_ref text, ReportMode& mode);

enum StatusCode : int32_t {
  Other = 0,
  Ok = 200,
  BadRequest = 400,
  Unauthorized = 401,
  NotAllowed = 403,
  TimedOut = 408,
  Abort = 413,
  UnknownContentType = 415,
  ParameterOutOfRange = 423,
  SessionDoesNotExist = 481,
  UnknownMethod = 501,
  SessionBoundElsewhere = 506,
};
// The whole text as one of the known codes other than 0.
bool parseStatusCode(string_ref text, int32_t& code);
string_ref statusComment(int32_t code);
// The Status header: namespace, code and comment; false without a header or
// with fewer than two tokens.
bool parseStatusHeader(const HeaderList& list, string& ns, string& code, string& comment);
// Sets "Status: 000 <code> <comment>".
void setStatusHeader(HeaderList& list, int32_t code);

// Fresh identifiers from the process-wide generator over a-z, A-Z, 0-9.
string newTransactionId();
string newMessageId();
string newSessionId();
constexpr int32_t IdLength = 16;

// The frame text of a message. CR and LF inside a header name or value are
// written as spaces, so that no value can end its line early.
void formatFrame(const Message& message, string& out);
// The log form of a written frame: the body as "[n octet body]".
void formatFrameForLog(const Message& message, string& out);
// The log form of a received frame.
void receivedFrameForLog(string_ref frame, string& out);

// The length of the first complete frame at the start of the bytes, or 0.
int32_t findFrameEnd(string_ref bytes);
// A request or a response, or nothing for an ill-formed frame.
kivo::auto_ptr<Message> parseFrame(string_ref frame);

// Cuts complete frames from the front of the input and hands each, parsed
// or not, to the sink (a null message for an ill-formed frame). The
// consumed bytes are erased once at the end. Stops at the first framing
// error: the input does not start with "MSRP ", or 10240 bytes or more hold
// no complete frame. A sink that returns false stops the reading at once
// and leaves the input alone (its owner may have emptied it).
enum class FramingResult { Ok, NotMsrp, TooLarge, Stopped };
using FrameSink = kivo::callback<bool(string_ref frame, kivo::auto_ptr<Message> message)>;
FramingResult readFrames(string& input, const FrameSink& sink);
string_ref framingErrorText(FramingResult r);

}  // namespace Core
}  // namespace Msrp
