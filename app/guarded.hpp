// Long command work run so that nothing thrown escapes its task: an
// exception becomes code "other" with its text, as any abnormal end of the
// work, and whatever the caller holds (the busy slot) is released as usual.
#pragma once

#include <exception>
#include <expected>
#include <type_traits>

#include "api_error.hpp"
#include "manager/error.hpp"

namespace orvn::app {

inline ApiError as_api_error(const CoreError& error) { return to_api_error(error); }
inline ApiError as_api_error(ApiError error) { return error; }

// `work` returns a Result<T> (its error goes through to_api_error) or an
// std::expected<T, ApiError>.
template <class F>
auto run_guarded(F&& work) -> std::expected<typename std::invoke_result_t<F>::value_type, ApiError> {
  try {
    auto result = work();
    if (!result) return std::unexpected(as_api_error(std::move(result.error())));
    return std::move(*result);
  } catch (const std::exception& e) {
    return std::unexpected(display_error_to_api_error(e.what()));
  } catch (...) {
    return std::unexpected(display_error_to_api_error("unknown failure"));
  }
}

}  // namespace orvn::app
