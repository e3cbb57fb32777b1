/*
 * Backs each Claim with a mutex-guarded set of held names: a move-only Claim takes its name out of
 * the set when destroyed or overwritten, unless keep() has detached it. claim_first tries
 * candidate(0), candidate(1), ... in order, and claim_chosen runs the caller's pick and inserts
 * its answer, both under one lock, so two threads never get the same name.
 */
#include "common/claimed_names.h"

namespace qv {

ClaimedNames::Claim::Claim(Claim&& other) noexcept : owner_(other.owner_), name_(std::move(other.name_)) {
  other.owner_ = nullptr;
}

ClaimedNames::Claim& ClaimedNames::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // The name this claim held goes back before the moved-in one takes its place, so no name stays
    // held without a claim.
    give_back();
    owner_ = other.owner_;
    name_ = std::move(other.name_);
    other.owner_ = nullptr;
  }
  return *this;
}

ClaimedNames::Claim::~Claim() { give_back(); }

std::string ClaimedNames::Claim::keep() && {
  // A null owner makes the destructor's give_back return early, so the name stays in held_.
  owner_ = nullptr;
  return std::move(name_);
}

void ClaimedNames::Claim::give_back() noexcept {
  if (!owner_) return;
  std::lock_guard<std::mutex> lock(owner_->mutex_);
  owner_->held_.erase(name_);
  owner_ = nullptr;
}

ClaimedNames::Claim ClaimedNames::claim_first(const std::function<std::string(unsigned)>& candidate,
                                              const std::function<bool(const std::string&)>& taken) {
  return claim_chosen([&](const Held& held) {
    for (unsigned n = 0;; ++n) {
      std::string name = candidate(n);
      if (!held(name) && !(taken && taken(name))) return name;
    }
  });
}

ClaimedNames::Claim ClaimedNames::claim_chosen(const std::function<std::string(const Held& held)>& pick) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string name = pick([this](const std::string& n) { return held_.contains(n); });
  held_.insert(name);
  return Claim(this, std::move(name));
}

bool ClaimedNames::holds(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.contains(name);
}

}  // namespace qv
