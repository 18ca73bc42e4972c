// fuzz-label: s12
// link: siplib
// The readers of XSI server documents on hostile text: the Anywhere service
// and location documents, the busy lamp field's user lists and the on/off
// services' extra fields. Each either reads a record or refuses; none crashes.
#include <cstdint>

#include "Broadsoft_Xsi_Anywhere.h"
#include "Broadsoft_Xsi_Blf.h"
#include "Broadsoft_Xsi_OnOffServices.h"
#include "Broadsoft_Xsi_UserServices.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  using Broadsoft::Xsi::Anywhere;
  Anywhere::readServiceSettings(text);
  Anywhere::readLocationSettings(text);
  Broadsoft::Xsi::KnownUserService::fromUri(text);
  kivo::xml::tree root;
  if (!kivo::xml::parse(root, text)) return 0;
  Broadsoft::Xsi::Blf::Users users = Broadsoft::Xsi::Blf::readUsers(root);
  users = Broadsoft::Xsi::Blf::readUsers(root["monitoredUserList"]);
  for (const auto& u : users) Broadsoft::Xsi::Blf::extension(u);
  using Manager = Broadsoft::Xsi::OnOffServicesManager;
  Manager::Services record;
  for (const auto& row : Manager::table)
    if (row.extra) row.extra->read(record, root);
  return 0;
}
