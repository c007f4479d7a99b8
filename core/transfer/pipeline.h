// Moves a stream through a chain of stages, each on its own thread, over a
// fixed ring of buffers: piece k passes stage 0, then 1, ... in order, and
// its buffer is filled again once the last stage is done with it. Memory is
// the ring's whatever the length of the stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/errors.h"

namespace bramblet {

struct Stage {
  std::string thread_name;
  // Works on one piece. The first stage fills the buffer (up to its size)
  // and sets len; a len of 0 ends the stream. The others get the length
  // the first stage set.
  std::function<Status(uint8_t* buf, size_t& len)> work;
  // Called from another thread when a stage failed, so that this stage does
  // not sit in a blocking call until its time-out (a socket it reads, say).
  std::function<void()> cancel;
};

class StageRing {
 public:
  StageRing(size_t slots, size_t slot_bytes);
  StageRing(const StageRing&) = delete;
  StageRing& operator=(const StageRing&) = delete;

  // Runs every stage to the end of the stream, stage `on_caller` on the
  // calling thread and the others on threads of their own, and returns the
  // first failure; after a failure no stage starts another piece. nullopt
  // when the threads could not be had: then no stage did any work. What a
  // stage throws is thrown here once every thread has ended.
  std::optional<Status> run(std::vector<Stage>& stages, size_t on_caller);

 private:
  void stage_loop(std::vector<Stage>& stages, size_t s);
  size_t available(size_t s) const;  // pieces stage s may take now; under m_
  void fail(std::vector<Stage>& stages, std::optional<IoError> err, std::exception_ptr thrown);

  size_t slots_;
  size_t slot_bytes_;
  size_t batch_;
  std::vector<std::unique_ptr<uint8_t[]>> bufs_;
  std::vector<size_t> lens_;

  std::mutex m_;
  std::vector<std::unique_ptr<std::condition_variable>> cv_;
  std::vector<uint64_t> done_;  // pieces each stage has finished
  std::vector<bool> waiting_;
  uint64_t end_ = UINT64_MAX;  // the number of pieces, once the first stage knows it
  bool go_ = false;
  bool stop_ = false;
  std::optional<IoError> error_;
  std::exception_ptr thrown_;
};

}  // namespace bramblet
