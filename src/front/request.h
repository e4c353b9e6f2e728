// How a connection reads a request: the parser that keeps only what the
// server needs of it, and the allocator of the buffers heads are read into,
// which bounds what the heads being read may hold together.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace vmesh {

// The request line and headers together; a "/logs" query of 10,001 pairs
// fits many times over.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// A request body is read and dropped; past this the connection closes after
// its answer instead of reading on.
constexpr std::uint64_t kBodyLimit = 1 << 20;
// The longest field name or value an answer's fields can hold (Beast keeps
// each in 16 bits, with two bytes of its own); a request field as long gets
// 431, a Location as long 414.
constexpr size_t kFieldLimit = std::numeric_limits<std::uint16_t>::max() - 2;
// Memory the request heads being read may hold together, so that many
// clients sending 1 MiB heads cannot exhaust it; a request whose head does
// not fit gets 503.
constexpr size_t kHeadMemory = 128 << 20;
// A buffer up to this size is not counted against kHeadMemory, so an
// ordinary request is read even while large heads have spent it (at most
// this much per connection, and the connections are capped).
constexpr size_t kSmallHead = 16 << 10;

// Thrown by HeadAllocator when a buffer would take the head memory past
// kHeadMemory.
struct HeadMemorySpent : std::bad_alloc {};

// Allocates and frees the buffers request heads are read into, counting
// every one larger than kSmallHead against kHeadMemory, process-wide. Safe
// for concurrent use.
void* allocateHead(size_t bytes);  // throws HeadMemorySpent
void freeHead(void* p, size_t bytes);

// The allocator of those buffers, for containers.
template <class T>
struct HeadAllocator {
  using value_type = T;
  HeadAllocator() = default;
  template <class U>
  HeadAllocator(const HeadAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(allocateHead(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { freeHead(p, n * sizeof(T)); }
  friend bool operator==(const HeadAllocator&, const HeadAllocator&) { return true; }
};
using HeadBuffer = boost::beast::basic_flat_buffer<HeadAllocator<char>>;

// What the server needs of a request, parsed without keeping its fields: a
// head of a million empty fields costs no more than its bytes in the
// buffer. The body is dropped as it arrives. Past maxFields fields, or a
// field name or value longer than kFieldLimit, put() fails with
// header_limit; a head past kHeaderLimit fails so too; a body past
// kBodyLimit fails with body_limit, possibly before is_header_done(), whose
// answers (keep_alive() among them) must then not be asked.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(int maxFields);

  // Known once the request line is parsed.
  const std::string& target() const { return target_; }
  unsigned version() const { return version_; }
  bool head() const { return method_ == boost::beast::http::verb::head; }
  // The first Expect field asks for 100-continue.
  bool expectsContinue() const { return expectsContinue_; }
  // A Transfer-Encoding the server cannot frame: any whose last coding is
  // not chunked.
  bool badFraming() const { return transferEncoding_ && !chunked(); }
  // An HTTP/1.0 request with Transfer-Encoding: what follows it may be
  // framed otherwise than the server reads it, so the connection ends after
  // the answer (RFC 9112, section 6.1).
  bool endsConnection() const { return transferEncoding_ && version_ < 11; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  int fieldsLeft_;
  std::string target_;
  unsigned version_ = 11;
  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  bool transferEncoding_ = false;
  bool sawExpect_ = false;
  bool expectsContinue_ = false;
};

}  // namespace vmesh
