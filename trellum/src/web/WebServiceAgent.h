#pragma once
// The web-service agent every owner instantiates: the context-free agent
// plus what the engine offers while its context lives (placeholder values
// of the context, account trees of the settings store, "Accept-Language"
// and the engine's user agent). Without an engine the agent behaves like
// the context-free one, with the engine-free form of the template language.
#include <cstdint>

#include "WebServiceAgentContextFree.h"

namespace Softphone::WebService {

class Agent : public AgentContextFree {
 public:
  // The engine context's state, as its callbacks service reports it.
  enum ContextState : int32_t {
    NotCreated = 0,
    InitialContextCreated = 1,
    SoftphoneContextCreated = 2,
    SoftphoneContextInitialized = 3,
    SoftphoneContextDestroyed = 4,
  };

  // What the engine offers the agents; the engine installs it while its
  // context exists (one per process, on the engine's thread).
  class Environment {
   public:
    virtual ~Environment();
    virtual ContextState state() const = 0;
    // The context's form of the template language (with its own values).
    virtual kivo::string replaceUrlParameters(Reveal reveal, ParameterEncoding::Type encoding,
                                              kivo::string_ref text, const kivo::xml::tree& account,
                                              const Parameters& parameters, UrlProcessor::Outcome* outcome) = 0;
    // The settings store's account tree of that id, or null.
    virtual const kivo::xml::tree* findAccount(kivo::string_ref accountId) = 0;
    // The user's locale name ("de-DE"), empty when unknown.
    virtual kivo::string localeName() = 0;
    // The user agent of requests made for the account (null: none).
    virtual kivo::string userAgent(const kivo::xml::tree* account) = 0;
    // The user-agent template of the initial context (empty when none).
    virtual kivo::string initialUserAgentTemplate() = 0;
    // The user agent used when nothing better is known.
    virtual kivo::string defaultUserAgent() = 0;
  };
  static void setEnvironment(Environment* environment) noexcept;
  static Environment* environment() noexcept;

  using AgentContextFree::AgentContextFree;
  ~Agent() override;

 protected:
  void replaceParameters(kivo::string& text, Reveal reveal, ParameterEncoding::Type encoding,
                         const kivo::xml::tree& account, const Parameters& parameters,
                         UrlProcessor::Outcome* outcome) override;
  void addDefaultHeaders(kivo::array<kivo::string_pair>& fields, const kivo::xml::tree& account,
                         const Parameters& parameters) override;
  const kivo::xml::tree* findAccount(kivo::string_ref accountId) override;
};

}  // namespace Softphone::WebService
