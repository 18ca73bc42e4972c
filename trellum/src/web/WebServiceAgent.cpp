#include "WebServiceAgent.h"

#include "kivo_net_http_request.h"

namespace Softphone::WebService {

namespace {
Agent::Environment* installed = nullptr;
}

Agent::Environment::~Environment() = default;

void Agent::setEnvironment(Environment* environment) noexcept { installed = environment; }

Agent::Environment* Agent::environment() noexcept { return installed; }

Agent::~Agent() = default;

void Agent::replaceParameters(kivo::string& text, Reveal reveal, ParameterEncoding::Type encoding,
                              const kivo::xml::tree& tree, const Parameters& parameters,
                              UrlProcessor::Outcome* outcome) {
  if (installed) {
    text = installed->replaceUrlParameters(reveal, encoding, text, tree, parameters, outcome);
    return;
  }
  kivo::small_string_map store;
  text = UrlProcessor::process(reveal, encoding, text, tree, &parameters, store, nullptr, outcome);
}

void Agent::addDefaultHeaders(kivo::array<kivo::string_pair>& fields, const kivo::xml::tree& tree,
                              const Parameters& parameters) {
  if (!installed) {
    AgentContextFree::addDefaultHeaders(fields, tree, parameters);
    return;
  }
  const kivo::string locale = installed->localeName();
  if (!locale.empty()) kivo::network::http::headers::set(fields, "Accept-Language", locale);
  switch (installed->state()) {
    case SoftphoneContextInitialized:
      kivo::network::http::headers::set(fields, "User-Agent", installed->userAgent(&tree));
      break;
    case InitialContextCreated: {
      kivo::string agent = installed->initialUserAgentTemplate();
      if (agent.empty()) {
        agent = installed->defaultUserAgent();
      } else {
        replaceParameters(agent, beginsWithHttps(settings.Url) ? Reveal::all : Reveal::none, ParameterEncoding::Url,
                          tree, parameters, nullptr);
      }
      kivo::network::http::headers::set(fields, "User-Agent", agent);
      break;
    }
    default:
      AgentContextFree::addDefaultHeaders(fields, tree, parameters);
      break;
  }
}

const kivo::xml::tree* Agent::findAccount(kivo::string_ref id) {
  return installed ? installed->findAccount(id) : nullptr;
}

}  // namespace Softphone::WebService
