// volguard [recovery]
//
// Mounts the writable flash volumes at boot and rebuilds a volume from its
// factory image when it does not mount or its settings area is damaged; with
// "recovery", mounts only, with the recovery system's tools. A rebuild cut by
// a power loss is done again at the next boot in normal mode (kRebuildMarkFormat).
//
// Exit status: 0 when the pass completed (recovery mode: always);
// 1 when a volume still did not mount after its rebuild: the line
// "volguard mount <name> failed after rebuild, stop" names it and the
// volumes after it were not checked.
#include "volguard/volguard.h"

int main(int argc, char **argv) { return volguard::volguard_main(argc, argv); }
