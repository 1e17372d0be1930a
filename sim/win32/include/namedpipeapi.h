#pragma once
// Anonymous pipes of the simulated host. Reading the read end answers what is
// there; once every write end is closed and the pipe is empty, ReadFile fails
// with ERROR_BROKEN_PIPE.
#include "win32/base.h"

BOOL CreatePipe(PHANDLE read_pipe, PHANDLE write_pipe, LPSECURITY_ATTRIBUTES pipe_attributes,
                DWORD size);
