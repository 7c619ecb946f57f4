#include "tests/support/patch_builder.h"

#include <cstring>
#include <random>
#include <stdexcept>

#include "LzmaEnc.h"
#include "installer/patch/lzma_adapter.h"

const unsigned char kTestProps[5] = {93, 0x00, 0x00, 0x01, 0x00};

void put_offt(Bytes &out, int64_t v) {
  uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  for (int i = 0; i < 8; i++) out.push_back(static_cast<unsigned char>(m >> (8 * i)));
  if (v < 0) out.back() |= 0x80;
}

void put_le32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put_le64(Bytes &out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes lzma_raw(const Bytes &plain) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 5;
  props.dictSize = 1 << 16;
  props.lc = 3;
  props.lp = 0;
  props.pb = 2;
  CLzmaEncHandle enc = LzmaEnc_Create(&lzma_alloc);
  if (enc == nullptr || LzmaEnc_SetProps(enc, &props) != SZ_OK)
    throw std::runtime_error("encoder set-up");
  unsigned char block[5];
  SizeT block_size = sizeof block;
  LzmaEnc_WriteProperties(enc, block, &block_size);
  if (std::memcmp(block, kTestProps, sizeof block) != 0) throw std::runtime_error("props");
  Bytes out(plain.size() * 2 + 64);
  SizeT out_len = out.size();
  SRes res = LzmaEnc_MemEncode(enc, out.data(), &out_len, plain.data(), plain.size(), 0, nullptr,
                               &lzma_alloc, &lzma_alloc);
  LzmaEnc_Destroy(enc, &lzma_alloc, &lzma_alloc);
  if (res != SZ_OK) throw std::runtime_error("encode");
  out.resize(out_len);
  return out;
}

Bytes make_bsdiff(const std::vector<Triple> &triples, const Bytes &diff, const Bytes &extra,
                  int64_t new_size) {
  Bytes diff_stream = lzma_raw(diff), extra_stream = lzma_raw(extra);
  Bytes p = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
  put_offt(p, int64_t(5 + 24 * triples.size()));
  put_offt(p, int64_t(diff_stream.size()));
  put_offt(p, new_size);
  p.insert(p.end(), kTestProps, kTestProps + 5);
  for (const Triple &t : triples) {
    put_offt(p, t.x);
    put_offt(p, t.y);
    put_offt(p, t.z);
  }
  p.insert(p.end(), diff_stream.begin(), diff_stream.end());
  p.insert(p.end(), extra_stream.begin(), extra_stream.end());
  return p;
}

Bytes expected_target(const Bytes &old_data, const std::vector<Triple> &triples,
                      const Bytes &diff, const Bytes &extra) {
  Bytes out;
  size_t d = 0, e = 0;
  int64_t oldpos = 0;
  for (const Triple &t : triples) {
    for (int64_t i = 0; i < t.x; i++) {
      unsigned char b = diff.at(d++);
      int64_t o = oldpos + i;
      if (o >= 0 && o < int64_t(old_data.size())) b = static_cast<unsigned char>(b + old_data[o]);
      out.push_back(b);
    }
    for (int64_t i = 0; i < t.y; i++) out.push_back(extra.at(e++));
    oldpos += t.x + t.z;
  }
  return out;
}

std::string patch_test_reason(const char *logged) {
  std::string s(logged);
  if (size_t cut = s.find("]: "); cut != std::string::npos) s = s.substr(cut + 3);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}
