// Claimed names: the first free candidate, given back on destruction, never twice at once.
#include "common/claimed_names.h"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Candidate 0 is "a" and candidate n is "a-n", so claims go "a", "a-1", "a-2" and so on.
std::string numbered(unsigned n) { return n == 0 ? "a" : "a-" + std::to_string(n); }

TEST(ClaimedNames, Table) {
  struct Case {
    const char* name;
    // Held claims stay in holding until the case ends. Kept claims are released with keep() but
    // their names stay held. Given-back claims are temporaries whose names are free again right
    // after the line.
    std::vector<std::string> held, kept, given_back;  // claims made before, in that order
    // Names the caller's own test rejects; for example, with {"a","a-1"} taken the first free
    // candidate is "a-2".
    std::set<std::string> taken;                     // refused by the caller's own test
    std::string expected;
  } cases[] = {
      {"nothing held", {}, {}, {}, {}, "a"},
      {"first held", {"a"}, {}, {}, {}, "a-1"},
      {"a gap is filled", {"a", "a-2"}, {}, {}, {}, "a-1"},
      {"taken by the caller", {}, {}, {}, {"a", "a-1"}, "a-2"},
      {"held and taken", {"a"}, {}, {}, {"a-1"}, "a-2"},
      {"given back is free again", {}, {}, {"a"}, {}, "a"},
      {"kept stays held", {}, {"a"}, {}, {}, "a-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimedNames names;
    auto only = [&](const std::string& wanted) {
      // The first candidate of this generator is exactly the wanted name, so a setup claim gets
      // that name when it is free.
      return [wanted](unsigned n) { return n == 0 ? wanted : wanted + "-unwanted-" + std::to_string(n); };
    };
    std::vector<ClaimedNames::Claim> holding;
    for (const auto& h : c.held) holding.push_back(names.claim_first(only(h)));
    for (const auto& k : c.kept) EXPECT_EQ(names.claim_first(only(k)).keep(), k);
    for (const auto& g : c.given_back) EXPECT_EQ(names.claim_first(only(g)).name(), g);
    // The claim under test; it skips names that are held and names that are in taken.
    auto claim = names.claim_first(numbered, [&](const std::string& s) { return c.taken.contains(s); });
    EXPECT_EQ(claim.name(), c.expected);
    EXPECT_TRUE(names.holds(c.expected));
  }
}

TEST(ClaimedNames, AChooserSeesWhatIsHeld) {
  ClaimedNames names;
  auto first = names.claim_first(numbered);
  // The chooser sees "a" held by first, so it returns "b".
  auto chosen = names.claim_chosen([](const ClaimedNames::Held& held) { return held("a") ? "b" : "a"; });
  EXPECT_EQ(chosen.name(), "b");
  EXPECT_TRUE(names.holds("b"));
}

TEST(ClaimedNames, AMovedClaimGivesItsNameBackOnce) {
  ClaimedNames names;
  std::optional<ClaimedNames::Claim> first(names.claim_first(numbered));
  ClaimedNames::Claim moved = std::move(*first);
  first.reset();
  // A claim that has been moved from must not release the name it handed over.
  EXPECT_TRUE(names.holds("a")) << "the moved-from claim gave back a name it no longer owns";
  // The new claim is made while "a" is still held, so it gets "a-1"; assigning it then releases
  // the old "a".
  moved = names.claim_first(numbered);  // the old "a" goes back as the new "a-1" replaces it
  EXPECT_EQ(moved.name(), "a-1");
  EXPECT_FALSE(names.holds("a"));
  { ClaimedNames::Claim gone = std::move(moved); }
  EXPECT_FALSE(names.holds("a-1"));
}

TEST(ClaimedNames, ClaimsAtOnceAreAllDifferent) {
  constexpr int kThreads = 8;
  ClaimedNames names;
  std::vector<ClaimedNames::Claim> claims(kThreads);
  // The latch holds every thread until all eight have arrived, so the claims run as close together
  // as possible.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      claims[i] = names.claim_first(numbered);
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& c : claims) distinct.insert(c.name());
  // Eight distinct names means no two concurrent claims received the same name.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace qv
