#include "front/session.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/budget.h"
#include "front/request.h"
#include "front/router.h"

namespace vmesh {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// A buffer larger than this before a wait for the next request is shrunk
// to what it holds.
constexpr size_t kIdleBuffer = kSmallHead;
// An answer larger than this is watched until the client has it; see
// Session::watchDelivery().
constexpr size_t kWatchedAnswer = 64 << 10;
constexpr auto kDeliveryCheck = std::chrono::seconds(1);

// The Date field for now. Its text changes once a second, so each thread
// keeps the last one it made.
const std::string& httpDate() {
  thread_local std::time_t made = -1;
  thread_local std::string text;
  const std::time_t t = std::time(nullptr);
  if (t != made) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    text.assign(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
    made = t;
  }
  return text;
}

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Whether the client has reset the connection. Nothing is read. Asked
// before a probe starts, so that a client that gave up with a reset while
// its request waited costs no probe. A client that closed its socket sends
// the same FIN as one that has only finished sending and still reads its
// answer, as HTTP allows: the two cannot be told apart here, so such a
// client still costs its probe, and the answer meets the reset when it is
// written.
bool clientGone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
}

using Answer = http::response<http::string_body>;

// The answer r, for a request of the given version and method.
Answer makeAnswer(Response r, unsigned version, bool head, bool keepAlive) {
  // A field the answer cannot hold can only be a Location echoing a long
  // target.
  for (const auto& [name, value] : r.headers)
    if (value.size() > kFieldLimit) {
      r = refusal(414);
      break;
    }
  Answer res{static_cast<http::status>(r.status), version};
  for (auto& [name, value] : r.headers) res.set(name, value);
  res.set(http::field::date, httpDate());
  res.body() = std::move(r.body);
  res.prepare_payload();
  res.keep_alive(keepAlive && !r.close);
  // HEAD: the headers keep the length the body would have had.
  if (head) res.body().clear();
  return res;
}

// What a client that sent "Expect: 100-continue" is told before its body
// is read.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Runs after every answer that ends the connection, not only refusals: an
// answer to a request that asked to close, to HTTP/1.0 without keep-alive,
// past the body limit, or with Transfer-Encoding on HTTP/1.0. The client
// may still be sending; reading and dropping what arrives for a moment
// before closing keeps the kernel from resetting the connection, which
// could destroy the answer before the client reads it. Half a second of
// silence, this much, or kDrainTime in all ends it.
constexpr size_t kDrainBytes = 8 * kBodyLimit;
constexpr auto kDrainSilence = std::chrono::milliseconds(500);
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr size_t kDrainChunk = 16 << 10;
static_assert(kDrainChunk <= kSmallHead, "a drain never counts against the head memory");

class Session final : public std::enable_shared_from_this<Session>, public Idler {
 public:
  Session(net::ip::tcp::socket socket, const Shared& shared)
      : socket_(std::move(socket)),
        shared_(shared),
        limits_(shared.limits),
        shortestLimit_(std::min({limits_.header, limits_.body, limits_.answer, limits_.keepAlive})),
        deadlineTimer_(socket_.get_executor()),
        probeWait_(socket_.get_executor()),
        deliveryTimer_(socket_.get_executor()),
        buffer_(kHeaderLimit + (64 << 10)) {}
  ~Session() { shared_.connections.close(*this); }

  void start() {
    // Writes are tried at once and never block the loop (see write()).
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return;
    waitForRequest(false);
  }
  net::any_io_executor executor() { return socket_.get_executor(); }

  void evict() override {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_) self->close();
    });
  }

 private:
  // The connection is closed when the deadline of the phase under way
  // passes (none while its probe runs). Deadlines move with every request,
  // so the timer is not re-armed for each: armed no later than the
  // shortest limit ahead, it fires early when the deadline has moved on and
  // is armed again for what is left.
  void expireAfter(Clock::duration limit) {
    deadline_ = Clock::now() + limit;
    if (!timerArmed_ || timerAt_ > deadline_) armTimer();
  }

  void armTimer() {
    timerAt_ = std::min(deadline_, Clock::now() + shortestLimit_);
    timerArmed_ = true;
    deadlineTimer_.expires_at(timerAt_);
    // A weak owner: a pending wait does not keep an ended connection.
    deadlineTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      const std::shared_ptr<Session> self = weak.lock();
      if (ec || !self) return;  // re-armed, or the session has ended
      self->timerArmed_ = false;
      if (Clock::now() >= self->deadline_) return self->expire();
      if (self->deadline_ != Clock::time_point::max()) self->armTimer();
    });
  }

  // Cancels what is under way on the socket, which ends the session.
  void close() {
    beast::error_code ignored;
    socket_.close(ignored);
  }

  // Ends the connection at a deadline. With a request or an answer under
  // way it is reset (SO_LINGER 0, as nginx's reset_timedout_connection):
  // a plain close would leave what is unsent of the answer to the kernel,
  // which would go on sending it to a client too slow for the deadline.
  // Between requests and while draining a plain close tells the client the
  // connection ended cleanly, once the kernel has sent the last answer or
  // that answer's limit has passed (see watchDelivery()).
  void expire() {
    if (parser_ || serializer_) return reset();
    if (unsent() > 0) {
      if (Clock::now() >= answerDue_) return reset();
      deadline_ = answerDue_;
      return armTimer();
    }
    close();
  }

  void reset() {
    beast::error_code ignored;
    socket_.set_option(net::socket_base::linger(true, 0), ignored);
    close();
  }

  // The answer limit holds until the client has the answer, not only the
  // kernel: its send buffer may take a large answer whole, and would go on
  // sending it to a client too slow for the limit. If the kernel still holds
  // unsent bytes when the limit passes, the connection is reset; until then
  // the session stays, looking once every kDeliveryCheck, so that its socket
  // is not left to the kernel and is let go once all is sent (or the client
  // has reset it). An answer of up to kWatchedAnswer is not watched: what
  // the kernel holds of it is little.
  void watchDelivery(size_t answerSize) {
    if (answerSize > kWatchedAnswer && unsent() > 0) checkDelivery();
  }

  void checkDelivery() {
    deliveryTimer_.expires_at(std::min(answerDue_, Clock::now() + kDeliveryCheck));
    deliveryTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->unsent() == 0) return;
      if (Clock::now() >= self->answerDue_) return self->reset();
      self->checkDelivery();
    });
  }

  // Bytes written that the kernel has not sent yet; 0 when unknown or when
  // the client has gone (the count stays as it was after a reset).
  int unsent() {
    const int fd = socket_.native_handle();
    int bytes = 0;
    if (clientGone(fd) || ::ioctl(fd, SIOCOUTQ, &bytes) != 0) return 0;
    return bytes;
  }

  // Waits for the first byte of the next request, unless it has arrived
  // with the last one; an answered connection waits on the idle list (a new
  // one was listed as fresh when it was accepted).
  void waitForRequest(bool answered) {
    if (buffer_.size() > 0) return startRequest();
    // Gives back a buffer a large head has grown (an empty buffer shrinks
    // without allocating).
    if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    waiting_ = true;
    if (answered) shared_.connections.idle(*this, weak_from_this());
    expireAfter(limits_.keepAlive);
    read();
  }

  // From its first byte, the whole head must arrive within the header
  // limit.
  void startRequest() {
    parser_.emplace(limits_.maxFields);
    headDone_ = false;
    bodyOk_ = true;
    expireAfter(limits_.header);
    parse();
  }

  void read() {
    const size_t size = beast::read_size(buffer_, 65536);
    if (size == 0) return refuse(400);  // a full buffer, as Beast's reads judge it
    HeadBuffer::mutable_buffers_type space;
    try {
      space = buffer_.prepare(size);
    } catch (const HeadMemorySpent&) {
      return refuse(503);
    }
    socket_.async_read_some(space, beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  // A failed read (closed, reset, past its deadline) leaves nobody to
  // answer: the session ends.
  void onRead(beast::error_code ec, size_t n) {
    if (ec) return;
    buffer_.commit(n);
    if (waiting_) {
      waiting_ = false;
      shared_.connections.busy(*this);
      return startRequest();
    }
    parse();
  }

  // Feeds what has arrived to the parser until the head, then the body, is
  // whole.
  void parse() {
    while (buffer_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec == http::error::header_limit) return refuse(431);  // the head or the trailer
      if (ec == http::error::body_limit) {
        // The head is whole: answer it, then close.
        bodyOk_ = false;
        return headDone_ ? onRequest() : onHead();
      }
      if (ec) {
        if (isParseError(ec)) refuse(400);
        return;
      }
      if (!headDone_ && parser_->is_header_done()) return onHead();
      if (parser_->is_done()) return onRequest();
      if (used == 0) break;
    }
    read();
  }

  void onHead() {
    headDone_ = true;
    // A body whose length the server cannot tell would be read as the next
    // request.
    if (parser_->badFraming()) return refuse(400);
    if (!bodyOk_ || parser_->is_done()) return onRequest();
    expireAfter(limits_.body);
    parser_->eager(true);
    if (parser_->version() < 11 || !parser_->expectsContinue()) return parse();
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->parse();
                     });
  }

  void onRequest() {
    Request req{parser_->target()};
    if (!runsProbe(req)) {
      std::optional<Response> r = build(req);
      return r ? answer(std::move(*r)) : void();
    }
    // The probe runs on the pool; the answer comes back here. Past the
    // probe wait without a pool thread, the job is withdrawn and 503 sent.
    // The probe bounds its own time, so the connection has no deadline
    // meanwhile.
    deadline_ = Clock::time_point::max();
    const int fd = socket_.native_handle();
    ticket_ = shared_.probes.submit([self = shared_from_this(), req = std::move(req), fd] {
      std::optional<Response> r;
      if (!clientGone(fd)) r = self->build(req);
      net::post(self->socket_.get_executor(), [self, r = std::move(r)]() mutable {
        self->probeWait_.cancel();
        self->ticket_.reset();
        if (r) self->answer(std::move(*r));
      });
    });
    probeWait_.expires_after(limits_.probeWait);
    probeWait_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->ticket_ && self->ticket_->withdraw()) self->answer(self->busyAnswer());
    });
  }

  // route()'s answer to req, with the answer budget it holds collected for
  // this answer; nullopt when building it failed (out of memory, say),
  // which ends the connection.
  std::optional<Response> build(const Request& req) {
    try {
      return answer_.collect([&] { return route(shared_.app, req); });
    } catch (const AnswerBudgetSpent&) {
      return busyAnswer();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  Response busyAnswer() const {
    return busy(static_cast<int>(
        std::chrono::ceil<std::chrono::seconds>(limits_.probeWait).count()));
  }

  void answer(Response r) {
    // Past the body limit the parser may not have the whole head (its
    // Content-Length alone passed the limit), and then cannot be asked
    // whether the connection stays.
    send(std::move(r), parser_->version(), parser_->head(),
         bodyOk_ && parser_->keep_alive() && !parser_->endsConnection());
  }

  // Answers a request the server refuses on its own, and ends the
  // connection.
  void refuse(int status) { send(refusal(status), 11, false, false); }

  // Writes r, its body held against the answer budget until written; past
  // the budget the client is told to come back later.
  void send(Response r, unsigned version, bool head, bool keepAlive) {
    if (!answer_.keep(r.body.size())) {
      r = busyAnswer();
      answer_.keep(r.body.size());  // a refusal always fits
    }
    write(makeAnswer(std::move(r), version, head, keepAlive));
  }

  // Writes what fits the socket's buffer at once, as most answers do, and
  // the rest when the client has read enough: an answer written whole saves
  // the loop a turn through its queue and a poll.
  void write(Answer res) {
    answerDue_ = Clock::now() + limits_.answer;
    res_.emplace(std::move(res));
    serializer_.emplace(*res_);
    beast::error_code ec;
    http::write(socket_, *serializer_, ec);
    if (ec == net::error::would_block) {
      expireAfter(limits_.answer);
      return http::async_write(socket_, *serializer_,
                               beast::bind_front_handler(&Session::onWritten, shared_from_this()));
    }
    // A pipelined request waits for the loop's next turn, so that a buffer
    // full of requests is not answered in ever deeper calls.
    if (!ec && buffer_.size() > 0)
      return net::post(socket_.get_executor(),
                       beast::bind_front_handler(&Session::onWritten, shared_from_this(), ec, 0));
    onWritten(ec, 0);
  }

  void onWritten(beast::error_code ec, size_t) {
    const bool keepAlive = res_->keep_alive();
    if (!ec) watchDelivery(res_->body().size());
    serializer_.reset();
    // Destroyed, not assigned an empty answer: an assigned string keeps its
    // buffer, and a connection would hold its largest answer while idle.
    res_.reset();
    // Once the answer is freed: the last one given back may hand memory
    // back to the system.
    answer_.release();
    if (ec) return;
    parser_.reset();
    if (!keepAlive) return closeGently();
    waitForRequest(true);
  }

  // Ends the connection after an answer that ends it; see kDrainBytes.
  void closeGently() {
    beast::error_code ignored;
    socket_.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    drainUntil_ = Clock::now() + kDrainTime;
    buffer_.clear();
    drain();
  }

  void drain() {
    const auto left = drainUntil_ - Clock::now();
    if (left <= Clock::duration::zero() || drained_ >= kDrainBytes) return;
    expireAfter(std::min<Clock::duration>(kDrainSilence, left));
    socket_.async_read_some(buffer_.prepare(kDrainChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return;
                              self->drained_ += n;
                              self->drain();
                            });
  }

  net::ip::tcp::socket socket_;
  const Shared& shared_;
  const Limits& limits_;
  const Clock::duration shortestLimit_;
  Clock::time_point deadline_ = Clock::time_point::max();  // of the phase under way
  net::steady_timer deadlineTimer_;
  bool timerArmed_ = false;  // a wait is pending, to end at timerAt_
  Clock::time_point timerAt_{};
  net::steady_timer probeWait_;  // the bound on a probe's wait for a pool thread
  net::steady_timer deliveryTimer_;  // see watchDelivery()
  Clock::time_point answerDue_{};    // when the answer under way, or last written, is due
  HeadBuffer buffer_;            // what has arrived and is not parsed yet
  std::optional<RequestParser> parser_;  // the request under way
  bool waiting_ = true;    // for the first byte of a request
  bool headDone_ = false;  // the body is being read
  bool bodyOk_ = true;     // within the body limit; else the connection ends
  std::shared_ptr<ProbePool::Ticket> ticket_;  // the probe queued for this request
  AnswerScope answer_;  // the answer budget held from building until res_ is written
  std::optional<Answer> res_;  // being written
  std::optional<http::serializer<false, http::string_body>> serializer_;  // of res_
  Clock::time_point drainUntil_{};
  size_t drained_ = 0;
};

}  // namespace

void startSession(net::ip::tcp::socket socket, const Shared& shared) {
  auto session = std::make_shared<Session>(std::move(socket), shared);
  shared.connections.fresh(*session, session);
  net::post(session->executor(), [session] { session->start(); });
}

}  // namespace vmesh
