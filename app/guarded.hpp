// The one guard around command work: whatever the dispatcher runs, a
// long task and a catalog gate's work all end here when they throw. An
// exception becomes code "other" with its text, as any abnormal end of the
// work, and whatever the caller holds (the busy slot) is released as usual.
#pragma once

#include <exception>
#include <expected>
#include <type_traits>
#include <utility>

#include "api_error.hpp"
#include "manager/error.hpp"

namespace orvn::app {

// The answer to a failure thrown out of command work.
inline ApiError thrown_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return display_error_to_api_error(e.what());
  } catch (...) {
    return display_error_to_api_error("the command failed without a description");
  }
}

template <class T>
struct ApiResult {
  using type = std::expected<T, ApiError>;
};
template <class T>
struct ApiResult<std::expected<T, ApiError>> {
  using type = std::expected<T, ApiError>;
};

// Runs `work` (returning nothing, a value, or an std::expected<T, ApiError>
// of its own): what it returns comes back as it is, a Result<T> among them
// with its CoreError still inside; an exception as the work's abnormal end.
template <class F>
auto run_task(F&& work) -> typename ApiResult<std::invoke_result_t<F&>>::type {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      work();
      return {};
    } else {
      return work();
    }
  } catch (...) {
    return std::unexpected(thrown_failure(std::current_exception()));
  }
}

inline ApiError as_api_error(const CoreError& error) { return to_api_error(error); }
inline ApiError as_api_error(ApiError error) { return error; }

// The same for long work that returns a Result<T> (its error goes through
// to_api_error) or an std::expected<T, ApiError>.
template <class F>
auto run_guarded(F&& work) -> std::expected<typename std::invoke_result_t<F&>::value_type, ApiError> {
  using Value = typename std::invoke_result_t<F&>::value_type;
  return run_task([&]() -> std::expected<Value, ApiError> {
    auto result = work();
    if (!result) return std::unexpected(as_api_error(std::move(result.error())));
    if constexpr (std::is_void_v<Value>) {
      return {};
    } else {
      return std::move(*result);
    }
  });
}

}  // namespace orvn::app
