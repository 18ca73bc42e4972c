// The engine module's registrations, stage by stage, against the list of
// every service it registers: the services that exist must resolve to the
// listed implementation; the others are printed as pending.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <typeinfo>

#include "CommandUriService.h"
#include "ContextCallbacksService.h"
#include "DataSyncStateService.h"
#include "PermissionManager.h"
#include "SdkServiceHolder.h"
#include "SystemStateService.h"
#include "TrellumModule.h"

namespace {

using Softphone::SdkServiceHolder;
using Stage = SdkServiceHolder::Stage;

struct Row {
  Stage stage;
  const char* pass;
  int number;
  const char* interfaces;
  const char* implementation;
  // For a service that exists: its (first) interface and implementation.
  kivo::type_id_t interfaceId = {};
  const std::type_info* implementationType = nullptr;
};

template <class Interface, class Implementation>
Row built(Stage stage, const char* pass, int number, const char* interfaces, const char* implementation) {
  return Row{stage, pass, number, interfaces, implementation, kivo::type_id<Interface>(), &typeid(Implementation)};
}

const Stage F = Stage::ContextFree;
const Stage B = Stage::ContextBound;

const Row rows[] = {
    // Platform pass, context-free.
    {F, "platform", 1, "Softphone::Translations::TranslationService", "Softphone::Translations::TranslationServiceImpl"},
    {F, "platform", 2, "Application::Lifecycle", "DesktopLifecycleService"},
    {F, "platform", 3, "Softphone::Runtime::RuntimeInfoService", "Softphone::Runtime::RuntimeInfoService_Win"},
    {F, "platform", 4, "Softphone::Filesystem::PathService, PathService_Desktop, PathService_Win",
     "Softphone::Filesystem::PathServiceImpl_Win"},
    {F, "platform", 5, "Softphone::BundledAssets::BundledAssetsService", "Softphone::BundledAssets::BundledAssetsServiceImpl"},
    {F, "platform", 6, "Softphone::BadgeManager", "Softphone::BadgeManagerImpl"},
    built<Softphone::PermissionManager, Softphone::PermissionManager_Win>(F, "platform", 7, "Softphone::PermissionManager",
                                                                          "Softphone::PermissionManager_Win"),
    {F, "platform", 8, "QSettingsStorageService", "QSettingsStorageService"},
    {F, "platform", 9, "Softphone::PersistentStorage::PersistentStorageService",
     "Softphone::PersistentStorage::PersistentStorageServiceImpl"},
    {F, "platform", 10, "Softphone::Updater::ApplicationUpdater", "Softphone::Updater::ApplicationUpdater"},
    // The engine's own pass, context-free.
    {F, "engine", 1, "Softphone::Downloader::CacheManager", "Softphone::Downloader::CacheManagerImpl"},
    {F, "engine", 2, "Softphone::Translations::TranslationsFragmentsProvider",
     "Softphone::Translations::DefaultTranslationsFragmentsProviderImpl"},
    built<Softphone::ContextCallbacksService, Softphone::ContextCallbacksServiceContextBound>(
        F, "engine", 3, "Softphone::ContextCallbacksService", "Softphone::ContextCallbacksServiceContextBound"),
    {F, "engine", 4, "Softphone::Filesystem::PathService", "Softphone::Filesystem::PathServiceImpl"},
    {F, "engine", 5, "Softphone::Crypto::KeyService", "Softphone::Crypto::KeyServiceImpl"},
    {F, "engine", 6, "Softphone::Crypto::KeyStoreService", "Softphone::Crypto::LocalKeyStoreServiceImpl"},
    built<Softphone::CommandUri::CommandUriService, Softphone::CommandUri::EmptyCommandUriServiceImpl>(
        F, "engine", 7, "Softphone::CommandUri::CommandUriService", "Softphone::CommandUri::EmptyCommandUriServiceImpl"),
    {F, "engine", 8, "Softphone::Debugging::DebugCommandService, DebugCommandReceiver",
     "Softphone::Debugging::DebugCommandServiceImpl"},
    // Platform pass, context-bound.
    {B, "platform", 1, "Softphone::PreferenceKeys::PrefKeySettingsService",
     "Softphone::PreferenceKeys::PrefKeySettingsServiceImpl_Win"},
    built<SystemStateService, SystemStateService_Win>(B, "platform", 2, "SystemStateService", "SystemStateService_Win"),
    {B, "platform", 3, "Call::Redirection::Manager", "Call::Redirection::Manager"},
    {B, "platform", 4, "Softphone::PushNotificationService::Corvel", "Softphone::PushNotificationService::Corvel"},
    // The engine's own pass, context-bound.
    {B, "engine", 1, "Softphone::PreferenceKeys::PrefKeySettingsService", "Softphone::PreferenceKeys::PrefKeySettingsServiceImpl"},
    {B, "engine", 2, "Softphone::PreferenceKeys::TrellumPrefKeyService",
     "Softphone::PreferenceKeys::TrellumPrefKeyServiceContextBound"},
    {B, "engine", 3, "Softphone::PreferenceKeys::GuiPrefKeyService", "Softphone::PreferenceKeys::GuiPrefKeyServiceEmpty"},
    {B, "engine", 4, "Softphone::PreferenceKeys::GuiSoftphonePrefKeyService",
     "Softphone::PreferenceKeys::GuiSoftphonePrefKeyServiceEmpty"},
    {B, "engine", 5, "Softphone::PreferenceKeys::SkelmorPrefKeyService", "Softphone::PreferenceKeys::SkelmorPrefKeyServiceEmpty"},
    {B, "engine", 6, "Softphone::PreferenceKeys::SaaSPrefKeyService", "Softphone::PreferenceKeys::SaaSPrefKeyServiceEmpty"},
    {B, "engine", 7, "Softphone::PushToken::PushTokenService", "Softphone::PushToken::PushTokenServiceImpl"},
    {B, "engine", 8, "Softphone::BadgeAggregator", "Softphone::BadgeAggregatorImpl"},
    {B, "engine", 9, "Softphone::SSO::SSOService", "Softphone::SSO::SSOServiceContextBound"},
    {B, "engine", 10, "Softphone::PushNotification::PushMessageService",
     "Softphone::PushNotification::PushMessageServiceContextBound"},
    {B, "engine", 11, "Softphone::Provisioning::ProvisioningService", "Softphone::Provisioning::ProvisioningServiceContextBound"},
    {B, "engine", 12, "Softphone::Contacts::ContactService", "Softphone::Contacts::ContactServiceContextBound"},
    {B, "engine", 13, "Softphone::Account::AccountService", "Softphone::Account::AccountServiceContextBound"},
    {B, "engine", 14, "Softphone::OAuth::OAuthService", "Softphone::OAuth::OAuthServiceContextBound"},
    {B, "engine", 15, "Softphone::Translations::LocaleService", "Softphone::Translations::LocaleServiceContextBound"},
    {B, "engine", 16, "Softphone::UrlService", "Softphone::UrlServiceImpl"},
    {B, "engine", 17, "Softphone::Messaging::Attachments::TransportService",
     "Softphone::Messaging::Attachments::TransportServiceImpl"},
    {B, "engine", 18, "Softphone::DialerService", "Softphone::DialerServiceImpl"},
    {B, "engine", 19, "Softphone::NetworkStatusService", "Softphone::NetworkStatusServiceContextBound"},
    {B, "engine", 20, "Softphone::RTC::ConferenceService", "Softphone::RTC::EmptyRTCConferenceServiceImpl"},
    {B, "engine", 21, "Softphone::MultimediaMessaging::MultimediaMessagingPreferencesService",
     "Softphone::MultimediaMessaging::MultimediaMessagingPreferencesServiceImpl"},
    built<Softphone::DataSync::DataSyncStateService, Softphone::DataSync::DataSyncStateServiceImpl>(
        B, "engine", 22, "Softphone::DataSync::DataSyncStateService", "Softphone::DataSync::DataSyncStateServiceImpl"),
};

// The "<stage>: <n> registrations" count of the holder's dump.
int registrations(const SdkServiceHolder& holder, Stage stage) {
  const std::string dump(holder.debugDump().view());
  const std::string head = std::string(SdkServiceHolder::stageText(stage).view()) + ": ";
  const size_t at = dump.find(head);
  return at == std::string::npos ? -1 : std::stoi(dump.substr(at + head.size()));
}

TEST(EngineRegistrations, EachExistingServiceResolvesToItsListedImplementationInItsStage) {
  Softphone::HierarchicalModuleRegistry registry;
  registry.add(kivo::type_id<Softphone::TrellumModule>(), {},
               kivo::auto_ptr<Softphone::HierarchicalModuleRegistry::Module>(new Softphone::TrellumModule));
  SdkServiceHolder holder(registry);
  for (Stage stage : {F, B}) {
    if (stage == B) holder.startContextBound();
    int expected = 0;
    for (const Row& row : rows) {
      if (row.stage != stage) continue;
      if (!row.implementationType) {
        std::printf("pending: %s %s pass #%d %s = %s\n", SdkServiceHolder::stageText(row.stage).begin(), row.pass,
                    row.number, row.interfaces, row.implementation);
        continue;
      }
      SCOPED_TRACE(row.implementation);
      ++expected;
      auto service = holder.find(row.interfaceId).lock();
      ASSERT_TRUE(service);
      EXPECT_TRUE(typeid(*service) == *row.implementationType);
    }
    EXPECT_EQ(registrations(holder, stage), expected);
    EXPECT_EQ(holder.droppedRegistrations(), 0);
  }
  // The context-bound services go with the context.
  holder.stopContextBound();
  for (const Row& row : rows)
    if (row.stage == B && row.implementationType) EXPECT_TRUE(holder.find(row.interfaceId).expired()) << row.implementation;
}

}  // namespace
