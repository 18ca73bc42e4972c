#include "Broadsoft_Xsi_Anywhere.h"

#include "Broadsoft_Xsi_Namespaces.h"
#include "kivo_message.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

namespace Broadsoft::Xsi {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

// One operation: the result message's maker (holding the caller's
// callback), the request of its action and the source its result is posted
// on. The caller's handle is the only strong reference.
struct Anywhere::RequestInfo {
  ResultMaker result;
  Hidden::Shared::Request request;
  kivo::message::source source;

  RequestInfo(ResultMaker r, const kivo::shared_ptr<kivo::message::dispatcher>& route)
      : result(std::move(r)), source(route) {}
  ~RequestInfo() { source.cancel_all(); }

  // Posts the result of a finished action (null: failed before a request).
  void finish(const Hidden::Action* action) {
    request.reset();
    source.post(result(action));
  }
};

namespace {

bool anywhereFlag(const tree& parent, string_ref name) {
  const string_ref text = parent[name].data.ref();
  return text.count() == 4 && kivo::equals_ignore_case(text, "true");
}

const char* flagText(bool value) { return value ? "true" : "false"; }

// A text element; an empty text is written as a nil element.
void addNillable(tree& root, string_ref name, const string& value) {
  tree& e = root.add(name);
  if (!value.empty())
    e.data = kivo::intern(value.ref());
  else
    e.attributes.set("xsi:nil", string_ref("true"));
}

string documentText(const tree& document) { return tree::to_string(document, 2, 0); }

template <class Record>
Anywhere::ResultMaker recordResult(kivo::callback<void(kivo::auto_ptr<Record>)> callback,
                                   kivo::auto_ptr<Record> (*read)(string_ref)) {
  return [callback, read](const Hidden::Action* action) {
    kivo::auto_ptr<Record> record;
    if (action && action->succeeded()) record = read(kivo::as_text(action->responseBody.ref()));
    kivo::callback<void(kivo::auto_ptr<Record>)> copy(callback);
    return kivo::make_fun_message(KIVO_HERE, [copy, r = std::move(record)]() mutable { copy(std::move(r)); });
  };
}

Anywhere::ResultMaker successResult(Anywhere::SuccessCallback callback) {
  return [callback](const Hidden::Action* action) {
    const bool ok = action && action->succeeded();
    Anywhere::SuccessCallback copy(callback);
    return kivo::make_fun_message(KIVO_HERE, [copy, ok]() mutable { copy(ok); });
  };
}

}  // namespace

Anywhere::Anywhere(const Hidden::SharedRef& shared) : shared_(shared) {}

kivo::auto_ptr<Anywhere::ServiceSettings> Anywhere::readServiceSettings(string_ref document) {
  tree root;
  if (!kivo::xml::parse(root, document) || root.name.ref() != string_ref("BroadWorksAnywhere"))
    return kivo::auto_ptr<ServiceSettings>();
  kivo::auto_ptr<ServiceSettings> s(new ServiceSettings);
  s->alertAllLocationsForClickToDialCalls = anywhereFlag(root, "alertAllLocationsForClickToDialCalls");
  s->alertAllLocationsForGroupPagingCalls = anywhereFlag(root, "alertAllLocationsForGroupPagingCalls");
  const tree& locations = root["locations"];
  for (int32_t i = 0; i < locations.child_count(); ++i) {
    const tree& e = locations.child(i);
    if (e.name.ref() != string_ref("location")) continue;
    Location l;
    l.locationUri.assign(e["locationUri"].data.ref());
    if (l.locationUri.empty()) continue;
    l.phoneNumber.assign(e["phoneNumber"].data.ref());
    if (l.phoneNumber.empty()) continue;
    l.description.assign(e["description"].data.ref());
    l.active = anywhereFlag(e, "active");
    s->locations.push_back(static_cast<Location&&>(l));
  }
  return s;
}

kivo::auto_ptr<Anywhere::LocationSettings> Anywhere::readLocationSettings(string_ref document) {
  tree root;
  if (!kivo::xml::parse(root, document) || root.name.ref() != string_ref("BroadWorksAnywhereLocation"))
    return kivo::auto_ptr<LocationSettings>();
  kivo::auto_ptr<LocationSettings> s(new LocationSettings);
  s->phoneNumber.assign(root["phoneNumber"].data.ref());
  s->description.assign(root["description"].data.ref());
  s->outboundAlternateNumber.assign(root["outboundAlternateNumber"].data.ref());
  s->active = anywhereFlag(root, "active");
  s->broadworksCallControl = anywhereFlag(root, "broadworksCallControl");
  s->useDiversionInhibitor = anywhereFlag(root, "useDiversionInhibitor");
  s->answerConfirmationRequired = anywhereFlag(root, "answerConfirmationRequired");
  return s;
}

kivo::handle2 Anywhere::start(string_ref method, const string* path, string body, ResultMaker result) {
  kivo::shared_ptr<RequestInfo> info =
      kivo::make_shared<RequestInfo>(std::move(result), shared_->getMessageSource().route());
  if (!path) {
    info->finish(nullptr);
    return kivo::handle2(std::move(info));
  }
  kivo::auto_ptr<Hidden::Action> action(new Hidden::Action);
  action->method.assign(method);
  action->path = *path;
  action->body.assign(kivo::as_bytes(body.ref()));
  kivo::weak_ptr<RequestInfo> weak(info);
  info->request = shared_->queueAction(std::move(action), [weak](kivo::auto_ptr<Hidden::Action> done) {
    if (kivo::shared_ptr<RequestInfo> live = weak.lock()) live->finish(done.get());
  });
  if (!info->request) info->finish(nullptr);
  return kivo::handle2(std::move(info));
}

kivo::handle2 Anywhere::getServiceSettings(ServiceSettingsCallback callback) {
  const string path = shared_->userPath("/services/BroadWorksAnywhere");
  return start("GET", &path, string(), recordResult(std::move(callback), &Anywhere::readServiceSettings));
}

kivo::handle2 Anywhere::setServiceSettings(const BasicServiceSettings& settings, SuccessCallback callback) {
  tree document(string_ref("BroadWorksAnywhere"));
  document.attributes.set("xmlns", string_ref(xsiNamespace));
  document.add(string_ref("alertAllLocationsForClickToDialCalls"),
               string_ref(flagText(settings.alertAllLocationsForClickToDialCalls)));
  document.add(string_ref("alertAllLocationsForGroupPagingCalls"),
               string_ref(flagText(settings.alertAllLocationsForGroupPagingCalls)));
  const string path = shared_->userPath("/services/BroadWorksAnywhere");
  return start("PUT", &path, documentText(document), successResult(std::move(callback)));
}

kivo::handle2 Anywhere::getLocationSettings(kivo::array_const_ref<char> locationUri,
                                            LocationSettingsCallback callback) {
  string path;
  const bool usable = Hidden::Shared::actionsPath(path, locationUri);
  return start("GET", usable ? &path : nullptr, string(),
               recordResult(std::move(callback), &Anywhere::readLocationSettings));
}

kivo::handle2 Anywhere::postLocationSettings(const LocationSettings& settings, SuccessCallback callback) {
  return putOrPostLocationSettings("POST", settings, std::move(callback));
}

kivo::handle2 Anywhere::putLocationSettings(const LocationSettings& settings, SuccessCallback callback) {
  return putOrPostLocationSettings("PUT", settings, std::move(callback));
}

kivo::handle2 Anywhere::removeLocationSettings(kivo::array_const_ref<char> locationUri, SuccessCallback callback) {
  string path;
  const bool usable = Hidden::Shared::actionsPath(path, locationUri);
  return start("DELETE", usable ? &path : nullptr, string(), successResult(std::move(callback)));
}

kivo::handle2 Anywhere::putOrPostLocationSettings(string_ref method, const LocationSettings& settings,
                                                  SuccessCallback callback) {
  const bool put = method == string_ref("PUT");
  tree document(string_ref("BroadWorksAnywhereLocation"));
  document.attributes.set("xmlns", string_ref(xsiNamespace));
  if (put) document.attributes.set("xmlns:xsi", string_ref(xmlSchemaInstanceNamespace));
  document.add(string_ref("phoneNumber"), settings.phoneNumber.ref());
  if (put || !settings.description.empty()) addNillable(document, "description", settings.description);
  document.add(string_ref("active"), string_ref(flagText(settings.active)));
  if (put || !settings.outboundAlternateNumber.empty())
    addNillable(document, "outboundAlternateNumber", settings.outboundAlternateNumber);
  document.add(string_ref("broadworksCallControl"), string_ref(flagText(settings.broadworksCallControl)));
  document.add(string_ref("useDiversionInhibitor"), string_ref(flagText(settings.useDiversionInhibitor)));
  document.add(string_ref("answerConfirmationRequired"), string_ref(flagText(settings.answerConfirmationRequired)));

  string path;
  bool usable = true;
  if (put)
    usable = Hidden::Shared::actionsPath(path, settings.locationUri.ref());
  else
    path = shared_->userPath("/services/BroadWorksAnywhere/Location");
  return start(method, usable ? &path : nullptr, documentText(document), successResult(std::move(callback)));
}

}  // namespace Broadsoft::Xsi
