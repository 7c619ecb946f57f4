#include "installer/patch/lzma_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "LzmaDec.h"
#include "common/unique_fd.h"

lzma_settings lzma_coding_settings = {};
unsigned char lzma_file_header[kLzmaFileHeaderSize] = {};

namespace {

void *sz_alloc(void *, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void sz_free(void *, void *address) {
  if (address != nullptr) std::free(address);
}

// The SDK's own limit on a 32-bit device; 64-bit builds of it allow 2^30, so the
// cap is applied here to make every build accept the same files.
constexpr UInt32 kMaxDictSize = UInt32(1) << 27;

// Null unless an lzma_init succeeded and nobody destroyed the encoder since. lzma_init leaves it
// alive for its caller, so lzma_decode and lzma_encode destroy it on the way out.
CLzmaEncHandle g_encoder = nullptr;
unsigned char g_props[kLzmaPropsSize] = {};

void destroy_encoder() {
  if (g_encoder != nullptr) {
    LzmaEnc_Destroy(g_encoder, &lzma_alloc, &lzma_alloc);
    g_encoder = nullptr;
  }
}

// Each byte is widened to 32 bits before the shift, so a top byte of 0x80 or more never reaches a
// sign bit. The bytes 00 00 10 00 give 0x100000.
uint32_t get_le32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The buffers come from malloc, so lzma_decode can release one to a caller who frees it with
// free().
struct FreeDeleter {
  void operator()(unsigned char *p) const { std::free(p); }
};
using HeapBytes = std::unique_ptr<unsigned char, FreeDeleter>;

}  // namespace

ISzAlloc lzma_alloc = {sz_alloc, sz_free};

const unsigned char *lzma_props() { return g_props; }

int lzma_init(const CLzmaEncProps *props) {
  destroy_encoder();
  g_encoder = LzmaEnc_Create(&lzma_alloc);
  if (g_encoder == nullptr) {
    std::fprintf(stderr, "Failed to allocate lzma deflate workspace\n");
    return -12;
  }
  // In: the room in g_props; out: the number of bytes written.
  SizeT props_size = kLzmaPropsSize;
  // The cap is tested first, so an oversized dictionary never reaches the SDK. After a rejection
  // g_encoder is null again, which makes a later lzma_compress return -1.
  if (props->dictSize > kMaxDictSize || LzmaEnc_SetProps(g_encoder, props) != SZ_OK ||
      LzmaEnc_WriteProperties(g_encoder, g_props, &props_size) != SZ_OK) {
    destroy_encoder();
    return -1;
  }
  return 0;
}

int lzmaEnc_init() {
  CLzmaEncProps props;
  // Gives defaults to the fields that lzma_settings doesn't hold, among them the end-marker flag,
  // which stays off.
  LzmaEncProps_Init(&props);
  props.dictSize = static_cast<UInt32>(lzma_coding_settings.dict_size);
  props.level = lzma_coding_settings.level;
  props.lc = lzma_coding_settings.lc;
  props.lp = lzma_coding_settings.lp;
  props.pb = lzma_coding_settings.pb;
  props.fb = lzma_coding_settings.fb;
  return lzma_init(&props);
}

int lzma_decompress(const unsigned char *src, unsigned char *dst, size_t src_len, size_t dst_len) {
  SizeT out_len = dst_len;
  SizeT in_len = src_len;
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  SRes res = LzmaDecode(dst, &out_len, src, &in_len, g_props, kLzmaPropsSize, LZMA_FINISH_ANY,
                        &status, &lzma_alloc);
  std::printf("lzma_decompress over srclen:%zu, dstlen:%zu\n", src_len, dst_len);
  // With LZMA_FINISH_ANY the SDK returns SZ_OK as soon as the output is full, so the status must
  // tell whether the stream ended there: 50000 coded bytes decoded into room for 49999 stop as not
  // finished. The length test catches a stream that ends early at an end marker.
  if (res != SZ_OK || status == LZMA_STATUS_NOT_FINISHED || out_len != dst_len) {
    std::printf("lzma_decompress error \n");
    return -1;
  }
  return 0;
}

// *out_len is the room in out on entry and the stream length on success; a failure leaves it
// unchanged.
int lzma_compress(const unsigned char *data, unsigned char *out, size_t len, size_t *out_len) {
  if (g_encoder == nullptr || out_len == nullptr) return -1;
  SizeT produced = *out_len;
  if (LzmaEnc_MemEncode(g_encoder, out, &produced, data, len, 0, nullptr, &lzma_alloc,
                        &lzma_alloc) != SZ_OK)
    return -1;
  *out_len = produced;
  return 0;
}

unsigned char *lzma_decode(const char *file_name, size_t *out_size, patch_failure *why) {
  std::printf("lzma_decode file_name:%s \n", file_name != nullptr ? file_name : "(null)");
  if (file_name == nullptr) {
    std::printf("lzma_decode filename is NULL! \n");
    note_patch_failure(why, "lzma_decode filename is NULL!");
    return nullptr;
  }
  struct stat st {};
  if (stat(file_name, &st) != 0) {
    std::printf("stat file %s failed\n", file_name);
    note_patch_failure(why, "stat file %s failed", file_name);
    return nullptr;
  }
  size_t in_len = static_cast<size_t>(st.st_size);
  HeapBytes in(static_cast<unsigned char *>(std::malloc(in_len != 0 ? in_len : 1)));
  if (!in) {
    std::perror("no memory\n");
    note_patch_failure(why, "no memory: %s", std::strerror(errno));
    return nullptr;
  }
  {
    UniqueFd fd(open(file_name, O_RDONLY));
    if (fd.get() < 0) {
      std::perror("open file failed\n");
      note_patch_failure(why, "open file failed: %s", std::strerror(errno));
      return nullptr;
    }
    ssize_t got = read(fd.get(), in.get(), in_len);
    if (got < 0 || static_cast<size_t>(got) != in_len) {
      std::perror("read file failed\n");
      note_patch_failure(why, "read file failed: %s", std::strerror(errno));
      return nullptr;
    }
  }
  std::printf("lzma_decode in_len:%d, data:\n", static_cast<int>(in_len));
  if (in_len < kLzmaFileHeaderSize) {
    note_patch_failure(why, "%s: %zu bytes, shorter than the %zu-byte header", file_name, in_len,
                       kLzmaFileHeaderSize);
    return nullptr;
  }

  // The header is remembered only once the file decoded: lzma_encode must not mix
  // the dictionary field of a failed file with the settings of an earlier one.
  unsigned char header[kLzmaFileHeaderSize];
  std::memcpy(header, in.get(), kLzmaFileHeaderSize);
  const size_t expected = get_le32(header + 5);
  HeapBytes out(static_cast<unsigned char *>(std::malloc(expected != 0 ? expected : 1)));
  if (!out) {
    note_patch_failure(why, "no memory for %zu plain bytes", expected);
    return nullptr;
  }

  std::printf("lzmaDec_init enter \n");
  const unsigned d = header[0];
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 9;
  props.dictSize = get_le32(header + 1) & ~1u;
  props.fb = 273;
  props.pb = static_cast<int>(d / 45);
  props.lp = static_cast<int>(d % 45 / 9);
  props.lc = static_cast<int>(d % 45 % 9);
  int ret = lzma_init(&props);
  std::printf("lzmaDec_init props(%d), dict:0x%x, level:%d, pb:%d, lp:%d, lc:%d, fb:%d\n",
              static_cast<int>(sizeof props), props.dictSize, props.level, props.pb, props.lp,
              props.lc, props.fb);
  if (ret != 0) {
    std::printf("lzma_init failed\n");
    note_patch_failure(why, "lzma_init failed");
    return nullptr;
  }
  if (lzma_decompress(in.get() + kLzmaFileHeaderSize, out.get(), in_len - kLzmaFileHeaderSize,
                      expected) != 0) {
    destroy_encoder();
    std::printf("lzma decompress fail\n");
    note_patch_failure(why, "lzma decompress fail");
    return nullptr;
  }
  lzma_coding_settings = {props.level, static_cast<int32_t>(props.dictSize),
                          props.lc,    props.lp,
                          props.pb,    props.fb};
  std::memcpy(lzma_file_header, header, kLzmaFileHeaderSize);
  in.reset();
  destroy_encoder();
  *out_size = expected;
  std::printf("lzma_decode dict:0x%x, level:%d, pb:%d, lp:%d, lc:%d, fb:%d, out_sz:%zu \n",
              props.dictSize, props.level, props.pb, props.lp, props.lc, props.fb, expected);
  return out.release();
}

int lzma_encode(const unsigned char *data, size_t len, const char *out_file, patch_failure *why) {
  std::printf("lzma_encode out_file:%s, len:%zu \n", out_file != nullptr ? out_file : "(null)",
              len);
  if (out_file == nullptr) {
    std::printf("lzma_encode should specify outfile \n");
    note_patch_failure(why, "lzma_encode should specify outfile");
    return -1;
  }
  unlink(out_file);
  UniqueFd fd(open(out_file, O_RDWR | O_CREAT | O_TRUNC | O_SYNC, 0666));
  if (fd.get() < 0) {
    std::perror("open out file failed\n");
    note_patch_failure(why, "open out file failed: %s", std::strerror(errno));
    return -1;
  }
  if (lzmaEnc_init() != 0) {
    fd.close();
    std::printf("lzmaEnc_init failed\n");
    note_patch_failure(why, "lzmaEnc_init failed");
    return -1;
  }
  const lzma_settings &s = lzma_coding_settings;
  std::printf("lzma_encode dict:0x%x, level:%d, pb:%d, lp:%d, lc:%d, fb:%d\n",
              static_cast<unsigned>(s.dict_size), s.level, s.pb, s.lp, s.lc, s.fb);

  size_t capacity = 2 * len;
  HeapBytes out(static_cast<unsigned char *>(std::malloc(capacity != 0 ? capacity : 1)));
  if (!out) {
    destroy_encoder();
    std::printf("lzma compress malloc fail!\n");
    note_patch_failure(why, "lzma compress malloc fail!");
    return -1;
  }
  if (lzma_compress(data, out.get(), len, &capacity) != 0) {
    destroy_encoder();
    std::printf("lzma compress fail\n");
    note_patch_failure(why, "lzma compress fail");
    return -1;
  }
  std::printf("lzma_compress outlen:%d\n", static_cast<int>(capacity));

  lzma_file_header[0] = static_cast<unsigned char>((s.pb * 5 + s.lp) * 9 + s.lc);
  // Bytes 1-4 keep the dictionary field of the decoded file as it stood there.
  const int64_t size_field = static_cast<int32_t>(static_cast<uint32_t>(len));
  for (int i = 0; i < 8; i++)
    lzma_file_header[5 + i] = static_cast<unsigned char>(static_cast<uint64_t>(size_field) >> (8 * i));

  ssize_t n = write(fd.get(), lzma_file_header, kLzmaFileHeaderSize);
  if (n != static_cast<ssize_t>(kLzmaFileHeaderSize)) {
    destroy_encoder();
    std::printf("write failed:%d\n", static_cast<int>(n));
    note_patch_failure(why, "write failed:%d", static_cast<int>(n));
    return -1;
  }
  n = write(fd.get(), out.get(), capacity);
  if (n != static_cast<ssize_t>(capacity)) {
    destroy_encoder();
    std::printf("write failed:%d\n", static_cast<int>(n));
    note_patch_failure(why, "write failed:%d", static_cast<int>(n));
    return -1;
  }
  fd.close();
  out.reset();
  destroy_encoder();
  std::printf("lzma_encode write encode data over \n");
  return 0;
}
