#include "installer/cli/pending_commands.h"

#include "installer/util/fota_log.h"

int ulo_update(int update_system) {
  fota_log("upgrade pass %d is not available in this build\n", update_system);
  return -1;
}

int find_fotaflag_patition() {
  fota_log("boot flag partition lookup is not available in this build\n");
  return -1;
}

int kovo_set_fota_update_flag(int flag) {
  fota_log("setting boot flag %d is not available in this build\n", flag);
  return -1;
}

int kovo_dua_set_update_status(int status) {
  fota_log("setting update status %d is not available in this build\n", status);
  return -1;
}
