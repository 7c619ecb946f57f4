// Which pass runs, and so where the device's tools are: shared by the
// installer and the device layer below it.
#pragma once

#include <cstdint>

// The process-wide update system: -1 no pass running (also verification),
// 0 recovery pass, 1 system pass. The update driver sets it at the start of a pass.
void set_update_system(int update_system);
int get_update_system();

// The root of the helper programs for the running pass: "/recovery/" in the
// system pass, "/" otherwise (logged). 0, or -1 without a buffer.
int get_root_path(char *buf, uint32_t size);
// The same for the pass the caller names, for the device layer, which is told
// the pass instead of asking the process.
int get_root_path_of(int update_system, char *buf, uint32_t size);
