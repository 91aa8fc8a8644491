// Placeholder entry until the window lands: reports what this build runs.
#include <cstdio>

#include "platform/build_platform.hpp"

int main() {
  std::printf("Orvenast %s (%s): the window is not part of this build yet; "
              "the core library and its tests are.\n",
              orvn::kProgramVersion.data(), orvn::kBuildPlatformKey.data());
  return 0;
}
