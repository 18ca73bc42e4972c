#pragma once
// HTTP Basic and Digest authentication (Digest with MD5 and qop auth or
// auth-int): the values of Authorization and WWW-Authenticate fields, read
// and written parameter by parameter, and the two authenticators that take
// a server's challenge and then write the Authorization value of every
// repeated request. Also the rule by which logged header fields hide their
// credentials.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_string.h"
#include "kivo_string_pair.h"

namespace kivo::network::http::auth {

// Realm (empty: any realm), user name, password. Every text is overwritten
// with blanks before the record lets it go.
struct credentials {
  string realm;
  string user;
  string password;

  credentials() = default;
  credentials(string_ref r, string_ref u, string_ref p) : realm(r), user(u), password(p) {}
  credentials(const credentials&) = default;
  credentials(credentials&&) noexcept = default;
  credentials& operator=(const credentials& o);
  credentials& operator=(credentials&& o) noexcept;
  ~credentials();

  // Blanks all three texts and empties them.
  void clear() noexcept;
};

// One parameter that parse_parameters looks for and where its value goes.
struct parameter {
  string_ref name;
  string* output;
};

// True when the field value's first token (up to a blank or tab) is the
// scheme, compared ignoring ASCII case.
bool has_scheme(string_ref value, string_ref scheme) noexcept;

// Fills the outputs of the listed names that occur in the value, the first
// occurrence of a name winning; outputs of absent names keep what they held.
// Values keep their quotes and backslashes. Nothing is filled when the value
// has another scheme.
void parse_parameters(array_ref<parameter> list, string_ref scheme, string_ref value);

// The text in double quotes, unless it is empty or already quoted. Nothing
// inside is escaped.
string quote(string_ref text);
// Removes one pair of enclosing double quotes or apostrophes (no unescaping).
string_ref unquote(string_ref text) noexcept;

// Appends a WWW-Authenticate field (name as given) to `fields`, cut into one
// field per challenge when it holds several Basic or Digest challenges.
void split_challenges(array<string_pair>& fields, string_ref name, string_ref value);

// What a log shows for a header field: credentials, cookies and other
// secrets are masked ("Basic ********" for Basic credentials, "********" for
// every other Authorization value, Cookie, Set-Cookie, X-Sentry-Auth and any
// field whose name contains token, secret or password); anything else is
// the value itself.
string_ref masked_field_value(string_ref name, string_ref value) noexcept;

namespace basic {

namespace header {

class authorization {
 public:
  virtual ~authorization();
  virtual void get(string& token) const = 0;
  virtual void set(string token) = 0;
};

class authorization_string final : public authorization {
 public:
  authorization_string() = default;
  explicit authorization_string(string_ref v) : value(v) {}
  // The rest of a "Basic" value, trimmed; the output is left alone otherwise.
  void get(string& token) const override;
  // "Basic " and the token.
  void set(string token) override;

  string value;
};

class authenticate {
 public:
  virtual ~authenticate();
  virtual void get(string& realm) const = 0;
  virtual void set(string realm) = 0;
};

class authenticate_string final : public authenticate {
 public:
  authenticate_string() = default;
  explicit authenticate_string(string_ref v) : value(v) {}
  void get(string& realm) const override;
  // "Basic realm=" and the realm as given.
  void set(string realm) override;

  string value;
};

}  // namespace header

class authenticator {
 public:
  explicit authenticator(credentials c);
  authenticator(const authenticator&) = delete;
  authenticator& operator=(const authenticator&) = delete;
  ~authenticator();

  // Writes the Authorization value when challenged; nothing otherwise.
  void authorize(header::authorization& h);
  // True when the request is to be repeated with credentials.
  bool challenge(string_ref realm);
  // A response other than 401 arrived.
  void accepted();
  // Reads a WWW-Authenticate value: false unless it is a Basic challenge
  // that challenge() takes.
  bool take_challenge(string_ref field_value);

  bool challenged() const noexcept;
  const string& realm() const noexcept { return realm_; }
  int32_t accepted_count() const noexcept { return accepted_count_; }

  struct state_table;

 private:
  static const state_table unchallenged_state;
  static const state_table challenged_state;
  static void authorize_challenged(authenticator& a, header::authorization& h);
  static bool challenge_unchallenged(authenticator& a, string_ref realm);
  static bool challenge_challenged(authenticator& a, string_ref realm);
  static void accepted_challenged(authenticator& a);
  static void do_nothing(authenticator& a);
  static void authorize_nothing(authenticator& a, header::authorization& h);
  void reset();

  credentials credentials_;
  const state_table* state_;
  string realm_;
  int32_t accepted_count_ = 0;
};

}  // namespace basic

namespace digest {

namespace header {

class authorization {
 public:
  virtual ~authorization();
  virtual void get(string& username, string& realm, string& domain, string& algorithm, string& uri, string& nonce,
                   string& opaque, string& qop, string& cnonce, string& nc, string& response) const = 0;
  virtual void set(string username, string realm, string domain, string algorithm, string uri, string nonce,
                   string opaque, string response) = 0;
  virtual void set(string username, string realm, string domain, string algorithm, string uri, string nonce,
                   string opaque, string qop, string cnonce, string nc, string response) = 0;
};

class authorization_string final : public authorization {
 public:
  authorization_string() = default;
  explicit authorization_string(string_ref v) : value(v) {}
  void get(string& username, string& realm, string& domain, string& algorithm, string& uri, string& nonce,
           string& opaque, string& qop, string& cnonce, string& nc, string& response) const override;
  void set(string username, string realm, string domain, string algorithm, string uri, string nonce, string opaque,
           string response) override;
  void set(string username, string realm, string domain, string algorithm, string uri, string nonce, string opaque,
           string qop, string cnonce, string nc, string response) override;

  string value;
};

class authorization_parts final : public authorization {
 public:
  void get(string& username, string& realm, string& domain, string& algorithm, string& uri, string& nonce,
           string& opaque, string& qop, string& cnonce, string& nc, string& response) const override;
  void set(string username, string realm, string domain, string algorithm, string uri, string nonce, string opaque,
           string response) override;
  void set(string username, string realm, string domain, string algorithm, string uri, string nonce, string opaque,
           string qop, string cnonce, string nc, string response) override;

  string username, realm, domain, algorithm, uri, nonce, opaque, qop, cnonce, nc, response;
};

class authenticate {
 public:
  virtual ~authenticate();
  virtual void get(string& realm, string& domain, string& algorithm, string& nonce, string& opaque, string& stale,
                   string& qop) const = 0;
  virtual void set(string realm, string domain, string algorithm, string nonce, string opaque, string stale,
                   string qop) = 0;
};

class authenticate_string final : public authenticate {
 public:
  authenticate_string() = default;
  explicit authenticate_string(string_ref v) : value(v) {}
  void get(string& realm, string& domain, string& algorithm, string& nonce, string& opaque, string& stale,
           string& qop) const override;
  void set(string realm, string domain, string algorithm, string nonce, string opaque, string stale,
           string qop) override;

  string value;
};

class authenticate_parts final : public authenticate {
 public:
  void get(string& realm, string& domain, string& algorithm, string& nonce, string& opaque, string& stale,
           string& qop) const override;
  void set(string realm, string domain, string algorithm, string nonce, string opaque, string stale,
           string qop) override;

  string realm, domain, algorithm, nonce, opaque, stale, qop;
};

}  // namespace header

// The parameters of one challenge, quotes already removed.
struct challenge_parameters {
  string_ref realm, domain, algorithm, nonce, opaque, stale, qop;
};

class authenticator {
 public:
  explicit authenticator(credentials c);
  authenticator(const authenticator&) = delete;
  authenticator& operator=(const authenticator&) = delete;
  virtual ~authenticator();

  // Writes the Authorization value for the request when challenged; nothing
  // otherwise. `uri` is the request target as sent.
  void authorize(header::authorization& h, string_ref method, string_ref uri, bytes_ref body);
  // True when the request is to be repeated with credentials.
  bool challenge(const challenge_parameters& p);
  // A response other than 401 arrived.
  void accepted();
  // Reads a WWW-Authenticate value: false unless it is a Digest challenge
  // that challenge() takes.
  bool take_challenge(string_ref field_value);

  bool challenged() const noexcept;
  int32_t nonce_count() const noexcept { return nonce_count_; }
  int32_t accepted_count() const noexcept { return accepted_count_; }
  const string& qop() const noexcept { return qop_; }

  struct state_table;

 protected:
  // The client nonce: MD5 over the Unix time (64 bits) and one draw of the
  // thread's generator, as 32 lower-case hexadecimal digits.
  virtual void make_cnonce(string& out);

 private:
  static const state_table unchallenged_state;
  static const state_table challenged_state;
  static void authorize_nothing(authenticator&, header::authorization&, string_ref, string_ref, bytes_ref);
  static void authorize_challenged(authenticator& a, header::authorization& h, string_ref method, string_ref uri,
                                   bytes_ref body);
  static bool challenge_unchallenged(authenticator& a, const challenge_parameters& p);
  static bool challenge_challenged(authenticator& a, const challenge_parameters& p);
  static void do_nothing(authenticator& a);
  static void accepted_challenged(authenticator& a);
  void reset();

  credentials credentials_;
  const state_table* state_;
  string nonce_, qop_, opaque_, domain_, realm_;
  int32_t nonce_count_ = 1;
  int32_t accepted_count_ = 0;
};

}  // namespace digest

}  // namespace kivo::network::http::auth
