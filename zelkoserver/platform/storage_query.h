#pragma once
// Identity and size of the disks Windows shows, read through the storage
// stack's property queries: product id (model), world-wide identifier (WWID)
// and length. WWID texts made here are stored in the configuration as drive
// identifiers, so their form ("naa.", "eui.", "t10." prefixes) is stored data.
//
// Every operation answers 0 or a negative error number and leaves its outputs
// as they were on failure. Nothing keeps state between calls.
#include <cstdint>
#include <string>

#include <windows.h>

#include "zelkoserver/platform/storage_records.h"

int scsi_get_dev_model(HANDLE handle, std::string& model);
int scsi_get_dev_wwid(HANDLE handle, std::string& wwid);
int scsi_get_dev_size(HANDLE handle, uint64_t& size);

// Opens `path` (UTF-8) and reads WWID, model and size; the answer is the size
// query's. `flag` is set to false once the path could be opened.
int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model,
                      uint64_t& size, bool& flag);
// The same operation under the name the NVMe subsystem listing uses.
int scsi_get_disk_info(const std::string& path, std::string& wwid, std::string& model,
                       uint64_t& size, bool& flag);

// Opens the narrow path verbatim and reads the length; 0, -13 or the size
// query's result.
int get_disk_size(const std::string& path, uint64_t& size);

// Fills the PDO-name field of `params` from its device-path field.
int get_pdo_name(BlkCreateParams& params);

// Whether the WWID read from a disk names the volume identifier kept by the
// service (the engine's own disks report "t10." + an 8-byte vendor field +
// the identifier).
bool wwid_equals(const std::string& found, const std::string& wanted);
