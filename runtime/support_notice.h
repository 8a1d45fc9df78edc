// runtime/support_notice.h - the fixed text printed after failures that should never happen.
#pragma once

// Where users report such failures.
#define QUIBEX_SUPPORT_ADDRESS "support@quibex.invalid"

// Printed without a line end.
#define QUIBEX_SUPPORT_NOTICE                                                                  \
    "This error should never happen (when using Arduino).  Please report this to "           \
    QUIBEX_SUPPORT_ADDRESS                                                                   \
    ".  In Quibex Loader, click Help > Verbose Info, then click Log > Save As and attach the " \
    "log file to your message.  The log info is essential for any hope of figuring out what " \
    "went wrong here!"
