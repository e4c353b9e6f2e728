#include "front/request.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

namespace vmesh {
namespace {

namespace http = boost::beast::http;

// What parsing raw told of the request.
struct Parsed {
  boost::beast::error_code ec{};  // the first error; none when the request is whole
  bool headDone = false;
  std::string target;
  unsigned version = 0;
  bool head = false, expectsContinue = false, badFraming = false, endsConnection = false;
};

// Feeds raw to a parser as the server does, its body included.
Parsed parse(const std::string& raw, int maxFields = 100) {
  RequestParser p(maxFields);
  p.eager(true);
  Parsed out;
  std::string_view rest = raw;
  while (!p.is_done()) {
    const size_t used = p.put(boost::asio::buffer(rest.data(), rest.size()), out.ec);
    rest.remove_prefix(used);
    if (out.ec == http::error::need_more && rest.empty()) break;
    if (out.ec && out.ec != http::error::need_more) break;
    out.ec = {};
  }
  out.headDone = p.is_header_done();
  out.target = p.target();
  out.version = p.version();
  out.head = p.head();
  out.expectsContinue = p.expectsContinue();
  out.badFraming = p.badFraming();
  out.endsConnection = p.endsConnection();
  return out;
}

std::string withFields(int count, const std::string& field = "a:") {
  std::string raw = "GET /nope HTTP/1.1\r\n";
  for (int i = 0; i < count; ++i) raw += field + "\r\n";
  return raw + "\r\n";
}

// The fields are counted and measured, never kept; the framing and the
// request line are told as the server needs them; a body past the limit
// fails before the head is done when its Content-Length says so.
TEST(RequestParser, Requests) {
  const std::string longValue(kFieldLimit, 'v');
  const std::string te = "POST /t HTTP/1.1\r\nTransfer-Encoding: ";
  const struct {
    std::string what, raw;
    http::error error;  // none: http::error{}
    bool headDone;
    Parsed want;  // target, version and flags; ec and headDone are above
  } kCases[] = {
      {"100 fields", withFields(100), {}, true, {.target = "/nope", .version = 11}},
      {"101 fields", withFields(101), http::error::header_limit, false,
       {.target = "/nope", .version = 11}},
      {"a value as long as an answer holds", withFields(1, "a: " + longValue), {}, true,
       {.target = "/nope", .version = 11}},
      {"a value longer", withFields(1, "a: v" + longValue), http::error::header_limit, false,
       {.target = "/nope", .version = 11}},
      {"HEAD over HTTP/1.0", "HEAD /x?n=1 HTTP/1.0\r\n\r\n", {}, true,
       {.target = "/x?n=1", .version = 10, .head = true}},
      {"Expect: 100-continue",
       "POST /t HTTP/1.1\r\nContent-Length: 1\r\nExpect: 100-Continue\r\n\r\nb", {}, true,
       {.target = "/t", .version = 11, .expectsContinue = true}},
      {"only the first Expect counts",
       "POST /t HTTP/1.1\r\nExpect: x\r\nExpect: 100-continue\r\n\r\n", {}, true,
       {.target = "/t", .version = 11}},
      {"chunked", te + "chunked\r\n\r\n1\r\nb\r\n0\r\n\r\n", {}, true,
       {.target = "/t", .version = 11}},
      {"gzip", te + "gzip\r\n\r\n", {}, true, {.target = "/t", .version = 11, .badFraming = true}},
      {"chunked, gzip", te + "chunked, gzip\r\n\r\n", {}, true,
       {.target = "/t", .version = 11, .badFraming = true}},
      {"HTTP/1.0 with Transfer-Encoding",
       "POST /t HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {}, true,
       {.target = "/t", .version = 10, .endsConnection = true}},
      {"a body of the limit", "POST /t HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" +
       std::string(kBodyLimit, 'b'), {}, true, {.target = "/t", .version = 11}},
      {"a body past the limit, by its length",
       "POST /t HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", http::error::body_limit,
       false, {.target = "/t", .version = 11}},
      {"a body past the limit, chunked", te + "chunked\r\n\r\n100001\r\n" +
       std::string(0x100001, 'b') + "\r\n0\r\n\r\n", http::error::body_limit, true,
       {.target = "/t", .version = 11}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Parsed got = parse(c.raw);
    EXPECT_EQ(got.ec, c.error == http::error{} ? boost::beast::error_code{}
                                               : http::make_error_code(c.error));
    EXPECT_EQ(got.headDone, c.headDone);
    EXPECT_EQ(got.target, c.want.target);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.head, c.want.head);
    EXPECT_EQ(got.expectsContinue, c.want.expectsContinue);
    EXPECT_EQ(got.badFraming, c.want.badFraming);
    EXPECT_EQ(got.endsConnection, c.want.endsConnection);
  }
  // The field count is the parser's own.
  EXPECT_EQ(parse(withFields(3), 2).ec, http::make_error_code(http::error::header_limit));
}

// Buffers larger than kSmallHead share kHeadMemory, refused past it and
// counted again once freed; smaller ones are never refused.
TEST(RequestParser, HeadMemory) {
  void* all = allocateHead(kHeadMemory);
  EXPECT_THROW(allocateHead(kSmallHead + 1), HeadMemorySpent);
  void* small = allocateHead(kSmallHead);
  freeHead(small, kSmallHead);
  freeHead(all, kHeadMemory);
  void* large = allocateHead(kSmallHead + 1);
  EXPECT_NE(large, nullptr);
  freeHead(large, kSmallHead + 1);
  HeadBuffer buffer;
  buffer.prepare(kHeadMemory);
  EXPECT_THROW(HeadBuffer().prepare(kSmallHead + 1), HeadMemorySpent);
}

}  // namespace
}  // namespace vmesh
