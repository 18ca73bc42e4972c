// The TS 23.038 national language numbering and its two text forms.
#include "kivo_protocol_umts_sms_national_language.h"

namespace codec = kivo::protocol::umts::short_message::codec;

TEST(SmsNationalLanguage, NamesAndTexts) {
  struct row {
    int32_t id;
    const char* name;
    const char* text;
  };
  const row rows[] = {{0, "Unspecified", "Unspecified"}, {1, "Turkish", "Turkish"}, {6, "Hindi", "Hindi"},
                      {12, "Telugu", "Telugu"},          {13, "Urdu", "Urdu"},       {14, "!!!", ""},
                      {-1, "!!!", ""},                   {0x7FFFFFFF, "!!!", ""}};
  for (const row& r : rows) {
    EXPECT_EQ(std::string(codec::national_language_name(r.id).view()), r.name) << r.id;
    EXPECT_EQ(std::string(codec::national_language_text(r.id).view()), r.text) << r.id;
  }
  EXPECT_EQ(codec::urdu, 13);
}
