#pragma once
// The user's Anywhere service on the XSI server: the two service-wide
// alerting flags and the locations that ring along with the user's line.
// Each operation is one XSI action; its result arrives later on the engine
// loop, and dropping the returned handle first withdraws it.
#include <cstdint>

#include "Broadsoft_Xsi_Shared.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_handle.h"
#include "kivo_string.h"

namespace Broadsoft::Xsi {

class Anywhere {
 public:
  struct BasicServiceSettings {
    bool alertAllLocationsForClickToDialCalls = false;
    bool alertAllLocationsForGroupPagingCalls = false;
  };
  struct Location {
    kivo::string locationUri;
    kivo::string phoneNumber;
    kivo::string description;
    bool active = false;
  };
  struct ServiceSettings : BasicServiceSettings {
    kivo::array<Location> locations;
  };
  struct LocationSettings {
    // The location's path below the XSI actions root, as the server gave it.
    kivo::string locationUri;
    kivo::string phoneNumber;
    kivo::string description;
    kivo::string outboundAlternateNumber;
    bool active = false;
    bool broadworksCallControl = false;
    bool useDiversionInhibitor = false;
    bool answerConfirmationRequired = false;
  };

  using ServiceSettingsCallback = kivo::callback<void(kivo::auto_ptr<ServiceSettings>)>;
  using LocationSettingsCallback = kivo::callback<void(kivo::auto_ptr<LocationSettings>)>;
  using SuccessCallback = kivo::callback<void(bool)>;
  // Turns a finished action (null: none was started) into the message that
  // hands the caller its result.
  using ResultMaker = kivo::callback<kivo::auto_ptr<kivo::message>(const Hidden::Action*)>;

  explicit Anywhere(const Hidden::SharedRef& shared);

  // Failures deliver an empty record or false. A location URI that is not a
  // plain absolute path fails without a request.
  kivo::handle2 getServiceSettings(ServiceSettingsCallback callback);
  kivo::handle2 setServiceSettings(const BasicServiceSettings& settings, SuccessCallback callback);
  kivo::handle2 getLocationSettings(kivo::array_const_ref<char> locationUri, LocationSettingsCallback callback);
  kivo::handle2 postLocationSettings(const LocationSettings& settings, SuccessCallback callback);
  kivo::handle2 putLocationSettings(const LocationSettings& settings, SuccessCallback callback);
  kivo::handle2 removeLocationSettings(kivo::array_const_ref<char> locationUri, SuccessCallback callback);

  // The documents as the server sends them; null when the root is not the
  // expected one or the text does not parse.
  static kivo::auto_ptr<ServiceSettings> readServiceSettings(kivo::string_ref document);
  static kivo::auto_ptr<LocationSettings> readLocationSettings(kivo::string_ref document);

 private:
  struct RequestInfo;

  kivo::handle2 putOrPostLocationSettings(kivo::string_ref method, const LocationSettings& settings,
                                          SuccessCallback callback);
  kivo::handle2 start(kivo::string_ref method, const kivo::string* path, kivo::string body, ResultMaker result);

  Hidden::SharedRef shared_;
};

}  // namespace Broadsoft::Xsi
