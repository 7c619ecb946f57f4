/*
 * Logs the requested pass number and fails, which stops the run.
 */
#include "installer/cli/pending_commands.h"

#include "installer/util/fota_log.h"

int ulo_update(int update_system) {
  fota_log("upgrade pass %d is not available in this build\n", update_system);
  return -1;
}
