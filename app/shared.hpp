// The application state that the commands share ("st"). It grows with the
// commands that need it: the busy slot, the plan registry and the catalog
// snapshot join it with their commands.
#pragma once

#include <utility>

#include "net/http.hpp"

namespace orvn::app {

class Shared {
 public:
  // `http_test` is given only by the headless driver of the tests, so that
  // a test can serve files over TLS from 127.0.0.1 under an allowed host
  // name; the program itself leaves it empty.
  explicit Shared(HttpTestOptions http_test = {}) : http_test_(std::move(http_test)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Applied (with_test_options) to every HTTP agent the commands build.
  const HttpTestOptions& http_test() const { return http_test_; }

 private:
  const HttpTestOptions http_test_;
};

}  // namespace orvn::app
