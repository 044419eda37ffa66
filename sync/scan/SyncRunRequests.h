// Work that other threads ask of a running profile (its activity report),
// done by the run's own thread at its abort polls: nothing of the run is
// read by another thread while the run may write it. The asker waits a
// bounded time and always gets an answer: done, failed, the run ended
// first, or no answer in time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "SysUtils.h"

class TRunRequests {
public:
  enum TAnswer { raDone, raFailed, raEnded, raNoAnswer };
  // Runs in the run's thread; its result is the answer's text. An exception
  // makes the answer raFailed with its message.
  using TWork = std::function<UnicodeString()>;

  TRunRequests() = default;
  ~TRunRequests() { Close(); }
  TRunRequests(const TRunRequests&) = delete;
  TRunRequests& operator=(const TRunRequests&) = delete;

  // In the run's thread, before the run: this thread serves from now on.
  void Open();
  // Cheap: whether the calling thread is to call Serve now.
  bool Due() const {
    return FPending.load(std::memory_order_acquire) &&
           FOwner.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  // Whether a thread serves (Open was called).
  bool Opened() const { return FOwner.load(std::memory_order_acquire) != std::thread::id(); }
  // Whether the calling thread is the one that serves.
  bool ServedByThisThread() const {
    return FOwner.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  // Whether the run is over (Close was called).
  bool IsClosed() const {
    std::lock_guard<std::mutex> G(FLock);
    return FClosed;
  }
  // In the run's thread: does every queued request.
  void Serve();
  // The run is over: queued requests and every later one get raEnded.
  void Close();

private:
  struct TRequest;

public:
  using TTicket = std::shared_ptr<TRequest>;
  // Queues Work for the run's thread. The ticket lives on its own, so the
  // asker may wait on it after the run and its profile are gone. Already
  // answered when the run has ended, and done at once when the calling
  // thread is the run's own.
  TTicket Post(TWork Work);
  // Waits at most MaxWaitMs for the answer, calling WhileWaiting (when
  // given) about every 20 ms meanwhile. Text: Work's result or the
  // failure's message.
  static TAnswer Await(const TTicket& Ticket, int MaxWaitMs,
                       const std::function<void()>& WhileWaiting, UnicodeString& Text);

private:
  struct TRequest {
    TWork Work;
    std::mutex M;
    std::condition_variable CV;
    bool Answered = false, GivenUp = false;
    TAnswer Answer = raNoAnswer;
    UnicodeString Text;
  };
  static void Answer(TRequest& R, TAnswer A, const UnicodeString& Text);
  static TAnswer Run(const TWork& Work, UnicodeString& Text);

  mutable std::mutex FLock;
  std::vector<std::shared_ptr<TRequest>> FQueue;
  bool FClosed = false;
  std::atomic<bool> FPending{false};
  std::atomic<std::thread::id> FOwner{};
};
