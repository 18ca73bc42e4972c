#pragma once
// Xmpp::Stream: the XML stream of one account's connection. Incoming bytes
// are parsed incrementally into one tree per stanza (each child of the
// server's stream root) and queued; the owner is told through two posted
// notifications, one per queued stanza and one when the server's stream
// has ended. Outgoing text is written as given.
//
// Limits: a stanza of more than 1 MiB of names, attribute text and
// character data ends reading as malformed input does; while 256 stanzas
// wait unread, reading pauses and resumes as they are taken.
//
// Everything runs on the thread of the connection's loop.
#include <cstdint>

#include "kivo_auto_ptr.h"
#include "kivo_message.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::network {
class connection2;
}

namespace Xmpp {

class Stream {
 public:
  static constexpr int32_t ReadSize = 512;
  static constexpr int32_t MaxStanzaBytes = 1 << 20;
  static constexpr int32_t MaxQueuedStanzas = 256;

  // `connection` may be null: then nothing is read or written and bytes
  // come in through feed().
  Stream(kivo::network::connection2* connection, kivo::shared_ptr<kivo::message::dispatcher> route,
         kivo::string_ref logTag);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Writes the text unless the stream was closed; the log form leaves out
  // secrets.
  void write(kivo::string_ref text);
  // Writes the end of our stream; nothing more is written until reset().
  void close();
  // Forgets the stream: reading stops, the queue, the parser and both
  // notifications are dropped.
  void reset();
  // Installs the read callback on the connection and arms the first read.
  void startReading();
  // The connection's read notification.
  void readAvailable(int);
  // The received bytes, as a read delivers them; false once reading ended.
  bool feed(kivo::string_ref bytes);
  // Takes the oldest queued stanza, renamed to the canonical prefixes. The
  // queue must not be empty.
  void read(kivo::xml::tree& stanza);

  // The notifications: each message is posted once; arming with a message
  // posts it at once when its event is already due.
  void setStanzaAvailable(kivo::auto_ptr<kivo::message> m);
  void setStreamClosed(kivo::auto_ptr<kivo::message> m);

  int32_t queued() const noexcept;
  bool readEnded() const noexcept { return readEnded_; }
  bool writeClosed() const noexcept { return writeClosed_; }
  bool readingPaused() const noexcept { return paused_; }

 private:
  class Xml;
  void armRead();
  void notify();
  bool streamEndDue() const noexcept;

  kivo::network::connection2* connection_;
  kivo::string logTag_;
  bool writeClosed_ = false;
  bool readEnded_ = false;
  bool paused_ = false;
  kivo::message::holder stanzaAvailable_;
  kivo::message::holder streamClosed_;
  kivo::auto_ptr<Xml> xml_;
};

}  // namespace Xmpp
