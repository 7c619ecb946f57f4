// Operations the command table reaches that are not built yet. Each one moves
// to its own module when it lands; its stub here is deleted then.
#pragma once

#include <cstdint>

int ulo_update(int update_system);
int find_fotaflag_patition();
int kovo_set_fota_update_flag(int flag);
int kovo_dua_set_update_status(int status);
