// The application state that the commands share ("st"). It grows with the
// commands that need it: the busy slot, the plan registry and the catalog
// snapshot join it with their commands.
#pragma once

#include <utility>

#include "net/http.hpp"
#include "update/build_list.hpp"

namespace orvn::app {

class Shared {
 public:
  // `http_test` is given only by the headless driver of the tests, so that
  // a test can serve files over TLS from 127.0.0.1 under an allowed host
  // name; the program itself leaves it empty.
  // `update` other than the built-in source likewise only for that driver.
  explicit Shared(HttpTestOptions http_test = {}, UpdateSource update = builtin_update_source())
      : http_test_(std::move(http_test)), update_(std::move(update)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Applied (with_test_options) to every HTTP agent the commands build.
  const HttpTestOptions& http_test() const { return http_test_; }
  // Where the program's own updates come from and who must sign them.
  const UpdateSource& update_source() const { return update_; }

 private:
  const HttpTestOptions http_test_;
  const UpdateSource update_;
};

}  // namespace orvn::app
