#include "Broadsoft_Xsi_OnOffServices.h"

#include "Broadsoft_Xsi_Namespaces.h"
#include "kivo_convert.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

namespace Broadsoft::Xsi {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
using Manager = OnOffServicesManager;
using Field = Manager::ExtraFields::Field;

namespace {

constexpr Field textField(const char* element, string Manager::Services::*member) {
  return Field{element, member, nullptr, nullptr};
}
constexpr Field numberField(const char* element, int32_t Manager::Services::*member) {
  return Field{element, nullptr, member, nullptr};
}
constexpr Field flagField(const char* element, bool Manager::Services::*member) {
  return Field{element, nullptr, nullptr, member};
}

using S = Manager::Services;
const Manager::ExtraFields holdRetrieve{{numberField("recallTimerSeconds", &S::recallTimerSeconds)}, 1};
const Manager::ExtraFields forwardingAlways{{textField("forwardToPhoneNumber", &S::alwaysForwardToPhoneNumber),
                                             flagField("ringSplash", &S::alwaysRingSplash)},
                                            2};
const Manager::ExtraFields forwardingBusy{{textField("forwardToPhoneNumber", &S::busyForwardToPhoneNumber)}, 1};
const Manager::ExtraFields forwardingNoAnswer{{textField("forwardToPhoneNumber", &S::noAnswerForwardToPhoneNumber),
                                               numberField("numberOfRings", &S::noAnswerNumberOfRings)},
                                              2};
const Manager::ExtraFields forwardingNotReachable{
    {textField("forwardToPhoneNumber", &S::notReachableForwardToPhoneNumber)}, 1};
const Manager::ExtraFields doNotDisturb{{flagField("ringSplash", &S::doNotDisturbRingSplash)}, 1};
const Manager::ExtraFields fax{
    {textField("phoneNumber", &S::faxPhoneNumber), textField("extension", &S::faxExtension)}, 2};
const Manager::ExtraFields mobileEndpoint{{textField("mobilePhoneNumber", &S::mobilePhoneNumber)}, 1};
const Manager::ExtraFields remoteOffice{{textField("remoteOfficeNumber", &S::remoteOfficeNumber)}, 1};

bool isWordIgnoringCase(string_ref text, string_ref word) noexcept {
  return text.count() == word.count() && kivo::equals_ignore_case(text, word);
}

}  // namespace

bool Manager::ExtraFields::equal(const Services& current, const Services& desired) const {
  for (int32_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    if (f.text && current.*f.text != desired.*f.text) return false;
    if (f.number && current.*f.number != desired.*f.number) return false;
    if (f.flag && current.*f.flag != desired.*f.flag) return false;
  }
  return true;
}

void Manager::ExtraFields::copy(Services& current, const Services& desired) const {
  for (int32_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    if (f.text) current.*f.text = desired.*f.text;
    if (f.number) current.*f.number = desired.*f.number;
    if (f.flag) current.*f.flag = desired.*f.flag;
  }
}

void Manager::ExtraFields::write(const Services& record, tree& root) const {
  for (int32_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    tree& e = root.add(string_ref(f.element));
    if (f.text) {
      if (!(record.*f.text).empty()) {
        e.data = kivo::intern((record.*f.text).ref());
      } else {
        e.attributes.set("xmlns:xs", string_ref(xmlSchemaInstanceNamespace));
        e.attributes.set("xs:nil", string_ref("true"));
      }
    } else if (f.number) {
      e.data = kivo::intern(string_ref(kivo::convert::int_to_text(record.*f.number)));
    } else {
      e.data = kivo::intern(string_ref(record.*f.flag ? "true" : "false"));
    }
  }
}

bool Manager::ExtraFields::read(Services& record, const tree& root) const {
  for (int32_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    const string_ref text = root[string_ref(f.element)].data.ref();
    if (f.text) {
      (record.*f.text).assign(text);
    } else if (f.number) {
      int32_t n = 0;
      if (kivo::convert::parse_int32(n, text)) record.*f.number = n;
    } else if (isWordIgnoringCase(text, "true")) {
      record.*f.flag = true;
    } else if (isWordIgnoringCase(text, "false")) {
      record.*f.flag = false;
    }
  }
  return true;
}

const Manager::ServiceEntry Manager::table[serviceCount] = {
    {"/AnonymousCallRejection", 0, KnownUserService(4), nullptr, nullptr},
    {"/AutomaticCallback", 1, KnownUserService(6), nullptr, nullptr},
    {"/AutomaticHoldRetrieve", 2, KnownUserService(7), &holdRetrieve, nullptr},
    {"/BargeInExempt", 3, KnownUserService(8), nullptr, nullptr},
    {"/CallForwardingAlways", 4, KnownUserService(15), &forwardingAlways, nullptr},
    {"/CallForwardingBusy", 5, KnownUserService(16), &forwardingBusy, nullptr},
    {"/CallForwardingNoAnswer", 6, KnownUserService(17), &forwardingNoAnswer, nullptr},
    {"/CallForwardingNotReachable", 7, KnownUserService(18), &forwardingNotReachable, nullptr},
    {"/CallingLineIDBlockingOverride", 8, KnownUserService(20), nullptr, nullptr},
    {"/CallingLineIDDeliveryBlocking", 9, KnownUserService(21), nullptr, nullptr},
    {"/CallingNameRetrieval", 10, KnownUserService(23), nullptr, nullptr},
    {"/CallWaiting", 11, KnownUserService(31), nullptr, nullptr},
    {"/ConnectedLineIdentificationRestriction", 12, KnownUserService(36), nullptr, nullptr},
    {"/DoNotDisturb", 13, KnownUserService(39), &doNotDisturb, nullptr},
    {"/ExternalCallingLineIDDelivery", 14, KnownUserService(42), nullptr, nullptr},
    {"/FaxMessaging", 15, KnownUserService(43), &fax, nullptr},
    {"/IntegratedIMP", 16, KnownUserService(49), nullptr, "IntegratedIMPService"},
    {"/InternalCallingLineIDDelivery", 17, KnownUserService(51), nullptr, nullptr},
    {"/LegacyAutomaticCallback", 18, KnownUserService(52), nullptr, nullptr},
    {"/MusicOnHold", 19, KnownUserService(54), nullptr, nullptr},
    {"/MwiDeliveryToMobileEndpoint", 20, KnownUserService(55), &mobileEndpoint, nullptr},
    {"/RemoteOffice", 21, KnownUserService(61), &remoteOffice, nullptr},
};

namespace {

string_ref rootNameOf(const Manager::ServiceEntry& row) noexcept {
  return row.rootName ? string_ref(row.rootName) : string_ref(row.pathSuffix).skip(1);
}

// An "ErrorInfo" document carrying the XSI error code "4410".
bool isError4410(const tree& document) noexcept {
  return document.name.ref() == string_ref("ErrorInfo") && document["errorCode"].data.ref() == string_ref("4410");
}

tree parsedBody(const Hidden::Action& action) {
  tree document;
  kivo::xml::parse(document, kivo::as_text(action.responseBody.ref()));
  return document;
}

}  // namespace

Manager::OnOffServicesManager(const Hidden::SharedRef& shared)
    : shared_(shared), notification_(shared->getMessageSource().route()) {}

Manager::~OnOffServicesManager() {
  pending_.clear();
  notification_.reset();
}

void Manager::setState(State s) {
  const State previous = state_;
  state_ = s;
  if (previous != s) notification_.post();
}

bool Manager::admits(const ServiceEntry& row) const { return !filter_ || filter_(row.service); }

string Manager::path(const ServiceEntry& row) const {
  string suffix("/services");
  suffix.append(string_ref(row.pathSuffix));
  return shared_->userPath(suffix.ref());
}

void Manager::setServiceFilter(KnownUserServices services) {
  if (state_ != Idle && state_ != Ready) return;
  filter_ = kivo::callback<bool(KnownUserService)>(
      [set = static_cast<KnownUserServices&&>(services)](KnownUserService s) { return set.contains(s); });
}

void Manager::refresh() {
  if (state_ != Idle && state_ != Ready) return;
  setState(Loading);
  for (const ServiceEntry& row : table) {
    if (!admits(row)) continue;
    kivo::auto_ptr<Hidden::Action> action(new Hidden::Action);
    action->method.assign("GET");
    action->path = path(row);
    pending_.push_back(shared_->queueAction(std::move(action), Hidden::Shared::Completion(this, &Manager::onServiceRead)));
  }
  if (pending_.empty()) setState(Ready);
}

void Manager::update(const Services& desired) {
  if (state_ == Ready)
    setState(Saving);
  else if (state_ != Saving)
    return;
  for (const ServiceEntry& row : table) {
    if (!admits(row)) continue;
    const ServiceStatus d = desired.status[row.index];
    if (d != Active && d != Inactive) continue;
    if (d == services_.status[row.index] && (!row.extra || row.extra->equal(services_, desired))) continue;
    services_.status[row.index] = d;
    if (row.extra) row.extra->copy(services_, desired);
    tree document{string_ref(rootNameOf(row))};
    document.attributes.set("xmlns", string_ref(xsiNamespace));
    document.add(string_ref("active"), string_ref(d == Active ? "true" : "false"));
    if (row.extra) row.extra->write(services_, document);
    kivo::auto_ptr<Hidden::Action> action(new Hidden::Action);
    action->method.assign("PUT");
    action->path = path(row);
    const string body = tree::to_string(document, 2, 0);
    action->body.assign(kivo::as_bytes(body.ref()));
    pending_.push_back(
        shared_->queueAction(std::move(action), Hidden::Shared::Completion(this, &Manager::onServiceWritten)));
  }
  if (pending_.empty()) setState(Ready);
}

const Manager::ServiceEntry* Manager::takeRequestOf(const Hidden::Action& action) {
  for (int32_t i = 0; i < pending_.size(); ++i)
    if (Hidden::belongsTo(action, pending_[i])) {
      pending_.erase(i);
      break;
    }
  for (const ServiceEntry& row : table)
    if (action.path.ref().ends_with(string_ref(row.pathSuffix))) return &row;
  return nullptr;
}

void Manager::readStatus(const ServiceEntry& row, const tree& document) {
  ServiceStatus& status = services_.status[row.index];
  const string_ref active = document["active"].data.ref();
  const bool rootMatches = document.name.ref() == rootNameOf(row);
  if (rootMatches && isWordIgnoringCase(active, "true")) {
    if (row.extra) row.extra->read(services_, document);
    status = Active;
  } else if (rootMatches && isWordIgnoringCase(active, "false")) {
    if (row.extra) row.extra->read(services_, document);
    status = Inactive;
  } else if (isError4410(document)) {
    status = Error4410;
  } else {
    status = Error;
  }
}

void Manager::onServiceRead(kivo::auto_ptr<Hidden::Action> action) {
  if (const ServiceEntry* row = takeRequestOf(*action)) readStatus(*row, parsedBody(*action));
  if (pending_.empty()) setState(Ready);
}

void Manager::onServiceWritten(kivo::auto_ptr<Hidden::Action> action) {
  const ServiceEntry* row = takeRequestOf(*action);
  if (row && !action->succeeded())
    services_.status[row->index] = isError4410(parsedBody(*action)) ? Error4410 : Error;
  if (pending_.empty()) setState(Ready);
}

}  // namespace Broadsoft::Xsi
