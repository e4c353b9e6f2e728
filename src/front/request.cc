/*
 * Bounds the memory large request heads take together and keeps the few facts of a request that
 * the server asks for. The shared atomic total is raised before an allocation and lowered on
 * refusal, failure or release. The parser's hooks copy the request line and look at each field
 * once as it passes.
 */
#include "front/request.h"

#include <atomic>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace vmesh {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::atomic<size_t> headMemory{0};

bool counted(size_t bytes) { return bytes > kSmallHead; }

}  // namespace

void* allocateHead(size_t bytes) {
  // fetch_add returns the total before this buffer, so bytes is added again to compare. Reserving
  // first keeps two threads from both taking the last room.
  if (counted(bytes) && headMemory.fetch_add(bytes) + bytes > kHeadMemory) {
    headMemory.fetch_sub(bytes);
    throw HeadMemorySpent();
  }
  try {
    return std::allocator<char>().allocate(bytes);
  } catch (...) {
    if (counted(bytes)) headMemory.fetch_sub(bytes);
    throw;
  }
}

// bytes must be the size that was allocated, since it decides again whether the buffer was
// counted.
void freeHead(void* p, size_t bytes) {
  std::allocator<char>().deallocate(static_cast<char*>(p), bytes);
  if (counted(bytes)) headMemory.fetch_sub(bytes);
}

RequestParser::RequestParser(int maxFields) : fieldsLeft_(maxFields) {
  header_limit(kHeaderLimit);
  body_limit(kBodyLimit);
}

void RequestParser::on_request_impl(http::verb method, beast::string_view,
                                    beast::string_view target, int version,
                                    beast::error_code&) {
  method_ = method;
  target_ = std::string(target);
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameText,
                                  beast::string_view value, beast::error_code& ec) {
  // With maxFields 2, the second field leaves 0 and passes; the third gives -1 and fails.
  if (--fieldsLeft_ < 0 || nameText.size() > kFieldLimit || value.size() > kFieldLimit) {
    ec = http::error::header_limit;
    return;
  }
  if (name == http::field::transfer_encoding) transferEncoding_ = true;
  if (name == http::field::expect && !sawExpect_) {
    sawExpect_ = true;
    expectsContinue_ = beast::iequals(value, "100-continue");
  }
}

}  // namespace vmesh
