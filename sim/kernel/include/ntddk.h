#pragma once
// The simulated kernel's driver interface (our own declarations; see
// sim/kernel). Kernel code includes this and <storport.h>, never the
// user-mode <windows.h>.
#include "km/base.h"
#include "km/ex.h"
#include "km/hal.h"
#include "km/io.h"
#include "km/ke.h"
#include "km/ps.h"
#include "km/watchdog.h"
