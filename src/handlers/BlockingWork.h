#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marquelle {

// Runs `work` on `pool` (the blocking pool) and resumes the awaiting coroutine on its own executor
// with the result, or rethrows what `work` threw. Blocking calls (SQLite, file walks, key
// derivation) go through this so that no I/O thread ever waits on them.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> runBlocking(boost::asio::any_io_executor pool, Work work) {
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<Work&>;
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<Result>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&](auto handler) {
          asio::post(pool, [work = std::move(work), handler = std::move(handler), home]() mutable {
            std::exception_ptr failure;
            try {
              work();
            } catch (...) {
              failure = std::current_exception();
            }
            asio::post(home, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<Result> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Result>)>(
            [&](auto handler) {
              asio::post(pool, [work = std::move(work), handler = std::move(handler), home]() mutable {
                std::exception_ptr failure;
                std::optional<Result> value;
                try {
                  value.emplace(work());
                } catch (...) {
                  failure = std::current_exception();
                }
                asio::post(home, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                  std::move(handler)(failure, std::move(value));
                });
              });
            },
            asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace marquelle
