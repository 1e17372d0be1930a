#pragma once
// Shared between the parts of the export driver substitute.
namespace sim::zelkodriver::detail {

void reset_dma();
void reset_drives();

}  // namespace sim::zelkodriver::detail
