/*
 * Maps an update-system number to a root path: 1 gives "/recovery/", any other value, the initial
 * -1 included, gives "/". get_root_path uses the stored number, get_root_path_of the one it is
 * passed.
 */
#include "common/system_root.h"

#include <cstdio>

#include "common/device_log.h"

namespace {

int g_update_system = -1;

}  // namespace

void set_update_system(int update_system) { g_update_system = update_system; }
int get_update_system() { return g_update_system; }

int get_root_path(char *buf, uint32_t size) { return get_root_path_of(g_update_system, buf, size); }

int get_root_path_of(int update_system, char *buf, uint32_t size) {
  if (buf == nullptr || size == 0) return -1;
  std::snprintf(buf, size, "%s", update_system == 1 ? "/recovery/" : "/");
  device_log_as("get_root_path", "root path is :%s\n", buf);
  return 0;
}
