#include "WebServiceAgentContextFree.h"

#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_mime_multipart.h"
#include "kivo_msg_loop.h"
#include "kivo_str.h"
#include "kivo_stream_file.h"
#include "kivo_time.h"
#include "kivo_uri.h"

namespace Softphone::WebService {

namespace http = kivo::network::http;

// Everything one start builds before the client runs.
struct AgentContextFree::Prepared {
  kivo::string url;
  kivo::string body;
  kivo::string bodyLog;
  kivo::auto_ptr<kivo::deserializer> stream;
  kivo::string contentType;
  kivo::string host;
  kivo::string shownUrl;  // the URL as the log shows it
  bool passwordInClear = false;  // a provider password goes out over plain HTTP
};

// The caller's sink behind the client's owned sink.
class AgentContextFree::SinkReference final : public kivo::serializer {
 public:
  explicit SinkReference(kivo::serializer& s) : sink_(&s) {}
  kivo::seekable* as_seekable() override { return nullptr; }
  int32_t write(kivo::array_const_ref<uint8_t> data) override { return sink_->write(data); }
  int64_t available() override { return sink_->available(); }

 private:
  kivo::serializer* sink_;
};

namespace {

kivo::string agent_name(const void* self) {
  kivo::string n("WebServiceAgent[");
  kivo::append_formatted(n, "%{X}", uint64_t(reinterpret_cast<uintptr_t>(self)));
  n.append(']');
  return n;
}

bool has_child_element(const kivo::xml::tree& t) { return t.child_count() > 0; }

ParameterEncoding::Type body_encoding(kivo::string_ref contentType) {
  if (kivo::equals_ignore_case(contentType, "application/x-www-form-urlencoded")) return ParameterEncoding::Url;
  if (kivo::equals_ignore_case(contentType, "application/xml")) return ParameterEncoding::Xml;
  if (kivo::equals_ignore_case(contentType, "application/json")) return ParameterEncoding::Json;
  return ParameterEncoding::None;
}

kivo::string host_of(kivo::string_ref url) {
  http::url_parts parts;
  kivo::uri::parse_url(parts, url);
  return parts.host;
}

// Options compared for reuse: callbacks by presence only (an owner's hook
// hands the same kind of callback each time).
bool same_options(const http::client_options& a, const http::client_options& b) {
  const auto& x = a.socket_options;
  const auto& y = b.socket_options;
  return x.traffic_class == y.traffic_class && x.no_proxy == y.no_proxy && x.protocol == y.protocol &&
         x.tls_options.get() == y.tls_options.get() && x.client_certificate.get() == y.client_certificate.get() &&
         x.buffered == y.buffered && x.no_delay == y.no_delay && a.local_address == b.local_address &&
         a.proxy_address == b.proxy_address && a.use_proxy == b.use_proxy && a.proxy_fallback == b.proxy_fallback &&
         a.headers == b.headers && bool(a.socket_callback) == bool(b.socket_callback) &&
         bool(a.connecting_callback) == bool(b.connecting_callback) &&
         bool(a.upload_progress) == bool(b.upload_progress) && bool(a.download_progress) == bool(b.download_progress) &&
         a.timeout == b.timeout && a.accept_encoding == b.accept_encoding && a.max_redirects == b.max_redirects &&
         a.post_to_get_on_302 == b.post_to_get_on_302 && a.auth.methods == b.auth.methods &&
         a.auth.user == b.auth.user && a.auth.password == b.auth.password && a.expect_continue == b.expect_continue;
}

void warn_password_in_clear(kivo::string_ref agent, kivo::string_ref host) {
  if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
    r.append_message(agent);
    r.append_message(": a password goes to the server over a plain (not TLS) connection");
    r.add_field("Host", host);
  }
}

}  // namespace

AgentContextFree::AgentContextFree(kivo::network::communicator2& communicator, const RequestSettings& s)
    : settings(s), account(kivo::string_ref("account")), name(agent_name(this)), communicator_(&communicator) {}

AgentContextFree::AgentContextFree(kivo::network::communicator2& communicator, const RequestSettings& s,
                                   kivo::string_ref id)
    : settings(s), accountId(id), account(kivo::string_ref("account")), name(agent_name(this)),
      communicator_(&communicator) {}

AgentContextFree::AgentContextFree(kivo::network::communicator2& communicator, const RequestSettings& s,
                                   const kivo::xml::tree& tree)
    : settings(s), account(tree), name(agent_name(this)), communicator_(&communicator) {}

AgentContextFree::~AgentContextFree() {
  // An undelivered Response and an armed autoreset go with the agent.
  kivo::message_loop::cancel_all(this);
  autoreset_ = 0;
  log("Destructed");
  bodyCallback = {};
  urlCallback = {};
  optionsCallback = {};
  clientCallback = {};
  responseCallback = {};
  client_.reset();
}

bool AgentContextFree::isRunning() const { return client_ && client_->current_state() == http::client::state::busy; }

void AgentContextFree::updateRequest(const RequestSettings& s, kivo::string_ref id) {
  settings = s;
  accountId = id;
  account = kivo::xml::tree(kivo::string_ref("account"));
  literal_ = false;
  literalUrl_.clear();
}

void AgentContextFree::updateRequest(const RequestSettings& s, const kivo::xml::tree& tree) {
  settings = s;
  accountId.clear();
  account = tree;
  literal_ = false;
  literalUrl_.clear();
}

void AgentContextFree::setLiteralUrl(kivo::string_ref url) {
  literalUrl_ = url;
  literal_ = !url.empty();
}

void AgentContextFree::stop() { client_.reset(); }

void AgentContextFree::resetClient() {
  cancelAutoreset("Cancelling autoreset because of manual reset");
  client_.reset();
}

void AgentContextFree::cancelAutoreset(const char* line) {
  if (!autoreset_) return;
  log(line);
  kivo::message_loop::cancel_timer(autoreset_);
  autoreset_ = 0;
}

bool AgentContextFree::beginsWithHttps(kivo::string_ref text) noexcept {
  return text.count() >= 5 && kivo::equals_ignore_case(text.first(5), "https");
}

void AgentContextFree::log(kivo::string_ref line) const {
  if (settings.Logging == RequestSettings::None) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message(name);
    r.append_message(": ");
    r.append_message(line);
  }
}

void AgentContextFree::logStartFailure(const char* what) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message(name);
    r.append_message(":start\n");
    r.append_message(what);
    r.add_field("Method", RequestSettings::methodName(settings.Method));
    r.add_field("URL", settings.Url.ref());
  }
}

void AgentContextFree::addDefaultHeaders(kivo::array<kivo::string_pair>& fields, const kivo::xml::tree&,
                                         const Parameters&) {
  http::headers::set(fields, "User-Agent", default_user_agent);
}

const kivo::xml::tree* AgentContextFree::findAccount(kivo::string_ref) { return nullptr; }

kivo::string AgentContextFree::maskedUrl(const kivo::xml::tree& tree, const Parameters& parameters) {
  kivo::string url;
  if (literal_) {
    kivo::uri::compose_masked(url, kivo::uri::parse(literalUrl_));
    return url;
  }
  url = settings.Url;
  replaceParameters(url, Reveal::none, ParameterEncoding::Url, tree, parameters, nullptr);
  return url;
}

bool AgentContextFree::commonStart(const Parameters* given, const Files* files, http::cookies* jar, Prepared& out) {
  cancelAutoreset("Cancelling autoreset because of a new request");

  const kivo::xml::tree* chosen = accountId.empty() ? nullptr : findAccount(accountId);
  const kivo::xml::tree& tree = chosen ? *chosen : account;
  RequestSettings templates = settings;
  if (literal_) templates.Url.clear();
  templates.hasUrl = settings.hasUrl || literal_;
  if (templates.usesAccount() && !has_child_element(tree)) return false;

  const Parameters none;
  const Parameters& parameters = given ? *given : none;
  UrlProcessor::Outcome revealed;  // what went out over plain HTTP

  // URL: a template that is not itself https may still produce an https
  // URL (the server value of an account); it is then expanded again with
  // every secret, as the connection will be protected.
  if (literal_) {
    out.url = literalUrl_;
  } else {
    const bool templateHttps = beginsWithHttps(settings.Url);
    out.url = settings.Url;
    UrlProcessor::Outcome first;
    replaceParameters(out.url, templateHttps ? Reveal::all : Reveal::passwords, ParameterEncoding::Url, tree,
                      parameters, &first);
    if (!templateHttps && beginsWithHttps(out.url)) {
      out.url = settings.Url;
      replaceParameters(out.url, Reveal::all, ParameterEncoding::Url, tree, parameters, nullptr);
    } else {
      revealed.passwordRevealed |= first.passwordRevealed;
    }
  }
  if (out.url.empty()) return false;
  const bool secure = beginsWithHttps(out.url);
  const Reveal level = secure ? Reveal::all : Reveal::passwords;

  kivo::string headers = settings.CustomHeaders;
  replaceParameters(headers, level, ParameterEncoding::Url, tree, parameters, &revealed);
  kivo::string user = settings.AuthUsername, password = settings.AuthPassword;
  if (!user.empty()) replaceParameters(user, level, ParameterEncoding::None, tree, parameters, &revealed);
  if (!password.empty()) replaceParameters(password, Reveal::all, ParameterEncoding::None, tree, parameters, nullptr);
  kivo::array<kivo::string> lines;
  for (kivo::string_ref line : kivo::str::split(headers, "\n", kivo::npos, true)) lines.push_back(kivo::string(line));

  setupClient(jar, lines, tree, parameters, user, password);

  const int32_t m = settings.Method;
  if (m == RequestSettings::Post || m == RequestSettings::Put || m == RequestSettings::Patch) {
    if (settings.ContentType.starts_with("multipart/form-data")) {
      buildMultipartBody(parameters, files, secure, tree, out, &revealed);
    } else if (files && files->size() == 1 && settings.PostData.empty()) {
      const FileInfo& file = files->at_index(0).value;
      file.contentType.format(out.contentType);
      if (!file.contentType.is_valid()) out.contentType.clear();
      using namespace kivo::filesystem2::file;
      handle h = try_open(path_text(file.path), mode_open_existing | mode_read | mode_share_read);
      if (h.valid()) out.stream.reset(new deserializer_<handle>(static_cast<handle&&>(h)));
    } else {
      const ParameterEncoding::Type e = body_encoding(settings.ContentType);
      out.body = settings.PostData;
      replaceParameters(out.body, level, e, tree, parameters, &revealed);
      if (settings.Logging != RequestSettings::None) {
        out.bodyLog = settings.PostData;
        replaceParameters(out.bodyLog, Reveal::none, e, tree, parameters, nullptr);
      }
    }
    if (bodyCallback) bodyCallback(out.body);
  }
  if (urlCallback) urlCallback(out.url);
  out.host = host_of(out.url);
  // The masked forms only serve the log lines.
  if (settings.Logging != RequestSettings::None) out.shownUrl = maskedUrl(tree, parameters);
  out.passwordInClear = !beginsWithHttps(out.url) && revealed.passwordRevealed;
  return true;
}

void AgentContextFree::setupClient(http::cookies* jar, const kivo::array<kivo::string>& lines,
                                   const kivo::xml::tree& tree, const Parameters& parameters, kivo::string_ref user,
                                   kivo::string_ref password) {
  bool fresh = false;
  if (!client_ || client_->current_state() == http::client::state::error) {
    log("Resetting http_client because of previous error");
    kivo::auto_ptr<http::client> made(jar ? new http::client(*communicator_, jar, http::client_options(), name)
                                          : new http::client(*communicator_, name));
    client_.swap(made);
    fresh = true;
  }
  http::client_options o;
  o.max_redirects = 5;
  o.expect_continue = false;
  o.upload_progress = kivo::callback<void(int64_t, int64_t)>(this, &AgentContextFree::onProgress);
  o.download_progress = kivo::callback<void(int64_t, int64_t)>(this, &AgentContextFree::onProgress);
  addDefaultHeaders(o.headers, tree, parameters);
  for (const kivo::string& line : lines) {
    const int32_t colon = line.find(':');
    if (colon == kivo::npos) continue;
    http::headers::set(o.headers, line.ref().first(colon), line.ref().skip(colon + 1));
  }
  if (!user.empty() && !password.empty()) {
    o.auth.user = user;
    o.auth.password = password;
    // Providers that configure Basic over plain HTTP keep working; the
    // client warns when it sends such credentials.
    o.auth.methods |= http::auth_settings::basic_plain;
  }
  if (ifModifiedSince != 0) {
    const kivo::string date = kivo::time::format_rfc1123(kivo::time::parts_from_unix(kivo::time::unix_timestamp64(ifModifiedSince)));
    http::headers::set(o.headers, "If-Modified-Since", date);
  }
  if (!ifNoneMatch.empty()) http::headers::set(o.headers, "If-None-Match", ifNoneMatch);
  if (settings.Timeout != 0) {
    const uint64_t ms = uint64_t(settings.Timeout) * 1000;
    o.timeout = ms > UINT32_MAX ? UINT32_MAX : uint32_t(ms);
  }
  if (optionsCallback) optionsCallback(o);
  // Applying options resets the client's request and closes its
  // connection: a kept client whose options did not change starts the next
  // exchange on the connection it holds. A running request is abandoned.
  if (fresh || isRunning() || !applied_ || !same_options(o, *applied_)) {
    client_->assign_options(o);
    applied_.reset(new http::client_options(o));
  }
}

void AgentContextFree::buildMultipartBody(const Parameters& parameters, const Files* files, bool secure,
                                          const kivo::xml::tree& tree, Prepared& out, UrlProcessor::Outcome* revealed) {
  kivo::mime::multipart form;
  for (kivo::string_ref piece : kivo::str::split(settings.PostData, "&", kivo::npos, true)) {
    kivo::mime::multipart::part& part = form.add_part();
    const int32_t eq = piece.find('=');
    kivo::mime::header_value disposition;
    disposition.value = "form-data";
    disposition.parameters.set("name", (eq == kivo::npos ? piece : piece.first(eq)).trim());
    if (eq != kivo::npos) {
      const kivo::string_ref value = piece.skip(eq + 1).trim();
      const FileInfo* file = nullptr;
      if (files && value.count() >= 2 && value[0] == '%' && value.back() == '%')
        file = files->find(kivo::string(value.sub(1, value.count() - 2)));
      if (file) {
        if (!file->fileName.empty()) disposition.parameters.set("filename", file->fileName);
        if (!file->contentType.type.empty() || !file->contentType.subtype.empty()) {
          kivo::string type;
          file->contentType.format(type);
          part.add_header("Content-Type", type);
        }
        part.body_source.reset(new kivo::mime::multipart::file_body_source(
            kivo::filesystem2::path(kivo::filesystem2::file::path_text(file->path))));
      } else {
        kivo::string text(value);
        replaceParameters(text, secure ? Reveal::all : Reveal::passwords, ParameterEncoding::None, tree,
                          parameters, revealed);
        part.body.append(kivo::as_bytes(text.ref()));
      }
    }
    kivo::string d;
    disposition.format(d);
    // The disposition goes first in every part.
    part.headers.insert(0, kivo::auto_ptr<kivo::mime::header_field>(
                               new kivo::mime::header_field{kivo::intern("Content-Disposition"), kivo::intern(d)}));
  }
  const kivo::string boundary = form.generate_boundary();
  kivo::mime::content_type type;
  type.parse(settings.ContentType);
  type.parameters.set("boundary", boundary);
  type.format(out.contentType);
  out.stream = form.format_and_stream(boundary);
}

bool AgentContextFree::doStart(kivo::callback<void(const Response&)> completion, const Parameters* parameters,
                               http::cookies* jar, const Files* files) {
  Prepared p;
  if (!commonStart(parameters, files, jar, p)) {
    logStartFailure("Failed synchronously in commonStart.");
    return false;
  }
  responseCallback = static_cast<kivo::callback<void(const Response&)>&&>(completion);
  return launch(p, nullptr);
}

bool AgentContextFree::doStart(kivo::callback<void(http::client*)> completion, kivo::serializer& sink,
                               const Parameters* parameters, http::cookies* jar, const Files* files) {
  Prepared p;
  if (!commonStart(parameters, files, jar, p)) return false;
  clientCallback = static_cast<kivo::callback<void(http::client*)>&&>(completion);
  return launch(p, &sink);
}

bool AgentContextFree::launch(Prepared& p, kivo::serializer* sink) {
  if (p.passwordInClear) warn_password_in_clear(name, p.host);
  const kivo::string contentType = p.contentType.empty() ? settings.ContentType : p.contentType;
  const kivo::callback<void(http::client&)> done(this, &AgentContextFree::onRequestFinished);
  auto destination = [sink] {
    return sink ? http::response_destination(kivo::auto_ptr<kivo::serializer>(new SinkReference(*sink)))
                : http::response_destination();
  };
  bool started = false;
  kivo::string line;
  const int32_t m = settings.Method;
  if (m == RequestSettings::Get || (!sink && (m == RequestSettings::Head || m == RequestSettings::Delete))) {
    const char* method = m == RequestSettings::Get ? "GET" : m == RequestSettings::Head ? "HEAD" : "DELETE";
    kivo::append_formatted(line, "Doing %{}\nurl=%{}", method, p.shownUrl);
    log(line);
    started = client_->start_request(method, p.url, {}, http::request_body(), destination(), done);
  } else if (m == RequestSettings::Post || m == RequestSettings::Put || m == RequestSettings::Patch) {
    kivo::string method(RequestSettings::methodName(m));
    for (char& c : method) c = char(c - 'a' + 'A');
    kivo::append_formatted(line, "Doing %{}\nurl=%{}\ndata=%{}\ncontent-type=%{}", method, p.shownUrl, p.bodyLog,
                           contentType);
    log(line);
    kivo::array<kivo::string_pair> fields;
    fields.push_back(kivo::string_pair("Content-Type", contentType));
    http::request_body body = p.stream ? http::request_body(static_cast<kivo::auto_ptr<kivo::deserializer>&&>(p.stream))
                                       : http::request_body(kivo::array<uint8_t>(kivo::as_bytes(p.body.ref())));
    started = client_->start_request(method, p.url, fields, static_cast<http::request_body&&>(body), destination(), done);
  }
  line.clear();
  kivo::append_formatted(line, sink ? "Returning success %{}" : "Returned success %{}", started);
  log(line);
  if (!started) {
    logStartFailure("Failed to initiate web request.");
    client_.reset();
  }
  return started;
}

void AgentContextFree::processResponse(http::client& c, bool&) {
  log("RequestFinished");
  if (responseCallback) {
    kivo::string line;
    auto response = [&]() -> Response {
      if (c.current_state() == http::client::state::done) {
        const http::response& header = c.request().response();
        kivo::append_formatted(line, "Request response %{} %{}", header.status_code, header.reason);
        log(line);
        kivo::string body(kivo::as_text(c.response_body().ref()));
        if (header.status_code.empty() || header.status_code[0] != '2' ||
            settings.Logging == RequestSettings::IncludeResponse || settings.Logging == RequestSettings::Full) {
          line.clear();
          kivo::append_formatted(line, "Request response body: %{}", body);
          log(line);
        }
        return Response(header, static_cast<kivo::string&&>(body));
      }
      kivo::error_stack errors = c.errors();
      kivo::append_formatted(line, "Request failed: %{}", errors.to_string());
      log(line);
      return Response(static_cast<kivo::error_stack&&>(errors));
    }();
    kivo::message_loop::post(
        kivo::make_fun_message(KIVO_HERE,
                               [cb = responseCallback, r = static_cast<Response&&>(response)]() { cb(r); }),
        this);
  } else if (clientCallback) {
    clientCallback(&c);
  }
}

void AgentContextFree::onRequestFinished(http::client& c) {
  bool reset = resetAfterRequest;
  processResponse(c, reset);
  if (!reset || isRunning()) return;
  if (autoresetSeconds > 0) {
    if (autoreset_) kivo::message_loop::cancel_timer(autoreset_);
    kivo::auto_ptr<kivo::message> m = kivo::make_fun_message(KIVO_HERE, [this] {
      autoreset_ = 0;
      log("Autoresetting http_client because of a timeout");
      client_.reset();
    });
    autoreset_ = kivo::message_loop::post(m, uint32_t(autoresetSeconds) * 1000u, kivo::mode_once, this, nullptr);
    kivo::string line;
    kivo::append_formatted(line, "Armed autoreset %{}", autoreset_);
    log(line);
  } else {
    cancelAutoreset("Cancelling autoreset because of manual reset");
    client_.reset();
  }
}

void AgentContextFree::onProgress(int64_t done, int64_t total) {
  if (progressCallback) progressCallback(done, total);
}

}  // namespace Softphone::WebService
