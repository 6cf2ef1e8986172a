/*
 * Runs one query against the library's store on the blocking executor and wraps its result as the
 * answer to the request. Without a store it answers at once with an error text and starts no job.
 */
#pragma once

// The shared answer path of LibraryConcern's facets (include only from them).

#include <exception>
#include <string>

#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "handlers/LibraryConcern.h"
#include "handlers/ServerMessageHandlers.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

template <typename Response, typename Build>
LibraryConcern::Answer LibraryConcern::answerFromStore(const MessageEnvelope& envelope, std::string_view logText,
                                                       std::string_view answerText, Build build) {
  if (!dataStore_) {
    Response response;
    response.set_error_message(std::string(kLibraryUnavailable));
    co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
  }
  // The job holds the concern alive through `self`, but the two texts are only views: their
  // characters must last until the job ends.
  auto work = runBlocking(blockingExecutor_, [self = shared_from_this(), logText, answerText,
                                              build = std::move(build)]() -> Response {
    try {
      return build(*self->dataStore_);
    } catch (const std::exception& error) {
      self->logger_.error(fmt::format("{}{}", logText, error.what()));
      Response failed;
      // Exception text may hold any bytes, while a protobuf string field must be valid UTF-8.
      failed.set_error_message(text::sanitizeUtf8(fmt::format("{}{}", answerText, error.what())));
      return failed;
    }
  });
  Response response = co_await std::move(work);
  co_return ServerMessageHandlers::createResponseEnvelope(envelope, std::move(response));
}

}  // namespace marquelle
