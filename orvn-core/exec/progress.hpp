// What a run of a plan reports while it works.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvn {

struct ApplyProgress {
  std::string label;
  std::uint64_t index = 0;  // steps started before this report; `count` in the final "Done"
  std::uint64_t count = 0;  // the plan's steps
  bool operator==(const ApplyProgress&) const = default;
};

// Called on the thread that runs the plan, never on a download worker.
using ProgressFn = std::function<void(const ApplyProgress&)>;

}  // namespace orvn
