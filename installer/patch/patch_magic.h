// The first 8 bytes of each patch kind, shared by the appliers and the host's
// generators (which need nothing else of the appliers).
#pragma once

inline constexpr char kBsdiffMagic[] = "BSDIFF40";
inline constexpr char kImgdiffMagic[] = "IMGDIFF2";
inline constexpr unsigned kPatchMagicSize = 8;
