#pragma once
// The processor's identification, for the choices that depend on its maker.
#include <string>

// The processor's brand string (CPUID leaves 0x80000002..0x80000004), up to
// its first NUL; empty when the processor does not offer it.
std::string read_cpu_brand();
