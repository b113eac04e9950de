#pragma once
// The alive flag of an owner of asynchronous work.
//
// The owner's own Cancellable sets the shared flag when it is destroyed; copies handed to
// posted tasks, timer handlers and socket completions only look at it. A task's first step
// is `if (alive.isCancelled()) return;`.

#include <atomic>
#include <memory>

namespace velmora::quillwren {

class Cancellable {
 public:
  Cancellable() : m_cancelled(std::make_shared<std::atomic<bool>>(false)), m_setsFlag(true) {}
  // A copy shares the flag but never sets it.
  Cancellable(const Cancellable& other) : m_cancelled(other.m_cancelled), m_setsFlag(false) {}
  Cancellable& operator=(const Cancellable&) = delete;
  ~Cancellable() {
    if (m_setsFlag) m_cancelled->store(true);
  }

  // True once the owner has been destroyed.
  bool isCancelled() const { return m_cancelled->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> m_cancelled;
  const bool m_setsFlag;
};

}  // namespace velmora::quillwren
