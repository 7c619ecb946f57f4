/*
 * Passes the arguments on; a returned -1 becomes exit status 255.
 */
#include "installer/cli/commands.h"

int main(int argc, char **argv) { return fota_ulo_main(argc, argv); }
