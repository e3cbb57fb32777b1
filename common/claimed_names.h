#pragma once
// Names that this process is using right now, such as files being written, so that two users
// starting at the same moment are never handed the same one: a name nobody in this process holds.
// A claim gives its name back when it is destroyed, unless it was kept for the block's lifetime.
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace qv {

class ClaimedNames {
 public:
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    const std::string& name() const { return name_; }
    // The name stays held as long as the block lives: for names that must never come round again
    // in this run, although the claim's owner is gone.
    std::string keep() &&;

   private:
    friend class ClaimedNames;
    Claim(ClaimedNames* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    void give_back() noexcept;
    ClaimedNames* owner_ = nullptr;  // null once moved from or kept
    std::string name_;
  };

  // The first of candidate(0), candidate(1), ... that nobody here holds and that `taken` (when
  // given: a file that already exists, say) does not refuse. `taken` runs under this block's lock,
  // so two callers never both find the same name free.
  Claim claim_first(const std::function<std::string(unsigned)>& candidate,
                    const std::function<bool(const std::string&)>& taken = {});

  // For a caller with its own way of choosing: `pick` runs under this block's lock, is given the
  // test "held here", and must answer a name that test refuses.
  using Held = std::function<bool(const std::string&)>;
  Claim claim_chosen(const std::function<std::string(const Held& held)>& pick);

  bool holds(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> held_;
};

}  // namespace qv
