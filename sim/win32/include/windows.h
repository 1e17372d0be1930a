#pragma once
// The simulated host's Win32 API (our own declarations; see sim/win32).
#include "win32/base.h"
#include "win32/fileapi.h"
#include "win32/ioapiset.h"
#include "win32/ntstatus.h"
#include "win32/registry.h"
#include "win32/stringapi.h"
#include "win32/synchapi.h"
#include "win32/sysinfoapi.h"
#include "win32/topology.h"
#include "win32/winbase_files.h"
