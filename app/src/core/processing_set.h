#pragma once
// The meetings being processed: one entry per running processing job, each with the stop request
// its job watches, so deleting a meeting can end the outside programs still working for it. Lives
// under AppState's processing lock; its users take that lock.
#include <map>
#include <stop_token>
#include <string>

namespace qv {

class ProcessingSet {
 public:
  bool contains(const std::string& id) const { return jobs_.contains(id); }
  bool empty() const { return jobs_.empty(); }
  // Admits a job for `id`, with a stop request of its own that nobody has raised.
  void insert(const std::string& id) { jobs_.try_emplace(id); }
  void erase(const std::string& id) { jobs_.erase(id); }

  // What the job of `id` watches; a token that never stops when no job runs for it.
  std::stop_token stop_token(const std::string& id) const;
  // Asks the job of `id` to stop; false when none runs.
  bool request_stop(const std::string& id);

 private:
  std::map<std::string, std::stop_source> jobs_;
};

}  // namespace qv
