// Host console facts that the runtime's trace switches depend on.
#pragma once

// True when the process's standard error is a terminal.
bool host_stderr_is_terminal();
