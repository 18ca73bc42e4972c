// Video conference groups: each member encodes the captured frames itself,
// straight into its stream, while the dispatchers skip it.
#include <algorithm>

#include "Rtp_Video.h"

namespace Rtp::Private::VideoIo {

Session::Group::Group(VideoIo* videoIo) : videoIo_(videoIo) {
  members_.reserve(2);
  videoIo_->addGroup(this);
}

Session::Group::~Group() {
  videoIo_->removeGroup(this);
  kivo::critical_section_lock g(lock_);
  members_.clear();
}

void Session::Group::activate(bool flag) {
  kivo::critical_section_lock g(lock_);
  active_ = flag;
}

bool Session::Group::isActive() {
  kivo::critical_section_lock g(lock_);
  return active_;
}

int32_t Session::Group::memberCount() {
  kivo::critical_section_lock g(lock_);
  return int32_t(members_.size());
}

bool Session::Group::hasMember(const Session* s) {
  kivo::critical_section_lock g(lock_);
  return std::any_of(members_.begin(), members_.end(), [s](const Member& m) { return m.session == s; });
}

void Session::Group::videoDataSinkWrite(const Rtp::Bridge::IVideoFrame& frame) {
  kivo::critical_section_lock g(lock_);
  for (size_t i = members_.size(); i-- > 0;)
    if (members_[i].encoder) members_[i].encoder->videoDataSinkWrite(frame);
}

void Session::Group::add(Session* session) {
  // The member's own encoder writes straight into its stream.
  std::unique_ptr<EncoderBasic> encoder =
      videoIo_->makeEncoderForPayload(session->options_, session->codecName_, session->next_);
  {
    kivo::critical_section_lock g(lock_);
    members_.push_back({session, std::move(encoder)});
  }
  videoIo_->setSinkEnabled(session, false);
}

int32_t Session::Group::remove(Session* session) {
  kivo::critical_section_lock g(lock_);
  std::erase_if(members_, [session](const Member& m) { return m.session == session; });
  return int32_t(members_.size());
}

bool Session::Group::requestKeyFrame(const Session* session) {
  kivo::critical_section_lock g(lock_);
  for (Member& m : members_)
    if (m.session == session && m.encoder) {
      m.encoder->requestKeyFrame();
      return true;
    }
  return false;
}

Session* Session::Group::lastMember() {
  kivo::critical_section_lock g(lock_);
  return members_.size() == 1 ? members_.front().session : nullptr;
}

void Session::joinGroup(Session* other) {
  leaveGroup();
  if (!other || other == this) return;
  kivo::shared_ptr<Group> group = other->getGroup();
  if (!group) {
    group = kivo::make_shared<Group>(videoIo_);
    group->add(other);
    kivo::critical_section_lock a(other->lockA_);
    other->group_ = group;
  }
  group->add(this);
  kivo::critical_section_lock a(lockA_);
  group_ = group;
}

void Session::leaveGroup() {
  kivo::shared_ptr<Group> group;
  {
    kivo::critical_section_lock a(lockA_);
    group = std::move(group_);
  }
  if (!group) return;
  const int32_t remaining = group->remove(this);
  videoIo_->setSinkEnabled(this, true);
  // A group never keeps a single member.
  if (remaining == 1)
    if (Session* last = group->lastMember()) last->leaveGroup();
}

}  // namespace Rtp::Private::VideoIo
