// An HttpClient that serves bodies from memory: what the catalog code sees
// of the network in tests and benchmarks. Usable from several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/client.hpp"

namespace orvn::test {

class FakeHttp final : public HttpClient {
 public:
  using Time = std::chrono::steady_clock::time_point;
  struct Request {
    std::string url;
    Time start;
    Time end;
  };

  // Every fetch first waits this long, as a slow network would.
  explicit FakeHttp(std::chrono::milliseconds delay = {}) : delay_(delay) {}

  void serve(std::string url, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[std::move(url)] = std::make_shared<const std::string>(std::move(body));
  }
  // This URL answers after `delay` instead of the common one.
  void slow(std::string url, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delays_[std::move(url)] = delay;
  }
  // The first `n` fetches of `urls` wait, before they answer, until all `n`
  // have arrived, so they run at once however slow the machine is; the last
  // to arrive calls `on_all_in` first. Later ones do not wait. A pool with
  // fewer workers leaves them waiting a minute, and the peak shows it.
  void gather(std::set<std::string> urls, std::size_t n, std::function<void()> on_all_in = {}) {
    std::lock_guard lock(mutex_);
    gather_urls_ = std::move(urls);
    gather_count_ = n;
    on_all_in_ = std::move(on_all_in);
  }

  Result<std::string> http_get(std::string_view url, std::uint64_t limit) override {
    const Time start = std::chrono::steady_clock::now();
    const std::size_t now = in_flight_.fetch_add(1) + 1;
    std::size_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    last_limit_.store(limit);
    const auto [body, delay] = lookup(url);
    wait_for_the_gathering(url);
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // Copied outside the lock, so large bodies are handed out in parallel.
    Result<std::string> answer =
        body ? Result<std::string>(*body)
             : fail(CoreError::network(std::string(url) + ": HTTP status 404"));
    in_flight_.fetch_sub(1);
    std::lock_guard lock(mutex_);
    requests_.push_back({std::string(url), start, std::chrono::steady_clock::now()});
    return answer;
  }
  Result<std::string> download_with_watchdog(std::string_view url, std::uint64_t limit,
                                             const CancelFlag&) override {
    return http_get(url, limit);
  }

  // Every finished request, in the order they finished.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const Request& r : requests()) out.push_back(r.url);
    return out;
  }
  std::uint64_t last_limit() const { return last_limit_.load(); }
  // The most requests that were running at one time.
  std::size_t peak() const { return peak_.load(); }
  std::size_t in_flight() const { return in_flight_.load(); }

 private:
  void wait_for_the_gathering(std::string_view url) {
    std::unique_lock lock(mutex_);
    if (!gather_urls_.contains(std::string(url))) return;
    if (++gathered_ == gather_count_ && on_all_in_) on_all_in_();
    gathered_all_.notify_all();
    gathered_all_.wait_for(lock, std::chrono::minutes(1), [&] { return gathered_ >= gather_count_; });
  }

  std::pair<std::shared_ptr<const std::string>, std::chrono::milliseconds> lookup(
      std::string_view url) {
    std::lock_guard lock(mutex_);
    const std::string key(url);
    const auto body = bodies_.find(key);
    const auto delay = delays_.find(key);
    return {body == bodies_.end() ? nullptr : body->second,
            delay == delays_.end() ? delay_ : delay->second};
  }

  std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> bodies_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::set<std::string> gather_urls_;
  std::size_t gather_count_ = 0;
  std::function<void()> on_all_in_;
  std::size_t gathered_ = 0;
  std::condition_variable gathered_all_;
  std::vector<Request> requests_;
  std::atomic<std::uint64_t> last_limit_{0};
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> peak_{0};
};

}  // namespace orvn::test
