// A Linux machine lacks none of the entry points Windows code looks up.
#include "../posix/entry_points.h"

int entry_point_hidden(const char*) { return 0; }
