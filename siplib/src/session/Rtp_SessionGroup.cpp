#include "Rtp_SessionGroup.h"

#include <algorithm>

#include "Rtp_Audio.h"
#include "Rtp_Video.h"

namespace Rtp {

void Session::Group::add(Session& session) {
  members_.push_back(&session);
  if (session.audio.ioSession) joinAudio(session);
  if (session.video.ioSession) joinVideo(session);
}

void Session::Group::joinAudio(Session& session) {
  Private::AudioIo::Session* own = session.audio.ioSession.get();
  if (!own) return;
  for (size_t i = members_.size(); i-- > 0;) {
    Private::AudioIo::Session* other = members_[i]->audio.ioSession.get();
    if (!other || other == own) continue;
    own->joinGroup(other);
    if (auto mixing = own->getGroup()) mixing->activate(active_);
    return;
  }
}

void Session::Group::joinVideo(Session& session) {
  Private::VideoIo::Session* own = session.video.ioSession.get();
  if (!own) return;
  for (size_t i = members_.size(); i-- > 0;) {
    Private::VideoIo::Session* other = members_[i]->video.ioSession.get();
    if (!other || other == own) continue;
    own->joinGroup(other);
    if (auto mixing = own->getGroup()) mixing->activate(active_);
    return;
  }
}

void Session::Group::setActive(bool active) {
  active_ = active;
  for (size_t i = members_.size(); i-- > 0;) {
    if (Private::AudioIo::Session* s = members_[i]->audio.ioSession.get()) {
      if (auto mixing = s->getGroup()) mixing->activate(active);
      break;
    }
  }
  for (size_t i = members_.size(); i-- > 0;) {
    if (Private::VideoIo::Session* s = members_[i]->video.ioSession.get()) {
      if (auto mixing = s->getGroup()) mixing->activate(active);
      break;
    }
  }
}

void Session::Group::remove(Session& session) {
  std::erase(members_, &session);
}

void Session::joinConferenceOf(Session& other) {
  if (&other == this) return;
  leaveConference();
  if (!other.group_) {
    other.group_ = kivo::make_shared<Group>();
    other.group_->add(other);
  }
  group_ = other.group_;
  group_->add(*this);
}

void Session::leaveConference() {
  if (!group_) return;
  kivo::shared_ptr<Group> group = std::move(group_);
  if (audio.ioSession) Private::AudioIo::Session::Group::remove(audio.ioSession.get());
  // A caller who left is no longer mixed into the others' video either.
  if (video.ioSession) video.ioSession->leaveGroup();
  group->remove(*this);
  // A group never keeps a single member.
  if (group->members().size() == 1) group->members().front()->leaveConference();
}

}  // namespace Rtp
