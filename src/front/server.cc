#include "front/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>

#include "base/budget.h"
#include "base/error.h"
#include "base/stack.h"
#include "front/router.h"

namespace vmesh {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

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

// Connections open at once. A connection waiting for a request costs little
// (2,000 take about 1.2 MiB), but each request under way holds a thread, so
// this caps the threads too: 8192 leave most of even a small host's 32768
// process ids to everyone else.
constexpr size_t kMaxConnections = 8192;
// Descriptors a probe (or a "/logs" read) holds at most at once: an env
// file, the pid file or a /proc entry and the /proc directory, /dev/null,
// a pipe pair, a pidfd, the run log; rounded up.
constexpr size_t kProbeFiles = 8;
// Probes running at once; more wait for a slot.
constexpr size_t kMaxProbes = 32;
// Descriptors of the process itself: standard streams, the listener, the
// libraries' own.
constexpr size_t kOwnFiles = 32;
// Memory the request heads being read may hold together, so that many
// clients sending 1 MiB heads cannot exhaust it; a request whose head does
// not fit gets 503.
constexpr size_t kHeadMemory = 128 << 20;

// How many connections and probes may be under way at once, from the
// descriptor limit the process started with. Probes get up to half the
// descriptors; connections get what is left.
struct Capacity {
  size_t connections;
  size_t probes;
};

const Capacity& capacity() {
  static const Capacity c = [] {
    rlimit r{};
    size_t files = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0)
      files = static_cast<size_t>(std::min<rlim_t>(r.rlim_cur, 1 << 30));
    size_t forProbes = files / 2 > kOwnFiles ? files / 2 - kOwnFiles : 0;
    size_t probes = std::clamp<size_t>(forProbes / kProbeFiles, 1, kMaxProbes);
    size_t reserve = kOwnFiles + probes * kProbeFiles;
    size_t connections =
        std::clamp<size_t>(files > reserve ? files - reserve : 0, 1, kMaxConnections);
    return Capacity{connections, probes};
  }();
  return c;
}

// One slot per probe that may run at once.
std::counting_semaphore<>& probeSlots() {
  static std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(capacity().probes));
  return slots;
}

// Thrown when the buffer a request is read into would take the head memory
// past kHeadMemory.
struct HeadMemorySpent : std::bad_alloc {};

std::atomic<size_t> headMemory{0};

// A buffer up to this size is not counted against kHeadMemory, so an
// ordinary request is read even while large heads have spent it (at most
// this much per connection, and the connections are capped).
constexpr size_t kSmallHead = 16 << 10;

// The allocator of the buffers request heads are read into: every buffer
// larger than kSmallHead is counted against kHeadMemory.
template <class T>
struct HeadAllocator {
  using value_type = T;
  HeadAllocator() = default;
  template <class U>
  HeadAllocator(const HeadAllocator<U>&) {}
  T* allocate(size_t n) {
    size_t bytes = n * sizeof(T);
    if (bytes > kSmallHead && headMemory.fetch_add(bytes) + bytes > kHeadMemory) {
      headMemory.fetch_sub(bytes);
      throw HeadMemorySpent();
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    std::allocator<T>().deallocate(p, n);
    if (n * sizeof(T) > kSmallHead) headMemory.fetch_sub(n * sizeof(T));
  }
  friend bool operator==(const HeadAllocator&, const HeadAllocator&) { return true; }
};
using Buffer = beast::basic_flat_buffer<HeadAllocator<char>>;
// A buffer larger than this after a request is shrunk to what it holds.
constexpr size_t kIdleBuffer = kSmallHead;

int millisUntil(Clock::time_point t) {
  auto left = t - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// A connected socket as Beast's synchronous streams see it; closed with the
// Stream. Every read and write first waits, at most until its deadline, for
// the socket to be ready, and fails with beast::error::timeout past it.
class Stream {
 public:
  Stream(int fd, std::chrono::milliseconds progress) : fd_(fd), progress_(progress) {}
  ~Stream() { ::close(fd_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int fd() const { return fd_; }
  // Reads from now on must end by t.
  void readBy(Clock::time_point t) { readBy_ = t; }
  // Each read from now on may wait the progress limit, counted afresh.
  void readWithProgress() { readBy_.reset(); }
  // Waits for the first byte of the next request, or the end of the
  // connection; false when the read deadline passes first or the client
  // has gone (see clientGone()).
  bool waitReadable() {
    beast::error_code ec;
    short revents = 0;
    return ready(POLLIN, readDeadline(), ec, &revents) && !(revents & (POLLHUP | POLLERR));
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return transfer(buffers, POLLIN, readDeadline(), ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return transfer(buffers, POLLOUT, Clock::now() + progress_, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return orThrow([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return orThrow([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  static constexpr int kMaxIov = 16;

  Clock::time_point readDeadline() const {
    return readBy_ ? *readBy_ : Clock::now() + progress_;
  }

  template <class Call>
  static size_t orThrow(Call call) {
    beast::error_code ec;
    size_t n = call(ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Waits until the socket is ready for events or has failed, setting
  // *revents to what poll() found; false, with ec set, at the deadline.
  bool ready(short events, Clock::time_point deadline, beast::error_code& ec,
             short* revents = nullptr) {
    for (;;) {
      pollfd p{fd_, events, 0};
      int n = ::poll(&p, 1, millisUntil(deadline));
      if (revents) *revents = p.revents;
      if (n > 0) return true;
      if (n == 0) {
        ec = beast::error::timeout;
        return false;
      }
      if (errno != EINTR) {
        ec.assign(errno, beast::system_category());
        return false;
      }
    }
  }

  // One recvmsg or sendmsg over buffers once the socket is ready.
  template <class Buffers>
  size_t transfer(const Buffers& buffers, short events, Clock::time_point deadline,
                  beast::error_code& ec) {
    ec = {};
    iovec iov[kMaxIov];
    msghdr msg{};
    msg.msg_iov = iov;
    for (auto it = net::buffer_sequence_begin(buffers), end = net::buffer_sequence_end(buffers);
         it != end && msg.msg_iovlen < kMaxIov; ++it) {
      net::const_buffer b(*it);
      if (b.size() > 0) iov[msg.msg_iovlen++] = {const_cast<void*>(b.data()), b.size()};
    }
    if (msg.msg_iovlen == 0) return 0;
    // The socket is usually ready already (a request has arrived, the send
    // buffer has room), so the call is tried first and poll() waits only
    // when it would block.
    for (;;) {
      ssize_t n = events == POLLIN ? ::recvmsg(fd_, &msg, MSG_DONTWAIT)
                                   : ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EAGAIN) {
        if (!ready(events, deadline, ec)) return 0;
      } else if (errno != EINTR) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
    }
  }

  int fd_;
  std::chrono::milliseconds progress_;
  std::optional<Clock::time_point> readBy_;
};

// What the server needs of a request, parsed without keeping its fields: a
// head of a million empty fields costs no more than its bytes in the
// buffer. The body is dropped as it arrives.
class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(int maxFields) : fieldsLeft_(maxFields) {
    header_limit(kHeaderLimit);
    body_limit(kBodyLimit);
  }

  const std::string& target() const { return target_; }
  unsigned version() const { return version_; }
  bool head() const { return method_ == http::verb::head; }
  bool expectsContinue() const { return expectsContinue_; }
  // A Transfer-Encoding the server cannot frame: any whose last coding is
  // not chunked.
  bool badFraming() const { return transferEncoding_ && !chunked(); }

 private:
  void on_request_impl(http::verb method, beast::string_view, beast::string_view target,
                       int version, beast::error_code&) override {
    method_ = method;
    target_ = std::string(target);
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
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
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  int fieldsLeft_;
  std::string target_;
  unsigned version_ = 11;
  http::verb method_ = http::verb::unknown;
  bool transferEncoding_ = false;
  bool sawExpect_ = false;
  bool expectsContinue_ = false;
};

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

// Whether the client has gone: reset the connection or closed it both
// ways. A client that has only finished sending (half-closed) still reads
// its answer. Nothing is read. A request is answered only for a client still
// there: its arrival is not served when the wait for it saw the client gone
// (Stream::waitReadable(), Pool), and this is asked again after a wait for
// a probe slot.
bool clientGone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
}

// After an error answer the client may still be sending. Reading what
// arrives for a moment before closing keeps the kernel from resetting the
// connection, which could destroy the answer before the client reads it.
// Half a second of silence, 8 MiB or 5 s in all ends it.
void closeGently(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  static_assert(sizeof buf <= kMaxStackBuffer);
  size_t total = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  pollfd p{fd, POLLIN, 0};
  while (total < 8 * kBodyLimit &&
         ::poll(&p, 1, std::min(500, millisUntil(deadline))) == 1) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

// Writes r for a request of the given version and method; false when the
// connection must end afterwards.
bool writeResponse(Stream& stream, Response r, unsigned version, bool head,
                   bool keepAlive) {
  // A field the answer cannot hold can only be a Location echoing a long
  // target.
  for (const auto& [name, value] : r.headers)
    if (value.size() > kFieldLimit) {
      r = refusal(414);
      break;
    }
  http::response<http::string_body> res{static_cast<http::status>(r.status),
                                        version};
  for (auto& [name, value] : r.headers) res.set(name, value);
  res.set(http::field::date, httpDate());
  res.body() = std::move(r.body);
  res.prepare_payload();
  res.keep_alive(keepAlive && !r.close);
  // HEAD: the headers keep the length the body would have had.
  if (head) res.body().clear();
  beast::error_code ec;
  http::write(stream, res, ec);
  return !ec && res.keep_alive();
}

// Answers a request the server refuses on its own, and ends the connection.
void refuse(Stream& stream, int status) {
  writeResponse(stream, refusal(status), 11, false, false);
  closeGently(stream.fd());
}

// A client connection between its requests: the socket, and the buffer
// requests are read into (which may already hold the start of the next).
struct Connection {
  Connection(int fd, const Limits& limits)
      : stream(fd, limits.progress), buffer(kHeaderLimit + (64 << 10)) {}

  // Gives back a buffer a large head has grown, before a wait for the next
  // request (an empty buffer shrinks without allocating).
  void rest() {
    if (buffer.size() == 0 && buffer.capacity() > kIdleBuffer) buffer.shrink_to_fit();
  }

  Stream stream;
  Buffer buffer;
};

// Serves one request whose first byte has arrived (or the end of the
// connection); false when the connection must end.
bool serveRequest(Connection& c, const App& app, const Limits& limits) {
  Stream& stream = c.stream;
  // From the first byte, the whole head must arrive within the header limit.
  stream.readBy(Clock::now() + limits.header);

  RequestParser parser(limits.maxFields);
  beast::error_code ec;
  auto refused = [&](int status) {
    refuse(stream, status);
    return false;
  };
  try {
    http::read_header(stream, c.buffer, parser, ec);
  } catch (const HeadMemorySpent&) {
    return refused(503);
  }
  bool bodyOk = true;
  if (ec == http::error::header_limit) return refused(431);
  if (ec == http::error::body_limit) {
    bodyOk = false;  // the header is whole; answer it, then close
  } else if (isParseError(ec)) {
    return refused(400);
  } else if (ec) {
    return false;  // closed, broken or too slow: nobody to answer
  }
  // A body whose length the server cannot tell would be read as the next
  // request.
  if (parser.badFraming()) return refused(400);

  stream.readWithProgress();
  if (bodyOk && !parser.is_done()) {
    if (parser.version() >= 11 && parser.expectsContinue()) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      http::write(stream, cont, ec);
      if (ec) return false;
    }
    try {
      http::read(stream, c.buffer, parser, ec);
    } catch (const HeadMemorySpent&) {
      return refused(503);
    }
    if (ec == http::error::header_limit) return refused(431);  // the trailer
    if (ec == http::error::body_limit) {
      bodyOk = false;
    } else if (isParseError(ec)) {
      return refused(400);
    } else if (ec) {
      return false;
    }
  }

  // Only as many answers are built at once as there are probe slots; the
  // run log an answer holds counts against the answer budget until it is
  // written.
  AnswerScope answer;
  Response r;
  {
    if (!probeSlots().try_acquire()) {
      probeSlots().acquire();
      if (clientGone(stream.fd())) {
        probeSlots().release();
        return false;
      }
    }
    struct Release {
      ~Release() { probeSlots().release(); }
    } release;
    r = route(app, Request{parser.target()});
  }
  if (writeResponse(stream, std::move(r), parser.version(), parser.head(),
                    parser.keep_alive() && bodyOk))
    return true;
  closeGently(stream.fd());
  return false;
}

// The connections open at once, capped; serve() waits for a place before it
// accepts another.
class ConnectionCap {
 public:
  explicit ConnectionCap(size_t cap) : free_(cap) {}
  void take() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void give() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  size_t free_;
};

// The connections of serve() and the threads that serve them.
//
// A connection waiting for its next request is parked: it holds no thread,
// only its place in an epoll set, armed one-shot, and in the idle list,
// which closes it once the keep-alive limit passes. Workers with nothing to
// do wait on the set; one woken takes every connection whose request has
// arrived (a batch), queues them, and serves them in turn, each request
// blocking its worker as long as it takes, parking each connection again.
// Under load a worker goes from one connection to the next without
// sleeping, and sleeps and wakes once a batch.
//
// Workers start as connections arrive until one a core is running, so one
// always waits on the set. A watchdog makes sure no request waits long
// behind a slow one (a probe whose commands hang, a client that trickles):
// when the oldest queued connection has waited kStall, a waiting worker is
// nudged to take it, or a new one starts; and when every worker is busy and
// none has taken work for kStall, a new one starts to wait on the set. So a
// slow request delays others by about kStall at most.
class Pool {
 public:
  Pool(const App& app, const Limits& limits, ConnectionCap& cap)
      : app_(app), limits_(limits), cap_(cap) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    nudge_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event timer{EPOLLIN, {.ptr = &timer_}}, nudge{EPOLLIN, {.ptr = &nudge_}};
    if (epoll_ < 0 || timer_ < 0 || nudge_ < 0 ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &timer) != 0 ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, nudge_, &nudge) != 0)
      throw std::system_error(errno, std::generic_category(), "epoll");
    std::thread([this] { watch(); }).detach();
  }

  // Takes fd, a newly accepted connection, and parks it until its first
  // request arrives.
  void adopt(int fd) {
    auto* c = new (std::nothrow) Entry(fd, limits_);
    if (!c) {
      ::close(fd);
      cap_.give();
      return;
    }
    bool start;
    {
      std::lock_guard lock(mu_);
      park(c);
      start = moreNeeded();
    }
    if (start) startWorker();
  }

 private:
  // A connection and its place in the idle list (guarded by mu_).
  struct Entry : Connection {
    using Connection::Connection;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    Clock::time_point idleUntil{};
    bool parked = false;   // in the idle list, and armed
    bool expired = false;  // closed by expire() while parked
    bool added = false;    // in the epoll set
  };

  // A connection whose request has arrived: what the set reported, and
  // when.
  struct Ready {
    Entry* c;
    std::uint32_t events;
    Clock::time_point at;
  };

  static constexpr auto kStall = std::chrono::milliseconds(10);
  // Connections a worker takes from the set at once.
  static constexpr int kBatch = 64;
  // A worker that has found no work for this long ends, unless it is the
  // last.
  static constexpr int kSpareWaitMs = 10'000;

  // Whether a worker must start so that one waits on the set while fewer
  // than one a core run; if so it counts as started (and waiting). Called
  // with mu_ held.
  bool moreNeeded() {
    if (idle_ > 0 || workers_ >= cores_) return false;
    ++workers_;
    ++idle_;
    return true;
  }

  void startWorker() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kRequestStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, workerMain, this);
    pthread_attr_destroy(&attr);
    // Without it the workers there are go on; the next batch or the
    // watchdog tries again.
    if (rc != 0) {
      std::lock_guard lock(mu_);
      --workers_;
      --idle_;
    }
  }

  static void* workerMain(void* pool) {
    static_cast<Pool*>(pool)->work();
    return nullptr;
  }

  void work() {
    epoll_event evs[kBatch];
    std::unique_lock lock(mu_);
    for (;;) {  // idle_ counts this worker here
      if (!queue_.empty()) {
        const Ready r = queue_.front();
        queue_.pop_front();
        ++taken_;
        --idle_;
        const bool start = moreNeeded();
        if (watchdogAsleep_) watchdog_.notify_one();
        lock.unlock();
        if (start) startWorker();
        const bool keep = serve(*r.c, r.events);
        if (!keep) close(r.c);
        lock.lock();
        if (keep) park(r.c);
        ++idle_;
        continue;
      }
      lock.unlock();
      const int n = ::epoll_wait(epoll_, evs, kBatch, kSpareWaitMs);
      const auto now = Clock::now();
      lock.lock();
      if (n == 0 && queue_.empty() && workers_ > 1) {
        --workers_;
        --idle_;
        return;
      }
      for (int i = 0; i < n; ++i) {
        void* p = evs[i].data.ptr;
        if (p == &timer_) {
          expire(now);
        } else if (p == &nudge_) {
          std::uint64_t count;
          [[maybe_unused]] ssize_t got = ::read(nudge_, &count, sizeof count);
        } else {
          auto* c = static_cast<Entry*>(p);
          if (c->parked) unlink(c);
          queue_.push_back({c, evs[i].events, now});
        }
      }
    }
  }

  // Serves the requests of c that have arrived; false when it has ended
  // and must be closed.
  bool serve(Entry& c, std::uint32_t events) {
    // Closed by expire(), or left before its request was read (see
    // clientGone()).
    if (c.expired || (events & (EPOLLHUP | EPOLLERR))) return false;
    // A failure inside one connection (out of memory, say) ends that
    // connection, never the process.
    try {
      do {
        if (!serveRequest(c, app_, limits_)) return false;
      } while (c.buffer.size() > 0);
    } catch (...) {
      return false;
    }
    c.rest();
    return true;
  }

  // The watchdog: while any worker is busy, looks every kStall for work
  // that waits with no worker to take it.
  void watch() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (idle_ == workers_) {
        watchdogAsleep_ = true;
        watchdog_.wait(lock, [&] { return idle_ < workers_; });
        watchdogAsleep_ = false;
      }
      const size_t taken = taken_;
      watchdog_.wait_for(lock, kStall);
      bool start = false;
      if (!queue_.empty() && Clock::now() - queue_.front().at >= kStall) {
        // Queued behind a slow request.
        if (idle_ > 0) {
          std::uint64_t one = 1;
          [[maybe_unused]] ssize_t put = ::write(nudge_, &one, sizeof one);
        } else {
          start = true;
        }
      } else if (idle_ == 0 && taken_ == taken) {
        // Every worker held up; arrivals may wait on the set.
        start = true;
      }
      if (start) {
        ++workers_;
        ++idle_;
        lock.unlock();
        startWorker();
        lock.lock();
      }
    }
  }

  // Puts c at the end of the idle list and arms it: its next arrival, its
  // end, or its shutdown by expire() is then reported once, to one worker.
  // A connection being served or closed is never armed, so the set never
  // reports one that is gone, even while a child being spawned holds a
  // copy of its descriptor. Called with mu_ held.
  void park(Entry* c) {
    epoll_event ev{EPOLLIN | EPOLLONESHOT, {.ptr = c}};
    if (::epoll_ctl(epoll_, c->added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->stream.fd(), &ev) != 0) {
      close(c);
      return;
    }
    c->added = true;
    c->parked = true;
    c->idleUntil = Clock::now() + limits_.keepAlive;
    c->prev = tail_;
    (tail_ ? tail_->next : head_) = c;
    tail_ = c;
    if (!timerSet_) setTimer(c->idleUntil);
  }

  void close(Entry* c) {
    delete c;
    cap_.give();
  }

  // Removes c from the idle list. Called with mu_ held.
  void unlink(Entry* c) {
    (c->prev ? c->prev->next : head_) = c->next;
    (c->next ? c->next->prev : tail_) = c->prev;
    c->prev = c->next = nullptr;
    c->parked = false;
  }

  // The timer has fired: every parked connection past the keep-alive limit
  // is shut down, which has the set report it to a worker that closes it (a
  // worker may hold a report of it already), and the timer is set for the
  // next. Called with mu_ held.
  void expire(Clock::time_point now) {
    std::uint64_t fired;
    [[maybe_unused]] ssize_t n = ::read(timer_, &fired, sizeof fired);
    // Every connection waits the same limit, so the list is in the order
    // of the deadlines.
    while (head_ && head_->idleUntil <= now) {
      Entry* c = head_;
      unlink(c);
      c->expired = true;
      ::shutdown(c->stream.fd(), SHUT_RDWR);
    }
    timerSet_ = false;
    if (head_) setTimer(head_->idleUntil);
  }

  // Called with mu_ held.
  void setTimer(Clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    timerSet_ = ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
  }

  const App& app_;
  const Limits limits_;
  ConnectionCap& cap_;
  const size_t cores_ = std::max(1u, std::thread::hardware_concurrency());
  // The parked connections, the timer and the nudge, each reported with
  // its own address as data.
  int epoll_ = -1;
  int timer_ = -1;  // fires at the earliest deadline in the idle list
  int nudge_ = -1;  // written to wake a worker waiting on the set

  std::mutex mu_;
  // The idle list, oldest first.
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  bool timerSet_ = false;  // the timer fires at or before head_'s deadline
  std::deque<Ready> queue_;
  size_t workers_ = 0;  // started and not ended
  size_t idle_ = 0;     // of them, not serving a connection
  size_t taken_ = 0;    // connections taken from the queue, ever
  std::condition_variable watchdog_;
  bool watchdogAsleep_ = false;  // until a worker is busy
};

}  // namespace

Listener listenOn(std::string_view address) {
  if (address.empty()) address = ":80";
  Listener l;
  std::string where = "listen tcp " + std::string(address) + ": ";
  auto fail = [&](std::string text) {
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
    l.error = where + text;
    return l;
  };

  // host:port, the host possibly in brackets.
  std::string host, port;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return fail("address " + std::string(address) + ": missing port in address");
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string::npos) {
    return fail("address " + std::string(address) + ": too many colons in address");
  }
  if (port.empty()) port = "0";
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    size_t first = std::min(port.find_first_not_of('0'), port.size() - 1);
    if (port.size() - first > 5 || std::stoi(port.substr(first)) > 65535)
      return fail("address " + port + ": invalid port");
  }

  // An empty host: every interface, IPv6 and IPv4 alike.
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(),
                         &hints, &found);
  if (rc == EAI_SERVICE) return fail("lookup tcp/" + port + ": unknown port");
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? errorText(errno) : ::gai_strerror(rc);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
    return fail("lookup " + host + ": " + text);
  }
  // Prefer IPv4 for names that have both, as Go's resolver does.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  sockaddr_storage addr{};
  std::memcpy(&addr, pick->ai_addr, pick->ai_addrlen);
  socklen_t addrLen = pick->ai_addrlen;
  ::freeaddrinfo(found);

  int family = addr.ss_family;
  l.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0 && host.empty() && errno == EAFNOSUPPORT) {
    // No IPv6 here: every IPv4 interface.
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    uint16_t p = reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port;
    addr = {};
    a4->sin_family = family = AF_INET;
    a4->sin_port = p;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    addrLen = sizeof *a4;
    l.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (l.fd < 0) return fail("socket: " + errorText(errno));
  int on = 1, off = 0;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6 && host.empty())
    ::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0)
    return fail("bind: " + errorText(errno));
  if (::listen(l.fd, SOMAXCONN) != 0) return fail("listen: " + errorText(errno));
  return l;
}

void serve(const Listener& l, const App& app, const Limits& limits) {
  ConnectionCap cap(capacity().connections);
  Pool pool(app, limits, cap);
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    cap.take();
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      cap.give();
      // Out of descriptors or memory, or a connection aborted before it
      // was taken: wait a little, longer each time, and go on.
      backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5),
                           std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pool.adopt(fd);
  }
}

void serveConnection(int fd, const App& app, const Limits& limits) {
  Connection c(fd, limits);
  for (;;) {
    // Idle between requests: wait for the first byte of the next.
    if (c.buffer.size() == 0) {
      c.rest();
      c.stream.readBy(Clock::now() + limits.keepAlive);
      if (!c.stream.waitReadable()) return;
    }
    if (!serveRequest(c, app, limits)) return;
  }
}

}  // namespace vmesh
