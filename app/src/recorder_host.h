#pragma once
// The recorder host: the current recorder child and the reply slot of the waiting command.
#include <utility>

#include "platform/shell.h"

namespace qv {

struct RecorderHost {
  explicit RecorderHost(AppHandle app) : app(std::move(app)) {}
  AppHandle app;
};

}  // namespace qv
