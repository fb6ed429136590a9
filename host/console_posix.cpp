/*
 * Asks isatty about descriptor 2; a redirected or closed stderr answers false.
 */
#include "host/console.h"

#include <unistd.h>

bool host_stderr_is_terminal() { return isatty(2) == 1; }
