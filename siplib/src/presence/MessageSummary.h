#pragma once
// Voicemail indications: the text body of a "message-summary" NOTIFY
// (application/simple-message-summary) read into the waiting flag, the
// message account and the counts of four message classes.
#include <cstdint>

#include "kivo_string.h"

struct MessageSummary {
  struct Counts {
    int32_t newMessages = 0;
    int32_t oldMessages = 0;
    int32_t newUrgent = 0;
    int32_t oldUrgent = 0;
  };

  bool messagesWaiting = false;
  kivo::string messageAccount;
  Counts voice;
  Counts email;
  Counts fax;
  Counts video;

  // Reads the whole body; lines it does not understand are ignored, so it
  // always answers true. Fields no line sets keep what `out` held.
  static bool parse(MessageSummary& out, kivo::string_ref body);
};

// One counts value ("2/8 (0/2)"); `out` is written only on success.
bool parseMessageCounts(MessageSummary::Counts& out, kivo::string_ref value);
