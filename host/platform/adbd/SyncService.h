// The `sync:` stream (adb push, pull): the board's files as this adbd's user reaches
// them. The kernel judges every open by that user's rights (the shell user's, or root's
// after adb root); a file is streamed a chunk at a time both ways, never held whole.
#pragma once

#include <dirent.h>

#include <string>

#include "Service.h"
#include "SyncParser.h"

namespace qvhw {
namespace adbd {

class SyncService : public Service {
  public:
    explicit SyncService(size_t maxChunk) : mMaxChunk(maxChunk) {}
    ~SyncService() override;

    void input(std::string data) override;
    bool inputPending() const override { return mHeld; }
    std::string output(size_t max) override;
    bool finished() const override { return mFinished && mOut.empty(); }
    void wait(Waits* waits, bool mayProduce) override;

  private:
    // Takes requests while no RECV or LIST is being answered and little output waits.
    void process();
    void handle(const SyncRequest& request);
    void startSend(const std::string& path, uint32_t mode);
    void endSend(uint32_t mtime);
    void produce();
    void fail(const std::string& message);

    size_t mMaxChunk;
    SyncParser mParser;
    std::string mOut;
    bool mFinished = false, mHeld = false;
    // A SEND: its file (or a symlink's target being gathered), or why it failed.
    int mSendFd = -1;
    bool mSending = false, mSendLink = false;
    std::string mSendPath, mSendTarget, mSendError;
    // A RECV being sent, a LIST being listed.
    int mRecvFd = -1;
    DIR* mList = nullptr;
    std::string mListPath;
};

}  // namespace adbd
}  // namespace qvhw
