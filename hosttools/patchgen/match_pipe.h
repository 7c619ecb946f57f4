// The diff coder's match finder a thread ahead of its coder.
#pragma once

#include <cstdint>

#include "LzmaEnc.h"

namespace patchgen {

// LzmaEnc_Encode of in with props, the same bytes to out: the SDK's single-threaded
// match finder reads in on a thread of its own and hands the coder each position's
// matches, while the coder reads the bytes themselves from data (what in gives, in
// place: the diff block the scan writes). block gets the property block.
SRes lzma_encode_piped(ISeqInStream *in, const uint8_t *data, const CLzmaEncProps &props,
                       ISeqOutStream *out, uint8_t block[5], ICompressProgress *progress,
                       ISzAlloc *alloc);

}  // namespace patchgen
