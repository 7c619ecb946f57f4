// Operations the command table reaches that are not built yet. Each one moves
// to its own module when it lands; its stub here is deleted then.
#pragma once

#include <cstdint>

int ulo_update(int update_system);
