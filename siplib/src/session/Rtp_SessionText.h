#pragma once
// The queues of a session's text-message stream: messages being assembled,
// incoming file transfers, what arrived, what waits to be sent and the
// reports on what we sent. Only the session's own sources include this.
#include <deque>
#include <map>

#include "MsrpBinaryMessage.h"
#include "MsrpCore.h"
#include "Rtp_Session.h"

namespace Rtp {

struct Session::TextTransport {
  explicit TextTransport(const kivo::shared_ptr<kivo::message::dispatcher>& loop)
      : newTransfersNotifier(loop), receivedNotifier(loop), statusNotifier(loop) {}

  // By message id; at most MaxPartlyReceivedTextMessages.
  std::map<kivo::string, kivo::auto_ptr<Msrp::BinaryMessage::MemoryReceiver>> partial;
  std::map<kivo::string, kivo::auto_ptr<Msrp::BinaryMessage::StorageReceiver>> incomingTransfers;
  std::deque<kivo::auto_ptr<Msrp::BinaryMessage::IncomingTransfer>> newTransfers;
  kivo::message::holder newTransfersNotifier;
  std::deque<kivo::auto_ptr<Msrp::BinaryMessage::ReceivedMessage>> received;
  kivo::message::holder receivedNotifier;
  // Whole messages; the transaction of the first one while it is sent.
  std::deque<kivo::auto_ptr<Msrp::Core::Chunk>> waiting;
  kivo::string waitingTransaction;
  // Transfers; the transaction of the first one's current chunk.
  std::deque<kivo::auto_ptr<Msrp::BinaryMessage::Sender>> transfers;
  kivo::string transferTransaction;
  std::deque<kivo::auto_ptr<TextMessageStatus>> statuses;
  kivo::message::holder statusNotifier;
};

}  // namespace Rtp
