/*
 * Checks two static helpers of ServerMessageHandlers by calling them directly, with no handler
 * object: one reads a year out of a title, the other wraps a response so that it points back to
 * its request.
 */
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "handlers/ServerMessageHandlers.h"

namespace marquelle {
namespace {

TEST(TitleYearTest, FindsTheFirstYearInParentheses) {
  struct Case {
    std::string title;
    std::optional<std::int64_t> year;
  };
  // Years have bounds: 1999 and 2005 count, 1899 and 2100 do not. Two or five digits in the
  // parentheses give no year either.
  const Case cases[] = {
      {"Show (2005)", 2005},
      {"Show (2005) and (2010)", 2005},
      {"(1999) Remake", 1999},
      {"Show 2005", std::nullopt},
      {"Show [2005]", std::nullopt},
      {"Show (1899)", std::nullopt},
      {"Show (2100)", std::nullopt},
      {"Show (05)", std::nullopt},
      {"Show (20051)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerMessageHandlers::extractYear(c.title), c.year) << c.title;
  }
}

TEST(EnvelopeBuildersTest, ResponsesCorrelateToTheirRequestWithFreshIdentifiers) {
  MessageEnvelope request;
  request.set_request_id("abc");
  request.set_payload("ignored");
  // A builder that copied this field instead of the request id would answer with this text, not
  // "abc".
  request.set_correlation_id("not carried over");

  const MessageEnvelope first = ServerMessageHandlers::createResponseEnvelope(request, LoginResponse{});
  const MessageEnvelope second = ServerMessageHandlers::createResponseEnvelope(request, LoginResponse{});
  EXPECT_EQ(first.message_type(), MESSAGE_TYPE_CONTROL_RESPONSE);
  EXPECT_TRUE(first.is_eof());
  EXPECT_EQ(first.correlation_id(), "abc");
  EXPECT_EQ(second.correlation_id(), "abc");
  EXPECT_EQ(first.request_id().size(), 36u);
  EXPECT_NE(first.request_id(), second.request_id());
  EXPECT_TRUE(first.payload().empty());
  EXPECT_TRUE(first.has_login_response());

  // An unset protobuf string reads as "", so a request without an id gets an empty correlation id.
  MessageEnvelope anonymous;
  EXPECT_EQ(ServerMessageHandlers::createResponseEnvelope(anonymous, LoginResponse{}).correlation_id(), "");
}

}  // namespace
}  // namespace marquelle
