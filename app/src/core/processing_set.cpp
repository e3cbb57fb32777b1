#include "core/processing_set.h"

namespace qv {

std::stop_token ProcessingSet::stop_token(const std::string& id) const {
  auto it = jobs_.find(id);
  return it == jobs_.end() ? std::stop_token() : it->second.get_token();
}

bool ProcessingSet::request_stop(const std::string& id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  it->second.request_stop();
  return true;
}

}  // namespace qv
