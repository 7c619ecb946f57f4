#include "hosttools/patchgen/patchgen.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <exception>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <zlib.h>

#include "LzmaEnc.h"
#include "hosttools/patchgen/match_pipe.h"
#include "installer/patch/patch_magic.h"

namespace patchgen {

namespace {

constexpr uint64_t kMaxLength = 0x7fffffff;  // the format's numbers are read as int32
constexpr uint32_t kMaxDictSize = 1u << 27;  // the device SDK's limit

void *sz_alloc(void *, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void sz_free(void *, void *address) { std::free(address); }
ISzAlloc g_alloc = {sz_alloc, sz_free};

struct EncoderDeleter {
  void operator()(void *p) const { LzmaEnc_Destroy(p, &g_alloc, &g_alloc); }
};
using Encoder = std::unique_ptr<void, EncoderDeleter>;

// Stops a coder at its next block once set.
struct StopFlag {
  ICompressProgress progress{&StopFlag::check};
  std::atomic<bool> set{false};
  static SRes check(void *p, UInt64, UInt64) {
    return static_cast<StopFlag *>(p)->set.load(std::memory_order_relaxed) ? SZ_ERROR_PROGRESS : SZ_OK;
  }
};

// A coded stream in a buffer of its longest possible length, left uninitialised:
// pages the stream never reaches cost no memory, and nothing is copied.
struct Coded {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  ByteView view() const { return {data.get(), size}; }
};

// Codes data with props as one raw stream (no header, no end marker); fills the
// 5-byte property block. capacity 0 means "whatever it takes".
bool lzma_raw_encode(ByteView data, const CLzmaEncProps &props, size_t capacity, Coded &stream,
                     uint8_t block[5], StopFlag *stop = nullptr) {
  Encoder enc(LzmaEnc_Create(&g_alloc));
  if (!enc || LzmaEnc_SetProps(enc.get(), &props) != SZ_OK) return false;
  SizeT block_size = 5;
  if (LzmaEnc_WriteProperties(enc.get(), block, &block_size) != SZ_OK) return false;
  SizeT out_len = capacity != 0 ? capacity : data.size() + data.size() / 8 + 1024;
  stream.data.reset(new uint8_t[out_len]);
  if (LzmaEnc_MemEncode(enc.get(), stream.data.get(), &out_len, data.data(), data.size(), 0,
                        stop != nullptr ? &stop->progress : nullptr, &g_alloc, &g_alloc) != SZ_OK)
    return false;
  stream.size = out_len;
  return true;
}

void put_offt(Bytes &out, int64_t v) {
  uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(m >> (8 * i)));
  if (v < 0) out.back() |= 0x80;
}

void put_le32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_le64(Bytes &out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

int64_t match_length(const uint8_t *a, int64_t alen, const uint8_t *b, int64_t blen) {
  int64_t n = std::min(alen, blen), i = 0;
  while (i < n && a[i] == b[i]) i++;
  return i;
}

// Longest match of target[0..] among the source suffixes sa[st..en], by binary search.
int64_t search(const std::vector<int32_t> &sa, ByteView old_data, const uint8_t *target,
               int64_t target_len, int64_t st, int64_t en, int64_t *pos) {
  const int64_t old_len = int64_t(old_data.size());
  while (en - st >= 2) {
    int64_t mid = st + (en - st) / 2;
    const int64_t suffix_len = old_len - sa[mid];
    const int64_t n = std::min(suffix_len, target_len);
    const int c = std::memcmp(old_data.data() + sa[mid], target, size_t(n));
    if (c == 0 && n == target_len) {
      *pos = sa[mid];
      return target_len;
    }
    // A suffix that is a proper prefix of the target sorts before it. Treating it
    // as equal would steer the search to ever shorter suffixes of runs (zeros,
    // padding) and make the scan quadratic.
    if (c < 0 || (c == 0 && suffix_len < target_len))
      st = mid;
    else
      en = mid;
  }
  int64_t x = match_length(old_data.data() + sa[st], old_len - sa[st], target, target_len);
  int64_t y = match_length(old_data.data() + sa[en], old_len - sa[en], target, target_len);
  if (x > y) {
    *pos = sa[st];
    return x;
  }
  *pos = sa[en];
  return y;
}

struct Triple {
  int64_t x, y, z;
};

// Where the scan puts the two blocks. Every target byte lands in exactly one of
// them, so both share one buffer of the target's length: diff bytes from the
// front, extra bytes from the back (reversed, put in order at the end).
struct BlockBuffer {
  Bytes &blocks;
  size_t diff_len = 0, extra_back = blocks.size();
  void diff(const uint8_t *n, const uint8_t *o, int64_t len) {
    for (int64_t i = 0; i < len; i++) blocks[diff_len++] = static_cast<uint8_t>(n[i] - o[i]);
  }
  void extra(const uint8_t *n, int64_t len) {
    for (int64_t i = 0; i < len; i++) blocks[--extra_back] = n[i];
  }
  size_t finish() {
    std::reverse(blocks.begin() + long(diff_len), blocks.end());
    return diff_len;
  }
};

// Deflate at its fastest over one block as the scan hands it out in pieces.
class DeflateCount {
 public:
  DeflateCount() { ok_ = deflateInit2(&z_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  DeflateCount(const DeflateCount &) = delete;
  DeflateCount &operator=(const DeflateCount &) = delete;
  ~DeflateCount() {
    if (ok_) deflateEnd(&z_);
  }
  void put(uint8_t b) {
    pending_[used_++] = b;
    if (used_ == sizeof pending_) run(Z_NO_FLUSH);
  }
  size_t finish() {
    run(Z_FINISH);
    return total_;
  }

 private:
  void run(int flush) {
    if (!ok_) return;
    z_.next_in = pending_;
    z_.avail_in = static_cast<uInt>(used_);
    int rc;
    do {
      uint8_t out[16 << 10];
      z_.next_out = out;
      z_.avail_out = sizeof out;
      rc = deflate(&z_, flush);
      total_ += sizeof out - z_.avail_out;
    } while (flush == Z_FINISH ? rc == Z_OK : z_.avail_out == 0);
    used_ = 0;
  }
  z_stream z_{};
  bool ok_ = false;
  uint8_t pending_[64 << 10];
  size_t used_ = 0, total_ = 0;
};

// The same blocks measured instead of kept: what a scan would cost the patch,
// without a target-sized buffer. Deflate at level 1 ranks two scans of a pair
// the way the two LZMA coders do.
struct BlockEstimate {
  DeflateCount diff_count, extra_count;
  void diff(const uint8_t *n, const uint8_t *o, int64_t len) {
    for (int64_t i = 0; i < len; i++) diff_count.put(static_cast<uint8_t>(n[i] - o[i]));
  }
  void extra(const uint8_t *n, int64_t len) {
    for (int64_t i = 0; i < len; i++) extra_count.put(n[i]);
  }
};

// What a triple costs the patch against the bytes it would take over. A triple
// is 24 control bytes that only the package's deflate codes, about 5 to 6 bytes
// stored; in the diff block a zero is nearly free and a changed byte costs less
// than a byte of code, an extra byte about half that (fitted on the ten pairs of
// bench/patch). A run of changed bytes this long inside a triple's diff goes to
// the extra block under a triple of its own, the alignment kept: 8 measured
// best of 4 to 24 (on the database pair 5 % smaller), though the model alone
// would not split so short a run.
struct FoldCost {
  double changed = 0.7, same = 0.02, extra = 0.4, triple = 5.0;
  int64_t reach = 4096;  // longest stretch a fold re-diffs, so the scan stays linear
  int64_t split = 8;
};

// Takes the scan's triples one by one and folds a triple into the one before
// where carrying the earlier alignment over the extra bytes and the triple's
// match costs less than the triple: bsdiff's cover starts a triple for every
// match 8 bytes better than the alignment, blind to what the triple costs.
// A triple's blocks are written once the next one is known not to fold into it.
template <typename Store, typename Publish>
class TripleFold {
 public:
  TripleFold(ByteView old_data, ByteView new_data, std::vector<Triple> &triples, Store &out,
             Publish &publish, bool on)
      : o_(old_data.data()), n_(new_data.data()), old_len_(int64_t(old_data.size())),
        triples_(triples), out_(out), publish_(publish), on_(on) {}

  void add(const Triple &t) {
    if (!have_) {
      cur_ = t;
      have_ = true;
      return;
    }
    const int64_t t_new = cur_new_ + cur_.x + cur_.y, t_old = cur_old_ + cur_.x + cur_.z;
    const int64_t span = cur_.y + t.x, from_new = cur_new_ + cur_.x, from_old = cur_old_ + cur_.x;
    if (on_ && span <= cost_.reach && from_old >= 0 && from_old + span <= old_len_) {
      const double apart =
          cost_.triple + double(cur_.y) * cost_.extra + diff_cost(n_ + t_new, o_ + t_old, t.x);
      if (diff_cost(n_ + from_new, o_ + from_old, span) < apart) {
        const int64_t next_old = t_old + t.x + t.z;
        cur_.x += span;
        cur_.y = t.y;
        cur_.z = next_old - (cur_old_ + cur_.x);
        return;
      }
    }
    emit();
    cur_new_ = t_new;
    cur_old_ = t_old;
    cur_ = t;
  }
  void finish() {
    if (have_) emit();
    have_ = false;
  }

 private:
  double diff_cost(const uint8_t *a, const uint8_t *b, int64_t len) const {
    double total = 0;
    for (int64_t i = 0; i < len; i++) total += a[i] == b[i] ? cost_.same : cost_.changed;
    return total;
  }
  void emit() {
    const uint8_t *a = n_ + cur_new_, *b = o_ + cur_old_;
    int64_t at = 0;  // into cur_'s diff stretch
    for (int64_t i = 0; i < cur_.x;) {
      if (a[i] == b[i]) {
        i++;
        continue;
      }
      int64_t j = i;
      while (j < cur_.x && a[j] != b[j]) j++;
      if (on_ && j - i >= cost_.split && j < cur_.x) {
        put({i - at, j - i, j - i}, cur_new_ + at, cur_old_ + at);
        at = j;
      }
      i = j;
    }
    put({cur_.x - at, cur_.y, cur_.z}, cur_new_ + at, cur_old_ + at);
  }
  void put(const Triple &t, int64_t new_at, int64_t old_at) {
    out_.diff(n_ + new_at, o_ + old_at, t.x);
    diff_len_ += size_t(t.x);
    out_.extra(n_ + new_at + t.x, t.y);
    triples_.push_back(t);
    publish_(diff_len_);
  }
  const uint8_t *o_, *n_;
  int64_t old_len_;
  std::vector<Triple> &triples_;
  Store &out_;
  Publish &publish_;
  const bool on_;
  const FoldCost cost_{};
  Triple cur_{};
  bool have_ = false;
  int64_t cur_new_ = 0, cur_old_ = 0;
  size_t diff_len_ = 0;
};

// The classic bsdiff matching: extend approximate matches forwards and
// backwards, keep the bytes they cover as a byte-wise diff and the rest as extra.
template <typename Store, typename Publish>
void diff_blocks(ByteView old_data, const std::vector<int32_t> &sa, ByteView new_data,
                 int64_t switch_gain, bool costed, std::vector<Triple> &triples, Store &out,
                 Publish &&publish) {
  TripleFold<Store, std::remove_reference_t<Publish>> fold(old_data, new_data, triples, out, publish,
                                                           costed);
  const uint8_t *old_p = old_data.data(), *new_p = new_data.data();
  const int64_t old_len = int64_t(old_data.size()), new_len = int64_t(new_data.size());
  int64_t scan = 0, len = 0, pos = 0, last_scan = 0, last_pos = 0, last_offset = 0;
  while (scan < new_len) {
    int64_t old_score = 0;
    int64_t scsc = scan += len;
    for (; scan < new_len; scan++) {
      len = old_len > 0 ? search(sa, old_data, new_p + scan, new_len - scan, 0, old_len - 1, &pos)
                        : 0;
      for (; scsc < scan + len; scsc++)
        if (scsc + last_offset < old_len && old_p[scsc + last_offset] == new_p[scsc]) old_score++;
      if ((len == old_score && len != 0) || len > old_score + switch_gain) break;
      if (scan + last_offset < old_len && old_p[scan + last_offset] == new_p[scan]) old_score--;
    }
    if (len == old_score && scan != new_len) continue;

    // How far the previous match extends forwards...
    int64_t s = 0, best = 0, len_f = 0;
    for (int64_t i = 0; last_scan + i < scan && last_pos + i < old_len;) {
      if (old_p[last_pos + i] == new_p[last_scan + i]) s++;
      i++;
      if (s * 2 - i > best * 2 - len_f) {
        best = s;
        len_f = i;
      }
    }
    // ...and the new one backwards.
    int64_t len_b = 0;
    if (scan < new_len) {
      s = 0;
      best = 0;
      for (int64_t i = 1; scan >= last_scan + i && pos >= i; i++) {
        if (old_p[pos - i] == new_p[scan - i]) s++;
        if (s * 2 - i > best * 2 - len_b) {
          best = s;
          len_b = i;
        }
      }
    }
    if (last_scan + len_f > scan - len_b) {
      const int64_t overlap = (last_scan + len_f) - (scan - len_b);
      int64_t lens = 0;
      s = 0;
      best = 0;
      for (int64_t i = 0; i < overlap; i++) {
        if (new_p[last_scan + len_f - overlap + i] == old_p[last_pos + len_f - overlap + i]) s++;
        if (new_p[scan - len_b + i] == old_p[pos - len_b + i]) s--;
        if (s > best) {
          best = s;
          lens = i + 1;
        }
      }
      len_f += lens - overlap;
      len_b -= lens;
    }
    const int64_t extra_len = (scan - len_b) - (last_scan + len_f);
    fold.add({len_f, extra_len, (pos - len_b) - (last_pos + len_f)});
    last_scan = scan - len_b;
    last_pos = pos - len_b;
    last_offset = pos - scan;
  }
  fold.finish();
}

// The blocks of triples a scan has made, in the order the scan writes them.
template <typename Store, typename Publish>
void replay_blocks(ByteView old_data, ByteView new_data, const std::vector<Triple> &from,
                   std::vector<Triple> &triples, Store &out, Publish &&publish) {
  int64_t new_at = 0, old_at = 0;
  size_t diff_len = 0;
  for (const Triple &t : from) {
    out.diff(new_data.data() + new_at, old_data.data() + old_at, t.x);
    diff_len += size_t(t.x);
    out.extra(new_data.data() + new_at + t.x, t.y);
    triples.push_back(t);
    publish(diff_len);
    new_at += t.x + t.y;
    old_at += t.x + t.z;
  }
}

CLzmaEncProps stream_props(uint32_t dict) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 9;
  props.dictSize = dict;
  props.lc = 3;
  props.lp = 0;
  props.pb = 2;
  props.fb = 128;
  return props;
}

CLzmaEncProps with_setting(CLzmaEncProps props, const StreamSetting &s) {
  props.lc = s.lc;
  props.lp = s.lp;
  props.pb = s.pb;
  return props;
}

std::vector<int32_t> suffix_array(ByteView data) {
  std::vector<int32_t> sa(data.size());
  if (!data.empty()) divsufsort(data.data(), sa.data(), static_cast<saidx_t>(data.size()));
  return sa;
}

// The diff block as its coders' input while the scan is still writing it: each
// coder waits for bytes the scan has not reached, so coding overlaps the scan.
class DiffFeed {
 public:
  DiffFeed(const uint8_t *data, size_t readers) : data_(data), ports_(readers) {
    for (Port &port : ports_) port = {{&DiffFeed::read}, this, 0};
  }
  ISeqInStream *stream(size_t reader) { return &ports_[reader].in; }
  void publish(size_t ready) {
    // Called once a triple; the coders only need waking for a block's worth.
    if (ready - ready_seen_ < (64u << 10)) return;
    ready_seen_ = ready;
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = ready;
    cv_.notify_all();
  }
  // ready never goes back: a scan that failed part way ends the feed where it got.
  void finish(size_t ready) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = std::max(ready_, ready);
    done_ = true;
    cv_.notify_all();
  }

 private:
  struct Port {
    ISeqInStream in;
    DiffFeed *self;
    size_t taken;
  };
  static SRes read(void *p, void *buf, size_t *size) {
    Port &port = *static_cast<Port *>(p);
    DiffFeed &f = *port.self;
    std::unique_lock<std::mutex> lock(f.mutex_);
    f.cv_.wait(lock, [&] { return f.done_ || f.ready_ > port.taken; });
    const size_t n = std::min(*size, f.ready_ - port.taken);
    if (n > 0) std::memcpy(buf, f.data_ + port.taken, n);  // an empty target has no data at all
    port.taken += n;
    *size = n;
    return SZ_OK;
  }
  const uint8_t *data_;
  std::vector<Port> ports_;
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t ready_ = 0, ready_seen_ = 0;
  bool done_ = false;
};

struct StreamSink {
  ISeqOutStream out;
  Bytes *bytes;
  static size_t write(void *p, const void *buf, size_t size) {
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    Bytes &bytes = *static_cast<StreamSink *>(p)->bytes;
    bytes.insert(bytes.end(), b, b + size);
    return size;
  }
};

void put_control(Bytes &out, const std::vector<Triple> &triples) {
  for (const Triple &t : triples) {
    put_offt(out, t.x);
    put_offt(out, t.y);
    put_offt(out, t.z);
  }
}

// What the package stores of a patch: the patch, or its deflate when smaller.
size_t stored_size(const Bytes &patch) { return std::min(patch.size(), deflated_size(patch)); }

// Extra blocks up to this length are coded in full with every setting; longer
// ones are tried on this many pieces of it, as many bytes in all.
constexpr size_t kExtraTrialLimit = 256u << 10, kExtraPieces = 4;

// Makes the patch of a target of target_len bytes: scan(blocks, triples, publish)
// fills the blocks and the triples and returns the diff block's length, while the
// diff coders read what it has published; after_scan(blocks, diff length, triples)
// runs once the scan is done and returns whether the coders go on (nothing is
// made when they do not).
template <typename Scan, typename AfterScan>
std::optional<Bytes> make_patch(uint64_t target_len, const BsdiffOptions &options, Scan &&scan,
                                AfterScan &&after_scan) {
  const std::vector<StreamSetting> &settings = options.settings;
  if (settings.empty()) return std::nullopt;
  for (const StreamSetting &s : settings)
    if (s.lc < 0 || s.lp < 0 || s.pb < 0 || s.pb > 4 || s.lc + s.lp > 4) return std::nullopt;
  const uint32_t preferred = std::min(options.dict_cap, options.dict_preferred);
  // The diff block is mostly runs of zeros between short changed stretches that
  // repeat nearby (moved addresses): the longest fast-bytes setting takes the runs
  // and long exact stretches in fewer, longer matches, and a 64 KiB window codes it
  // as well as 512 KiB while its match finder needs an eighth of the memory (the
  // scan's suffix array is still alive while these coders run). The match-finder
  // cut of 32 keeps it fast on the runs. The window is chosen before the scan, so
  // from the target's length, the longest the diff block can be.
  CLzmaEncProps diff_props =
      stream_props(stream_dict_size(std::min<uint64_t>(target_len, 64u << 10), preferred));
  diff_props.mc = 32;
  diff_props.fb = 273;
  struct Trial {
    CLzmaEncProps diff_props, extra_props;
    Bytes diff_stream;
    Coded extra_stream;
    uint8_t block[5];  // the extra coder's; the diff coder's own goes unused
    bool diff_ok = false, extra_ok = false;
    size_t extra_sample = 0;
  };
  Bytes sample;
  std::vector<Trial> trials(settings.size());
  Bytes blocks(target_len);
  std::vector<Triple> triples;
  DiffFeed feed(blocks.data(), settings.size());
  std::vector<std::thread> coders;
  StopFlag stop;
  auto join = [&coders] {
    for (std::thread &t : coders) t.join();
    coders.clear();
  };
  for (size_t i = 0; i < settings.size(); i++) {
    Trial &t = trials[i];
    t.diff_props = with_setting(diff_props, settings[i]);
    coders.emplace_back([&t, &feed, &stop, &blocks, i] {
      uint8_t unused[5];
      StreamSink sink{{&StreamSink::write}, &t.diff_stream};
      t.diff_ok = lzma_encode_piped(feed.stream(i), blocks.data(), t.diff_props, &sink.out, unused,
                                    &stop.progress, &g_alloc) == SZ_OK;
    });
  }
  size_t diff_len = 0;
  try {
    diff_len = scan(blocks, triples, [&feed](size_t ready) { feed.publish(ready); });
    feed.finish(diff_len);
    const ByteView extra = ByteView(blocks).subspan(diff_len);
    // The property block (and so the device's two dictionaries) holds the extra
    // block and the diff coder's window.
    const CLzmaEncProps props = stream_props(
        stream_dict_size(std::max<uint64_t>(extra.size(), diff_props.dictSize), preferred));
    for (Trial &t : trials) t.extra_props = with_setting(props, settings[size_t(&t - trials.data())]);
    auto code_extra = [&stop, extra](Trial &t) {
      t.extra_ok = lzma_raw_encode(extra, t.extra_props, 0, t.extra_stream, t.block, &stop);
    };
    if (extra.size() <= kExtraTrialLimit) {
      // A short extra block is coded in a fraction of the diff coders' time: one
      // coder after the other then, each coder's tables in memory at a time.
      coders.emplace_back([&trials, code_extra] {
        for (Trial &t : trials) code_extra(t);
      });
    } else {
      // A long one (incompressible data, mostly) is tried on pieces from all over
      // it, and only the chosen setting codes all of it: one full-length stream
      // in memory instead of one per setting.
      coders.emplace_back([&trials, &stop, &sample, extra] {
        const size_t piece = kExtraTrialLimit / kExtraPieces;
        for (size_t i = 0; i < kExtraPieces; i++) {
          const size_t at = (extra.size() - piece) / (kExtraPieces - 1) * i;
          sample.insert(sample.end(), extra.begin() + long(at), extra.begin() + long(at + piece));
        }
        for (Trial &t : trials) {
          Coded coded;
          t.extra_ok = lzma_raw_encode(sample, t.extra_props, 0, coded, t.block, &stop);
          t.extra_sample = coded.size;
        }
      });
    }
    if (!after_scan(ByteView(blocks), diff_len, std::as_const(triples))) {
      stop.set = true;
      join();
      return std::nullopt;
    }
  } catch (...) {
    stop.set = true;
    feed.finish(0);
    join();
    throw;
  }
  join();
  const ByteView extra = ByteView(blocks).subspan(diff_len);
  // The extra stream's length, or what the sample says of it.
  auto extra_length = [&](const Trial &t) {
    return sample.empty() ? double(t.extra_stream.size)
                          : double(t.extra_sample) * double(extra.size()) / double(sample.size());
  };
  Trial *best = nullptr;
  for (Trial &t : trials) {
    if (!t.diff_ok || !t.extra_ok) return std::nullopt;
    if (best == nullptr ||
        double(t.diff_stream.size()) + extra_length(t) < double(best->diff_stream.size()) + extra_length(*best))
      best = &t;
  }
  if (!sample.empty() && !lzma_raw_encode(extra, best->extra_props, 0, best->extra_stream, best->block))
    return std::nullopt;
  Bytes().swap(blocks);
  // The others' streams go before the patch is laid out.
  for (Trial &t : trials)
    if (&t != best) {
      Bytes().swap(t.diff_stream);
      t.extra_stream = {};
    }
  const Bytes &diff_stream = best->diff_stream;
  const ByteView extra_stream = best->extra_stream.view();
  if (5 + 24 * triples.size() > kMaxLength || diff_stream.size() > kMaxLength)
    return std::nullopt;

  Bytes patch(kBsdiffMagic, kBsdiffMagic + kPatchMagicSize);
  patch.reserve(32 + 5 + 24 * triples.size() + diff_stream.size() + extra_stream.size());
  put_offt(patch, int64_t(5 + 24 * triples.size()));
  put_offt(patch, int64_t(diff_stream.size()));
  put_offt(patch, int64_t(target_len));
  patch.insert(patch.end(), best->block, best->block + 5);
  put_control(patch, triples);
  patch.insert(patch.end(), diff_stream.begin(), diff_stream.end());
  patch.insert(patch.end(), extra_stream.begin(), extra_stream.end());
  return patch;
}

// bsdiff starts a new triple where a match covers 8 bytes more than the current
// alignment, which suits code. But a triple is 24 control bytes that only the
// package's deflate codes (about 6 bytes stored), and where short matches turn up
// all over the source (records and log lines sharing their words) the triples
// cost more than the mismatches they save; in a kernel image the short matches
// that 8 takes break long alignments, and its diff block codes 12 % longer than
// with 32. So every pair is scanned with 32 as well, measured only (deflate at
// its fastest over what the scan would keep) while the coders take the scan with
// 8. Where 32 measures shorter it is made for real; where it measures clearly
// shorter the coders of 8 stop there, since making both would double the time.
constexpr int64_t kSwitchGain = 8, kSparseSwitchGain = 32;
constexpr double kClearlyShorter = 0.95;

size_t control_estimate(const std::vector<Triple> &triples) {
  Bytes control;
  put_control(control, triples);
  return deflated_size(control, 1);
}

std::optional<Bytes> bsdiff_with_sa(ByteView old_data, const std::vector<int32_t> &sa,
                                    ByteView new_data, const BsdiffOptions &options,
                                    std::vector<int32_t> *release = nullptr) {
  auto release_sa = [release] {
    if (release != nullptr) std::vector<int32_t>().swap(*release);
  };
  // after_scan(blocks, diff length, triples) returns whether the coders go on.
  auto generate = [&](int64_t gain, auto &&after_scan) {
    return make_patch(
        new_data.size(), options,
        [&](Bytes &blocks, std::vector<Triple> &triples, auto &&publish) {
          BlockBuffer out{blocks};
          diff_blocks(old_data, sa, new_data, gain, options.costed_cover, triples, out, publish);
          return out.finish();
        },
        after_scan);
  };
  if (options.switch_gain != 0)
    return generate(options.switch_gain, [&](auto &&...) {
      release_sa();
      return true;
    });

  size_t sparse_estimate = SIZE_MAX;
  // The measure's triples make the blocks of 32 again without a second scan.
  std::vector<Triple> sparse_triples;
  std::exception_ptr failed;
  std::thread measure([&] {
    try {
      auto out = std::make_unique<BlockEstimate>();
      diff_blocks(old_data, sa, new_data, kSparseSwitchGain, options.costed_cover, sparse_triples,
                  *out, [](size_t) {});
      sparse_estimate =
          control_estimate(sparse_triples) + out->diff_count.finish() + out->extra_count.finish();
    } catch (...) {
      failed = std::current_exception();
    }
  });
  bool try_sparse = false, stopped = false;
  std::optional<Bytes> patch;
  try {
    patch = generate(kSwitchGain, [&](ByteView blocks, size_t diff_len,
                                      const std::vector<Triple> &triples) {
      const size_t estimate = control_estimate(triples) +
                              deflated_size(blocks.first(diff_len), 1) +
                              deflated_size(blocks.subspan(diff_len), 1);
      measure.join();
      if (failed) std::rethrow_exception(failed);
      try_sparse = sparse_estimate < estimate;
      stopped = double(sparse_estimate) < kClearlyShorter * double(estimate);
      release_sa();
      return !stopped;
    });
  } catch (...) {
    if (measure.joinable()) measure.join();
    throw;
  }
  // A patch that failed before its scan ended never waited for the measure.
  if (measure.joinable()) measure.join();
  if (!try_sparse) return patch;
  if (!stopped && !patch) return std::nullopt;
  std::optional<Bytes> sparse = make_patch(
      new_data.size(), options,
      [&](Bytes &blocks, std::vector<Triple> &triples, auto &&publish) {
        BlockBuffer out{blocks};
        replay_blocks(old_data, new_data, sparse_triples, triples, out, publish);
        return out.finish();
      },
      [](auto &&...) { return true; });
  if (stopped || !sparse) return sparse;
  return stored_size(*sparse) < stored_size(*patch) ? sparse : patch;
}

}  // namespace

uint32_t stream_dict_size(uint64_t longest, uint32_t cap) {
  uint32_t chosen = 4096;
  for (unsigned i = 11; i <= 30; i++) {
    const uint32_t two = 2u << i, three = 3u << i;
    if (two <= cap) chosen = two;
    if (longest <= two) break;
    if (three <= cap) chosen = three;
    if (longest <= three) break;
  }
  return chosen;
}

std::optional<Bytes> bsdiff_generate(ByteView old_data, ByteView new_data,
                                     const BsdiffOptions &options) {
  if (old_data.size() > kMaxLength || new_data.size() > kMaxLength) return std::nullopt;
  // The suffix array (4 bytes a source byte) is gone before the extra coder starts:
  // a second patch at gain 32 is made from the measure's triples.
  std::vector<int32_t> sa = suffix_array(old_data);
  return bsdiff_with_sa(old_data, sa, new_data, options, &sa);
}

std::optional<Bytes> imgdiff_generate(ByteView old_data, ByteView new_data,
                                      const ImgdiffOptions &options) {
  if (options.split_size == 0 || old_data.size() > kMaxLength || new_data.size() > kMaxLength)
    return std::nullopt;
  const size_t split = options.split_size;
  const size_t count = (new_data.size() + split - 1) / split;

  std::vector<Bytes> records, patches;
  // Sorted once: the suffixes of old_data[from:] keep their order within the
  // whole file's array, so each in-place source's array is a filtered copy.
  const std::vector<int32_t> whole = suffix_array(old_data);
  std::vector<int32_t> sa;
  size_t sa_start = SIZE_MAX;
  for (size_t seg = 0; seg < count; seg++) {
    const size_t start = seg * split;
    ByteView target = new_data.subspan(start, std::min(split, new_data.size() - start));
    const size_t src_start = options.in_place ? std::min(start, old_data.size()) : 0;
    ByteView source = old_data.subspan(src_start);

    std::optional<Bytes> patch;
    if (source.empty() && !target.empty()) {
      // Past the old data's end (a grown file in place): the target as coded
      // extra data, an empty source range for the device to read.
      patch = make_patch(
          target.size(), options.bsdiff,
          [&](Bytes &blocks, std::vector<Triple> &triples, auto &&) {
            std::copy(target.begin(), target.end(), blocks.begin());
            triples.push_back({0, int64_t(target.size()), 0});
            return size_t(0);
          },
          [](auto &&...) { return true; });
      if (!patch) return std::nullopt;
    } else if (!source.empty() && !target.empty()) {
      if (src_start != 0 && sa_start != src_start) {
        sa.clear();
        for (int32_t pos : whole)
          if (static_cast<size_t>(pos) >= src_start) sa.push_back(pos - static_cast<int32_t>(src_start));
        sa_start = src_start;
      }
      patch = bsdiff_with_sa(source, src_start == 0 ? whole : sa, target, options.bsdiff);
      if (!patch) return std::nullopt;
    }
    Bytes record;
    if (patch && 28 + patch->size() < 8 + target.size()) {
      put_le32(record, 0);
      put_le64(record, src_start);
      put_le64(record, source.size());
      put_le64(record, 0);  // offset, known once all records are laid out
      patches.push_back(std::move(*patch));
    } else {
      put_le32(record, 3);
      put_le32(record, uint32_t(target.size()));
      record.insert(record.end(), target.begin(), target.end());
      patches.emplace_back();
    }
    records.push_back(std::move(record));
  }

  Bytes out(kImgdiffMagic, kImgdiffMagic + kPatchMagicSize);
  put_le32(out, options.split_size);
  put_le32(out, uint32_t(count));
  uint64_t offset = out.size();
  for (const Bytes &r : records) offset += r.size();
  for (size_t i = 0; i < records.size(); i++) {
    if (!patches[i].empty()) {
      if (offset > 0xffffffffu) return std::nullopt;
      for (int b = 0; b < 8; b++) records[i][20 + b] = static_cast<uint8_t>(offset >> (8 * b));
      offset += patches[i].size();
    }
    out.insert(out.end(), records[i].begin(), records[i].end());
  }
  for (const Bytes &p : patches) out.insert(out.end(), p.begin(), p.end());
  return out;
}

size_t deflated_size(ByteView data, int level) {
  const size_t length = data.size();
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return length;
  uint8_t out[64 << 10];
  size_t total = 0;
  int rc = Z_OK;
  do {
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    z.next_in = const_cast<uint8_t *>(data.data());
    z.avail_in = static_cast<uInt>(n);
    data = data.subspan(n);
    const int flush = data.empty() ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = deflate(&z, flush);
      total += sizeof out - z.avail_out;
    } while (z.avail_out == 0 && rc != Z_STREAM_END);
  } while (!data.empty());
  deflateEnd(&z);
  return rc == Z_STREAM_END ? total : length;
}

std::optional<Bytes> lzma_file_write(ByteView data, const LzmaFileSettings &s) {
  if (s.lc < 0 || s.lc > 8 || s.lp < 0 || s.lp > 4 || s.pb < 0 || s.pb > 4 ||
      (s.dict_field & ~1u) > kMaxDictSize || data.size() > kMaxLength)
    return std::nullopt;
  // The installer codes with level 9, fb 273 and the field's dictionary, bit 0 cleared.
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 9;
  props.dictSize = s.dict_field & ~1u;
  props.lc = s.lc;
  props.lp = s.lp;
  props.pb = s.pb;
  props.fb = 273;
  Coded stream;
  uint8_t block[5];
  // The installer offers twice the data's length and fails beyond it.
  if (data.empty() || !lzma_raw_encode(data, props, 2 * data.size(), stream, block))
    return std::nullopt;
  Bytes file;
  file.push_back(static_cast<uint8_t>((s.pb * 5 + s.lp) * 9 + s.lc));
  put_le32(file, s.dict_field);
  put_le64(file, uint64_t(int64_t(int32_t(uint32_t(data.size())))));
  file.insert(file.end(), stream.view().begin(), stream.view().end());
  return file;
}

}  // namespace patchgen
