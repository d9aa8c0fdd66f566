// Everything a program may include, built with a program's flags: each
// header compiles on its own and with the others.
#include "banner.h"
#include "console.h"
#include "dos_services.h"
#include "dos_types.h"
#include "frame_start.h"
#include "keys.h"
#include "program_table.h"
#include "run_error.h"
