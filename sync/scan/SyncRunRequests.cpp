/*
 * Lets other threads hand work to the thread that called Open and wait for its result. Post queues
 * a ticket, Serve empties the queue and runs the work, and Await blocks until the ticket is
 * answered or time runs out. FLock guards the queue and FClosed, while each ticket's own mutex
 * guards its answer.
 */
#include "SyncRunRequests.h"

#include <chrono>

void TRunRequests::Open() {
  FOwner.store(std::this_thread::get_id(), std::memory_order_release);
}

TRunRequests::TAnswer TRunRequests::Run(const TWork& Work, UnicodeString& Text) {
  try {
    Text = Work();
    return raDone;
  } catch (const Exception& E) {
    Text = E.Message();
  } catch (const std::exception& E) {
    Text = UTF8DecodeLenient(E.what());
  } catch (...) {
    Text = u"unknown exception";
  }
  return raFailed;
}

void TRunRequests::Answer(TRequest& R, TAnswer A, const UnicodeString& Text) {
  {
    std::lock_guard<std::mutex> G(R.M);
    R.Answered = true;
    R.Answer = A;
    R.Text = Text;
  }
  R.CV.notify_all();
}

void TRunRequests::Serve() {
  std::vector<std::shared_ptr<TRequest>> Taken;
  {
    std::lock_guard<std::mutex> G(FLock);
    // Swapping the queue out lets the work run without FLock, so other threads can Post meanwhile;
    // their requests wait for the next Serve.
    Taken.swap(FQueue);
    FPending.store(false, std::memory_order_release);
  }
  for (const auto& R : Taken) {
    {
      std::lock_guard<std::mutex> G(R->M);
      // A request given up after this check still runs, so raNoAnswer does not prove that the work
      // was not done.
      if (R->GivenUp) continue;
    }
    UnicodeString Text;
    const TAnswer A = Run(R->Work, Text);
    Answer(*R, A, Text);
  }
}

void TRunRequests::Close() {
  std::vector<std::shared_ptr<TRequest>> Taken;
  {
    std::lock_guard<std::mutex> G(FLock);
    // Set under the lock that Post checks it with, so no request can be queued after the swap and
    // stay unanswered.
    FClosed = true;
    Taken.swap(FQueue);
    FPending.store(false, std::memory_order_release);
  }
  for (const auto& R : Taken)
    Answer(*R, raEnded, UnicodeString());
}

TRunRequests::TTicket TRunRequests::Post(TWork Work) {
  auto R = std::make_shared<TRequest>();
  bool Itself = false;
  {
    std::lock_guard<std::mutex> G(FLock);
    if (FClosed) {
      R->Answered = true;
      R->Answer = raEnded;
      return R;
    }
    Itself = FOwner.load(std::memory_order_acquire) == std::this_thread::get_id();
    if (!Itself) {
      R->Work = std::move(Work);
      FQueue.push_back(R);
      FPending.store(true, std::memory_order_release);
    }
  }
  // The run asking itself: nobody else would serve it.
  if (Itself) {
    UnicodeString Text;
    const TAnswer A = Run(Work, Text);
    Answer(*R, A, Text);
  }
  return R;
}

TRunRequests::TAnswer TRunRequests::Await(const TTicket& R, int MaxWaitMs,
                                          const std::function<void()>& WhileWaiting,
                                          UnicodeString& Text) {
  Text.clear();
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(MaxWaitMs);
  std::unique_lock<std::mutex> L(R->M);
  while (!R->Answered && std::chrono::steady_clock::now() < End) {
    // Short slices let WhileWaiting run about every 20 ms; with MaxWaitMs 0 the loop is skipped
    // and an unanswered ticket is given up at once.
    R->CV.wait_for(L, std::chrono::milliseconds(20));
    if (R->Answered || !WhileWaiting) continue;
    // The run may itself wait for the asker's thread (the main thread).
    L.unlock();
    WhileWaiting();
    L.lock();
  }
  if (!R->Answered) {
    R->GivenUp = true;
    return raNoAnswer;
  }
  Text = R->Text;
  return R->Answer;
}
