#pragma once
// Kernel-side helpers for the test that drives virtport from user mode. Plain
// types only: the user-mode test includes <windows.h>, which cannot meet the
// kernel's headers in one translation unit.
#include <cstddef>
#include <cstdint>
#include <string>

namespace virtport::testing::route {

// A fresh kernel with the user-mode machine connected, virtport loaded and
// its adapter started on `processors` processors.
void start(uint32_t processors);
void stop();
// DPCs, timers and work items run on the kernel's own threads from now on.
void dispatch_on_threads();
// Starts a process of `image` (a Windows path) and makes it the process of
// every thread that chooses none; answers the process.
void* start_default_process(const std::string& image);
void exit_process(void* process);
// Marks drive group `dg_id` working, as its creation does.
void make_group_working(uint32_t dg_id);
bool group_working(uint32_t dg_id);
std::string debug_output();

}  // namespace virtport::testing::route
