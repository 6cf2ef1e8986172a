#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marquelle {

// Runs `work` on `pool` (the blocking pool) and resumes the awaiting coroutine on its own executor
// with the result, or rethrows what `work` threw. Blocking calls (SQLite, file walks, key
// derivation) go through this so that no I/O thread ever waits on them.
//
// Keep the returned awaitable in a named variable and await that (`auto job = runBlocking(...);
// auto result = co_await std::move(job);`): g++ 12 can destroy a temporary that lives inside a
// co_await expression twice, and `work` usually captures objects with destructors.
template <typename Work>
auto runBlocking(boost::asio::any_io_executor pool, Work work) {
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Result>) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [pool](auto handler, Work job) {
          const auto home = asio::get_associated_executor(handler);
          asio::post(pool, [job = std::move(job), handler = std::move(handler), home]() mutable {
            std::exception_ptr failure;
            try {
              job();
            } catch (...) {
              failure = std::current_exception();
            }
            asio::post(home, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
          });
        },
        asio::use_awaitable, std::move(work));
  } else {
    // On failure the handler gets a default value beside the exception, which is what is rethrown.
    static_assert(std::is_default_constructible_v<Result>, "blocking work must return a default-constructible value");
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
        [pool](auto handler, Work job) {
          const auto home = asio::get_associated_executor(handler);
          asio::post(pool, [job = std::move(job), handler = std::move(handler), home]() mutable {
            std::exception_ptr failure;
            Result value{};
            try {
              value = job();
            } catch (...) {
              failure = std::current_exception();
            }
            asio::post(home, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
              std::move(handler)(failure, std::move(value));
            });
          });
        },
        asio::use_awaitable, std::move(work));
  }
}

}  // namespace marquelle
