// The template language the agents fill their requests with, where the
// agent table leaves it out: functions, delimiters, record fields and the
// three reveal levels of secrets, and the encodings of inserted values.
#include <gtest/gtest.h>

#include <string>

#include "UrlProcessor.h"
#include "kivo_time.h"

namespace {

using namespace Softphone;
using UrlProcessor::Reveal;

std::string expand(const std::string& text, Reveal reveal = Reveal::all,
                   ParameterEncoding::Type encoding = ParameterEncoding::None, kivo::small_string_map* store = nullptr,
                   UrlProcessor::Outcome* outcome = nullptr) {
  kivo::xml::tree account(kivo::string_ref("account"));
  account.add("username", "alice smith");
  account.add("password", "acc");
  account.add("pin", "1234").attributes.set("secure", "1");
  account.add("passwordHint", "blue").attributes.set("secure", "0");
  ParameterMap p;
  p[kivo::string("user")] = "alice smith";
  p[kivo::string("password")] = "pw";
  p[kivo::string("myPassword")] = "mine";
  p[kivo::string("clientSecret")] = "cs";
  p[kivo::string("pushToken")] = "pt";
  p[kivo::string("x")] = "a b";
  p[kivo::string("ctl")] = "\x01<\xF0\x9F\x98\x80>";
  p[kivo::string("nested")] = "%user%";
  kivo::small_string_map own;
  const kivo::string out = UrlProcessor::process(reveal, encoding, kivo::string_ref(text.data(), int32_t(text.size())),
                                                 account, &p, store ? *store : own, nullptr, outcome);
  return std::string(out.view());
}

TEST(WebServiceTemplates, FunctionsDelimitersAndFields) {
  struct row {
    const char* text;
    Reveal reveal;
    ParameterEncoding::Type encoding;
    const char* expected;
  } rows[] = {
      {"100%% and **", Reveal::all, ParameterEncoding::Url, "100% and *"},
      {"50% off", Reveal::all, ParameterEncoding::None, "50% off"},
      {"%unknown% *unknown* %nosuch(1)%", Reveal::all, ParameterEncoding::None, "%unknown% *unknown* %nosuch(1)%"},
      {"%x%|*x*", Reveal::all, ParameterEncoding::Url, "a%20b|a b"},
      {"%nested%", Reveal::all, ParameterEncoding::None, "%user%"},  // values are not expanded again
      // Digests see the clear value even where secrets are masked.
      {"%sha1(%password%)%", Reveal::none, ParameterEncoding::None, "1a91d62f7ca67399625a4368a6ab5d4a3baa6073"},
      {"%sha256(alice)%", Reveal::all, ParameterEncoding::None,
       "2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90"},
      {"%base64(%user%)%", Reveal::all, ParameterEncoding::Url, "YWxpY2Ugc21pdGg%3D"},
      {"%upper(%user%)%/%lower(AbC)%", Reveal::all, ParameterEncoding::None, "ALICE SMITH/abc"},
      // replace() encodes its argument with the run's encoding when it is a
      // "%" placeholder; inside "*" that is the only encoding.
      {"*replace(%x%)*|%replace(%x%)%|*replace(x y)*", Reveal::all, ParameterEncoding::Url, "a%20b|a%2520b|x y"},
      {"%store( k = v 1 )%[%load(k)%][%load(none)%]", Reveal::all, ParameterEncoding::None, "[v 1][]"},
      {"%account[username]%|%account[missing]%", Reveal::all, ParameterEncoding::Url, "alice%20smith|"},
      {"%account[username%", Reveal::all, ParameterEncoding::None, "%account[username%"},
      {"%other[username]%", Reveal::all, ParameterEncoding::None, "%other[username]%"},
      // Secrets by reveal level: provider passwords, then tokens.
      {"%password%|%myPassword%|%clientSecret%|%pushToken%|%account[password]%|%account[pin]%|%account[passwordHint]%",
       Reveal::all, ParameterEncoding::None, "pw|mine|cs|pt|acc|1234|blue"},
      {"%password%|%myPassword%|%clientSecret%|%pushToken%|%account[password]%|%account[pin]%|%account[passwordHint]%",
       Reveal::passwords, ParameterEncoding::None, "pw|mine|*****|*****|acc|1234|blue"},
      {"%password%|%myPassword%|%clientSecret%|%pushToken%|%account[password]%|%account[pin]%|%account[passwordHint]%",
       Reveal::none, ParameterEncoding::None, "*****|*****|*****|*****|*****|*****|blue"},
      // Encodings of control characters and characters beyond the basic plane.
      {"%ctl%", Reveal::all, ParameterEncoding::Json, "\\u0001<\\uD83D\\uDE00>"},
      {"%ctl%", Reveal::all, ParameterEncoding::Xml, "&#1;&lt;\xF0\x9F\x98\x80&gt;"},
      {"%ctl%", Reveal::all, ParameterEncoding::Url, "%01%3C%F0%9F%98%80%3E"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(expand(r.text, r.reveal, r.encoding), r.expected);
  }

  // The store outlives one run when the caller keeps it.
  kivo::small_string_map store;
  expand("%store(a=1)%", Reveal::all, ParameterEncoding::None, &store);
  EXPECT_EQ(expand("%load(a)%", Reveal::all, ParameterEncoding::None, &store), "1");

  // Nonces: the count asked for (8 when not a number), from 35 characters.
  for (const auto& [text, length] : {std::pair<const char*, size_t>{"%nonce(12)%", 12}, {"%nonce(x)%", 8},
                                     {"%nonce(0)%", 0}, {"%nonce(400)%", 400}}) {
    const std::string n = expand(text);
    EXPECT_EQ(n.size(), length) << text;
    EXPECT_EQ(n.find_first_not_of("0123456789abcdefghijklmnopqrstuvwyz"), std::string::npos) << n;
  }
  const long long now = kivo::time::now_unix();
  const long long stamp = std::stoll(expand("%gmt_unix_timestamp()%"));
  EXPECT_LE(std::llabs(stamp - now), 5);

  // A password revealed is reported (for the plain-HTTP warning); one that
  // only went into a digest is not.
  UrlProcessor::Outcome revealed, hashed;
  expand("%password%", Reveal::passwords, ParameterEncoding::None, nullptr, &revealed);
  expand("%sha1(%password%)%", Reveal::passwords, ParameterEncoding::None, nullptr, &hashed);
  EXPECT_TRUE(revealed.passwordRevealed);
  EXPECT_FALSE(hashed.passwordRevealed);

  // Expansion nests to a depth of 16; deeper text stays as written (and
  // here goes through the upper() calls above it).
  std::string deep = "x";
  for (int i = 0; i < 20; ++i) deep = "%upper(" + deep + ")%";
  EXPECT_EQ(expand(deep), "%UPPER(%UPPER(%UPPER(%UPPER(X)%)%)%)%");
  std::string shallow = "x";
  for (int i = 0; i < 15; ++i) shallow = "%upper(" + shallow + ")%";
  EXPECT_EQ(expand(shallow), "X");
}

}  // namespace
