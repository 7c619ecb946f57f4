// One partition's payload taken out of an unsigned delta package, or another
// put in its place with every digest made to hold again: the record's length
// and the offsets after it, a file list's payload size and digest, and the
// package digest. A damaged payload then gets past every check but the ones of
// what it carries.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace repack {

using Bytes = std::vector<uint8_t>;

// What cannot be repacked: no delta package, a signed one, no such partition.
class RepackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Bytes get_payload(const Bytes &package, const std::string &name);
Bytes put_payload(Bytes package, const std::string &name, const Bytes &payload);

}  // namespace repack
