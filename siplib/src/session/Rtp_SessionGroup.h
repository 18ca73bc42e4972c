#pragma once
// A local conference: the calls' RTP sessions share one group, which
// connects their audio and video I/O sessions into the mixing groups of
// the I/O layers. Runs on the loop thread of the sessions' user agent.
#include <vector>

#include "Rtp_Session.h"

namespace Rtp {

class Session::Group {
 public:
  Group() { members_.reserve(2); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Switches the mixing of the whole group on or off.
  void setActive(bool active);
  bool isActive() const noexcept { return active_; }
  const std::vector<Session*>& members() const noexcept { return members_; }

  // Appends a member and connects its I/O sessions.
  void add(Session& session);
  // Connect one member's audio (video) I/O session to the group's mixing;
  // the streams call them for every new I/O session of a member.
  void joinAudio(Session& session);
  void joinVideo(Session& session);
  void remove(Session& session);

 private:
  bool active_ = true;
  std::vector<Session*> members_;  // in joining order
};

}  // namespace Rtp
