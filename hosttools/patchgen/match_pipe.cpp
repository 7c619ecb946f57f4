#include "hosttools/patchgen/match_pipe.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "LzFind.h"

// The encoder's copy in lzma_pipe_enc.c.
extern "C" {
CLzmaEncHandle pipe_LzmaEnc_Create(ISzAlloc *alloc);
void pipe_LzmaEnc_Destroy(CLzmaEncHandle p, ISzAlloc *alloc, ISzAlloc *allocBig);
SRes pipe_LzmaEnc_SetProps(CLzmaEncHandle p, const CLzmaEncProps *props);
SRes pipe_LzmaEnc_WriteProperties(CLzmaEncHandle p, Byte *properties, SizeT *size);
SRes pipe_LzmaEnc_Encode(CLzmaEncHandle p, ISeqOutStream *outStream, ISeqInStream *inStream,
                         ICompressProgress *progress, ISzAlloc *alloc, ISzAlloc *allocBig);
int pipe_MatchFinder_Create(CMatchFinder *p, UInt32 historySize, UInt32 keepAddBufferBefore,
                            UInt32 matchMaxLen, UInt32 keepAddBufferAfter, ISzAlloc *alloc);
void pipe_MatchFinder_CreateVTable(CMatchFinder *p, IMatchFinder *vTable);
}

namespace patchgen {
namespace {

// Each position as the coder would have found it: the bytes available there, the
// number of distances and the distances; a last record of 0 bytes ends the stream.
// Getting the matches updates the tree just as skipping does, so the finder can
// get them everywhere and the coder take the ones it asks for.
class Pipe {
 public:
  Pipe(ISeqInStream *in, const uint8_t *data, ISzAlloc *alloc) : in_(in), data_(data), alloc_(alloc) {
    MatchFinder_Construct(&mf_);
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  ~Pipe() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancel_ = true;
    }
    cv_.notify_all();
    if (finder_.joinable()) finder_.join();
    MatchFinder_Free(&mf_, alloc_);
  }
  bool read_failed() const { return mf_.result != SZ_OK; }

  // The encoder's match finder settings, its window made here instead.
  int create(const CMatchFinder &settings, UInt32 history, UInt32 before, UInt32 max_len,
             UInt32 after) {
    mf_.cutValue = settings.cutValue;
    mf_.btMode = settings.btMode;
    mf_.numHashBytes = settings.numHashBytes;
    mf_.bigHash = settings.bigHash;
    mf_.stream = in_;
    if (!MatchFinder_Create(&mf_, history, before, max_len, after, alloc_)) return 0;
    MatchFinder_CreateVTable(&mf_, &real_);
    return 1;
  }

  void start() {
    if (!finder_.joinable()) finder_ = std::thread([this] { find(); });
  }
  UInt32 available() {
    if (direct_ || (ensure(), direct_)) return real_.GetNumAvailableBytes(&mf_);
    return cur_[at_];
  }
  UInt32 matches(UInt32 *distances) {
    UInt32 n;
    if (direct_ || (ensure(), direct_)) {
      n = real_.GetMatches(&mf_, distances);
    } else {
      at_++;
      n = cur_[at_++];
      std::copy(cur_.begin() + long(at_), cur_.begin() + long(at_ + n), distances);
      at_ += n;
    }
    consumed_++;
    count(1, 0);
    return n;
  }
  void skip(UInt32 num) {
    const UInt32 all = num;
    while (num > 0 && !direct_) {
      ensure();
      if (direct_) break;
      at_++;
      at_ += 1 + cur_[at_];
      consumed_++;
      num--;
    }
    if (num > 0) {
      real_.Skip(&mf_, num);
      consumed_ += num;
    }
    count(all, all);
  }
  Byte index_byte(Int32 index) { return current()[index]; }
  const Byte *current() const { return data_ + consumed_; }

 private:
  static constexpr size_t kChunk = 4u << 10, kDepth = 4;
  static constexpr UInt32 kMatchLenMax = 273;
  // The last record when the finder hands itself to the coder.
  static constexpr UInt32 kHandOver = 0xffffffff;
  // Where the coder skips nearly every position (long runs, which it takes in
  // matches of all its fast bytes) the finder, which gets the matches of every
  // position, is the slower of the two: the coder then calls the finder itself
  // (its thread stops at the next step), as the SDK's coder does, and hands it back
  // to a thread where it skips less. Both ways give the same matches, so where
  // that happens changes nothing in the stream.
  static constexpr size_t kWindow = 64u << 10;

  void count(size_t positions, size_t skipped) {
    window_ += positions;
    skipped_ += skipped;
    if (window_ < kWindow) return;
    if (!direct_ && skipped_ * 50 >= window_ * 49) {
      std::lock_guard<std::mutex> lock(mutex_);
      want_direct_ = true;
    } else if (direct_ && skipped_ * 50 < window_ * 45) {
      // The thread is done; the queue is empty past the hand-over record.
      if (finder_.joinable()) finder_.join();
      direct_ = false;
      spare_.push_back(std::move(cur_));
      cur_.clear();
      at_ = 0;
      finder_ = std::thread([this] { find(); });
    }
    window_ = skipped_ = 0;
  }

  void find() {
    if (!initialised_) real_.Init(&mf_);
    initialised_ = true;
    std::vector<UInt32> chunk;
    UInt32 distances[kMatchLenMax * 2 + 2 + 1];  // as the encoder's own
    for (;;) {
      const UInt32 avail = real_.GetNumAvailableBytes(&mf_);
      chunk.push_back(avail);
      if (avail == 0) break;
      const UInt32 n = real_.GetMatches(&mf_, distances);
      chunk.push_back(n);
      chunk.insert(chunk.end(), distances, distances + n);
      if (chunk.size() >= kChunk) {
        bool hand = false;
        if (!hand_over(chunk, &hand)) return;
        if (hand) {
          chunk.push_back(kHandOver);
          break;
        }
      }
    }
    hand_over(chunk, nullptr);
  }
  bool hand_over(std::vector<UInt32> &chunk, bool *hand) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (hand != nullptr && want_direct_) {
      want_direct_ = false;
      *hand = true;
      return true;
    }
    cv_.wait(lock, [this] { return cancel_ || full_.size() < kDepth; });
    if (cancel_) return false;
    full_.push_back(std::move(chunk));
    chunk.clear();
    if (!spare_.empty()) {
      chunk = std::move(spare_.back());
      spare_.pop_back();
      chunk.clear();
    }
    cv_.notify_all();
    return true;
  }
  void ensure() {
    if (at_ < cur_.size()) {
      if (cur_[at_] == kHandOver) {
        // The finder's thread is done with it.
        if (finder_.joinable()) finder_.join();
        direct_ = true;
      }
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (cur_.capacity() != 0) spare_.push_back(std::move(cur_));
    cv_.wait(lock, [this] { return !full_.empty(); });
    cur_ = std::move(full_.front());
    full_.pop_front();
    at_ = 0;
    cv_.notify_all();
    lock.unlock();
    ensure();
  }

  ISeqInStream *in_;
  const uint8_t *data_;
  ISzAlloc *alloc_;
  CMatchFinder mf_;
  IMatchFinder real_{};
  std::thread finder_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<UInt32>> full_;
  std::vector<std::vector<UInt32>> spare_;
  bool cancel_ = false, want_direct_ = false;
  // The coder's own: whether it calls the finder itself, and what it skipped lately.
  bool direct_ = false, initialised_ = false;
  size_t window_ = 0, skipped_ = 0;
  std::vector<UInt32> cur_;
  size_t at_ = 0, consumed_ = 0;
};

// The coder runs on the thread that set this; it calls the match finder through
// an object of its own that holds nothing.
thread_local Pipe *t_pipe = nullptr;

void pipe_init(void *) { t_pipe->start(); }
Byte pipe_index_byte(void *, Int32 index) { return t_pipe->index_byte(index); }
UInt32 pipe_available(void *) { return t_pipe->available(); }
const Byte *pipe_current(void *) { return t_pipe->current(); }
UInt32 pipe_matches(void *, UInt32 *distances) { return t_pipe->matches(distances); }
void pipe_skip(void *, UInt32 num) { t_pipe->skip(num); }

}  // namespace
}  // namespace patchgen

extern "C" int pipe_MatchFinder_Create(CMatchFinder *p, UInt32 historySize,
                                       UInt32 keepAddBufferBefore, UInt32 matchMaxLen,
                                       UInt32 keepAddBufferAfter, ISzAlloc *) {
  // The coder checks its own finder's read result, which no Init of it clears.
  p->result = SZ_OK;
  return patchgen::t_pipe->create(*p, historySize, keepAddBufferBefore, matchMaxLen,
                                  keepAddBufferAfter);
}

extern "C" void pipe_MatchFinder_CreateVTable(CMatchFinder *, IMatchFinder *vt) {
  using namespace patchgen;
  *vt = {pipe_init, pipe_index_byte, pipe_available, pipe_current, pipe_matches, pipe_skip};
}

namespace patchgen {

SRes lzma_encode_piped(ISeqInStream *in, const uint8_t *data, const CLzmaEncProps &props,
                       ISeqOutStream *out, uint8_t block[5], ICompressProgress *progress,
                       ISzAlloc *alloc) {
  Pipe pipe(in, data, alloc);
  struct Bind {
    explicit Bind(Pipe *p) { t_pipe = p; }
    ~Bind() { t_pipe = nullptr; }
  } bind(&pipe);
  CLzmaEncHandle enc = pipe_LzmaEnc_Create(alloc);
  if (enc == nullptr) return SZ_ERROR_MEM;
  SizeT block_size = 5;
  SRes rc = pipe_LzmaEnc_SetProps(enc, &props);
  if (rc == SZ_OK) rc = pipe_LzmaEnc_WriteProperties(enc, block, &block_size);
  // The coder's own stream is never read: the pipe reads in.
  if (rc == SZ_OK) rc = pipe_LzmaEnc_Encode(enc, out, in, progress, alloc, alloc);
  pipe_LzmaEnc_Destroy(enc, alloc, alloc);
  if (rc == SZ_OK && pipe.read_failed()) rc = SZ_ERROR_READ;
  return rc;
}

}  // namespace patchgen
