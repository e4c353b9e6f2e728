// The connections open at once: counted against a cap, with those that wait
// for a request listed oldest first, so that at the cap a waiting one is
// closed to make room (as nginx reuses its idle connections) and one client
// holding many connections that send nothing, or stay idle between
// requests, cannot lock others out.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vmesh {

class Connections;

// A connection as Connections sees it.
class Idler {
 public:
  // Closes the connection if it still waits for a request. Called with the
  // lock of Connections held, so it only hands the work to the connection's
  // own thread.
  virtual void evict() = 0;

 protected:
  ~Idler() = default;

 private:
  friend class Connections;
  struct Entry {
    Idler* raw;  // valid while listed: a connection unlists itself before it ends
    std::weak_ptr<Idler> owner;
  };
  // Its list and place in it while listed; guarded by the lock of
  // Connections.
  std::list<Entry>* list_ = nullptr;
  std::list<Entry>::iterator place_;
};

// Safe for concurrent use.
class Connections {
 public:
  explicit Connections(size_t cap) : cap_(cap) {}

  // Counts a connection just accepted. True when it may be served now, if
  // need be after the oldest waiting connection was told to close; false
  // when the cap is reached and none waits: then the next to wait is told
  // to close, and start() is called, on the thread of the close() that
  // makes room, with the connection counted.
  bool open(std::function<void()> start);
  // Counts a connection as ended, taking it off its list.
  void close(Idler& c);

  // Lists c, newest last, until busy() or close(): fresh() for a
  // connection waiting for its first request (to be listed as it is
  // accepted, so that the list keeps the order of the accepts), idle() for
  // one waiting for its next. Fresh connections, which have shown nothing
  // of their client yet, are closed before idle ones.
  void fresh(Idler& c, std::weak_ptr<Idler> owner);
  void idle(Idler& c, std::weak_ptr<Idler> owner);
  void busy(Idler& c);

  // For a stop that loses no request: tells every idle connection to close,
  // and from now on each that becomes idle, and calls done once none is
  // open (at once when none is; else on the thread of the close() that
  // ends the last).
  void drain(std::function<void()> done);

 private:
  // Lists c at the end of list.
  void wait(std::list<Idler::Entry>& list, Idler& c, std::weak_ptr<Idler> owner);
  // Tells the connection first in line to close, taking it off its list,
  // and hands it to victim; false when none waits. Called with mu_ held, and
  // the caller drops victim only once mu_ is released: the connection may
  // have closed meanwhile, so that victim is its last owner, and its end
  // takes mu_.
  bool evictOldest(std::shared_ptr<Idler>& victim);
  void unlist(Idler& c);  // with mu_ held

  std::mutex mu_;
  const size_t cap_;
  size_t open_ = 0;                 // guarded by mu_
  std::list<Idler::Entry> fresh_;   // guarded by mu_, oldest first
  std::list<Idler::Entry> idle_;    // guarded by mu_, oldest first
  std::function<void()> waiting_;   // guarded by mu_: accepted past the cap
  bool draining_ = false;           // guarded by mu_
  std::function<void()> drained_;   // guarded by mu_: drain()'s done
};

}  // namespace vmesh
