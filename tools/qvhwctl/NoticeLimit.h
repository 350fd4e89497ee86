// The notice count that ends `led watch --count N` and `radiokey listen --count N`.
#pragma once

#include <unistd.h>

#include <atomic>

namespace qvhwctl {

// Ends the process once `limit` notices have been printed (0: never). Notices may arrive
// on several binder threads, hence the atomic count.
class NoticeLimit {
  public:
    explicit NoticeLimit(long limit) : mLimit(limit) {}

    // Call after a notice's line is flushed.
    void count() {
        if (mLimit > 0 && ++mSeen >= mLimit) _exit(0);
    }

  private:
    const long mLimit;
    std::atomic<long> mSeen{0};
};

}  // namespace qvhwctl
