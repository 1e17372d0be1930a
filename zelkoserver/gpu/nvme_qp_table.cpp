#include "zelkoserver/gpu/nvme_qp_table.h"

#include <cstring>

namespace {

NvmeQpTable make_all_ones() {
    NvmeQpTable table;
    std::memset(&table, 0xFF, sizeof(table));
    return table;
}

}  // namespace

NvmeQpTable& nvme_qp_table() {
    // Filled on first use, before anything can read or write it.
    static NvmeQpTable table = make_all_ones();
    return table;
}
