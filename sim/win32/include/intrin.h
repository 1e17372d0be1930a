#pragma once
// Processor identification as the compiler intrinsic offers it. The answers
// come from the simulated machine (sim/win32/processor.h), never from the
// processor that runs the simulation.

// Fills EAX, EBX, ECX and EDX of leaf `function_id` into cpu_info[0..3].
void __cpuid(int cpu_info[4], int function_id);
