// Split transfers: requests that move more than one NVMe command may carry
// run as sub-commands under one master request. Data transfers and the
// whole-namespace deallocation arrive as "NvmeMini" requests (the master is
// the request's own context); direct reads arrive as IRPs from the virtual
// miniport and bypass the port (the master is a pool context).
//
// Master and sub-commands: the master's pending count starts at the number
// of sub-commands and its aggregate status at 0x01; each sub-command, when
// it completes (by its completion entry or by a sweep), writes the first
// failure into the aggregate and counts itself off; the decrement that
// reaches zero completes the master. A sub-command that cannot be submitted
// is released at once and counted off in the same way, so a master never
// completes while a sub-command is still with the controller.
#include <cstring>

#include "zelkonvme.h"

namespace zelkonvme {
namespace {

constexpr UCHAR kOpWrite = 0x01;
constexpr UCHAR kOpRead = 0x02;
constexpr UCHAR kOpDatasetManagement = 0x09;
constexpr ULONG kDsmDeallocate = 1u << 2;
// A command of 512 pages needs prp1 and 511 list entries, which fit in one 4 KiB list page of 512
// entries. A higher limit could outgrow the single page that BuildPrp_Vraid allocates.
constexpr ULONG kMaxPagesPerCommand = 512;
constexpr ULONG kRangeEntrySize = 16;
// Used when the controller reports no limit per range. With 512-byte blocks it is 512 GiB.
constexpr ULONG64 kDefaultRangeBlocks = 0x40000000ULL;
constexpr ULONG kDefaultRangesPerCommand = 256;
constexpr ULONG kIdCsDmrl = 3;
constexpr ULONG kIdCsDmrsl = 4;
// Bounce record: caller's address, chunk length, write flag, tag, then the
// data area, kept dword-aligned (a data pointer must be).
constexpr ULONG kBounceHeader = 32;
constexpr ULONG kBounceTag = PoolTag("BNCE");
// The tag follows the flag byte and is therefore unaligned, so it is written with a byte copy.
constexpr ULONG kBounceTagOffset = 17;

// Without a namespace the shift falls back to 9, 512-byte blocks, so callers can always divide by
// the block size.
ULONG LbaShift(ZelkoNvmeHbaExt* adapter) {
    return adapter->namespace_count > 0 ? CurrentLbaShift(adapter->identify_namespace[0]) : 9;
}

// The controller's own limit applies up to 512 pages, so a command carries at most 2 MiB with 4
// KiB pages.
ULONG MaxBytesPerCommand(ZelkoNvmeHbaExt* adapter) {
    const ULONG pages = adapter->max_transfer_pages < kMaxPagesPerCommand
                            ? adapter->max_transfer_pages
                            : kMaxPagesPerCommand;
    return pages * kPageSize;
}

// The block count is stored zero-based: 8 blocks go out as 7. Callers must pass at least 1, since
// 0 would wrap to 0xFFFF and ask for 65536 blocks.
void BuildReadWrite(NvmeCommand* command, ULONG nsid, BOOLEAN write, ULONG64 lba, ULONG blocks) {
    RtlZeroMemory(command, sizeof *command);
    command->cdw0 = write ? kOpWrite : kOpRead;
    command->nsid = nsid;
    command->cdw10 = static_cast<ULONG>(lba);
    command->cdw11 = static_cast<ULONG>(lba >> 32);
    command->cdw12 = (blocks - 1) & 0xFFFF;
}

// Returns null when the pool is empty, and then the caller has to count the sub-command off
// itself. The master does not count it here: pending is set to the full number before the first
// one is made.
SrbExt* NewSubcommand(ZelkoNvmeHbaExt* adapter, SrbExt* master) {
    auto* sub = static_cast<SrbExt*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kSrbExtSize, kTagRequest));
    if (sub == nullptr) {
        return nullptr;
    }
    InitSrbExt(sub, adapter, nullptr);
    sub->link.master = master;
    sub->free_on_completion = 1;
    return sub;
}

// Frees a sub-command that never reached the controller (its callback does
// not run: nothing was transferred).
void ReleaseSubcommand(SrbExt* sub) {
    if (sub->owned_buffer != nullptr) {
        ExFreePoolWithTag(sub->owned_buffer, kTagBuffer);
    }
    // The list is freed only if the request is marked as its owner.
    if (sub->prp_list_owned && sub->prp_list != nullptr) {
        ExFreePoolWithTag(sub->prp_list, kTagPrpList);
    }
    ExFreePoolWithTag(sub, kTagRequest);
}

// Keeps the first failure: if sub-commands end as success, aborted and error, the master gets
// aborted. It must run before CountOff, which may complete the master with whatever is stored by
// then.
void Aggregate(SrbExt* master, UCHAR status) {
    if (master->link.counts.aggregate == kSrbSuccess && status != kSrbSuccess) {
        master->link.counts.aggregate = status;
    }
}

// Counts `count` sub-commands off the master; the one that reaches zero
// completes it.
void CountOff(SrbExt* master, LONG count) {
    // The exchange returns the count from before the subtraction, so equality means it is now
    // zero. With 5 pending and 3 given up it returns 5 and nothing happens; the last of the other
    // two then reads 1 and completes the master. Just one caller can see this, and the master must
    // not be touched afterwards, as completion may free it.
    if (InterlockedExchangeAdd(&master->link.counts.pending, -count) == count) {
        CompleteSrbExt(master, master->link.counts.aggregate);
    }
}

void SubcommandDone(SrbExt* sub) {
    SrbExt* master = sub->link.master;
    Aggregate(master, sub->status);
    CountOff(master, 1);
}

// Completion of a sub-command whose data went through a bounce record. A successful read is copied
// out with the length the caller asked for, not the length rounded up to blocks. A failed read
// leaves the caller's memory as it was.
void BounceSubcommandDone(SrbExt* sub) {
    auto* record = static_cast<PUCHAR>(sub->owned_buffer);
    if (sub->status == kSrbSuccess && record[16] == 0) {
        auto* caller = reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(Read<ULONG64>(record)));
        RtlCopyMemory(caller, record + kBounceHeader, static_cast<SIZE_T>(Read<ULONG64>(record + 8)));
    }
    // Has to come after the copy: it may complete the master, whose callback removes the mapping
    // that the caller's address relies on.
    SubcommandDone(sub);
}

// A submission failed after `submitted` of `total` sub-commands went out:
// the rest are never built, and the master hears of all of them now.
void GiveUp(SrbExt* master, SrbExt* failed, UCHAR status, ULONG left) {
    ZelkoNvmeLogError("MasterSrbext failed before all subcmd submitted. left un-submit subcmds=%d\n",
                      left);
    if (failed != nullptr) {
        ReleaseSubcommand(failed);
    }
    Aggregate(master, status);
    CountOff(master, static_cast<LONG>(left));
}

// Runs as the master's callback, once no sub-command can still use the mapping. Transfers from
// kernel addresses have no MDL here and pass straight through.
void ReleaseUserMapping(SrbExt* master) {
    if (master->mdl != nullptr) {
        UnMapUserVaMdl(static_cast<PMDL>(master->mdl));
        master->mdl = nullptr;
    }
}

}  // namespace

// A nonzero return means that no sub-command was started and the master's count was not set up.
// Once the count is set the function returns 0 even on failure, because GiveUp has already put the
// status into the master and a second report would finish the request twice.
UCHAR DataTransfer(ZelkoNvmeHbaExt* adapter, SrbExt* master, const UCHAR* params) {
    if (adapter->state != kStateRunning || adapter->busy != 0 || !IoReady(adapter)) {
        return kSrbError;
    }
    const BOOLEAN write = Read<ULONG>(params + 8) == 1;
    ULONG64 address = Read<ULONG64>(params + 16);
    ULONG64 offset = Read<ULONG64>(params + 24);
    const ULONG64 length = Read<ULONG64>(params + 32);
    const ULONG shift = LbaShift(adapter);
    const ULONG64 block = 1ULL << shift;
    if (length == 0) {
        return kSrbError;
    }
    // Shifting an unaligned offset right would move the data elsewhere.
    if ((offset & (block - 1)) != 0 || length > 0xFFFFFFFFULL) {
        return kSrbInvalidParameter;
    }
    // Addresses below the kernel range belong to the calling process. They are mapped to a system
    // address because a sub-command may complete while another process is current.
    if (address < kKernelAddressStart) {
        PMDL mdl = MapUserVaToSystemVa(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address)),
                                       static_cast<ULONG>(length));
        if (mdl == nullptr) {
            return kSrbInvalidParameter;
        }
        // Either flag means that MappedSystemVa is already valid; otherwise the pages have to be
        // mapped now.
        PVOID system = (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0
                           ? mdl->MappedSystemVa
                           : MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE,
                                                          HighPagePriority);
        if (system == nullptr) {
            // Undone by hand, since the master does not hold the MDL yet and its callback is not
            // set.
            UnMapUserVaMdl(mdl);
            return kSrbInvalidParameter;
        }
        master->mdl = mdl;
        address = reinterpret_cast<ULONG_PTR>(system);
    }
    const ULONG max_bytes = MaxBytesPerCommand(adapter);
    // Rounds up: 5 MiB at 2 MiB per command makes three sub-commands of 2, 2 and 1 MiB.
    const ULONG total = static_cast<ULONG>((length + max_bytes - 1) / max_bytes);
    master->callback = ReleaseUserMapping;
    master->link.counts.aggregate = kSrbSuccess;
    // Set to the full number before the first submission. Counting up along the way would let a
    // quick completion reach zero and finish the master with chunks still unsent.
    master->link.counts.pending = static_cast<LONG>(total);
    ULONG64 remaining = length;
    for (ULONG i = 0; i < total; ++i) {
        const ULONG chunk = static_cast<ULONG>(remaining < max_bytes ? remaining : max_bytes);
        SrbExt* sub = NewSubcommand(adapter, master);
        if (sub == nullptr) {
            GiveUp(master, nullptr, kSrbOutOfResources, total - i);
            return 0;
        }
        sub->callback = SubcommandDone;
        PUCHAR data = reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(address));
        ULONG bytes = chunk;
        // NVMe moves whole blocks, so a chunk that ends inside one goes through a buffer of its
        // own. With 512-byte blocks a chunk of 1000 bytes becomes 1024. A read straight into the
        // caller's memory would write 24 bytes past its end.
        if ((chunk & (block - 1)) != 0) {
            bytes = static_cast<ULONG>((chunk + block - 1) & ~(block - 1));
            // At least a page: memory of that size has a physical address.
            const ULONG size = kBounceHeader + bytes < kPageSize ? kPageSize : kBounceHeader + bytes;
            auto* record = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kTagBuffer));
            if (record == nullptr) {
                GiveUp(master, sub, kSrbOutOfResources, total - i);
                return 0;
            }
            const ULONG64 caller = address;
            const ULONG64 chunk_length = chunk;
            RtlCopyMemory(record, &caller, sizeof caller);
            RtlCopyMemory(record + 8, &chunk_length, sizeof chunk_length);
            record[16] = write ? 1 : 0;
            RtlCopyMemory(record + kBounceTagOffset, &kBounceTag, sizeof kBounceTag);
            // Just the caller's bytes are copied. ExAllocatePool2 returns zeroed memory, so the
            // padding up to the block boundary is written to the drive as zeros.
            if (write) {
                RtlCopyMemory(record + kBounceHeader, data, chunk);
            }
            // From here on the record is freed with the sub-command, also when GiveUp releases it.
            sub->owned_buffer = record;
            sub->callback = BounceSubcommandDone;
            data = record + kBounceHeader;
        }
        BuildReadWrite(&sub->command, adapter->namespace_id, write, offset >> shift, bytes >> shift);
        UCHAR status = BuildPrpFromBuffer(sub, data, bytes) ? 0 : kSrbOutOfResources;
        if (status == 0) {
            status = SubmitInternal(adapter, sub);
        }
        if (status != 0) {
            GiveUp(master, sub, status, total - i);
            return 0;
        }
        // Moves on by the caller's chunk, not the rounded size. After a successful submission the
        // loop leaves `sub` alone, because it may already have completed and been freed.
        remaining -= chunk;
        offset += chunk;
        address += chunk;
    }
    return 0;
}

// Deallocates the whole namespace. It first writes one list of ranges covering every block, then
// hands slices of that list to sub-commands. As in DataTransfer, a nonzero return means nothing
// was started, and failures after the count is set reach the master through GiveUp.
UCHAR Deallocate(ZelkoNvmeHbaExt* adapter, SrbExt* master) {
    if (adapter->state != kStateRunning || adapter->busy != 0 || !IoReady(adapter)) {
        return kSrbAborted;
    }
    const ULONG dmrsl = Read<ULONG>(adapter->identify_command_set + kIdCsDmrsl);
    const ULONG64 range_blocks = dmrsl != 0 ? dmrsl : kDefaultRangeBlocks;
    const ULONG64 size =
        adapter->namespace_count > 0 ? Read<ULONG64>(adapter->identify_namespace[0]) : 0;
    // Rounds up: 2000000000 blocks at the default limit make two ranges, 1073741824 blocks and
    // then 926258176. Without a namespace, or with a size of 0, there are no ranges and the
    // request ends with an error.
    const ULONG64 ranges = (size + range_blocks - 1) / range_blocks;
    if (ranges == 0) {
        return kSrbError;
    }
    auto* list = static_cast<PUCHAR>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, static_cast<SIZE_T>(ranges * kRangeEntrySize), kTagBuffer));
    if (list == nullptr) {
        return kSrbOutOfResources;
    }
    // The master owns the list. It stays valid through the loop below because the master cannot
    // complete while unsent sub-commands are still in its count.
    master->owned_buffer = list;
    for (ULONG64 i = 0; i < ranges; ++i) {
        const ULONG64 start = i * range_blocks;
        const ULONG blocks =
            static_cast<ULONG>(size - start < range_blocks ? size - start : range_blocks);
        PUCHAR entry = list + i * kRangeEntrySize;
        // An entry holds attributes in bytes 0-3, the block count in 4-7 and the first block in
        // 8-15. The attributes are left at the zero the pool allocation gave them.
        RtlCopyMemory(entry + 4, &blocks, sizeof blocks);
        RtlCopyMemory(entry + 8, &start, sizeof start);
    }
    const ULONG dmrl = adapter->identify_command_set[kIdCsDmrl];
    // 256 entries of 16 bytes fill exactly one 4 KiB page, the size of the buffer each sub-command
    // gets. 600 ranges then take three commands with 256, 256 and 88.
    const ULONG per_command = dmrl != 0 ? dmrl : kDefaultRangesPerCommand;
    const ULONG total = static_cast<ULONG>((ranges + per_command - 1) / per_command);
    master->link.counts.aggregate = kSrbSuccess;
    master->link.counts.pending = static_cast<LONG>(total);
    ULONG64 done = 0;
    for (ULONG i = 0; i < total; ++i) {
        const ULONG count =
            static_cast<ULONG>(ranges - done < per_command ? ranges - done : per_command);
        SrbExt* sub = NewSubcommand(adapter, master);
        if (sub == nullptr) {
            GiveUp(master, nullptr, kSrbOutOfResources, total - i);
            return 0;
        }
        sub->callback = SubcommandDone;
        // Each sub-command gets its own copy of its slice, so the buffer can be freed with that
        // sub-command while others are still running.
        auto* page = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kPageSize, kTagBuffer));
        if (page == nullptr) {
            GiveUp(master, sub, kSrbOutOfResources, total - i);
            return 0;
        }
        sub->owned_buffer = page;
        RtlCopyMemory(page, list + done * kRangeEntrySize, count * kRangeEntrySize);
        RtlZeroMemory(&sub->command, sizeof sub->command);
        sub->command.cdw0 = kOpDatasetManagement;
        sub->command.nsid = adapter->namespace_id;
        // The number of ranges is zero-based in the command, as the block count is in reads and
        // writes.
        sub->command.cdw10 = count - 1;
        sub->command.cdw11 = kDsmDeallocate;
        UCHAR status = BuildPrpFromBuffer(sub, page, count * kRangeEntrySize) ? 0 : kSrbOutOfResources;
        if (status == 0) {
            status = SubmitInternal(adapter, sub);
        }
        if (status != 0) {
            GiveUp(master, sub, status, total - i);
            return 0;
        }
        done += count;
    }
    return 0;
}

namespace {

// Fields of the direct-read record (the sender's layout).
constexpr ULONG kSubCmdWrite = 464;
constexpr ULONG kSubCmdStatus = 465;
// The record is packed: the 8-byte offset starts at 466, the 4-byte page count at 474 and the
// 8-byte page addresses at 478. They are unaligned and have to be fetched with Read or a byte
// copy.
constexpr ULONG kSubCmdOffset = 466;
constexpr ULONG kSubCmdPages = 474;
constexpr ULONG kSubCmdPageList = 478;
constexpr ULONG kSubCmdMaxPages = 513;

void DirectReadDone(SrbExt* master) {
    auto* record = static_cast<PUCHAR>(master->context);
    auto* irp = static_cast<PIRP>(master->irp);
    // The status goes into the record before the IRP is completed; after that the sender may reuse
    // or free both.
    record[kSubCmdStatus] = master->status;
    irp->IoStatus.Status = master->status == kSrbSuccess ? STATUS_SUCCESS : kStatusIoDeviceError;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

// Reports its result only by completing the IRP, on every path. It serves writes as well when the
// record's write byte is set. From the point where the master has its callback, failures must go
// through the master, so that DirectReadDone fills in the record and completes the IRP once.
void DirectRead(ZelkoNvmeHbaExt* adapter, PIRP irp, PUCHAR record) {
    auto* master =
        static_cast<SrbExt*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kSrbExtSize, kTagRequest));
    if (master == nullptr) {
        // There is no master to run DirectReadDone, so its steps are done by hand.
        record[kSubCmdStatus] = kSrbOutOfResources;
        irp->IoStatus.Status = kStatusIoDeviceError;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return;
    }
    InitSrbExt(master, adapter, nullptr);
    master->free_on_completion = 1;
    master->context = record;
    master->irp = irp;
    master->callback = DirectReadDone;
    const BOOLEAN write = record[kSubCmdWrite] != 0;
    const ULONG pages = Read<ULONG>(record + kSubCmdPages);
    const UCHAR* list = record + kSubCmdPageList;
    // The record has room for 513 page addresses: more would be read from
    // beyond it.
    if (pages == 0 || pages > kSubCmdMaxPages) {
        CompleteSrbExt(master, kSrbInvalidParameter);
        return;
    }
    const ULONG shift = LbaShift(adapter);
    const ULONG per_command = MaxBytesPerCommand(adapter) >> shift;
    // Widened to 64 bits before the multiplication. The largest record, 513 pages, is 4104 blocks
    // of 512 bytes; at 4096 blocks per command that makes two commands, of 4096 and 8 blocks.
    const ULONG total = static_cast<ULONG>((static_cast<ULONG64>(pages) * kPageSize) >> shift);
    const ULONG64 lba = Read<ULONG64>(record + kSubCmdOffset) >> shift;
    const ULONG commands = (total + per_command - 1) / per_command;
    // A transfer that fits one command is sent as the master itself, without sub-commands or a
    // pending count.
    if (commands == 1) {
        UCHAR status = BuildPrp_Vraid(master, list, pages * kPageSize, lba, total, write)
                           ? 0
                           : kSrbOutOfResources;
        if (status == 0) {
            status = SubmitInternal(adapter, master);
        }
        if (status != 0) {
            CompleteSrbExt(master, status);
        }
        return;
    }
    master->link.counts.aggregate = kSrbSuccess;
    master->link.counts.pending = static_cast<LONG>(commands);
    ULONG done = 0;
    ULONG page = 0;
    for (ULONG i = 0; i < commands; ++i) {
        const ULONG chunk = total - done < per_command ? total - done : per_command;
        const ULONG bytes = chunk << shift;
        SrbExt* sub = NewSubcommand(adapter, master);
        UCHAR status = sub == nullptr ? kSrbOutOfResources : 0;
        if (status == 0) {
            sub->callback = SubcommandDone;
            status = BuildPrp_Vraid(sub, list + 8 * page, bytes, lba + done, chunk, write)
                         ? SubmitInternal(adapter, sub)
                         : kSrbOutOfResources;
        }
        if (status != 0) {
            // The next chunks are still sent; this one counts as failed.
            if (sub != nullptr) {
                ReleaseSubcommand(sub);
            }
            Aggregate(master, status);
            // While chunks remain to be sent their counts are still pending, so the master and the
            // record's page list stay valid for the next pass. After the last chunk neither is
            // used again.
            CountOff(master, 1);
        }
        // Moves on after a failed chunk too, so that the following ones keep their own blocks and
        // pages. A first chunk of 4096 blocks of 512 bytes is 2 MiB, so the second starts at page
        // 512 of the list.
        done += chunk;
        page += bytes / kPageSize;
    }
}

// Fills the command from page addresses that are already physical, unlike BuildPrpFromBuffer,
// which starts from a buffer. One page needs prp1 only, two pages use prp2 for the second address,
// and more put a list's address in prp2. On FALSE no list is attached, so the caller can release
// the request as it stands.
BOOLEAN BuildPrp_Vraid(SrbExt* request, const UCHAR* pages, ULONG bytes, ULONG64 lba,
                       ULONG blocks, BOOLEAN write) {
    BuildReadWrite(&request->command, request->adapter->namespace_id, write, lba, blocks);
    const ULONG count = (bytes + kPageSize - 1) / kPageSize;
    // The record packs the addresses without alignment.
    request->prp1 = Read<ULONG64>(pages);
    request->prp2 = 0;
    if (count == 2) {
        request->prp2 = Read<ULONG64>(pages + 8);
    } else if (count > 2) {
        auto* list = static_cast<ULONG64*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kPageSize, kTagPrpList));
        if (list == nullptr) {
            ZelkoNvmeLogError("BuildPrp_Vraid failed\n");
            return FALSE;
        }
        // The first page is already in prp1, so the list starts with the second: 8 pages make 7
        // entries. The callers' limit of 512 pages keeps this within the one page allocated.
        RtlCopyMemory(list, pages + 8, (count - 1) * sizeof(ULONG64));
        request->prp_list = list;
        // Marks the list as the request's own, which is what lets ReleaseSubcommand free it if the
        // submission fails.
        request->prp_list_owned = 1;
        request->prp2 = static_cast<ULONG64>(MmGetPhysicalAddress(list).QuadPart);
    }
    request->command.prp1 = request->prp1;
    request->command.prp2 = request->prp2;
    return TRUE;
}

}  // namespace zelkonvme
